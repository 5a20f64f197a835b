#include "client/incoming/uPopData3StampCache.h"

#include "client/incoming/uPopData3Records.h"
#include "client/responses/uStringListFix.h"
#include "platform/AppFolder.h"
#include "platform/AtomicFile.h"
#include "platform/ErrorLog.h"
#include "shared/uRZUtil.h"

#include <algorithm>
#include <filesystem>

TStampCache::TStampCache(const std::string& accountName, std::function<bool()> rescanDue)
    : FileKey_(TrimText(RemoveChars(accountName, ".:/\\"))),
      Path_(JoinPath(AppFolder(), StampCacheFileName(accountName))),
      RescanDue_(std::move(rescanDue)) {
    LoadCache();
}

TStampCache::~TStampCache() {
    try {
        SaveCache();
    } catch (const std::exception& e) {
        WriteErrorLog(e.what());
    }
}

size_t TStampCache::LowerBound(const std::string& value) const {
    auto it = std::lower_bound(
        Entries_.begin(), Entries_.end(), value,
        [](const TEntry& e, const std::string& v) { return CompareTextAscii(e.Value, v) < 0; });
    return static_cast<size_t>(it - Entries_.begin());
}

void TStampCache::LoadCache() {
    std::error_code ec;
    if (!std::filesystem::exists(Path_, ec))
        return;
    std::string text;
    if (!ReadWholeFile(Path_, text))
        return;
    Entries_.clear();
    for (std::string& line : SplitTextLines(text)) {
        // An empty line is no stamp; left in, it would confirm an empty one.
        if (line.empty())
            continue;
        size_t at = LowerBound(line);
        if (at == Entries_.size() || CompareTextAscii(Entries_[at].Value, line) != 0)
            Entries_.insert(Entries_.begin() + static_cast<std::ptrdiff_t>(at),
                            TEntry{std::move(line), false});
    }
}

bool TStampCache::Confirmed(const std::string& value) {
    if (value.empty())
        return false;
    size_t at = LowerBound(value);
    if (at == Entries_.size() || CompareTextAscii(Entries_[at].Value, value) != 0)
        return false;
    Entries_[at].Seen = true;
    return true;
}

void TStampCache::AddConfirmed(const std::string& value) {
    if (value.empty())
        return;
    size_t at = LowerBound(value);
    if (at < Entries_.size() && CompareTextAscii(Entries_[at].Value, value) == 0)
        Entries_[at].Seen = true;
    else
        Entries_.insert(Entries_.begin() + static_cast<std::ptrdiff_t>(at), TEntry{value, true});
}

void TStampCache::SaveCache() {
    if (!(RescanDue_ && RescanDue_()))
        std::erase_if(Entries_, [](const TEntry& e) { return !e.Seen; });
    SaveLinesChecked(Path_, Values());
}

std::vector<std::string> TStampCache::Values() const {
    std::vector<std::string> values;
    values.reserve(Entries_.size());
    for (const TEntry& e : Entries_)
        values.push_back(e.Value);
    return values;
}
