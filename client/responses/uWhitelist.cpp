#include "client/responses/uWhitelist.h"

#include "platform/AppFolder.h"
#include "shared/uRZUtil.h"

namespace fs = std::filesystem;

namespace {

std::optional<fs::file_time_type> ModificationTime(const std::string& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return std::nullopt;
    auto time = fs::last_write_time(path, ec);
    if (ec)
        return std::nullopt;
    return time;
}

const char kLostNote[] = "no mail is deleted, nobody is challenged, and mail not known to be "
                         "good is held";

} // namespace

TWhitelist::TWhitelist(const std::string& folder) : Path_(JoinPath(folder, "Whitelist.lst")) {}

// Only what no person writes makes the file damaged: a line of text without
// an address (a note the user left) never matches anybody, and is kept.
bool TWhitelist::IsEntry(const std::string& line) {
    return !HasControlCharacter(line);
}

const TDataFileKind& TWhitelist::Kind() {
    static const TDataFileKind kind{
        [](const std::string& text) { return FirstBadLine(text, IsEntry, "whitelist entry"); },
        kMaxDataFileSize,
        std::string("until it can be read, the whitelist counts as lost: ") + kLostNote,
        std::string("While that copy is there, the whitelist counts as lost: ") + kLostNote +
            ". Repair the copy and rename it back to Whitelist.lst, or remove it, to end this."};
    return kind;
}

void TWhitelist::WhitelistLoad() {
    std::lock_guard lock(Lock_);
    auto time = ModificationTime(Path_);
    LastRead_ = List_.LoadFromFile(Path_, Kind());
    if (LastRead_.State == TDataFileState::dfRead)
        LoadedTime_ = time;
    // A file still there that could not be used is read again once it
    // changes (or when asked whether the list is lost).
    if (LastRead_.Blocked())
        FailedTime_ = time;
    else
        FailedTime_.reset();
}

void TWhitelist::WhitelistSave() {
    std::lock_guard lock(Lock_);
    if (LastRead_.Blocked())
        throw EFileWriteError("file write error on: " + Path_ +
                              " (it could not be read, so it is not replaced)");
    if (!List_.Empty())
        List_.SaveToFile(Path_);
}

void TWhitelist::RefreshIfChanged() {
    auto time = ModificationTime(Path_);
    if (time && time != LoadedTime_ && time != FailedTime_)
        WhitelistLoad();
}

bool TWhitelist::WhitelistLost(std::string* why) {
    std::lock_guard lock(Lock_);
    // The user may have put it right since (a folder removed, a permission
    // given back): that ends the loss at once.
    if (LastRead_.Blocked())
        WhitelistLoad();
    const std::string reason = LostFileReason(Path_, LastRead_);
    if (why)
        *why = reason;
    return !reason.empty();
}

void TWhitelist::WhitelistAdd(const std::string& address) {
    std::lock_guard lock(Lock_);
    // Entries the user added to the file since the last lookup must be in
    // the list before it is written back, or the save would undo them.
    RefreshIfChanged();
    std::string entry = LowerCaseAscii(TrimText(address));
    // Only an address is added (mail brings "NOADDRESS", "postmaster" and
    // worse); a control character would make the whole file unreadable as
    // a whitelist.
    if (entry.find('@') == std::string::npos || !IsEntry(entry))
        return;
    if (List_.IndexOf(entry) >= 0)
        return;
    List_.Add(entry);
    WhitelistSave();
}

bool TWhitelist::WhitelistContains(const std::string& address) {
    std::lock_guard lock(Lock_);
    std::string entry = LowerCaseAscii(TrimText(address));
    RefreshIfChanged();
    if (List_.Empty())
        return false;
    if (List_.IndexOf(entry) >= 0)
        return true;
    size_t at = entry.find('@');
    return at != std::string::npos && List_.IndexOf("@@" + entry.substr(at + 1)) >= 0;
}

std::vector<std::string> TWhitelist::Entries() const {
    std::lock_guard lock(Lock_);
    return List_.Items();
}
