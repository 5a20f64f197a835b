/*
 * Checks the shared platform services. These cover where the programs keep their files, day
 * numbers and the manual clock, and the Qt event pump and its time limit. They also cover events
 * shared by name, the single-instance lock, scripted and non-interactive prompters, the exception
 * handler, strict integer parsing, the error log's line format and asking a running client to
 * quit. Many tests create a TTestHome first: as the first test shows, AppFolder then returns the
 * home's path, so logs, locks and events stay inside it.
 */
#include "platform/AppException.h"
#include "platform/AppFolder.h"
#include "platform/AsciiText.h"
#include "platform/ClientQuit.h"
#include "platform/Clock.h"
#include "platform/ErrorLog.h"
#include "platform/Events.h"
#include "platform/Prompter.h"
#include "platform/Pump.h"
#include "tests/support/TestHome.h"

#include <QTimer>
#include <climits>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

TEST(AppFolderTest, HomeVariableWinsAndDataFolderIsTheFallback) {
    TTestHome home;
    EXPECT_EQ(AppFolder(), home.Path());
    TScopedEnv noHome("CORVESSA_HOME", std::nullopt);
    // The test executable's folder is writable in a build tree.
    EXPECT_EQ(AppFolder(), ExecutableFolder());
    // Unsetting CORVESSA_HOME changes AppFolder but not RuntimeFolder, which still comes from the
    // test home.
    EXPECT_EQ(RuntimeFolder(), home.RuntimePath());
}

// Programs under PREFIX/bin with PREFIX/share/corvessa beside them were
// installed; anything else (a build tree's bin/ among them) was not.
TEST(AppFolderTest, InstalledProgramsAreKnownByTheirSharedFolder) {
    // Only usr/bin has a share/corvessa beside it, so it is the one folder that counts as
    // installed.
    TTestHome home;
    for (const char* folder : {"usr/bin", "usr/share/corvessa", "build/bin", "opt/corvessa"})
        std::filesystem::create_directories(home.File(folder));
    struct TCase {
        std::string Folder, Data;
    };
    // A trailing slash gives the same result. The share folder itself, a build tree's bin and a
    // portable folder all give "".
    const TCase cases[] = {
        {home.File("usr/bin"), home.File("usr/share/corvessa")},
        {home.File("usr/bin") + "/", home.File("usr/share/corvessa")},
        {home.File("build/bin"), ""},    // no share/corvessa beside it
        {home.File("opt/corvessa"), ""}, // a portable folder
        {home.File("usr/share/corvessa"), ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Folder);
        EXPECT_EQ(InstalledDataFolder(c.Folder), c.Data);
        // The two functions must agree: a folder counts as installed exactly when its data folder
        // is found.
        EXPECT_EQ(IsInstalledProgramFolder(c.Folder), !c.Data.empty());
    }
}

TEST(ClockTest, DayNumbersCountFromTheLastDaysOf1899) {
    EXPECT_EQ(DayNumber(QDate(1899, 12, 30)), 0);
    // From 1899-12-30 to 1900-01-01 is 2 days. 105 years to 2005 with 26 leap years is 38351 days,
    // so the total is 38353.
    EXPECT_EQ(DayNumber(QDate(2005, 1, 1)), 38353);
    // A manual clock moves only when told to, so Today returns exactly the set day plus the days
    // added.
    TManualClock clock;
    clock.SetDay(40000);
    EXPECT_EQ(clock.Today(), 40000);
    clock.AddDays(2);
    EXPECT_EQ(clock.Today(), 40002);
}

TEST(PumpTest, ReturnsAsSoonAsAnEventSatisfiesTheCondition) {
    bool fired = false;
    QTimer::singleShot(20, [&] { fired = true; });
    // The timer can only fire while the pump processes Qt events. The return after about 20 ms
    // shows the condition is checked after each event.
    PumpUntil([&] { return fired; }, 10000);
    EXPECT_TRUE(fired);
    // A limit of 0 throws at once. The text passed in becomes what() of the thrown EPumpTimeOut,
    // as the next check shows.
    EXPECT_THROW(PumpUntil([] { return false; }, 0, "nothing"), EPumpTimeOut);
    try {
        PumpUntil([] { return false; }, 30, "gave up");
        FAIL();
    } catch (const EPumpTimeOut& e) {
        EXPECT_STREQ(e.what(), "gave up");
    }
}

TEST(PumpTest, SeesAConditionSetByAnotherThread) {
    TLocalEvent event;
    // The thread sets the event without any Qt event, yet the pump still sees IsSet turn true well
    // before its limit.
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        event.Set();
    });
    PumpUntil([&] { return event.IsSet(); }, 10000);
    setter.join();
    EXPECT_TRUE(event.IsSet());
}

