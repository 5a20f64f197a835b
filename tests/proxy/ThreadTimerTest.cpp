#include "client/proxy/uThreadTimer.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

namespace {

// A started timer whose own ticks never come while a test runs: the test
// drives time with Tick().
void StartDrivenByHand(TThreadTimer& timer) {
    timer.Period = 24 * 3600 * 1000;
    ASSERT_TRUE(timer.Start());
    ASSERT_TRUE(timer.Running());
}

// Counts callbacks and where they ran; lets a test wait for a number.
struct TCalls {
    std::mutex Mutex;
    std::condition_variable Changed;
    int Count = 0;
    std::set<std::thread::id> Threads;

    TTimeOutEvent::TCallback Callback() {
        return [this](TTimeOutEvent&) { Note(); };
    }
    void Note() {
        std::lock_guard<std::mutex> lock(Mutex);
        ++Count;
        Threads.insert(std::this_thread::get_id());
        Changed.notify_all();
    }
    int Get() {
        std::lock_guard<std::mutex> lock(Mutex);
        return Count;
    }
    // No deadline of our own: a fault shows as a hang that ctest ends.
    void WaitFor(int count) {
        std::unique_lock<std::mutex> lock(Mutex);
        Changed.wait(lock, [&] { return Count >= count; });
    }
};

TEST(ThreadTimerTest, SlotsGrowByOneAndTheLowestEmptyOneIsReused) {
    TThreadTimer timer;
    EXPECT_EQ(timer.SlotCount(), 10);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(timer.AddEvent(5, nullptr), i);
    EXPECT_EQ(timer.SlotCount(), 10);
    EXPECT_EQ(timer.AddEvent(5, nullptr), 10);
    EXPECT_EQ(timer.SlotCount(), 11);

    timer.RemoveEvent(7);
    timer.RemoveEvent(3);
    EXPECT_FALSE(timer.SlotUsed(3));
    EXPECT_EQ(timer.AddEvent(5, nullptr), 3);
    EXPECT_EQ(timer.AddEvent(5, nullptr), 7);
    EXPECT_EQ(timer.AddEvent(5, nullptr), 11);
    EXPECT_EQ(timer.SlotCount(), 12);

    // Empty and unknown slots are left alone.
    timer.RemoveEvent(11);
    timer.RemoveEvent(11);
    timer.RemoveEvent(-1);
    timer.RemoveEvent(99);
    EXPECT_EQ(timer.SlotCount(), 12);
    EXPECT_TRUE(timer.SlotUsed(10));
}

TEST(ThreadTimerTest, CountdownCallsBackEveryCountTicksAfterItsFirstStep) {
    for (int count : {0, 1, 3, 10}) {
        TThreadTimer timer;
        StartDrivenByHand(timer);
        TCalls calls;
        timer.AddEvent(count, [&, count](TTimeOutEvent& sender) {
            EXPECT_EQ(sender.Count, count);
            EXPECT_TRUE(sender.Busy);
            calls.Note();
        });
        timer.WaitForFirstSteps();
        // Registration was the first of the ticks counted here.
        for (int tick = 1; tick <= 30; ++tick) {
            EXPECT_EQ(calls.Get(), count ? tick / count : 0)
                << "count " << count << ", tick " << tick;
            timer.Tick();
        }
    }
}

TEST(ThreadTimerTest, NothingCountsWhileTheTimerIsNotRunning) {
    TThreadTimer timer;
    timer.Stop(); // never started: nothing happens
    EXPECT_FALSE(timer.Running());
    EXPECT_EQ(timer.TimerId(), 0);

    TCalls calls;
    timer.AddEvent(1, calls.Callback());
    timer.WaitForFirstSteps();
    timer.Tick();
    EXPECT_EQ(calls.Get(), 0);

    StartDrivenByHand(timer);
    EXPECT_NE(timer.TimerId(), 0);
    timer.Tick();
    EXPECT_EQ(calls.Get(), 1);
    timer.Stop();
    EXPECT_EQ(timer.TimerId(), 0);
    timer.Tick();
    EXPECT_EQ(calls.Get(), 1);
}

TEST(ThreadTimerTest, ACallbackMayRemoveItsOwnCountdown) {
    TThreadTimer timer;
    StartDrivenByHand(timer);
    TCalls calls;
    int slot = -1;
    // The sender is read after the removal: it must still be alive then.
    auto removeSelf = [&](TTimeOutEvent& sender) {
        timer.RemoveEvent(slot);
        EXPECT_FALSE(timer.SlotUsed(slot));
        EXPECT_TRUE(sender.Busy);
        EXPECT_EQ(sender.Count, 2);
        calls.Note();
    };
    slot = timer.AddEvent(2, removeSelf);
    timer.WaitForFirstSteps();
    timer.Tick();
    EXPECT_EQ(calls.Get(), 1);
    EXPECT_FALSE(timer.SlotUsed(slot));
    for (int i = 0; i < 5; ++i)
        timer.Tick();
    EXPECT_EQ(calls.Get(), 1);
    EXPECT_EQ(timer.AddEvent(4, nullptr), slot);
}

TEST(ThreadTimerTest, ACountdownMayRemoveItselfInItsFirstStep) {
    TThreadTimer timer;
    StartDrivenByHand(timer);
    TCalls calls;
    std::atomic<int> slot{-1};
    std::mutex registered;
    std::unique_lock<std::mutex> holdBack(registered);
    slot = timer.AddEvent(1, [&](TTimeOutEvent& sender) {
        // Wait until AddEvent has told the test the slot.
        std::lock_guard<std::mutex> wait(registered);
        timer.RemoveEvent(slot);
        EXPECT_EQ(sender.Count, 1);
        calls.Note();
    });
    holdBack.unlock();
    timer.WaitForFirstSteps();
    EXPECT_EQ(calls.Get(), 1);
    EXPECT_FALSE(timer.SlotUsed(slot));
    EXPECT_NE(*calls.Threads.begin(), std::this_thread::get_id());
    timer.Tick();
    EXPECT_EQ(calls.Get(), 1);
}

TEST(ThreadTimerTest, ACallbackMayRemoveAnotherCountdown) {
    TThreadTimer timer;
    StartDrivenByHand(timer);
    TCalls victim;
    int victimSlot = timer.AddEvent(1, victim.Callback());
    timer.AddEvent(2, [&](TTimeOutEvent&) { timer.RemoveEvent(victimSlot); });
    timer.WaitForFirstSteps();
    EXPECT_EQ(victim.Get(), 1);
    timer.Tick(); // the victim steps first, then is removed
    EXPECT_EQ(victim.Get(), 2);
    EXPECT_FALSE(timer.SlotUsed(victimSlot));
    timer.Tick();
    EXPECT_EQ(victim.Get(), 2);
}

TEST(ThreadTimerTest, AFailingCallbackDoesNotStopTheCountdown) {
    TThreadTimer timer;
    StartDrivenByHand(timer);
    int calls = 0;
    timer.AddEvent(1, [&](TTimeOutEvent&) {
        ++calls;
        throw std::runtime_error("callback failure for the test");
    });
    timer.WaitForFirstSteps();
    timer.Tick();
    timer.Tick();
    EXPECT_EQ(calls, 3);
}

TEST(ThreadTimerTest, TicksComeOnTheTimersThreadUntilStopped) {
    TThreadTimer timer;
    timer.Period = 1;
    TCalls calls;
    timer.AddEvent(10, calls.Callback());
    ASSERT_TRUE(timer.Start());
    int id = timer.TimerId();
    EXPECT_NE(id, 0);
    EXPECT_TRUE(timer.Start()); // no second timer
    EXPECT_EQ(timer.TimerId(), id);

    calls.WaitFor(3);
    timer.Stop();
    EXPECT_FALSE(timer.Running());
    EXPECT_EQ(calls.Threads.count(std::this_thread::get_id()), 0u);
    int stopped = calls.Get();
    timer.Tick();
    EXPECT_EQ(calls.Get(), stopped);

    // Started again, it ticks again.
    ASSERT_TRUE(timer.Start());
    calls.WaitFor(stopped + 1);
}

// A countdown that parks itself takes no steps until it is resumed; it
// then counts its full Count again from the resume.
TEST(ThreadTimerTest, AParkedCountdownWaitsForItsResume) {
    TThreadTimer timer;
    StartDrivenByHand(timer);
    TCalls calls;
    std::atomic<bool> park{false};
    const int slot = timer.AddEvent(3, [&](TTimeOutEvent& sender) {
        calls.Note();
        if (park)
            sender.Park();
    });
    timer.WaitForFirstSteps();
    timer.Tick();
    timer.Tick();
    EXPECT_EQ(calls.Get(), 1);
    park = true;
    for (int i = 0; i < 3; ++i)
        timer.Tick();
    EXPECT_EQ(calls.Get(), 2); // and parked
    for (int i = 0; i < 10; ++i)
        timer.Tick();
    EXPECT_EQ(calls.Get(), 2);

    park = false;
    timer.Resume(slot);
    timer.Resume(slot); // not parked any more: changes nothing
    timer.Tick();
    timer.Tick();
    EXPECT_EQ(calls.Get(), 2);
    timer.Tick();
    EXPECT_EQ(calls.Get(), 3);
    timer.Resume(-1);
    timer.Resume(99);
}

// With every countdown parked the timer's thread sleeps; a resume wakes it
// and the countdown is counted down on time again.
TEST(ThreadTimerTest, AResumeWakesTheSleepingTimer) {
    TThreadTimer timer;
    timer.Period = 1;
    TCalls calls;
    std::atomic<int> leftBeforeParking{3};
    const int slot = timer.AddEvent(5, [&](TTimeOutEvent& sender) {
        if (--leftBeforeParking <= 0)
            sender.Park();
        calls.Note(); // last: the test goes on from here
    });
    ASSERT_TRUE(timer.Start());
    calls.WaitFor(3);
    for (int round = 1; round <= 3; ++round) {
        // Parked after three calls; each resume brings three more.
        const int parkedAt = calls.Get();
        leftBeforeParking = 3;
        timer.Resume(slot);
        calls.WaitFor(parkedAt + 3);
    }
    EXPECT_EQ(calls.Threads.count(std::this_thread::get_id()), 0u);
}

TEST(ThreadTimerTest, ATimerThatCannotBeMadeReportsItButCountsAsRunning) {
    TThreadTimer timer;
    timer.Period = 0;
    EXPECT_FALSE(timer.Start());
    EXPECT_TRUE(timer.Running());
    EXPECT_EQ(timer.TimerId(), 0);
    timer.Stop();
    EXPECT_FALSE(timer.Running());
}

TEST(ThreadTimerTest, RegistrationAndRemovalRaceWithRunningTicks) {
    std::atomic<int> calls{0};
    {
        TThreadTimer timer;
        timer.Period = 1;
        ASSERT_TRUE(timer.Start());
        std::vector<int> kept;
        for (int round = 0; round < 200; ++round) {
            // One that the main thread removes, one that removes itself.
            kept.push_back(timer.AddEvent(1, [&](TTimeOutEvent&) { ++calls; }));
            auto own = std::make_shared<std::atomic<int>>(-1);
            *own = timer.AddEvent(1, [&timer, own](TTimeOutEvent&) {
                if (*own >= 0)
                    timer.RemoveEvent(own->exchange(-2));
            });
            if (round % 3 == 0) {
                timer.RemoveEvent(kept.front());
                kept.erase(kept.begin());
            }
        }
        // Destroyed while running, with countdowns still registered.
    }
    EXPECT_GT(calls.load(), 0);
}

} // namespace
