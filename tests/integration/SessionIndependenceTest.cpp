// Sessions of the real client that wait for something outside (a stamp's
// check by a central server, the provider's replies) hold up nobody else:
// a check that never comes leaves another account's mail program served,
// many checks are in flight at once, and a provider that pipelines is read
// in a few round trips instead of one per message. The central server here
// is a UDP socket of the test, so the test decides when, and whether, it
// answers.
#include "platform/Pump.h"
#include "tests/integration/ClientBinaries.h"
#include "tests/server/CentralProcess.h"
#include "tests/support/FakeProvider.h"
#include "tests/support/TestClient.h"
#include "tests/support/TestHome.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char kFriend[] = "friend@x.test";
const TFakeMessage kFromFriend = {"From: Friend <friend@x.test>\r\nSubject: hello\r\n\r\nhi\r\n",
                                  "friend"};

// A message stamped by the stamp server on 127.0.0.1 with the code made of
// n, as a sender's client would have stamped it.
std::string StampCode(int n) {
    char code[33];
    std::snprintf(code, sizeof code, "%032x", n + 0x1000);
    return code;
}

TFakeMessage Stamped(int n) {
    return {"x-CORVESSA: " + StampCode(n) + ":127.0.0.1 (Corvessa)\r\nFrom: s" + std::to_string(n) +
                "@x.test\r\nSubject: stamped " + std::to_string(n) + "\r\n\r\nhi\r\n",
            "s" + std::to_string(n)};
}

// One datagram the central server's stand-in received.
struct TDatagram {
    std::string Text; // "<number> <request>"
    sockaddr_in From{};
};

// Waits up to ms for a datagram on fd.
std::optional<TDatagram> Receive(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return std::nullopt;
    TDatagram d;
    char buffer[2048];
    socklen_t length = sizeof d.From;
    const ssize_t got =
        recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&d.From), &length);
    if (got < 0)
        return std::nullopt;
    d.Text.assign(buffer, static_cast<size_t>(got));
    return d;
}

// The request of a datagram, without its number.
std::string RequestOf(const std::string& text) {
    const size_t space = text.find(' ');
    return space == std::string::npos ? std::string() : text.substr(space + 1);
}

// Answers the datagram with reply, numbered as its request.
void Reply(int fd, const TDatagram& d, const std::string& reply) {
    const std::string text = d.Text.substr(0, d.Text.find(' ')) + " " + reply;
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&d.From),
           sizeof d.From);
}

class SessionIndependenceTest : public ::testing::Test {
protected:
    ~SessionIndependenceTest() override {
        if (VerifyFd >= 0)
            close(VerifyFd);
    }

    // The client serves one account per provider ("Account 1", ...; the
    // address of account k is k@home.test), with Msg Handling "good mail
    // shown". Its central server has only a VALIDATE port (the test's
    // socket) and the stamp host 127.0.0.1 is trusted; every other port of
    // the server is closed.
    void Serve(const std::vector<TFakeProvider*>& providers) {
        VerifyFd = BindLoopbackUdp(VerifyPort);
        std::string accounts;
        for (size_t k = 0; k < providers.size(); ++k) {
            providers[k]->SetLogin("joe", "pw");
            providers[k]->Start();
            PopPorts.push_back(FreeTcpPort());
            accounts += AccountSection("Account " + std::to_string(k + 1), FreeTcpPort(),
                                       PopPorts.back(), FreeTcpPort(), providers[k]->Port(),
                                       Address(k), static_cast<int>(k) + 1) +
                        "POP Security=None\r\nSMTP Security=None\r\n";
        }
        Home.WriteFile("PVAccounts.ini", accounts);
        const std::string closed = std::to_string(ClosedUdpPort());
        Home.WriteFile(
            "CorvessaClient.Ini",
            "[SERVER]\r\nHost=127.0.0.1\r\nAuthPort=" + closed + "\r\nForewardPort=" + closed +
                "\r\nVerify Port=" + std::to_string(VerifyPort) + "\r\nTrust Port=" + closed +
                "\r\n[LOCAL]\r\nMsg Handling=1\r\nResponse Messages=0\r\n");
        Home.WriteFile("Trust.PV", "127.0.0.1\r\n");
        Home.WriteFile("Whitelist.lst", std::string(kFriend) + "\r\n");
        QProcess* client = Binaries.Start();
        ASSERT_TRUE(TClientBinaries::WaitUntilAccepting(client, PopPorts))
            << client->readAllStandardError().toStdString();
    }