TEST(NamedEventTest, SharedByNameAndManualReset) {
    TTestHome home;
    // Objects made with the same name share one state; a different name has its own.
    TNamedEvent a("ConfigReady"), b("ConfigReady"), other("UpdaterRunning");
    EXPECT_FALSE(a.IsSet());
    b.Set();
    EXPECT_TRUE(a.IsSet());
    EXPECT_TRUE(a.Wait(0));
    // A wait does not clear the event; only Reset does.
    EXPECT_TRUE(a.IsSet()); // manual reset: a wait does not clear it
    EXPECT_FALSE(other.IsSet());
    a.Reset();
    EXPECT_FALSE(b.IsSet());
    // After a Reset through a, b sees the event clear, and a 20 ms wait times out.
    EXPECT_FALSE(b.Wait(20));
    QTimer::singleShot(10, [&] { a.Set(); });
    // WaitPumping keeps processing Qt events while it waits, which lets the timer set the event
    // through a.
    EXPECT_TRUE(b.WaitPumping(10000));
    // Set by another program (here a thread) while a blocking wait runs:
    // the wait ends then, not at its limit.
    a.Reset();
    // A new object of the same name, made on another thread, sets the event. b's blocking wait
    // must end then, not at its 60 s limit.
    std::thread setter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        TNamedEvent("ConfigReady").Set();
    });
    EXPECT_TRUE(b.Wait(60000));
    setter.join();
}

TEST(SingleInstanceTest, SecondHolderIsRefusedUntilTheFirstLetsGo) {
    TTestHome home;
    // Within one home only one holder may hold the lock at a time. HeldByAnyone reports whether
    // anyone holds it without taking it.
    TSingleInstanceLock first, second;
    EXPECT_FALSE(TSingleInstanceLock::HeldByAnyone());
    EXPECT_TRUE(first.TryAcquire());
    EXPECT_FALSE(second.TryAcquire());
    EXPECT_TRUE(TSingleInstanceLock::HeldByAnyone());
    first.Release();
    // Once the first holder releases the lock, the second may take it.
    EXPECT_TRUE(second.TryAcquire());
}

TEST(HeldEventTest, SetOnlyWhileItsHolderLives) {
    TTestHome home;
    // Both objects name "UpdaterRunning". Only the one whose Set succeeded holds the event, and
    // only its Reset clears it.
    THeldEvent holder("UpdaterRunning"), other("UpdaterRunning");
    EXPECT_FALSE(other.IsSet());
    ASSERT_TRUE(holder.Set());
    EXPECT_TRUE(other.IsSet());
    EXPECT_FALSE(other.Set()); // one holder at a time
    EXPECT_FALSE(other.Held());
    other.Reset(); // not its to clear
    EXPECT_TRUE(holder.IsSet());
    holder.Reset();
    EXPECT_FALSE(other.IsSet());

    // The event left behind by a holder that is gone counts as not set.
    TNamedEvent("UpdaterRunning").Set();
    // The event was set by a plain TNamedEvent with no holder, so it does not count as set, and
    // other may become the holder.
    EXPECT_FALSE(other.IsSet());
    EXPECT_TRUE(other.Set());
    EXPECT_TRUE(holder.IsSet());
}

TEST(PrompterTest, ScriptedAnswersThenDefaults) {
    // A queued answer is used first; once the queue is empty, Ask returns its default.
    TScriptedPrompter p;
    p.QueueAnswer(TButton::No);
    EXPECT_EQ(p.Ask("q1", {TButton::Yes, TButton::No}, TButton::Yes), TButton::No);
    EXPECT_EQ(p.Ask("q2", {TButton::Yes, TButton::No}, TButton::Yes), TButton::Yes);
    p.ShowMessage("hello");
    // History records both questions and the message, three entries. The first is marked as a
    // question, and LastText is the message.
    ASSERT_EQ(p.History.size(), 3u);
    EXPECT_TRUE(p.History[0].question);
    EXPECT_EQ(p.LastText(), "hello");
}

TEST(PrompterTest, NonInteractiveTakesTheDefaultAndLogs) {
    TTestHome home;
    // With CORVESSA_NONINTERACTIVE set to "1", IsNonInteractive is true. The prompter answers with
    // the default without asking and logs the question with the answer it gave.
    TScopedEnv nonInteractive("CORVESSA_NONINTERACTIVE", "1");
    EXPECT_TRUE(IsNonInteractive());
    TNonInteractivePrompter p;
    EXPECT_EQ(p.Ask("Really?", {TButton::Yes, TButton::No}, TButton::No), TButton::No);
    p.ShowMessage("Only one at a time.");
    std::string log = home.ReadFile("ErrorLog.txt");
    EXPECT_NE(log.find("Really?"), std::string::npos);
    EXPECT_NE(log.find(" Really? [answered No without asking]\r\n"), std::string::npos);
    EXPECT_NE(log.find("Only one at a time.\r\n"), std::string::npos);
}

