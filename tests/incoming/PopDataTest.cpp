// The POP3 filter's handler on real loopback connections: a mail program
// (the test's socket) through the proxy to the fake provider.
#include "client/incoming/uPopData3.h"
#include "client/proxy/uBBSocket.h"
#include "platform/Pump.h"
#include "tests/incoming/PopFakes.h"
#include "tests/support/FakeProvider.h"
#include "tests/support/TestClient.h"
#include "tests/support/TestHome.h"

#include <QCoreApplication>
#include <QPointer>
#include <gtest/gtest.h>

namespace {

constexpr int kWait = 15000;
const std::string kGood = "From: w@x.test\r\nSubject: one\r\n\r\nbody\r\n";

class PopDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        Account.Name = "Home";
        Account.Serial = 1;
        Filter.Settings.ResponseMessages = rmNone;
        Pop.SetLogin("joe", "pw");
        Pop.AddMessage(kGood, "u1");
        Pop.AddMessage("From: b@x.test\r\nSubject: two\r\n\r\nbody\r\n", "u2");
        Filter.White = {"w@x.test"};
        Pop.Start(TFakeProvider::ThisThread);
        rSetup setup;
        setup.LocalHost = "127.0.0.1";
        setup.ConnectAtOnce = true;
        setup.RemoteAddress = "127.0.0.1";
        setup.RemotePort = Pop.Port();
        setup.Account = &Account;
        setup.HandlerClass = [this](TAccountRecord* account) -> TPairData* {
            return new TPopData(account, Filter.Services(Clock, Home.Path()));
        };
        Listener = std::make_unique<TBBSocket>(setup);
    }

    void TearDown() override {
        Listener.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void LogIn(TTestClient& client) {
        client.Connect(Listener->Port());
        for (auto [command, reply] : {std::pair{"", "server ready\r\n"},
                                      {"USER joe\r\n", "welcome here\r\n"},
                                      {"PASS pw\r\n", "locked and ready\r\n"}}) {
            client.Send(command);
            client.WaitFor(reply);
            client.Got.clear();
        }
    }

    bool Shown(const std::string& line) const {
        return std::find(Filter.Lines.begin(), Filter.Lines.end(), line) != Filter.Lines.end();
    }

    TTestHome Home;
    TManualClock Clock;
    TFakeFilter Filter;
    TAccountRecord Account;
    TFakeProvider Pop{TFakeProtocol::Pop3};
    std::unique_ptr<TBBSocket> Listener;
};

// A mail program that leaves without QUIT: its watchdog has the session
// freed within a few seconds. The diagnostic display follows the session
// once its account has been chosen, and as long as any account is.
TEST_F(PopDataTest, TheWatchdogReleasesASessionWhoseMailProgramLeft) {
    Filter.Chosen = "Other";
    TTestClient client;
    LogIn(client);
    ASSERT_NE(Account.Session, nullptr);
    QPointer<TPairData> session = Account.Session;
    EXPECT_TRUE(Filter.Lines.empty());

    Filter.Chosen = "Home";
    client.Send("STAT\r\n");
    client.WaitFor("\r\n");
    EXPECT_EQ(client.Got, "+OK 1 " + std::to_string(kGood.size()) + "\r\n");
    EXPECT_TRUE(Shown("TRANSACTION STATE"));
    Filter.Chosen = "Other"; // matched once: still shown
    client.Send("NOOP\r\n");
    client.WaitFor("+OK\r\n");
    EXPECT_TRUE(Shown("C:Home3-NOOP"));

    client.Close();
    PumpUntil([&] { return session.isNull(); }, kWait);
    EXPECT_EQ(Filter.Freed, 1);
    EXPECT_EQ(Account.Session, nullptr);
    EXPECT_TRUE(Shown("DESTROY POPDATAHome"));
    EXPECT_TRUE(Home.Exists("Home.vmg")); // the stamp cache is saved as the session goes
}

// A listing the session cannot read is reported like any failure of the
// provider's text, in the error log; the mail program is told to try again
// later, and its connection ends.
TEST_F(PopDataTest, AnUnreadableListingGoesToTheErrorLog) {
    Pop.Script("UIDL", TFakeReply::Say("+OK\r\n2 u2\r\n.\r\n"));
    TTestClient client;
    LogIn(client);
    client.Send("NOOP\r\n");
    client.WaitFor("\r\n");
    EXPECT_EQ(client.Got, "-ERR [SYS/TEMP] the mail server's UIDL list is out of order\r\n");
    client.WaitClosed();
    EXPECT_NE(Home.ReadFile("ErrorLog.txt").find("UIDL List Error"), std::string::npos);
}

// The account goes first (the client reloads its accounts): its sessions
// go with it.
TEST_F(PopDataTest, SessionsGoWithTheirAccount) {
    TTestClient client;
    LogIn(client);
    QPointer<TPairData> session = Account.Session;
    ASSERT_FALSE(session.isNull());
    Listener.reset();
    ReleasePopSessions(&Account);
    EXPECT_TRUE(session.isNull());
    client.WaitClosed();
}

} // namespace
