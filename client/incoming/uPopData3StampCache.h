#pragma once
// The stamps of one account that the stamp server has already confirmed,
// kept in "<account>.vmg" in the program folder so that a stamp is sent for
// validation once. Only the stamps seen in the last session that saved the
// file are kept: a stamp whose message is gone from the provider drops out.
// A damaged file is set aside and the cache starts empty: its stamps are
// merely validated again.

#include <functional>
#include <string>
#include <vector>

class TStampCache {
public:
    // Loads the account's file. rescanDue tells whether the owning session
    // has a rescan pending; it must stay callable until the cache is
    // destroyed (a null function counts as false).
    TStampCache(const std::string& accountName, std::function<bool()> rescanDue);
    // Saves, as SaveCache does; a failure then goes to the error log.
    ~TStampCache();
    TStampCache(const TStampCache&) = delete;
    TStampCache& operator=(const TStampCache&) = delete;

    // The account name without ".", ":", "/" and "\", trimmed.
    const std::string& FileKey() const { return FileKey_; }
    const std::string& Path() const { return Path_; }

    // Replaces the entries with the file's lines, none of them seen, when
    // the file exists. A damaged file (a line that is no stamp, NUL bytes,
    // too large) is set aside and the cache emptied; something that cannot
    // be read is reported and left, and not replaced by SaveCache.
    void LoadCache();
    // Is value a confirmed stamp (letter case ignored)? A found stamp is
    // marked as seen in this session.
    bool Confirmed(const std::string& value);
    // Enters a newly confirmed stamp, marked as seen. One with a control
    // character is not kept (it would spoil the file): it is validated
    // again next time.
    void AddConfirmed(const std::string& value);
    // Drops every stamp not seen in this session, unless a rescan is due
    // (the session has not finished looking), then writes the file. Raises
    // EFileWriteError when the file cannot be written. What LoadCache could
    // not read is left as it is.
    void SaveCache();

    int Count() const { return static_cast<int>(Entries_.size()); }
    // The stamps in their sorted order.
    std::vector<std::string> Values() const;

private:
    struct TEntry {
        std::string Value;
        bool Seen = false;
    };
    // Is value listed (letter case ignored)? at is its index, or the place
    // where it would go.
    bool Find(const std::string& value, size_t& at) const;

    std::string FileKey_;
    std::string Path_;
    std::function<bool()> RescanDue_;
    std::vector<TEntry> Entries_;
    bool Blocked_ = false;
};
