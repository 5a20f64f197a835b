/*
 * Finds the user's home folder and, under it, the Thunderbird profiles listed in the profiles.ini
 * of each of three install roots. Only profiles whose prefs.js is a regular file are kept. Each
 * profile is labelled by its Name, or by its folder name when Name is empty, with colons turned
 * into '_' and the root's package suffix added. A set of canonical paths drops a folder that is
 * reached a second time.
 */
#include "configure/uThunderbirdProfiles.h"

#include "platform/AsciiText.h"
#include "platform/IniFile.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <set>
#include <unistd.h>

namespace fs = std::filesystem;

std::string UserHomeFolder() {
    // An empty $HOME counts as unset, so the password database is asked next. An empty result,
    // when both fail, makes FindThunderbirdProfiles return no profiles.
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return {};
}

std::vector<TThunderbirdProfile> FindThunderbirdProfiles(const std::string& home) {
    struct TRoot {
        const char* Folder;
        const char* Package;
    };
    static const TRoot roots[] = {
        {".thunderbird", ""},
        {"snap/thunderbird/common/.thunderbird", " (snap)"},
        {".var/app/org.mozilla.Thunderbird/.thunderbird", " (flatpak)"},
    };
    std::vector<TThunderbirdProfile> profiles;
    std::set<fs::path> seen;
    if (home.empty())
        return profiles;
    for (const TRoot& root : roots) {
        const fs::path folder = fs::path(home) / root.Folder;
        std::error_code ec;
        if (!fs::is_regular_file(folder / "profiles.ini", ec))
            continue;
        const TIniFile ini((folder / "profiles.ini").string());
        for (const std::string& section : ini.ReadSections()) {
            // The prefix test ignores case, so "Profile0" and "profile1" both match, while a
            // section such as "General" is skipped.
            if (!SameTextAscii(section.substr(0, 7), "Profile"))
                continue;
            const std::string path = ini.ReadString(section, "Path", "");
            if (path.empty())
                continue;
            // A missing IsRelative reads as "1", so Path is taken as absolute only when the key
            // says "0".
            const bool relative = ini.ReadString(section, "IsRelative", "1") != "0";
            const fs::path profile = relative ? folder / path : fs::path(path);
            const fs::path prefs = profile / "prefs.js";
            if (!fs::is_regular_file(prefs, ec))
                continue;
            // seen is shared by all three roots, so a profile folder listed twice, in one
            // profiles.ini or in two, gives one entry, the first found.
            if (!seen.insert(fs::canonical(profile, ec)).second)
                continue;
            std::string name = ini.ReadString(section, "Name", "");
            if (name.empty())
                name = profile.filename().string();
            // The colon ends the program's part of an account's name.
            std::replace(name.begin(), name.end(), ':', '_');
            profiles.push_back({name + root.Package, profile.string(), prefs.string()});
        }
    }
    return profiles;
}
