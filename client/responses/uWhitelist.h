#pragma once
// The whitelist of the client: "Whitelist.lst" in the program folder, one
// address (lower case) or one whole domain ("@@" + domain) per line. The
// user may edit the file while the client runs; the list is read again
// whenever the file's modification time changes.

#include "client/responses/uStringListFix.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

class TWhitelist {
public:
    // The list of folder + "/Whitelist.lst"; nothing is read yet.
    explicit TWhitelist(const std::string& folder);
    TWhitelist(const TWhitelist&) = delete;
    TWhitelist& operator=(const TWhitelist&) = delete;

    // When the file exists: replaces the list with it and remembers its
    // modification time. A missing file leaves the list as it was.
    void WhitelistLoad();
    // Saves the list (checked save, EFileWriteError), but only when it
    // holds at least one entry.
    void WhitelistSave();
    // Adds the address (trimmed, lower case) when it is not there yet, and
    // saves. Raises EFileWriteError when the save fails; the address stays
    // in the list.
    void WhitelistAdd(const std::string& address);
    // Is the address, or "@@" + its domain, on the list (letter case
    // ignored)? An edited file is read again first.
    bool WhitelistContains(const std::string& address);

    const std::string& Path() const { return Path_; }
    // A copy of the entries, taken under the lock.
    std::vector<std::string> Entries() const;
    // The whitelist lock; re-entrant, so holders may call the operations.
    std::recursive_mutex& Lock() const { return Lock_; }

private:
    // Reloads when the file exists and changed on disk since the last load.
    void RefreshIfChanged();

    mutable std::recursive_mutex Lock_;
    std::string Path_;
    TSaveStringList List_{TDuplicates::dupIgnore};
    std::optional<std::filesystem::file_time_type> LoadedTime_;
};
