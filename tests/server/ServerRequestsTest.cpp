/*
 * Runs TServerRequests against a TCentralProcess started per test, checking the exact request
 * lines the central records for each service, along with the texts, states and counters the client
 * ends up with. The fixture's Make builds a client whose settings, icon hooks and current e-mail
 * address read the fixture's own fields, so a test steers validation by changing Email between
 * calls and counts how often each icon was shown. Home supplies the Trust.PV file that the client
 * reads and writes. Some tests replace the client's Exchange hook or call TransmitTimerTimer by
 * hand to control loss and pacing without real waiting.
 */
#include "client/server/uServerRequests.h"
#include "tests/server/CentralProcess.h"
#include "tests/support/TestHome.h"

#include <QCoreApplication>
#include <QTimer>
#include <gtest/gtest.h>
#include <thread>

namespace {

class ServerRequests : public ::testing::Test {
protected:
    // The settings lambda reads Settings on every call; the four ports go to the auth, foreward,
    // verify and trust services in that order.
    std::unique_ptr<TServerRequests> Make(int authPort, int forewardPort, int verifyPort,
                                          int trustPort, TServerTimeouts timeouts = Fast()) {
        Settings = {"localhost", authPort, forewardPort, verifyPort, trustPort};
        TServerRequests::Hooks hooks;
        hooks.ShowNormal = [this] { ++NormalShown; };
        hooks.ShowNoConnection = [this] { ++NoConnectionShown; };
        hooks.CurrentEmailAddress = [this] { return Email; };
        return std::make_unique<TServerRequests>([this] { return Settings; }, hooks, timeouts);
    }
    std::unique_ptr<TServerRequests> Make(const TCentralProcess& central) {
        return Make(central.AuthPort, central.ForewardPort, central.VerifyPort, central.TrustPort);
    }
    // No pause after a failure; replies on loopback come at once, the
    // time-outs only guard against a lost one.
    static TServerTimeouts Fast() { return {10000, 10000, 0, 5000}; }

    // The stamp value as the incoming side reads it from the header line.
    static std::string StampValue(const std::string& header) {
        // Only the first colon counts, and the single space after it is skipped: "H: abc:host"
        // gives "abc:host".
        size_t colon = header.find(':');
        return header.substr(colon + 2);
    }

    TTestHome Home;
    TServerSettings Settings;
    int NormalShown = 0;
    int NoConnectionShown = 0;
    std::string Email;
};

} // namespace

TEST_F(ServerRequests, CheckServerFollowsReachabilityAndSetsTheIconOnChange) {
    auto central = std::make_unique<TCentralProcess>();
    auto requests = Make(*central);
    // Creating the sockets runs the first reachability check, which shows the normal icon once.
    requests->CreateServerSockets();
    EXPECT_EQ(requests->ServerState, TServerRequests::ssReachable);
    EXPECT_EQ(NormalShown, 1);
    EXPECT_TRUE(requests->CheckServer());
    EXPECT_EQ(NormalShown, 1); // already known reachable: icon left alone

    // With the central stopped, every later check gets no reply.
    central->Stop();
    EXPECT_FALSE(requests->CheckServer());
    EXPECT_EQ(requests->ServerState, TServerRequests::ssUnreachable);
    EXPECT_EQ(NoConnectionShown, 1);
    EXPECT_FALSE(requests->CheckServer());
    EXPECT_EQ(NoConnectionShown, 2); // every failed check shows it again
}