    static std::string Address(size_t k) { return std::to_string(k + 1) + "@home.test"; }

    // A mail program logged in on the local port.
    static void LogIn(TTestClient& mail, quint16 port) {
        mail.Connect(port);
        mail.WaitFor("ready\r\n");
        Say(mail, "USER joe", "+OK joe is welcome here\r\n");
        Say(mail, "PASS pw", "+OK maildrop locked and ready\r\n");
    }

    static void Say(TTestClient& mail, const std::string& command, const std::string& expected) {
        mail.Got.clear();
        mail.Send(command + "\r\n");
        EXPECT_EQ(mail.Take(expected.size()), expected) << command;
    }

    TTestHome Home;
    TClientBinaries Binaries{Home};
    int VerifyFd = -1;
    int VerifyPort = 0;
    std::vector<quint16> PopPorts;
};

// Account 1's scan waits for a stamp check the central server never
// answers; meanwhile account 2's mail program logs in, lists and quits.
// Only afterwards does account 1's wait end, and its stamped message is
// held unverified while its good mail is shown.
TEST_F(SessionIndependenceTest, AStampCheckThatNeverComesHoldsUpNoOtherAccount) {
    TFakeProvider waiting{TFakeProtocol::Pop3}, served{TFakeProtocol::Pop3};
    waiting.SetMailbox({Stamped(1), kFromFriend});
    served.SetMailbox({kFromFriend});
    Serve({&waiting, &served});
    const std::string friendSize = std::to_string(kFromFriend.Text.size());

    TTestClient a;
    LogIn(a, PopPorts[0]);
    a.Got.clear();
    a.Send("STAT\r\n");
    const std::optional<TDatagram> check = Receive(VerifyFd, 30000);
    ASSERT_TRUE(check.has_value()) << "no VALIDATE came";
    EXPECT_EQ(RequestOf(check->Text), "VALIDATE " + StampCode(1) + ":" + Address(0));

    TTestClient b;
    LogIn(b, PopPorts[1]);
    EXPECT_EQ(a.Got, "");
    Say(b, "STAT", "+OK 1 " + friendSize + "\r\n");
    b.Got.clear();
    b.Send("LIST\r\n");
    b.WaitFor("\r\n.\r\n");
    EXPECT_EQ(b.Got.substr(0, 4), "+OK ");
    EXPECT_NE(b.Got.find("\r\n1 " + friendSize + "\r\n"), std::string::npos) << b.Got;
    Say(b, "QUIT", "+OK fake POP3 server signing off (0 messages deleted)\r\n");
    b.WaitClosed();
    // Account 1's mail program still has no answer.
    ProcessPendingEvents();
    EXPECT_EQ(a.Got, "");

    // The check ends as one the central server cannot answer: the client's
    // next attempt finds the port closed.
    close(VerifyFd);
    VerifyFd = -1;
    PumpUntil([&] { return a.Got.find("\r\n") != std::string::npos; }, 90000,
              "account 1's STAT is never answered");
    EXPECT_EQ(a.Got, "+OK 1 " + friendSize + "\r\n");
    Say(a, "QUIT", "+OK fake POP3 server signing off (0 messages deleted)\r\n");
    // The stamped message waits on the provider for the next session.
    EXPECT_EQ(waiting.MailboxUids(), (std::vector<std::string>{"s1", "friend"}));
}

