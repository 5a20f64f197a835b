/*
 * Appends timestamped entries to ErrorLog.txt under one process-wide mutex, falling back to
 * standard error. It also keeps the beep handler that each entry sounds. ReadDataFileOrLog pairs
 * ReadDataFile with a log entry for failed reads.
 */
#include "platform/ErrorLog.h"

#include "platform/AppFolder.h"
#include "platform/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mutex& LogMutex() {
    static std::mutex m;
    return m;
}

std::function<void()>& BeepHandler() {
    static std::function<void()> handler;
    return handler;
}

} // namespace

std::string FormatErrorLogEntry(const QDateTime& when, const std::string& text) {
    return when.toString("MM/dd hh:mm:ss:zzz").toStdString() + " " + text;
}

void WriteErrorLog(const std::string& text, const TClock& clock) {
    Beep();
    const std::string entry = FormatErrorLogEntry(clock.Now(), text);
    const std::string line = entry + "\r\n";
    // The mutex keeps this process's threads apart. An entry that WriteAll writes in several
    // pieces is therefore not mixed with another thread's.
    std::lock_guard<std::mutex> lock(LogMutex());
    std::string path = JoinPath(AppFolder(), "ErrorLog.txt");
    // Never waits on a FIFO and never appends to a folder or a device: an
    // entry that cannot go to the log goes to standard error instead.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    kPrivateFileMode);
    std::string problem = fd < 0 ? std::strerror(errno) : std::string();
    struct stat st {};
    // With O_NONBLOCK, opening a FIFO that has no reader fails instead of waiting. fstat then
    // turns away anything opened that is not a regular file, before any byte is written.
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)))
        problem = "it is not a regular file";
    if (problem.empty() && !WriteAll(fd, line))
        problem = std::strerror(errno);
    if (fd >= 0)
        ::close(fd);
    if (!problem.empty())
        std::fprintf(stderr, "Cannot write %s (%s): %s\n", path.c_str(), problem.c_str(),
                     entry.c_str());
}

TReadStatus ReadDataFileOrLog(const std::string& path, std::string& data) {
    std::string why;
    TReadStatus status = ReadDataFile(path, data, &why);
    if (status == TReadStatus::rsFailed)
        WriteErrorLog("Cannot read " + path + ": " + why);
    return status;
}

void Beep() {
    if (BeepHandler())
        BeepHandler()();
}

void SetBeepHandler(std::function<void()> handler) {
    BeepHandler() = std::move(handler);
}
