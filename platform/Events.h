#pragma once
#include <atomic>
#include <chrono>
#include <string>

// Something a wait can test: an event that is set or not.
class TWaitable {
public:
    virtual ~TWaitable() = default;
    virtual bool IsSet() const = 0;
};

// An event inside one process (manual reset), safe to set from any thread.
class TLocalEvent : public TWaitable {
public:
    void Set() { Set_.store(true); }
    void Reset() { Set_.store(false); }
    bool IsSet() const override { return Set_.load(); }

private:
    std::atomic<bool> Set_{false};
};

// A named event shared by the three programs of one user (manual reset).
// It is a file in the per-user runtime folder: set = the file exists,
// reset = it is removed. Creating an event whose name exists opens it.
class TNamedEvent : public TWaitable {
public:
    explicit TNamedEvent(const std::string& name);

    const std::string& Name() const { return Name_; }
    void Set();
    void Reset();
    bool IsSet() const override;
    // Blocks (without running the event loop) until set, returning as soon
    // as it is; false on time-out.
    bool Wait(int timeoutMs) const;
    // Keeps the event loop running while it waits; false on time-out.
    bool WaitPumping(int timeoutMs) const;

private:
    bool WaitByLooking(std::chrono::steady_clock::time_point deadline) const;

    std::string Name_;
    std::string Path_;
};

// The single-instance test of the client. An flock on a file in the
// runtime folder: held by the running client, released by the kernel when
// it ends in any way, so a crashed client never blocks the next start.
class TSingleInstanceLock {
public:
    explicit TSingleInstanceLock(const std::string& name = "PalvenorRunning");
    ~TSingleInstanceLock();
    TSingleInstanceLock(const TSingleInstanceLock&) = delete;
    TSingleInstanceLock& operator=(const TSingleInstanceLock&) = delete;

    // True when this process now holds the lock (or already did).
    bool TryAcquire();
    bool Held() const { return Fd_ >= 0; }
    void Release();

    // Whether some process holds the lock of this name.
    static bool HeldByAnyone(const std::string& name = "PalvenorRunning");

private:
    std::string Path_;
    int Fd_ = -1;
};

// A named event that its setter holds for as long as it runs ("UpdaterRunning",
// set by the updater). Beside the event the setter keeps the kernel lock of
// the same name, which goes when the process ends in any way: an event
// whose holder has gone counts as not set, so a crashed updater never
// blocks the client or the next updater.
class THeldEvent : public TWaitable {
public:
    explicit THeldEvent(const std::string& name);

    const std::string& Name() const { return Event_.Name(); }
    // Takes the lock and sets the event. False (nothing changed) when
    // another process holds it.
    bool Set();
    // Clears the event and lets the lock go, when this object holds it.
    void Reset();
    bool Held() const { return Lock_.Held(); }
    // Set, and held by some process (this one included).
    bool IsSet() const override;

private:
    TNamedEvent Event_;
    TSingleInstanceLock Lock_;
};