TEST(AppExceptionTest, HandlerGetsFailuresButNotTheSilentAbort) {
    TTestHome home;
    // HandleApplicationException is called inside the catch block, where the exception in flight
    // is still available to it.
    auto raise = [](const std::function<void()>& thrower) {
        try {
            thrower();
        } catch (...) {
            HandleApplicationException("TSender");
        }
    };
    std::vector<std::string> reported;
    SetApplicationExceptionHandler([&](const std::string& sender, const std::exception& e) {
        reported.push_back(sender + ": " + e.what());
    });
    raise([] { throw EAbort(); });
    raise([] { throw ECorvessa("no authorization"); });
    raise([] { throw 42; });
    // EAbort is not reported, and a thrown int reaches the handler as "unknown exception". The
    // sender name comes first in each entry.
    EXPECT_EQ(reported, (std::vector<std::string>{"TSender: no authorization",
                                                  "TSender: unknown exception"}));

    // Without a handler the failure goes to the error log.
    SetApplicationExceptionHandler(nullptr);
    // With no handler set, a failure goes to ErrorLog.txt, and an EAbort leaves no trace there
    // either.
    raise([] { throw ECorvessa("lost"); });
    raise([] { throw EAbort(); });
    std::string log = home.ReadFile("ErrorLog.txt");
    EXPECT_NE(log.find(" TSender: lost\r\n"), std::string::npos);
    EXPECT_EQ(log.find("aborted"), std::string::npos);
}

TEST(IntegerTest, OneParserWithOneErrorText) {
    // Only an optional sign followed by decimal digits inside the int range is accepted. Blanks, a
    // second sign, hex and 2147483648 are refused.
    const struct {
        const char* Text;
        bool Valid;
        int Value;
    } cases[] = {
        {"12", true, 12},
        {"+7", true, 7},
        {"-3", true, -3},
        {"2147483647", true, INT_MAX},
        {"-2147483648", true, INT_MIN},
        {"2147483648", false, 0},
        {"+-5", false, 0},
        {"", false, 0},
        {"+", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"1x", false, 0},
        {"0x10", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        int value = 99;
        EXPECT_EQ(ParseDecimalInt(c.Text, value), c.Valid);
        // On failure ParseDecimalInt leaves value at 99; only a successful parse writes to it.
        EXPECT_EQ(value, c.Valid ? c.Value : 99);
        if (c.Valid) {
            EXPECT_EQ(StrToInt(c.Text), c.Value);
        } else {
            try {
                StrToInt(c.Text);
                ADD_FAILURE() << "no error";
            } catch (const EConvertError& e) {
                // StrToInt throws EConvertError for the same inputs, with the text quoted inside
                // its message.
                EXPECT_EQ(e.what(), "'" + std::string(c.Text) + "' is not a valid integer value");
            }
        }
    }
    int value = 0;
    EXPECT_TRUE(ParseDecimalInt("65535", 0, 65535, value));
    EXPECT_FALSE(ParseDecimalInt("65536", 0, 65535, value));
    EXPECT_FALSE(ParseDecimalInt("-1", 0, 65535, value));
    // This overload also checks a range. Both refusals leave value at 65535, the last value
    // accepted.
    EXPECT_EQ(value, 65535);
}

TEST(ErrorLogTest, EntriesAreAppendedWithTheirTime) {
    TTestHome home;
    // 14:07:09 and 45 ms are written as "14:07:09:045": the milliseconds have three digits, the
    // date is month/day, and each entry ends in CRLF.
    TManualClock clock(QDateTime(QDate(2026, 3, 5), QTime(14, 7, 9, 45)));
    EXPECT_FALSE(home.Exists("ErrorLog.txt"));
    WriteErrorLog("first", clock);
    WriteErrorLog(std::string(300, 'x'), clock); // long entries are kept whole
    EXPECT_EQ(home.ReadFile("ErrorLog.txt"),
              "03/05 14:07:09:045 first\r\n03/05 14:07:09:045 " + std::string(300, 'x') + "\r\n");
}

TEST(ClientQuitTest, SiblingAsksTheClientToQuit) {
    TTestHome home;
    // With no server listening, no client window is found, and the quit request fails within its
    // 200 ms.
    EXPECT_FALSE(ClientWindowExists());
    EXPECT_FALSE(PostQuitToClient(200));
    TClientQuitServer server;
    ASSERT_TRUE(server.Listen());
    bool quit = false;
    QObject::connect(&server, &TClientQuitServer::QuitRequested, [&] { quit = true; });
    // The asking side blocks, so it runs on its own thread here.
    bool answered = false;
    // PostQuitToClient blocks until it gets an answer or its 5000 ms run out. It runs on another
    // thread so that this thread can pump the events the server needs to see the request.
    std::thread asker([&] { answered = PostQuitToClient(5000); });
    PumpUntil([&] { return quit; }, 10000);
    asker.join();
    EXPECT_TRUE(answered);
}

} // namespace
