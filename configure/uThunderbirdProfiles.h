#pragma once
// The profiles of Thunderbird running natively on this desktop: the
// profiles.ini of the usual installation (~/.thunderbird), then those of
// the Snap and the Flatpak packages, each listing its profile folders.

#include <string>
#include <vector>

struct TThunderbirdProfile {
    // How the account list shows the profile: its name, and the package
    // for a packaged Thunderbird ("default-release (snap)"). No colon.
    std::string Label;
    std::string Folder;
    std::string PrefsPath; // Folder + "/prefs.js"; it exists
};

// The user's home: $HOME, else the password database's.
std::string UserHomeFolder();

// Every profile with a prefs.js, in the order above and, within one
// profiles.ini, in the file's order; a folder listed twice counts once.
std::vector<TThunderbirdProfile> FindThunderbirdProfiles(const std::string& home);
