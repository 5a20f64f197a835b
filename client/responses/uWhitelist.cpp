#include "client/responses/uWhitelist.h"

#include "platform/AppFolder.h"
#include "platform/AtomicFile.h"
#include "platform/ErrorLog.h"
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

} // namespace

TWhitelist::TWhitelist(const std::string& folder) : Path_(JoinPath(folder, "Whitelist.lst")) {}

void TWhitelist::WhitelistLoad() {
    std::lock_guard lock(Lock_);
    auto time = ModificationTime(Path_);
    if (!time) {
        // Something that is not a file (a folder, a FIFO) is no whitelist.
        if (std::string problem = DataFileProblem(Path_); !problem.empty())
            WriteErrorLog("Cannot read " + Path_ + ": " + problem);
        return;
    }
    if (List_.LoadFromFile(Path_))
        LoadedTime_ = time;
}

void TWhitelist::WhitelistSave() {
    std::lock_guard lock(Lock_);
    if (!List_.Empty())
        List_.SaveToFile(Path_);
}

void TWhitelist::RefreshIfChanged() {
    auto time = ModificationTime(Path_);
    if (time && time != LoadedTime_)
        WhitelistLoad();
}

void TWhitelist::WhitelistAdd(const std::string& address) {
    std::lock_guard lock(Lock_);
    // Entries the user added to the file since the last lookup must be in
    // the list before it is written back, or the save would undo them.
    RefreshIfChanged();
    std::string entry = LowerCaseAscii(TrimText(address));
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