TEST_F(ServerRequests, StampForTwoRecipientsValidatesForEachAndNoOneElse) {
    TCentralProcess central;
    {
        // The client is destroyed at the end of this scope, and Trust.PV is expected to hold the
        // issuer only after that.
        auto requests = Make(central);
        requests->CreateServerSockets();

        // The first authorization does not wait: nothing ticks here.
        const std::string result = requests->Authorize();
        EXPECT_TRUE(IsAuthResult(result)) << result;
        EXPECT_EQ(requests->StampHost, "localhost");
        const std::string code = requests->TakeSessionAuthorization(result);
        // The session code is the first 32 characters of the authorization result.
        EXPECT_EQ(code, result.substr(0, 32));
        // PacingBase is ten times the interval in the reply (see the "abc,5" test below), so 10
        // means the reply carried 1.
        EXPECT_EQ(requests->PacingBase, 10);

        const std::string header = requests->RequestStamp(code, "a@x,b@y", requests->StampHost);
        EXPECT_TRUE(IsStampHeader(header)) << header;
        EXPECT_EQ(central.Requests("stamp"),
                  (std::vector<std::string>{"0 STAMP " + code + ":a@x,b@y"}));

        const std::string value = StampValue(header);
        // A match ignores case and surrounding spaces, as " B@Y " matches b@y.
        Email = " B@Y ";
        EXPECT_EQ(requests->ValidateStamp(value), "OK");
        Email = "a@x";
        EXPECT_EQ(requests->ValidateStamp(value), "OK");
        Email = "c@z";
        EXPECT_EQ(requests->ValidateStamp(value), "NO");
        // Changing the first four characters makes the stamp unknown to the central.
        EXPECT_EQ(requests->ValidateStamp("ffff" + value.substr(4)), "NO");
        // The fourth validate request (sequence 3) carries the first 32 characters of the altered
        // value: "ffff" plus value characters 4 to 31.
        EXPECT_EQ(central.Requests("validate").back(),
                  "3 VALIDATE ffff" + value.substr(4, 28) + ":c@z");
        // The issuer was asked about once, then kept.
        EXPECT_EQ(central.Requests("trust"), (std::vector<std::string>{"0 localhost"}));
    }
    EXPECT_EQ(Home.ReadFile("Trust.PV"), "localhost\r\n");
}

TEST_F(ServerRequests, ListedIssuerIsNotAskedAboutAndUntrustedOneIsNotValidated) {
    // The issuer is already listed, in other letter case, so no trust query is expected.
    Home.WriteFile("Trust.PV", "LOCALHOST\r\n");
    TCentralProcess central({"--commercial", "127.0.0.1"});
    auto requests = Make(central);
    requests->CreateServerSockets();
    const std::string code = requests->TakeSessionAuthorization(requests->Authorize());
    const std::string value =
        StampValue(requests->RequestStamp(code, "me@here", requests->StampHost));
    Email = "me@here";
    EXPECT_EQ(requests->ValidateStamp(value), "CS"); // this sender is commercial
    EXPECT_TRUE(central.Requests("trust").empty());

    // Another issuer, which the trust service does not vouch for.
    const std::string forged = value.substr(0, value.find(':')) + ":elsewhere.example";
    EXPECT_EQ(requests->ValidateStamp(forged), "NO");
    EXPECT_EQ(central.Requests("trust"), (std::vector<std::string>{"0 elsewhere.example"}));
    // Only the first stamp reached the validation service; the untrusted one was refused after the
    // trust query alone.
    EXPECT_EQ(central.Requests("validate").size(), 1u);
}

TEST_F(ServerRequests, DeniedAuthorizationsAreRetriedThreeTimes) {
    struct TCase {
        const char* Deny;
        bool Granted;
    } cases[] = {{"2", true}, {"3", false}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Deny);
        TCentralProcess central({"--deny-first", c.Deny, "--interval", "0"});
        auto requests = Make(central);
        requests->CreateServerSockets();
        const std::string result = requests->Authorize();
        // Number 0 went to the PORTTEST of the server check.
        EXPECT_EQ(central.Requests("authorize"),
                  (std::vector<std::string>{"1 AUTHORIZE", "2 AUTHORIZE", "3 AUTHORIZE"}));
        if (c.Granted) {
            // The granted reply carries the interval 0 from "--interval 0".
            EXPECT_TRUE(IsAuthResult(result, "0")) << result;
            EXPECT_EQ(requests->StampHost, "localhost");
        } else {
            // After three refusals both the result and StampHost stay empty, and taking the
            // authorization throws.
            EXPECT_EQ(result, "");
            EXPECT_EQ(requests->StampHost, "");
            try {
                requests->TakeSessionAuthorization(result);
                FAIL() << "no exception";
            } catch (const ECorvessa& e) {
                EXPECT_STREQ(e.what(), "No Authorization Received");
            }
        }
    }
}

