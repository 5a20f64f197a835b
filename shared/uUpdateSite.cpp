/*
 * Chooses the updater's base address: the trimmed configured site, else the built-in one when it
 * is real, with a "/" added when missing; empty when neither applies.
 */
#include "shared/uUpdateSite.h"

#include "platform/AppFolder.h"
#include "platform/AsciiText.h"
#include "platform/IniFile.h"

std::string UpdateSiteBase(const std::string& configured, std::string_view builtIn,
                           bool builtInReal) {
    std::string site = TrimText(configured);
    if (site.empty()) {
        if (!builtInReal)
            return {};
        site = builtIn;
    }
    if (site.back() != '/')
        site += '/';
    return site;
}

// A missing key reads as "", which UpdateSiteBase treats like an empty setting.
std::string UpdateSiteFor(const std::string& appFolder) {
    return UpdateSiteBase(
        TIniFile(JoinPath(appFolder, "Updater.ini")).ReadString("Main", "Update Site", ""));
}
