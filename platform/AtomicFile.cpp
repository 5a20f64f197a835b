#include "platform/AtomicFile.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kUnfinishedSave[] = ".unfinished-save.";

bool Fail(std::string* errorText, const std::string& what) {
    if (errorText)
        *errorText = what + ": " + std::strerror(errno);
    return false;
}

// What a file of this type is, for a message; empty for a regular file.
std::string TypeProblem(mode_t mode) {
    if (S_ISREG(mode))
        return {};
    if (S_ISDIR(mode))
        return "it is a folder";
    if (S_ISFIFO(mode))
        return "it is a FIFO (named pipe), not a regular file";
    if (S_ISSOCK(mode))
        return "it is a socket, not a regular file";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "it is a device, not a regular file";
    return "it is not a regular file";
}

// "64 MB" for a whole number of megabytes, else the bytes.
std::string SizeText(std::size_t bytes) {
    constexpr std::size_t kMB = 1024 * 1024;
    if (bytes >= kMB && bytes % kMB == 0)
        return std::to_string(bytes / kMB) + " MB";
    return std::to_string(bytes) + " bytes";
}

class TFd {
public:
    explicit TFd(int fd) : Fd(fd) {}
    ~TFd() {
        if (Fd >= 0)
            ::close(Fd);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Fd;
};

bool ProcessGone(pid_t pid) {
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// "<name>.tmp<digits>", as earlier versions named their temporary files.
bool LegacyTemporary(const std::string& name, pid_t& pid) {
    size_t at = name.rfind(".tmp");
    if (at == std::string::npos || at == 0 || at + 4 == name.size())
        return false;
    for (size_t i = at + 4; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9')
            return false;
    if (name.size() - (at + 4) > 9)
        return false;
    pid = static_cast<pid_t>(std::atol(name.c_str() + at + 4));
    return true;
}

} // namespace

bool WriteAll(int fd, const std::string& data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

TReadStatus ReadDataFile(const std::string& path, std::string& data, std::string* why,
                         std::size_t maxSize) {
    auto failed = [why](const std::string& reason) {
        if (why)
            *why = reason;
        return TReadStatus::rsFailed;
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return TReadStatus::rsMissing;
        return failed(std::strerror(errno));
    }
    // Told apart before opening: a FIFO would wait for a writer, and
    // opening a device may do something.
    if (std::string problem = TypeProblem(st.st_mode); !problem.empty())
        return failed(problem);
    TFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.Fd < 0)
        return errno == ENOENT ? TReadStatus::rsMissing : failed(std::strerror(errno));
    // It may have been swapped for something else meanwhile.
    if (::fstat(file.Fd, &st) != 0)
        return failed(std::strerror(errno));
    if (std::string problem = TypeProblem(st.st_mode); !problem.empty())
        return failed(problem);
    auto tooLarge = [why, maxSize] {
        if (why)
            *why = "it is larger than " + SizeText(maxSize);
        return TReadStatus::rsTooLarge;
    };
    if (static_cast<std::uintmax_t>(st.st_size) > maxSize)
        return tooLarge();
    std::string text;
    // The size is a hint only: files under /proc report 0, and a file may
    // grow while it is read.
    text.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(file.Fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failed(std::strerror(errno));
        if (n == 0)
            break;
        if (static_cast<size_t>(n) > maxSize - text.size())
            return tooLarge();
        text.append(buffer, static_cast<size_t>(n));
    }
    data = std::move(text);
    return TReadStatus::rsRead;
}

bool ReadWholeFile(const std::string& path, std::string& data) {
    return ReadDataFile(path, data) == TReadStatus::rsRead;
}

std::string DataFileProblem(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? std::string() : std::strerror(errno);
    return TypeProblem(st.st_mode);
}

bool WriteFileAtomically(const std::string& path, const std::string& data, std::string* errorText,
                         mode_t newFileMode) {
    mode_t mode = newFileMode;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        // Only a regular file is replaced: a folder or a FIFO where a data
        // file belongs is the user's to sort out, not ours to remove.
        if (std::string problem = TypeProblem(st.st_mode); !problem.empty()) {
            if (errorText)
                *errorText = "cannot replace " + path + ": " + problem;
            return false;
        }
        mode = st.st_mode & 07777;
        // A file the user made read-only stays protected, as the read-only
        // attribute does on Windows: rename() would replace it regardless
        // of its own permission bits, and root passes every access test.
        if ((st.st_mode & 0222) == 0 || access(path.c_str(), W_OK) != 0)
            return Fail(errorText, "cannot write " + path);
    }
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 5 && fd < 0; ++attempt) {
        tmp = path + kUnfinishedSave + "XXXXXX";
        fd = ::mkostemp(tmp.data(), O_CLOEXEC);
        if (fd < 0)
            return Fail(errorText, "cannot create a temporary file beside " + path);
        // Held until the file is renamed: the clean-up at the next start
        // only takes files whose writer has gone. A file it took between
        // their creation and this lock is made again.
        ::flock(fd, LOCK_EX);
        struct stat own {};
        if (::fstat(fd, &own) != 0 || own.st_nlink == 0) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0)
        return Fail(errorText, "cannot create a temporary file beside " + path);
    TFd file(fd);
    auto discard = [&](const std::string& what) {
        Fail(errorText, what);
        ::unlink(tmp.c_str());
        return false;
    };
    ::fchmod(fd, mode);
    if (!WriteAll(fd, data))
        return discard("cannot write " + tmp);
    if (::fsync(fd) != 0)
        return discard("cannot flush " + tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return discard("cannot replace " + path);
    return true;
}

int RemoveUnfinishedSaves(const std::string& folder) {
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir)
        return 0;
    int removed = 0;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        pid_t pid = 0;
        const bool ours = name.find(kUnfinishedSave) != std::string::npos;
        if (!ours && !LegacyTemporary(name, pid))
            continue;
        const std::string path = folder.empty() ? name : folder + "/" + name;
        TFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (file.Fd < 0 || ::fstat(file.Fd, &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        // A writer holds its temporary file locked until it is renamed.
        if (ours ? ::flock(file.Fd, LOCK_EX | LOCK_NB) != 0 : !ProcessGone(pid))
            continue;
        if (::unlink(path.c_str()) == 0)
            ++removed;
    }
    ::closedir(dir);
    return removed;
}