TEST_F(ServerRequests, TakeSessionAuthorizationSplitsCodeAndInterval) {
    // No sockets are created here, so these ports are never contacted.
    auto requests = Make(1, 2, 3, 4);
    EXPECT_EQ(requests->TakeSessionAuthorization("abc,5"), "abc");
    // The interval 5 times ten gives 50, and the counter restarts at the new base.
    EXPECT_EQ(requests->PacingBase, 50);
    EXPECT_EQ(requests->PacingCounter.load(), 50);
    // A missing comma, an empty interval or a non-digit anywhere in it all throw, and none of them
    // changes the pacing.
    for (const char* bad : {"abc", "abc,", "abc,5x", "abc,x5"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(requests->TakeSessionAuthorization(bad), EConvertError);
    }
    EXPECT_EQ(requests->PacingBase, 50); // a bad reply changes nothing
}

TEST_F(ServerRequests, SilentServersFailEachRequestWithItsOwnText) {
    // Trust.PV already lists localhost, so validation needs no trust query.
    Home.WriteFile("Trust.PV", "localhost\r\n");
    // Every service points at the same closed port, so no request gets an answer.
    const int closed = ClosedUdpPort();
    auto requests = Make(closed, closed, closed, closed);
    requests->CreateServerSockets();
    EXPECT_EQ(requests->ServerState, TServerRequests::ssUnreachable);
    Email = "me@here";

    auto message = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const ECorvessa& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ(message([&] { requests->Authorize(); }),
              "Server Not responding to Authorization Request\r\nServer Unavailable");
    EXPECT_EQ(message([&] { requests->RequestStamp("code", "a@x", "localhost"); }),
              "No response to Stamp Request\r\nServer Unavailable");
    EXPECT_EQ(message([&] { requests->ValidateStamp("code:localhost"); }),
              "Corvessa Server Not responding to Validation Request");
    // Three attempts each (the authorization socket also made the check).
    EXPECT_EQ(requests->AuthSocket()->Sequence(), 1 + 3);
    EXPECT_EQ(requests->StampSocket()->Sequence(), 3);
    EXPECT_EQ(requests->VerifySocket()->Sequence(), 3);
}

TEST_F(ServerRequests, LostDatagramsAreAskedForAgain) {
    // Every second datagram is lost: the first AUTHORIZE and the first STAMP.
    TCentralProcess central({"--drop-every", "2"});
    auto requests = Make(central);
    // A lost datagram is never answered, so its wait need not be sat out.
    int exchanges = 0;
    // Calls 1 to 5 are the PORTTEST, the first AUTHORIZE, its retry, the first STAMP and its
    // retry; even calls are the central's dropped datagrams and wait only 1 ms.
    requests->Exchange = [&](TPlainUDPSocket& socket, const std::string& request, int timeoutMs) {
        const bool lost = ++exchanges % 2 == 0;
        return socket.Request(request, lost ? 1 : timeoutMs);
    };
    requests->CreateServerSockets();
    const std::string code = requests->TakeSessionAuthorization(requests->Authorize());
    const std::string header = requests->RequestStamp(code, "a@x", requests->StampHost);
    EXPECT_TRUE(IsStampHeader(header)) << header;
    const auto dropped = central.Requests("dropped");
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0], "1 AUTHORIZE");
    EXPECT_EQ(dropped[1], "0 STAMP " + code + ":a@x");
    // Only the retried request reached the authorize handler.
    EXPECT_EQ(central.Requests("authorize"), (std::vector<std::string>{"2 AUTHORIZE"}));
}

