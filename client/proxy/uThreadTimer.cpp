#include "client/proxy/uThreadTimer.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <exception>
#include <system_error>

namespace {

constexpr int kInitialSlots = 10;

std::atomic<int> NextTimerId{0};

} // namespace

TTimeOutEvent::TTimeOutEvent(TThreadTimer* timer, int32_t count, TCallback callback)
    : Count(count), Remaining(count), Callback(std::move(callback)), Timer(timer) {}

void TTimeOutEvent::Execute() {
    if (!Timer || !Timer->Running() || Busy || Parked)
        return;
    // Atomic arithmetic wraps, so a disabled countdown may fall for ever.
    if (--Remaining > 0)
        return;
    if (Count == 0)
        return;
    if (Callback) {
        Busy = true;
        // An exception must not end the timer's thread, and with it the
        // program; Qt objects (the error log's beep) are off limits here.
        try {
            Callback(*this);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Timer callback failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "Timer callback failed\n");
        }
        Busy = false;
    }
    Remaining = Count.load();
}

TThreadTimer::TThreadTimer() {
    Events_.resize(kInitialSlots);
}

TThreadTimer::~TThreadTimer() {
    Stop();
    for (int slot = 0; slot < SlotCount(); ++slot)
        RemoveEvent(slot);
    ReleaseRetired();
    for (std::thread& thread : StoppedThreads_)
        if (thread.joinable())
            thread.join();
}

void TThreadTimer::Lock() const {
    if (HeldByMe()) {
        ++Depth_;
        return;
    }
    Mutex_.lock();
    Owner_.store(std::this_thread::get_id());
    Depth_ = 1;
}

void TThreadTimer::Unlock() const {
    if (--Depth_ > 0)
        return;
    Owner_.store(std::thread::id());
    Mutex_.unlock();
}

bool TThreadTimer::HeldByMe() const {
    return Owner_.load() == std::this_thread::get_id();
}

bool TThreadTimer::Start() {
    TGuard guard(*this);
    std::lock_guard<std::mutex> lock(WakeMutex_);
    if (Running_ && TickThread_.joinable())
        return true; // a second system timer would tick twice as often
    Running_ = true;
    if (Period < 1)
        return false;
    RunPeriod_ = Period;
    LastTick_ = std::chrono::steady_clock::now();
    ++Generation_;
    try {
        TickThread_ = std::thread(&TThreadTimer::Run, this, Generation_, Period);
    } catch (const std::system_error&) {
        return false;
    }
    TimerId_ = ++NextTimerId;
    return true;
}

void TThreadTimer::Stop() {
    std::thread ticker;
    {
        std::lock_guard<std::mutex> lock(WakeMutex_);
        if (!Running_)
            return;
        Running_ = false;
        ++Generation_;
        ticker = std::move(TickThread_);
        TimerId_ = 0;
    }
    Wake_.notify_all();
    if (!ticker.joinable())
        return;
    // Stopped from a callback: the tick thread cannot be joined from inside
    // itself, nor while this thread holds the lock that thread may wait
    // for. It ends on its own; the destructor collects it.
    if (ticker.get_id() == std::this_thread::get_id() || HeldByMe()) {
        std::lock_guard<std::mutex> lock(WakeMutex_);
        StoppedThreads_.push_back(std::move(ticker));
        return;
    }
    ticker.join();
}

void TThreadTimer::Run(uint64_t generation, int32_t period) {
    const auto step = std::chrono::milliseconds(period);
    for (;;) {
        int64_t due = 0;
        std::chrono::steady_clock::time_point deadline;
        {
            TGuard guard(*this);
            due = TicksUntilDue();
            deadline = LastTick_ + due * step;
        }
        {
            // Until the next countdown is due, or for as long as none is:
            // an idle timer costs no wake-ups.
            std::unique_lock<std::mutex> lock(WakeMutex_);
            auto woken = [&] { return Generation_ != generation || Kicked_; };
            if (due > 0)
                Wake_.wait_until(lock, deadline, woken);
            else
                Wake_.wait(lock, woken);
            if (Generation_ != generation)
                return;
            Kicked_ = false;
        }
        std::vector<std::unique_ptr<TTimeOutEvent>> retired;
        {
            TGuard guard(*this);
            CatchUp(true);
            if (Depth_ == 1)
                retired.swap(Retired_);
        }
        JoinAndFree(retired);
    }
}

int64_t TThreadTimer::TicksUntilDue() const {
    int64_t due = 0;
    for (const auto& event : Events_) {
        if (!event || event->Parked || event->Count <= 0)
            continue;
        const int64_t left = std::max<int32_t>(1, event->Remaining.load());
        if (due == 0 || left < due)
            due = left;
    }
    return due;
}

