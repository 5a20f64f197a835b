/*
 * Keeps one account's confirmed stamp values in a list sorted by CompareTextAscii, read from its
 * file at construction and written back at destruction. Find's binary search gives both whether a
 * value is there and where it would go, so LoadCache and AddConfirmed keep the list sorted and
 * without duplicates. Confirmed and AddConfirmed mark entries as seen, and SaveCache drops unseen
 * ones unless a rescan is due.
 */
#include "client/incoming/uPopData3StampCache.h"

#include "client/incoming/uPopData3Records.h"
#include "client/responses/uStringListFix.h"
#include "platform/AppFolder.h"
#include "platform/DamagedFile.h"
#include "platform/ErrorLog.h"
#include "shared/uRZUtil.h"

#include <algorithm>

namespace {

bool IsStamp(const std::string& line) {
    return !HasControlCharacter(line);
}

const TDataFileKind& StampCacheKind() {
    static const TDataFileKind kind{
        [](const std::string& text) { return FirstBadLine(text, IsStamp, "stamp"); },
        kMaxDataFileSize, "confirmed stamps are not kept while it is there",
        "The stamps of waiting mail are validated again."};
    return kind;
}

} // namespace

TStampCache::TStampCache(const std::string& accountName, std::function<bool()> rescanDue)
    : FileKey_(TrimText(RemoveChars(accountName, ".:/\\"))),
      Path_(JoinPath(AppFolder(), StampCacheFileName(accountName))),
      RescanDue_(std::move(rescanDue)) {
    LoadCache();
}

TStampCache::~TStampCache() {
    // A destructor must not throw, so a failed save only goes to the error log.
    try {
        SaveCache();
    } catch (const std::exception& e) {
        WriteErrorLog(e.what());
    }
}

bool TStampCache::Find(const std::string& value, size_t& at) const {
    auto it = std::lower_bound(
        Entries_.begin(), Entries_.end(), value,
        [](const TEntry& e, const std::string& v) { return CompareTextAscii(e.Value, v) < 0; });
    // On a miss, at is the insertion point: with entries "a","c" and value "b", at is 1 and the
    // result is false.
    at = static_cast<size_t>(it - Entries_.begin());
    return it != Entries_.end() && CompareTextAscii(it->Value, value) == 0;
}

void TStampCache::LoadCache() {
    std::string text;
    const TDataFileRead read = ReadDataFileChecked(Path_, text, StampCacheKind());
    // Remembered so that SaveCache does not overwrite a file it could not read.
    Blocked_ = read.Blocked();
    if (read.State == TDataFileState::dfSetAside)
        Entries_.clear();
    if (read.State != TDataFileState::dfRead)
        return;
    Entries_.clear();
    for (std::string& line : SplitTextLines(text)) {
        // An empty line is no stamp; left in, it would confirm an empty one.
        if (line.empty())
            continue;
        size_t at = 0;
        // A value repeated in the file is kept once.
        if (!Find(line, at))
            Entries_.insert(Entries_.begin() + static_cast<std::ptrdiff_t>(at),
                            TEntry{std::move(line), false});
    }
}

bool TStampCache::Confirmed(const std::string& value) {
    if (value.empty())
        return false;
    size_t at = 0;
    if (!Find(value, at))
        return false;
    Entries_[at].Seen = true;
    return true;
}

void TStampCache::AddConfirmed(const std::string& value) {
    // Control characters are refused here too, so the saved file passes IsStamp when it is read
    // again.
    if (value.empty() || !IsStamp(value))
        return;
    size_t at = 0;
    if (Find(value, at))
        Entries_[at].Seen = true;
    else
        Entries_.insert(Entries_.begin() + static_cast<std::ptrdiff_t>(at), TEntry{value, true});
}

void TStampCache::SaveCache() {
    // An unset RescanDue_ counts as no rescan due, so unseen entries are erased.
    if (!(RescanDue_ && RescanDue_()))
        std::erase_if(Entries_, [](const TEntry& e) { return !e.Seen; });
    // Reported when it was read; replacing it would destroy what may be
    // the user's.
    if (Blocked_)
        return;
    SaveLinesChecked(Path_, Values());
}

std::vector<std::string> TStampCache::Values() const {
    std::vector<std::string> values;
    values.reserve(Entries_.size());
    for (const TEntry& e : Entries_)
        values.push_back(e.Value);
    return values;
}