// 200 messages through the real client: a provider that announces
// PIPELINING waits for the client's commands a few times per window of
// TOPs, one that does not once per message at least.
TEST_F(SessionIndependenceTest, APipeliningProviderIsScannedInAFewRoundTrips) {
    constexpr int kMessages = 200;
    std::vector<TFakeMessage> mailbox;
    for (int i = 1; i <= kMessages; ++i)
        mailbox.push_back(
            {"From: friend@x.test\r\nSubject: m" + std::to_string(i) + "\r\n\r\nhi\r\n",
             "u" + std::to_string(i)});
    TFakeProvider pipelining{TFakeProtocol::Pop3}, serial{TFakeProtocol::Pop3};
    pipelining.AnnouncePipelining(true);
    for (TFakeProvider* provider : {&pipelining, &serial})
        provider->SetMailbox(mailbox);
    Serve({&pipelining, &serial});

    for (size_t k = 0; k < 2; ++k) {
        TFakeProvider& provider = k == 0 ? pipelining : serial;
        SCOPED_TRACE(k == 0 ? "pipelining" : "one at a time");
        const int before = provider.InputWaits();
        const TProgramResult list = CurlPop(PopPorts[k]);
        const int waits = provider.InputWaits() - before;
        EXPECT_EQ(list.ExitCode, 0) << list.Err;
        EXPECT_EQ(std::count(list.Out.begin(), list.Out.end(), '\n'), kMessages);
        const std::vector<std::string> commands = provider.Commands();
        EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                                [](const std::string& c) { return c.starts_with("TOP "); }),
                  kMessages);
        // The login and the mail program's own commands take a wait each
        // either way; the TOPs go in windows, refilled as replies come.
        if (k == 0)
            EXPECT_LT(waits, kMessages / 5);
        else
            EXPECT_GE(waits, kMessages);
    }
}

// 30 stamped messages: the central server answers none of their checks
// until it has all 30, then every one "OK". The session has them all in
// flight at once, and then decides every message as good.
TEST_F(SessionIndependenceTest, EveryStampOfAScanIsCheckedAtOnce) {
    constexpr int kStamps = 30;
    std::vector<TFakeMessage> mailbox;
    for (int i = 1; i <= kStamps; ++i)
        mailbox.push_back(Stamped(i));
    TFakeProvider provider{TFakeProtocol::Pop3};
    provider.SetMailbox(mailbox);
    Serve({&provider});

    std::mutex lock;
    std::vector<std::string> requests;
    std::set<std::string> distinct;
    size_t distinctAtFirstAnswer = 0;
    std::atomic<bool> stop{false};
    std::thread server([&] {
        std::vector<TDatagram> unanswered;
        bool answering = false;
        while (!stop) {
            const std::optional<TDatagram> d = Receive(VerifyFd, 50);
            if (!d)
                continue;
            std::lock_guard<std::mutex> hold(lock);
            requests.push_back(RequestOf(d->Text));
            distinct.insert(requests.back());
            unanswered.push_back(*d);
            if (!answering && distinct.size() < size_t{kStamps})
                continue;
            if (!answering) {
                answering = true;
                distinctAtFirstAnswer = distinct.size();
            }
            for (const TDatagram& each : unanswered)
                Reply(VerifyFd, each, "OK");
            unanswered.clear();
        }
    });
    const TProgramResult list = CurlPop(PopPorts[0]);
    stop = true;
    server.join();

    EXPECT_EQ(list.ExitCode, 0) << list.Err;
    EXPECT_EQ(std::count(list.Out.begin(), list.Out.end(), '\n'), kStamps) << list.Out;
    EXPECT_EQ(distinctAtFirstAnswer, size_t{kStamps});
    std::set<std::string> expected;
    for (int i = 1; i <= kStamps; ++i)
        expected.insert("VALIDATE " + StampCode(i) + ":" + Address(0));
    EXPECT_EQ(distinct, expected);
    EXPECT_EQ(provider.MailboxUids().size(), size_t{kStamps});
}

} // namespace
