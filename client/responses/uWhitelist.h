#pragma once
// The whitelist of the client: "Whitelist.lst" in the program folder, one
// address (lower case) or one whole domain ("@@" + domain) per line. The
// user may edit the file while the client runs; the list is read again
// whenever the file's modification time changes.
//
// A whitelist that cannot be read (a folder, a FIFO, no permission, a read
// error) or that had to be set aside as damaged is lost: its correspondents
// would be strangers, and their mail deleted or challenged. It stays lost
// while a set-aside copy ("Whitelist.lst.damaged-...") is in the folder,
// also after a restart, until the user repairs and restores it or removes
// it.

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

    // When the file exists and reads as a whitelist: replaces the list with
    // it and remembers its modification time. A missing file leaves the
    // list as it was, and so does one that cannot be read (reported and
    // left) or a damaged one (set aside and reported).
    void WhitelistLoad();
    // Saves the list (checked save, EFileWriteError), but only when it
    // holds at least one entry. A file the last load could not read is not
    // replaced: that is a failed save too.
    void WhitelistSave();
    // Adds the address (trimmed, lower case) when it is not there yet, and
    // saves. Raises EFileWriteError when the save fails; the address stays
    // in the list. Something that is no entry of the file (no "@", a
    // control character) is not added.
    void WhitelistAdd(const std::string& address);
    // Is the address, or "@@" + its domain, on the list (letter case
    // ignored)? An edited file is read again first.
    bool WhitelistContains(const std::string& address);

    // Is the whitelist lost (see above)? A file that could not be read is
    // tried again first. why (when given) gets the reason: the file and
    // what is wrong with it.
    bool WhitelistLost(std::string* why = nullptr);
    // What the file must be; a line that is no entry makes it damaged.
    static const TDataFileKind& Kind();
    // Is line an entry of the file (blanks around it aside), or blank?
    static bool IsEntry(const std::string& line);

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
    // What the last load found, and the modification time of a file it
    // could not use (not read again until it changes).
    TDataFileRead LastRead_;
    std::optional<std::filesystem::file_time_type> FailedTime_;
};
