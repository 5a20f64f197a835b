/*
 * Builds cross-process signals from files in the runtime folder. TNamedEvent is set while its
 * ".event" file exists, and it waits by inotify, by checking every 10 ms, or by pumping.
 * TSingleInstanceLock holds an exclusive flock on a ".lock" file while its descriptor stays open.
 * THeldEvent joins both under one name: it counts as set only while the event file exists and some
 * process holds the lock.
 */
#include "platform/Events.h"

#include "platform/AppFolder.h"
#include "platform/Pump.h"

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

TNamedEvent::TNamedEvent(const std::string& name)
    : Name_(name), Path_(JoinPath(RuntimeFolder(), name + ".event")) {}

void TNamedEvent::Set() {
    // Creating the file is the whole of setting. An existing file stays, and a failed open leaves
    // the event unset.
    int fd = ::open(Path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
}

void TNamedEvent::Reset() {
    ::unlink(Path_.c_str());
}

bool TNamedEvent::IsSet() const {
    return ::access(Path_.c_str(), F_OK) == 0;
}

bool TNamedEvent::Wait(int timeoutMs) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Told by the kernel when the event's file appears, so the wait ends
    // the moment the event is set; without that, by looking now and then.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // The watch covers the whole runtime folder, so any new file there wakes the loop, and IsSet
    // then decides.
    if (watch >= 0 && ::inotify_add_watch(watch, RuntimeFolder().c_str(),
                                          IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0) {
        ::close(watch);
        return WaitByLooking(deadline);
    }
    if (watch < 0)
        return WaitByLooking(deadline);
    bool set = false;
    while (!(set = IsSet())) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd ready{watch, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) > 0) {
            char events[4096];
            // The descriptor is non-blocking, so this drains the queued events and stops when none
            // remain. Their content is not needed.
            while (::read(watch, events, sizeof events) > 0) {
            }
        }
    }
    ::close(watch);
    return set;
}

bool TNamedEvent::WaitByLooking(std::chrono::steady_clock::time_point deadline) const {
    while (!IsSet()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool TNamedEvent::WaitPumping(int timeoutMs) const {
    try {
        // A timeout arrives as EPumpTimeOut and becomes false.
        PumpUntil([this] { return IsSet(); }, timeoutMs, "", 10);
        return true;
    } catch (const EPumpTimeOut&) {
        return false;
    }
}

TSingleInstanceLock::TSingleInstanceLock(const std::string& name)
    : Path_(JoinPath(RuntimeFolder(), name + ".lock")) {}

TSingleInstanceLock::~TSingleInstanceLock() {
    Release();
}

bool TSingleInstanceLock::TryAcquire() {
    if (Fd_ >= 0)
        return true;
    int fd = ::open(Path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    Fd_ = fd;
    return true;
}

void TSingleInstanceLock::Release() {
    if (Fd_ < 0)
        return;
    ::flock(Fd_, LOCK_UN);
    ::close(Fd_);
    Fd_ = -1;
}

bool TSingleInstanceLock::HeldByAnyone(const std::string& name) {
    TSingleInstanceLock probe(name);
    // Taking the lock and releasing it at once is the test. Any failure, including a failed open,
    // counts as held.
    if (!probe.TryAcquire())
        return true;
    probe.Release();
    return false;
}

THeldEvent::THeldEvent(const std::string& name) : Event_(name), Lock_(name) {}

bool THeldEvent::Set() {
    // Another process's test takes the lock for an instant; only a lock
    // that stays taken means another holder.
    for (int i = 0; !Lock_.TryAcquire(); ++i) {
        if (i == 50)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Event_.Set();
    return true;
}

void THeldEvent::Reset() {
    if (!Lock_.Held())
        return;
    // The event goes before the lock, so no one sees it set without a holder
    // while this process still runs.
    Event_.Reset();
    Lock_.Release();
}

bool THeldEvent::IsSet() const {
    if (!Event_.IsSet())
        return false;
    // In this process, Held is enough. Otherwise a probe tells whether any process keeps the lock,
    // so a file left by an ended holder reads as unset.
    return Lock_.Held() || TSingleInstanceLock::HeldByAnyone(Event_.Name());
}
