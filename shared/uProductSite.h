#pragma once
// The product's web site: every text, link and download address that
// points there is built from this one base address (no trailing slash).
// A placeholder of the product's own under a reserved domain, so nothing
// ever reaches a third party's site; a deployment sets its real address
// here.
inline constexpr char kProductSite[] = "https://www.corvessa.example";

// Where the updater finds "Information.rtf" and the update files, unless
// "Update Site" in "Updater.ini" names another place. Ends in "/".
inline constexpr char kUpdateSitePath[] = "/update/";