TEST_F(ServerRequests, NextAuthorizationWaitsForThePacingIntervalWhileTheLoopRuns) {
    TCentralProcess central({"--interval", "5"});
    auto requests = Make(central);
    requests->CreateServerSockets();
    requests->TakeSessionAuthorization(requests->Authorize());
    // The interval 5 gives a counter of 50.
    ASSERT_EQ(requests->PacingCounter.load(), 50);
    // The auth socket's sequence after the first authorization; no request may be sent until the
    // counter runs out.
    const int sent = requests->AuthSocket()->Sequence();

    // Runs inside Authorize's wait: the counter is ticked down to 1, then
    // the request must still be unsent; the last tick releases it.
    int sequenceAtStart = -1, sequenceAtOne = -1, counterAtOne = -1;
    std::thread ticker;
    // A zero-delay timer fires only once Authorize is running the event loop in its wait.
    QTimer::singleShot(0, qApp, [&] {
        sequenceAtStart = requests->AuthSocket()->Sequence();
        // The thread ticks 49 times, from 50 down to 1, then queues the last tick onto the main
        // thread so the sequence is read while Authorize still waits.
        ticker = std::thread([&] {
            for (int i = 0; i < 49; ++i)
                requests->TransmitTimerTimer();
            QMetaObject::invokeMethod(
                qApp,
                [&] {
                    sequenceAtOne = requests->AuthSocket()->Sequence();
                    counterAtOne = requests->PacingCounter.load();
                    requests->TransmitTimerTimer();
                },
                Qt::QueuedConnection);
        });
    });
    // Blocks here, running the Qt event loop, until the pacing counter reaches zero.
    const std::string result = requests->Authorize();
    ticker.join();

    EXPECT_EQ(sequenceAtStart, sent);
    EXPECT_EQ(sequenceAtOne, sent);
    EXPECT_EQ(counterAtOne, 1);
    EXPECT_EQ(requests->AuthSocket()->Sequence(), sent + 1);
    EXPECT_TRUE(IsAuthResult(result, "5")) << result;
    // The interval doubles with every request until a reply sets it anew.
    EXPECT_EQ(requests->PacingBase, 100);
    // One tick from the new base 100 leaves 99.
    requests->TransmitTimerTimer();
    EXPECT_EQ(requests->PacingCounter.load(), 99);
}

TEST_F(ServerRequests, AllExchangesOnOnePort) {
    // The central serves every service on one port, so replies for all four exchanges arrive on
    // that port.
    TCentralProcess central({"--single-port", "0"});
    ASSERT_EQ(central.AuthPort, central.TrustPort);
    auto requests = Make(central);
    requests->CreateServerSockets();
    EXPECT_EQ(requests->ServerState, TServerRequests::ssReachable);
    const std::string code = requests->TakeSessionAuthorization(requests->Authorize());
    const std::string header = requests->RequestStamp(code, "a@x", requests->StampHost);
    Email = "a@x";
    EXPECT_EQ(requests->ValidateStamp(StampValue(header)), "OK");
    EXPECT_EQ(central.Requests("trust").size(), 1u);
}

TEST_F(ServerRequests, LongRecipientListGetsAStampOrTheTooManyRefusal) {
    TCentralProcess central({"--max-recipients", "40"});
    auto requests = Make(central);
    requests->CreateServerSockets();
    const std::string code = requests->TakeSessionAuthorization(requests->Authorize());
    auto list = [](int n) {
        std::string text;
        for (int i = 0; i < n; ++i)
            text += (i ? "," : "") + ("recipient" + std::to_string(i) + "@example.org");
        return text;
    };
    // The list must be longer than 512 characters for this case to cover a long request.
    ASSERT_GT(list(40).size(), 512u);
    const std::string header = requests->RequestStamp(code, list(40), requests->StampHost);
    EXPECT_TRUE(IsStampHeader(header)) << header;
    Email = "recipient39@example.org";
    EXPECT_EQ(requests->ValidateStamp(StampValue(header)), "OK");
    // 41 recipients exceed the central's limit of 40, and the reply starts with 550 instead of a
    // stamp header.
    EXPECT_EQ(requests->RequestStamp(code, list(41), requests->StampHost).substr(0, 3), "550");
}
