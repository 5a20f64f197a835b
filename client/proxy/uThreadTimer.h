#pragma once
// Countdowns driven by a periodic timer on a thread of its own, so they
// keep counting while the main thread is blocked in a socket wait or a
// server request.
//
// The thread does not wake every period: it sleeps until the next
// countdown is due and then takes the ticks that have passed at once (the
// callbacks come on the same ticks as with a waking every period). A
// countdown that has nothing to do may park itself; while every countdown
// is parked or disabled the thread sleeps until it is needed again.
//
// Callbacks run on the timer's thread (or, for the first step, on the
// countdown's own short-lived thread), one at a time, never on the main
// thread. They must return quickly and touch no Qt object: work for the
// main thread is handed over with a queued invocation or an atomic. A
// callback must never wait for the main thread or for a lock that a caller
// of AddEvent or RemoveEvent may hold: those calls wait for a running tick.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class TThreadTimer;

// One countdown: calls its callback every Count ticks of its timer.
class TTimeOutEvent {
public:
    using TCallback = std::function<void(TTimeOutEvent& sender)>;

    TTimeOutEvent(TThreadTimer* timer, int32_t count, TCallback callback);
    TTimeOutEvent(const TTimeOutEvent&) = delete;
    TTimeOutEvent& operator=(const TTimeOutEvent&) = delete;

    // One step of the countdown; see the .cpp.
    void Execute();
    // Stops counting until the owner resumes it (TThreadTimer::Resume); the
    // timer's thread need not wake for it meanwhile. Meant for its own
    // callback, once it has nothing more to count down.
    void Park() { Parked = true; }

    std::atomic<int32_t> Count;     // ticks per callback; 0 disables the callback
    std::atomic<int32_t> Remaining; // ticks left
    const TCallback Callback;
    TThreadTimer* const Timer;
    std::atomic<bool> Busy{false}; // true while the callback runs
    std::atomic<bool> Parked{false};

private:
    friend class TThreadTimer;
    // Takes the step of registration, then ends; the timer joins it before
    // it frees the countdown.
    std::thread Thread_;
    std::atomic<bool> Terminated_{false}; // removed before that step began: skip it
};

class TThreadTimer {
public:
    TThreadTimer();
    // Stops the timer and removes every countdown. Never from a callback.
    ~TThreadTimer();
    TThreadTimer(const TThreadTimer&) = delete;
    TThreadTimer& operator=(const TThreadTimer&) = delete;

    // Set by the owner before Start.
    int32_t Period = 1;     // ms between ticks
    int32_t Resolution = 1; // ms; kept for the owner's record, steady_clock needs none

    // Starts ticking every Period ms. False when no timer could be made
    // (Running is set all the same, but no tick ever comes). Starting a
    // running timer changes nothing.
    bool Start();
    // Stops ticking; nothing when the timer never ran.
    void Stop();
    bool Running() const { return Running_.load(); }
    // Identifies the current run; 0 when no timer exists.
    int TimerId() const { return TimerId_.load(); }

    // Registers a countdown of count ticks in the lowest empty slot (the
    // table grows by one when all are taken) and returns the slot. The
    // countdown takes its first step at once, on a thread of its own.
    int AddEvent(int32_t count, TTimeOutEvent::TCallback callback);
    // Removes the countdown in slot, if any. From a callback (also its
    // own), the countdown is released only after that callback and its
    // step have returned; elsewhere, once its first step is over.
    void RemoveEvent(int slot);
    // A parked countdown in slot counts again, from its full Count: its
    // next callback comes Count ticks from now. Nothing when it is not
    // parked. From any thread.
    void Resume(int slot);

    // What one period does: a step of every countdown in slot order, when
    // running. Called by the timer's thread; tests call it to drive time.
    void Tick();

    // Blocks until every countdown registered so far has taken (or, once
    // removed, skipped) its first step. For tests and orderly shut-down.
    void WaitForFirstSteps();

    int SlotCount() const;
    bool SlotUsed(int slot) const;

private:
    // A recursive lock that can tell whether the calling thread holds it:
    // a callback runs under it, and what it may do depends on that.
    void Lock() const;
    void Unlock() const;
    bool HeldByMe() const;
    struct TGuard {
        explicit TGuard(const TThreadTimer& timer) : Timer(timer) { Timer.Lock(); }
        ~TGuard() { Timer.Unlock(); }
        const TThreadTimer& Timer;
    };

    void TakeFirstStep(TTimeOutEvent* event);
    void Run(uint64_t generation, int32_t period);
    // Under the lock. Ticks from LastTick_ until the next callback of a
    // countdown that counts (not parked, Count above 0); 0 when none does.
    int64_t TicksUntilDue() const;
    // Under the lock. Takes the ticks of the periods that have passed since
    // LastTick_. Those before the next due one are counted without a call;
    // the due one is a real tick when dueTick is set (on the timer's own
    // thread only), else it is left to that thread.
    void CatchUp(bool dueTick);
    // Wakes the timer's thread to look at the countdowns again.
    void Kick();
    // Joins and frees countdowns removed from inside a callback. Only
    // where this thread does not hold the lock.
    void ReleaseRetired();
    static void JoinAndFree(std::vector<std::unique_ptr<TTimeOutEvent>>& events);

    mutable std::mutex Mutex_;
    mutable std::atomic<std::thread::id> Owner_{};
    mutable int Depth_ = 0; // only the owner touches it

    std::vector<std::unique_ptr<TTimeOutEvent>> Events_;
    std::vector<std::unique_ptr<TTimeOutEvent>> Retired_;

    std::atomic<bool> Running_{false};
    std::atomic<int> TimerId_{0};
    std::mutex WakeMutex_;
    std::condition_variable Wake_;
    uint64_t Generation_ = 0; // under WakeMutex_; a tick thread ends when it changes
    bool Kicked_ = false;     // under WakeMutex_
    // When the ticks counted so far were due; under the lock.
    std::chrono::steady_clock::time_point LastTick_;
    int32_t RunPeriod_ = 1; // the running timer's period; under the lock
    std::thread TickThread_;
    std::vector<std::thread> StoppedThreads_; // stopped from their own callback

    std::mutex StepMutex_;
    std::condition_variable StepDone_;
    int PendingSteps_ = 0;
};
