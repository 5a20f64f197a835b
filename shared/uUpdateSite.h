#pragma once
// Which update site the updater asks, if any: the one "Update Site" in
// "Updater.ini" names (a private update site, the tests), else the
// build's own. A build that keeps the placeholder has none, and then
// nothing looks for updates.

#include "shared/uProductSite.h"

#include <string>
#include <string_view>

// The base address update file names are appended to, ending in "/": the
// configured site when it is not empty, else builtIn when builtInReal.
// Empty when there is no update site.
std::string UpdateSiteBase(const std::string& configured, std::string_view builtIn = kUpdateSite,
                           bool builtInReal = kUpdateSiteReal);

// The same for the program folder appFolder, from its "Updater.ini".
std::string UpdateSiteFor(const std::string& appFolder);