void TThreadTimer::CatchUp(bool dueTick) {
    const auto now = std::chrono::steady_clock::now();
    const auto step = std::chrono::milliseconds(RunPeriod_);
    const int64_t elapsed = (now - LastTick_) / step;
    if (!Running_ || elapsed <= 0)
        return;
    const int64_t due = TicksUntilDue();
    // Counted without a call: none of these ticks brings a countdown to 0.
    const int64_t quiet = due == 0 ? elapsed : std::min(elapsed, due - 1);
    if (quiet > 0) {
        const auto by = static_cast<int32_t>(std::min<int64_t>(quiet, INT32_MAX));
        for (const auto& event : Events_)
            if (event && !event->Parked)
                event->Remaining.fetch_sub(by);
        LastTick_ += quiet * step;
    }
    if (due == 0 || elapsed < due || !dueTick)
        return;
    Tick();
    // After a stall the timer starts afresh rather than firing a burst of
    // the ticks it missed.
    LastTick_ += (elapsed - quiet) * step;
}

void TThreadTimer::Kick() {
    {
        std::lock_guard<std::mutex> lock(WakeMutex_);
        Kicked_ = true;
    }
    Wake_.notify_all();
}

void TThreadTimer::Tick() {
    std::vector<std::unique_ptr<TTimeOutEvent>> retired;
    {
        TGuard guard(*this);
        if (Running_) {
            // By index: a callback may add countdowns, which may grow the
            // table, or remove them, which empties their slots.
            for (size_t slot = 0; slot < Events_.size(); ++slot)
                if (TTimeOutEvent* event = Events_[slot].get())
                    event->Execute();
        }
        // Countdowns removed by this tick's callbacks go once it is over; a
        // tick run from inside a callback leaves them to the outer one.
        if (Depth_ == 1)
            retired.swap(Retired_);
    }
    JoinAndFree(retired);
}

int TThreadTimer::AddEvent(int32_t count, TTimeOutEvent::TCallback callback) {
    if (!HeldByMe())
        ReleaseRetired();
    auto event = std::make_unique<TTimeOutEvent>(this, count, std::move(callback));
    TTimeOutEvent* raw = event.get();
    TGuard guard(*this);
    // The ticks that have passed are the others' only.
    CatchUp(false);
    size_t slot = 0;
    while (slot < Events_.size() && Events_[slot])
        ++slot;
    if (slot == Events_.size())
        Events_.emplace_back();
    Events_[slot] = std::move(event);
    {
        std::lock_guard<std::mutex> lock(StepMutex_);
        ++PendingSteps_;
    }
    // The step thread waits for the lock held here, so it steps only once
    // the countdown is in its slot.
    try {
        raw->Thread_ = std::thread(&TThreadTimer::TakeFirstStep, this, raw);
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(StepMutex_);
        --PendingSteps_;
        StepDone_.notify_all();
    }
    Kick();
    return static_cast<int>(slot);
}

void TThreadTimer::TakeFirstStep(TTimeOutEvent* event) {
    {
        TGuard guard(*this);
        if (!event->Terminated_)
            event->Execute();
    }
    Kick();
    std::lock_guard<std::mutex> lock(StepMutex_);
    --PendingSteps_;
    StepDone_.notify_all();
}

void TThreadTimer::RemoveEvent(int slot) {
    // Inside a callback (a tick or a first step) this thread already holds
    // the lock, and the countdown may be the one whose Execute is on the
    // stack: it leaves its slot now and is freed after the tick is over.
    const bool nested = HeldByMe();
    std::unique_ptr<TTimeOutEvent> event;
    {
        TGuard guard(*this);
        if (slot < 0 || static_cast<size_t>(slot) >= Events_.size() || !Events_[slot])
            return;
        event = std::move(Events_[slot]);
        if (nested) {
            event->Terminated_ = true;
            Retired_.push_back(std::move(event));
            return;
        }
    }
    // Out of the table, the countdown can only be reached by its own first
    // step, which runs once the lock is free; wait for it, then free.
    if (event->Thread_.joinable())
        event->Thread_.join();
    event.reset();
    ReleaseRetired();
}

void TThreadTimer::Resume(int slot) {
    TGuard guard(*this);
    if (slot < 0 || static_cast<size_t>(slot) >= Events_.size() || !Events_[slot] ||
        !Events_[slot]->Parked)
        return;
    CatchUp(false);
    TTimeOutEvent& event = *Events_[slot];
    event.Remaining = event.Count.load();
    event.Parked = false;
    Kick();
}

void TThreadTimer::ReleaseRetired() {
    std::vector<std::unique_ptr<TTimeOutEvent>> batch;
    {
        TGuard guard(*this);
        batch.swap(Retired_);
    }
    JoinAndFree(batch);
}

void TThreadTimer::JoinAndFree(std::vector<std::unique_ptr<TTimeOutEvent>>& events) {
    for (auto& event : events)
        if (event->Thread_.joinable())
            event->Thread_.join();
    events.clear();
}

void TThreadTimer::WaitForFirstSteps() {
    std::unique_lock<std::mutex> lock(StepMutex_);
    StepDone_.wait(lock, [this] { return PendingSteps_ == 0; });
}

int TThreadTimer::SlotCount() const {
    TGuard guard(*this);
    return static_cast<int>(Events_.size());
}

bool TThreadTimer::SlotUsed(int slot) const {
    TGuard guard(*this);
    return slot >= 0 && static_cast<size_t>(slot) < Events_.size() && Events_[slot] != nullptr;
}
