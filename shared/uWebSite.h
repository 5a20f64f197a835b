#pragma once
// The product's web site: the one address from which every web path of the
// programs is built (the update site among them).
inline constexpr char kWebSiteAddress[] = "https://www.corvessa.example";

// Where the updater finds "Information.rtf" and the update files, unless
// "Update Site" in "Updater.ini" names another place. Ends in "/".
inline constexpr char kUpdateSitePath[] = "/update/";
