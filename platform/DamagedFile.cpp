/*
 * Reads data files checked against their kind and renames damaged ones aside. ReadDataFileChecked
 * runs ReadChecked, which reads and validates the file. On failure it either reports the file and
 * leaves it, or calls SetDamagedFileAside. It then records in Blocked whether something unread
 * remains at the path. Reports and Blocked are process-wide tables guarded by one mutex.
 * ReportDataFileProblem logs only when a path's text differs from its last report, and
 * ClearDataFileReport resets that. DamagedCopies finds set-aside copies by name prefix for
 * LostFileReason.
 */
#include "platform/DamagedFile.h"

#include "platform/AtomicFile.h"
#include "platform/ErrorLog.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>

namespace {

const char kDamaged[] = ".damaged-";

std::mutex& ReportMutex() {
    static std::mutex m;
    return m;
}

// The last report of each path, for as long as its problem lasts.
std::map<std::string, std::string>& Reports() {
    static std::map<std::string, std::string> reports;
    return reports;
}

// The paths whose last read found them blocked.
std::set<std::string>& Blocked() {
    static std::set<std::string> paths;
    return paths;
}

// Each read replaces the path's entry. A path stays blocked only until a read succeeds, finds
// nothing, or sets the file aside.
void NoteRead(const std::string& path, const TDataFileRead& read) {
    std::lock_guard lock(ReportMutex());
    if (read.Blocked())
        Blocked().insert(path);
    else
        Blocked().erase(path);
}

// Device, inode, size and nanosecond modification time must all match. A save by rename brings a
// new inode, so it shows as a change.
bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::string WithNote(const std::string& text, const std::string& separator,
                     const std::string& note) {
    return note.empty() ? text : text + separator + note;
}

// Renames from to to unless to exists. False with errno EEXIST when it
// does.
bool RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // EINVAL or ENOSYS mean the flag is not supported. Any other errno is a real failure and is
    // passed back.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: look first. Only this user's
    // programs make these names, so nothing else races for them.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

} // namespace

void ReportDataFileProblem(const std::string& path, const std::string& text) {
    {
        std::lock_guard lock(ReportMutex());
        // The first report for a path is added and logged. The same text again returns without
        // logging, while a different text replaces the old one and is logged. The log is written
        // after the lock is released.
        auto [it, added] = Reports().try_emplace(path, text);
        if (!added && it->second == text)
            return;
        it->second = text;
    }
    WriteErrorLog(text);
}

void ClearDataFileReport(const std::string& path) {
    std::lock_guard lock(ReportMutex());
    Reports().erase(path);
}

std::string SetDamagedFileAside(const std::string& path, const std::string& reason,
                                const TDataFileKind& kind, const TClock& clock) {
    const std::string stem =
        path + kDamaged + clock.Now().toLocalTime().toString("yyyyMMdd-HHmmss").toStdString();
    std::string aside = stem;
    int error = 0;
    // Tries the bare stem, then stem-2 through stem-999. Only EEXIST moves on to the next name;
    // any other error stops at once. If every name is taken, error stays EEXIST and the file is
    // left in place.
    for (int n = 2; n <= 1000; ++n) {
        if (RenameNoReplace(path, aside)) {
            error = 0;
            break;
        }
        error = errno;
        if (error != EEXIST)
            break;
        aside = stem + "-" + std::to_string(n);
    }
    if (error != 0) {
        ReportDataFileProblem(path, WithNote(path + " cannot be used (" + reason +
                                                 ") and cannot be set aside (" +
                                                 std::strerror(error) + "); it is left as it is",
                                             "; ", kind.WhileUnreadable));
        return {};
    }
    // A fresh file at the path gets its problems reported afresh.
    ClearDataFileReport(path);
    WriteErrorLog(
        WithNote(path + " cannot be used (" + reason + "): it has been set aside as " + aside + ".",
                 " ", kind.WhenSetAside));
    return aside;
}

namespace {

TDataFileRead ReadChecked(const std::string& path, std::string& data, const TDataFileKind& kind,
                          const TClock& clock) {
    data.clear();
    TDataFileRead result;
    // A good file another program saves while this one reads (every save
    // is a rename) must not be taken for a damaged one and set aside: the
    // read is repeated when the file changed under it.
    for (int attempt = 1;; ++attempt) {
        struct stat before {};
        const bool there = ::stat(path.c_str(), &before) == 0;
        std::string text, why;
        const TReadStatus status = ReadDataFile(path, text, &why, kind.MaxSize);
        // Missing and unreadable results return on the first attempt and are never set aside.
        if (status == TReadStatus::rsMissing) {
            ClearDataFileReport(path);
            result.State = TDataFileState::dfMissing;
            return result;
        }
        if (status == TReadStatus::rsFailed) {
            ReportDataFileProblem(
                path, WithNote("Cannot read " + path + ": " + why, "; ", kind.WhileUnreadable));
            result.State = TDataFileState::dfUnreadable;
            result.Why = why;
            return result;
        }
        // rsTooLarge skips this block and reaches the set-aside path with ReadDataFile's reason.
        if (status == TReadStatus::rsRead) {
            if (text.find('\0') != std::string::npos)
                why = "it holds NUL bytes";
            else if (kind.Check)
                why = kind.Check(text);
            if (why.empty()) {
                ClearDataFileReport(path);
                result.State = TDataFileState::dfRead;
                data = std::move(text);
                return result;
            }
        }
        struct stat now {};
        if (attempt < 3 && (!there || ::stat(path.c_str(), &now) != 0 || !SameFile(before, now)))
            continue;
        result.Why = why;
        result.AsidePath = SetDamagedFileAside(path, why, kind, clock);
        result.State =
            result.AsidePath.empty() ? TDataFileState::dfDamaged : TDataFileState::dfSetAside;
        return result;
    }
}

} // namespace

bool DataFileBlocked(const std::string& path) {
    std::lock_guard lock(ReportMutex());
    return Blocked().count(path) != 0;
}

TDataFileRead ReadDataFileChecked(const std::string& path, std::string& data,
                                  const TDataFileKind& kind, const TClock& clock) {
    TDataFileRead result = ReadChecked(path, data, kind, clock);
    NoteRead(path, result);
    return result;
}

std::string LostFileReason(const std::string& path, const TDataFileRead& read) {
    if (read.State == TDataFileState::dfUnreadable)
        return "Cannot read " + path + ": " + read.Why;
    if (read.State == TDataFileState::dfDamaged)
        return path + " cannot be used (" + read.Why + ")";
    // For dfRead, dfMissing and dfSetAside, the loss is judged by whether any set-aside copy
    // exists. The first in sorted order is named.
    const std::vector<std::string> copies = DamagedCopies(path);
    if (!copies.empty())
        return path + " was set aside as " + copies.front() +
               " because it was damaged; repair the copy and rename it back, or remove it";
    return {};
}

std::vector<std::string> DamagedCopies(const std::string& path) {
    // Without a slash, the folder is "." and copies come back as bare names. Otherwise the folder
    // keeps its trailing slash, so folder + name is a path. For example, "/a/b.txt" scans "/a/"
    // for names starting "b.txt.damaged-".
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string prefix =
        (slash == std::string::npos ? path : path.substr(slash + 1)) + kDamaged;
    std::vector<std::string> copies;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return copies;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0)
            copies.push_back(slash == std::string::npos ? name : folder + name);
    }
    ::closedir(dir);
    // Directory order is arbitrary. Sorting by name gives a stable order led by the timestamp
    // text.
    std::sort(copies.begin(), copies.end());
    return copies;
}
