/*
 * Exercises an asynchronous client that sends numbered text requests over UDP and reports each
 * outcome through a callback run later from the event loop that PumpUntil and PumpFor drive. Each
 * test points the client either at a TCentralProcess server or at a TPeer socket that the test
 * answers by hand. The tests then check callbacks, request numbers, retries, time-outs, the trust
 * list, pacing of authorizations, cancellation and destruction. The fixture's settings lambda
 * returns the Settings field each time it is called, so a test can move ports between requests.
 * Each datagram is a number, a blank and the text, and a reply is matched by its number.
 */
#include "client/server/uCentralClient.h"
#include "platform/Pump.h"
#include "tests/server/CentralProcess.h"
#include "tests/support/TestHome.h"

#include <arpa/inet.h>
#include <deque>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A server played by the test: a UDP socket on loopback that answers what
// the test says, when it says it. It reads what has arrived whenever the
// test looks, so the test's own event loop is all that runs.
class TPeer {
public:
    // One received datagram split at its first blank. From keeps the sender's address so that Send
    // and Answer can reach the very socket that asked.
    struct TDatagram {
        std::string Number;
        std::string Text;
        sockaddr_in From{};
    };

    TPeer() { Fd_ = BindLoopbackUdp(Port); }
    ~TPeer() { close(Fd_); }
    // Copying is deleted because the destructor closes Fd_, and a copy would close the same
    // descriptor a second time.
    TPeer(const TPeer&) = delete;
    TPeer& operator=(const TPeer&) = delete;

    int Port = 0;

    // Drains everything queued on the socket without blocking, appends it to Received_ and returns
    // the whole history, so every call also sees earlier datagrams. The 70000-byte buffer is
    // larger than any UDP payload, so no datagram is cut short. The returned reference belongs to
    // a vector that later calls can grow, which is why tests copy it before looping over it.
    const std::vector<TDatagram>& Received() {
        char buffer[70000];
        for (;;) {
            TDatagram d;
            socklen_t length = sizeof d.From;
            const ssize_t got = recvfrom(Fd_, buffer, sizeof buffer, MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&d.From), &length);
            // A negative result means nothing is left to read (or the read failed), and either
            // case ends the drain.
            if (got < 0)
                return Received_;
            const std::string datagram(buffer, static_cast<size_t>(got));
            // For "7 NO" Number is "7" and Text is "NO". For "nonumber", find gives npos, so
            // substr(0, npos) puts the whole datagram in Number and Text stays empty.
            const size_t blank = datagram.find(' ');
            d.Number = datagram.substr(0, blank);
            d.Text = blank == std::string::npos ? "" : datagram.substr(blank + 1);
            Received_.push_back(std::move(d));
        }
    }
    // How many of the datagrams so far carry exactly this text.
    int Count(const std::string& text) {
        // Goes through Received(), so datagrams that arrived since the last look are counted too.
        int n = 0;
        for (const TDatagram& d : Received())
            n += d.Text == text ? 1 : 0;
        return n;
    }
    // Sends datagram (whole, as it stands) to the sender of to.
    void Send(const TDatagram& to, const std::string& datagram) const {
        sendto(Fd_, datagram.data(), datagram.size(), 0,
               reinterpret_cast<const sockaddr*>(&to.From), sizeof to.From);
    }
    // Echoes the request's own number, so a request numbered "3" gets the reply "3 OK" for the
    // reply "OK".
    void Answer(const TDatagram& to, const std::string& reply) const {
        Send(to, to.Number + " " + reply);
    }

private:
    int Fd_ = -1;
    std::vector<TDatagram> Received_;
};

// What one request's callback was given, and how often it ran.
struct TResult {
    // Calls lets a test prove that a callback ran exactly once, or never. The other fields are
    // filled by Into, AuthInto or CheckInto.
    int Calls = 0;
    TCentralOutcome Outcome;
    std::string StampHost;
    bool Reachable = false;
};

// The lambda holds result by reference, so the TResult must outlive the request; each later
// outcome overwrites the stored one.
std::function<void(const TCentralOutcome&)> Into(TResult& result) {
    return [&result](const TCentralOutcome& outcome) {
        ++result.Calls;
        result.Outcome = outcome;
    };
}
// Same as Into, but also keeps the host that the authorization reply names for stamping.
std::function<void(const TCentralOutcome&, const std::string&)> AuthInto(TResult& result) {
    return [&result](const TCentralOutcome& outcome, const std::string& stampHost) {
        ++result.Calls;
        result.Outcome = outcome;
        result.StampHost = stampHost;
    };
}
// For CheckServer callbacks, which report only whether the server answered.
std::function<void(bool)> CheckInto(TResult& result) {
    return [&result](bool reachable) {
        ++result.Calls;
        result.Reachable = reachable;
    };
}

// Only a guard against a hang; every wait ends on an event long before.
void Wait(const std::function<bool()>& done, const std::string& what = "waiting") {
    // The limit given to PumpUntil is a guard; what labels the wait if it ever fails.
    PumpUntil(done, 30000, what);
}

// The Why text that every failed validation is expected to carry, whether the verify server was
// silent, its port closed, or the trust question got no answer.
const std::string kValidateFailure = "Corvessa Server Not responding to Validation Request";

class CentralClient : public ::testing::Test {
protected:
    // Replies on loopback come at once; these time-outs only guard against
    // a lost one, so no request is ever asked again by accident.
    static TServerTimeouts Patient() { return {60000, 60000, 0, 5000}; }
    // For the tests whose point is the time-out.
    static TServerTimeouts Quick(int requestMs = 300, int pauseMs = 20) {
        // requestMs fills both of the first two slots and pauseMs the third; the fourth matches
        // Patient.
        return {requestMs, requestMs, pauseMs, 5000};
    }

    // The settings lambda returns a copy of Settings at each call, so a request made after
    // Settings changes goes to the new ports. The hooks only count how often each icon was shown.
    std::unique_ptr<TCentralClient> Make(TServerTimeouts timeouts = Patient()) {
        TCentralClient::Hooks hooks;
        hooks.ShowNormal = [this] { ++NormalShown; };
        hooks.ShowNoConnection = [this] { ++NoConnectionShown; };
        return std::make_unique<TCentralClient>([this] { return Settings; }, hooks, timeouts);
    }
    // Maps each settings port onto the matching port of the running central process.
    void Use(const TCentralProcess& central) {
        Settings = {"127.0.0.1", central.AuthPort, central.ForewardPort, central.VerifyPort,
                    central.TrustPort};
    }
    // Every port of the settings on one server of the test.
    void UseEverywhere(int port) { Settings = {"127.0.0.1", port, port, port, port}; }

    // The stamp value as the incoming side reads it from the header line.
    static std::string StampValue(const std::string& header) {
        // Skips the ':' and the one blank after it: "Name: v" gives "v". It assumes the header
        // holds a colon.
        return header.substr(header.find(':') + 2);
    }

    // A session's authorization and a stamp for recipients from central.
    std::string StampFrom(TCentralClient& client, const std::string& recipients) {
        // The authorization reply is split by TakeSessionAuthorization into the session code, and
        // the stamp is then asked of the host the authorization named. The whole header line is
        // returned.
        TResult auth, stamp;
        client.Authorize(AuthInto(auth));
        Wait([&] { return auth.Calls > 0; });
        const std::string code = client.TakeSessionAuthorization(auth.Outcome.Reply);
        client.Stamp(code, recipients, auth.StampHost, Into(stamp));
        Wait([&] { return stamp.Calls > 0; });
        EXPECT_TRUE(IsStampHeader(stamp.Outcome.Reply)) << stamp.Outcome.Reply;
        return stamp.Outcome.Reply;
    }

    // Home of the files the client reads and writes, such as the trust list Trust.PV, which tests
    // seed and inspect.
    TTestHome Home;
    TServerSettings Settings;
    int NormalShown = 0;
    int NoConnectionShown = 0;
};

} // namespace

// Follows the server state from unknown to reachable to unreachable and checks when each icon hook
// fires.
TEST_F(CentralClient, CheckServerKeepsTheStateAndSetsTheIconAsTheBlockingCheckDid) {
    TCentralProcess central;
    Use(central);
    auto client = Make();
    EXPECT_EQ(client->ServerState(), TCentralClient::ssUnknown);
    TResult first;
    client->CheckServer(CheckInto(first));
    // The callback is deferred to the event loop even though the request was just made.
    EXPECT_EQ(first.Calls, 0); // never inside the call that asked
    Wait([&] { return first.Calls > 0; });
    EXPECT_TRUE(first.Reachable);
    EXPECT_EQ(client->ServerState(), TCentralClient::ssReachable);
    EXPECT_EQ(NormalShown, 1);

    TResult again;
    client->CheckServer(CheckInto(again));
    Wait([&] { return again.Calls > 0; });
    EXPECT_EQ(NormalShown, 1); // already known reachable: icon left alone
    // The two checks went out as 0 and 1, one numbering that counts on across requests to the same
    // port.
    EXPECT_EQ(central.Requests("porttest"), (std::vector<std::string>{"0 PORTTEST", "1 PORTTEST"}));

    central.Stop();
    for (int expectShown : {1, 2}) { // every failed check shows it again
        TResult down;
        client->CheckServer(CheckInto(down));
        Wait([&] { return down.Calls > 0; });
        EXPECT_FALSE(down.Reachable);
        EXPECT_EQ(client->ServerState(), TCentralClient::ssUnreachable);
        EXPECT_EQ(NoConnectionShown, expectShown);
    }
    EXPECT_EQ(first.Calls + again.Calls, 2);
}

// Starts with an empty trust list, so the stamp's issuer has to be vouched for once before any
// stamp is validated.
TEST_F(CentralClient, AStampValidatesForItsRecipientsOnlyAndItsIssuerIsAskedAboutOnce) {
    TCentralProcess central;
    Use(central);
    {
        auto client = Make();
        const std::string value = StampValue(StampFrom(*client, "a@x,b@y"));
        // Four checks of stamps of one unlisted issuer at once: one trust
        // question serves them all.
        struct TCase {
            std::string Value, Address, Reply;
        } cases[] = {
            {value, " B@Y ", "OK"},
            {value, "a@x", "OK"},
            {value, "c@z", "NO"},
            {"ffff" + value.substr(4), "a@x", "NO"}, // a code nobody issued
        };
        // Results are created before any request, so each callback's reference stays valid while
        // the loop runs.
        std::deque<TResult> results(std::size(cases));
        for (size_t i = 0; i < std::size(cases); ++i)
            client->Validate(cases[i].Value, cases[i].Address, Into(results[i]));
        // All four are outstanding together: the three that share one unlisted issuer wait on a
        // single trust question.
        EXPECT_EQ(client->InFlight(), std::size(cases));
        Wait([&] { return client->InFlight() == 0; });
        for (size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(cases[i].Address);
            EXPECT_EQ(results[i].Calls, 1);
            EXPECT_EQ(results[i].Outcome.Kind, TCentralOutcome::okReply);
            EXPECT_EQ(results[i].Outcome.Reply, cases[i].Reply);
        }
        // A single trust question, numbered 0, went out for all four validations.
        EXPECT_EQ(central.Requests("trust"), (std::vector<std::string>{"0 localhost"}));
        // Each names the code alone (no issuer, no tag) and the address
        // trimmed; the numbers are the order they went out in.
        const std::string code = value.substr(0, value.find(':'));
        // The request numbers are stripped and the texts compared as a multiset, so the test does
        // not depend on the order in which requests went out.
        std::multiset<std::string> texts;
        for (const std::string& request : central.Requests("validate"))
            texts.insert(request.substr(request.find(' ') + 1));
        EXPECT_EQ(texts, (std::multiset<std::string>{"VALIDATE " + code + ":B@Y",
                                                     "VALIDATE " + code + ":a@x",
                                                     "VALIDATE " + code + ":c@z",
                                                     "VALIDATE ffff" + code.substr(4) + ":a@x"}));
        EXPECT_EQ(client->TrustList().Hosts(), (std::vector<std::string>{"localhost"}));
    }
    // The client is destroyed at the end of the block above, and by then the vouched host is on
    // disk, one per line, ended by CRLF.
    EXPECT_EQ(Home.ReadFile("Trust.PV"), "localhost\r\n");
}

// The listed "LOCALHOST" matches the stamp's lower-case issuer, so list lookups ignore case and
// that stamp goes straight to validation.
TEST_F(CentralClient, ListedIssuerIsNotAskedAboutAndARefusedOneIsNotValidated) {
    Home.WriteFile("Trust.PV", "LOCALHOST\r\n");
    TCentralProcess central({"--commercial", "127.0.0.1"});
    Use(central);
    {
        auto client = Make();
        const std::string value = StampValue(StampFrom(*client, "me@here"));
        TResult listed, refused;
        client->Validate(value, "me@here", Into(listed));
        // Another issuer, which the trust service does not vouch for.
        client->Validate(value.substr(0, value.find(':')) + ":elsewhere.example", "me@here",
                         Into(refused));
        Wait([&] { return client->InFlight() == 0; });
        EXPECT_EQ(listed.Outcome.Reply, "CS"); // this sender is commercial
        EXPECT_EQ(refused.Outcome.Kind, TCentralOutcome::okReply);
        EXPECT_EQ(refused.Outcome.Reply, "NO");
        // Only the unlisted issuer is asked about, and the refusal answers "NO" without any
        // VALIDATE being sent.
        EXPECT_EQ(central.Requests("trust"), (std::vector<std::string>{"0 elsewhere.example"}));
        EXPECT_EQ(central.Requests("validate").size(), 1u);
    }
    // Nothing new was vouched for, so the file is left byte for byte as it was seeded.
    EXPECT_EQ(Home.ReadFile("Trust.PV"), "LOCALHOST\r\n");
}

// The trust server is either silent (a TPeer that never answers) or closed. In both cases the
// validation must fail with the kind that matches, and the stamp is never sent for checking.
TEST_F(CentralClient, TrustServiceThatCannotBeAskedGivesNoVerdict) {
    struct TCase {
        const char* What;
        bool Closed;
        TCentralOutcome::TKind Kind;
    } cases[] = {
        {"silent", false, TCentralOutcome::okNoResponse},
        {"closed", true, TCentralOutcome::okNoServer},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        TPeer trust, verify;
        Settings = {"127.0.0.1", verify.Port, verify.Port, verify.Port,
                    c.Closed ? ClosedUdpPort() : trust.Port};
        auto client = Make(Quick());
        TResult a, b;
        client->Validate("code1:stamps.example", "me@here", Into(a));
        // The same issuer in other letter case and with a tag: both validations share one trust
        // question.
        client->Validate("code2:STAMPS.example (tag)", "me@here", Into(b));
        Wait([&] { return a.Calls > 0 && b.Calls > 0; });
        for (const TResult* r : {&a, &b}) {
            EXPECT_EQ(r->Outcome.Kind, c.Kind);
            EXPECT_EQ(r->Outcome.Why, kValidateFailure);
        }
        // The question text is the issuer in lower case and without the tag; it is asked once even
        // though both requests wait on it.
        EXPECT_EQ(trust.Count("stamps.example"), c.Closed ? 0 : 1);
        EXPECT_TRUE(verify.Received().empty()); // no stamp is checked unvouched
        EXPECT_TRUE(client->TrustList().Hosts().empty());
    }
}

// Checks that requests are not serialized: all 30 are sent, each under a distinct number, before
// any reply comes back.
TEST_F(CentralClient, ThirtyChecksAreAllOnTheWireBeforeTheFirstAnswer) {
    // Seeding the trust list with the server's address means no trust question goes out, so every
    // datagram the peer sees is a VALIDATE.
    Home.WriteFile("Trust.PV", "127.0.0.1\r\n");
    TPeer server;
    UseEverywhere(server.Port);
    auto client = Make();
    constexpr int kCount = 30;
    std::deque<TResult> results(kCount);
    for (int i = 0; i < kCount; ++i)
        client->Validate("code" + std::to_string(i) + ":127.0.0.1", "me@here", Into(results[i]));
    Wait([&] { return server.Received().size() == kCount; }, "all 30 on the wire");
    std::set<std::string> numbers;
    for (const TPeer::TDatagram& d : server.Received())
        numbers.insert(d.Number);
    EXPECT_EQ(numbers.size(), size_t{kCount});
    EXPECT_EQ(client->InFlight(), size_t{kCount});

    // Answered last first, each with a reply of its own.
    const std::vector<TPeer::TDatagram> received = server.Received();
    // Replying in reverse order proves that replies are matched by number and not by arrival
    // order.
    for (auto d = received.rbegin(); d != received.rend(); ++d)
        server.Answer(*d, "reply to " + d->Text);
    Wait([&] { return client->InFlight() == 0; });
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(results[i].Calls, 1);
        EXPECT_EQ(results[i].Outcome.Reply,
                  "reply to VALIDATE code" + std::to_string(i) + ":me@here");
    }
    // With Patient time-outs no attempt is repeated while the replies arrive.
    EXPECT_EQ(server.Received().size(), size_t{kCount}); // nothing asked twice
}

// Feeds crafted replies to one validation and checks which datagram completes it and how many
// attempts it took.
TEST_F(CentralClient, RepliesAreMatchedByTheNumberOfAnyAttemptStillWaiting) {
    Home.WriteFile("Trust.PV", "127.0.0.1\r\n");
    // Once the server has received Attempts datagrams it sends Send, with
    // "{0}", "{1}" standing for the numbers of the first and second.
    struct TStep {
        size_t Attempts;
        std::vector<std::string> Send;
    };
    struct TCase {
        const char* What;
        int RequestMs;
        std::vector<TStep> Steps;
        // Datagrams is the total number of attempts the peer must have received at the end.
        size_t Datagrams; // the request made this many attempts in all
    } cases[] = {
        {"wrong numbers and noise are dropped",
         60000,
         {{1, {"{0}7 NO", "x NO", "nonumber", "+{0} NO", "{0} OK"}}},
         1},
        // The later attempt comes at once: the time-out would outlast the
        // test's wait.
        {"an empty reply fails the attempt at once", 60000, {{1, {"{0} "}}, {2, {"{1} OK"}}}, 2},
        {"the number alone is an empty reply", 60000, {{1, {"{0}"}}, {2, {"{1} OK"}}}, 2},
        {"a late reply to an earlier attempt is taken", 500, {{2, {"{0} OK", "{1} CS"}}}, 2},
        {"an empty late reply does not fail the attempt that waits",
         500,
         {{2, {"{0} ", "{1} OK"}}},
         2},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        TPeer server;
        UseEverywhere(server.Port);
        auto client = Make(Quick(c.RequestMs));
        TResult result;
        client->Validate("abc:127.0.0.1", "me@here", Into(result));
        for (const TStep& step : c.Steps) {
            Wait([&] { return server.Received().size() >= step.Attempts; }, c.What);
            const std::vector<TPeer::TDatagram> received = server.Received();
            // Taken by value, so the placeholder replacement edits a copy and not the test case.
            for (std::string datagram : step.Send) {
                for (size_t i = 0; i < received.size(); ++i) {
                    const std::string key = "{" + std::to_string(i) + "}";
                    // Only the first occurrence of each placeholder is replaced, which is all the
                    // cases use.
                    if (size_t at = datagram.find(key); at != std::string::npos)
                        datagram.replace(at, key.size(), received[i].Number);
                }
                // All attempts leave from the client's one socket for that port, so the first
                // datagram's sender address reaches the attempt that is waiting as well.
                server.Send(received.front(), datagram);
            }
        }
        Wait([&] { return result.Calls > 0; }, c.What);
        // Gives a stray second callback or a further attempt time to appear before the counts are
        // checked.
        PumpFor(50); // a second callback, or another attempt, would come now
        EXPECT_EQ(result.Calls, 1);
        EXPECT_EQ(result.Outcome.Kind, TCentralOutcome::okReply);
        EXPECT_EQ(result.Outcome.Reply, "OK");
        EXPECT_EQ(server.Received().size(), c.Datagrams);
        for (const TPeer::TDatagram& d : server.Received())
            EXPECT_EQ(d.Text, "VALIDATE abc:me@here");
    }
}

// Requests on the silent peer use up all their attempts, but that must not delay a request to the
// live server.
TEST_F(CentralClient, SilentServerCostsOnlyItsOwnRequestsTheirAttempts) {
    Home.WriteFile("Trust.PV", "127.0.0.1\r\n");
    TCentralProcess live;
    TPeer silent;
    // In the order of Use, the silent peer takes the authorization and verify ports, while the
    // live process keeps the forward and trust ports.
    Settings = {"127.0.0.1", silent.Port, live.ForewardPort, silent.Port, live.TrustPort};
    // A 1000 ms request time-out leaves the live stamp's answer well inside the silent server's
    // first attempt.
    auto client = Make(Quick(1000));
    TResult check, auth, validate, stamp;
    client->CheckServer(CheckInto(check));
    client->Authorize(AuthInto(auth));
    client->Validate("abc:127.0.0.1", "me@here", Into(validate));
    client->Stamp("nocode", "a@x", "127.0.0.1", Into(stamp));

    // The live server's answer comes while the silent one still waits for
    // the first attempt of each.
    Wait([&] { return stamp.Calls > 0; });
    EXPECT_EQ(stamp.Outcome.Kind, TCentralOutcome::okReply);
    EXPECT_FALSE(stamp.Outcome.Reply.empty());
    EXPECT_EQ(silent.Count("PORTTEST"), 1);
    EXPECT_EQ(silent.Count("AUTHORIZE"), 1);
    EXPECT_EQ(silent.Count("VALIDATE abc:me@here"), 1);
    // No request to the silent server has ended yet.
    EXPECT_EQ(check.Calls + auth.Calls + validate.Calls, 0);

    // Settings are read afresh for each request: this stamp goes to the
    // silent server.
    Settings.ForewardPort = silent.Port;
    TResult silentStamp;
    client->Stamp("nocode", "b@x", "127.0.0.1", Into(silentStamp));

    Wait([&] { return client->InFlight() == 0; });
    EXPECT_FALSE(check.Reachable);
    EXPECT_EQ(silentStamp.Outcome.Kind, TCentralOutcome::okNoResponse);
    // The Why text joins the failure, the cause and the request text with CRLF.
    EXPECT_EQ(silentStamp.Outcome.Why, "No response to Stamp Request\r\nNo Response from "
                                       "Server\r\nOn:STAMP nocode:b@x");
    // Three datagrams of the same text: a request that gets no answer is sent three times in all.
    EXPECT_EQ(silent.Count("STAMP nocode:b@x"), 3);
    EXPECT_EQ(auth.Outcome.Kind, TCentralOutcome::okNoResponse);
    EXPECT_EQ(auth.Outcome.Why,
              "Server Not responding to Authorization Request\r\nNo Response from Server\r\n"
              "On:AUTHORIZE");
    EXPECT_EQ(auth.StampHost, "");
    EXPECT_EQ(validate.Outcome.Kind, TCentralOutcome::okNoResponse);
    EXPECT_EQ(validate.Outcome.Why, kValidateFailure);
    EXPECT_EQ(silent.Count("PORTTEST"), 1); // a check that failed is not repeated
    EXPECT_EQ(silent.Count("AUTHORIZE"), 3);
    EXPECT_EQ(silent.Count("VALIDATE abc:me@here"), 3);
}

// A closed port ends each request on it at once as okNoServer, while a request on a silent port
// keeps waiting through its long time-out.
TEST_F(CentralClient, ClosedPortEndsEveryRequestOnItAtOnce) {
    Home.WriteFile("Trust.PV", "127.0.0.1\r\n");
    TPeer silent;
    const int closed = ClosedUdpPort();
    // A 2000 ms time-out with no pause.
    auto client = Make(Quick(2000, 0));
    // One check on a silent server first: its first time-out has not
    // passed when the closed port's requests have all ended.
    Settings = {"127.0.0.1", closed, closed, silent.Port, closed};
    TResult slow;
    client->Validate("slow:127.0.0.1", "me@here", Into(slow));
    // The settings are read when a request is made, so only the validations below go to the closed
    // port.
    Settings.VerifyPort = closed;
    std::deque<TResult> validates(5);
    for (TResult& v : validates)
        client->Validate("abc:127.0.0.1", "me@here", Into(v));
    TResult check, auth, stamp;
    client->CheckServer(CheckInto(check));
    client->Authorize(AuthInto(auth));
    client->Stamp("code", "a@x", "127.0.0.1", Into(stamp));
    // One request in flight means that only the slow validation is left.
    Wait([&] { return client->InFlight() == 1; });

    EXPECT_EQ(slow.Calls, 0);
    EXPECT_EQ(silent.Count("VALIDATE slow:me@here"), 1);
    for (const TResult& v : validates) {
        EXPECT_EQ(v.Outcome.Kind, TCentralOutcome::okNoServer);
        EXPECT_EQ(v.Outcome.Why, kValidateFailure);
    }
    EXPECT_FALSE(check.Reachable);
    EXPECT_EQ(client->ServerState(), TCentralClient::ssUnreachable);
    // The check failed once, so the no-connection icon was shown once.
    EXPECT_EQ(NoConnectionShown, 1);
    EXPECT_EQ(auth.Outcome.Kind, TCentralOutcome::okNoServer);
    EXPECT_EQ(auth.Outcome.Why,
              "Server Not responding to Authorization Request\r\nServer Unavailable");
    EXPECT_EQ(stamp.Outcome.Kind, TCentralOutcome::okNoServer);
    EXPECT_EQ(stamp.Outcome.Why, "No response to Stamp Request\r\nServer Unavailable");
}

// Requests that fail before sending still report through a later callback, and nothing reaches the
// server.
TEST_F(CentralClient, RequestsThatCannotGoOutFailAtOnce) {
    TPeer server;
    UseEverywhere(server.Port);
    auto client = Make();
    struct TCase {
        std::string Host, Recipients, Cause;
    } cases[] = {
        {"", "a@x", "Write Failed: Error- " + std::to_string(EADDRNOTAVAIL)},
        {"300.1.2.3", "a@x", "Write Failed: Error- " + std::to_string(EADDRNOTAVAIL)},
        {"0.0.0.0", "a@x", "Write Failed: Error- " + std::to_string(EADDRNOTAVAIL)},
        {"127.0.0.1", std::string(TPlainUDPSocket::kMaxDatagramSize, 'r'),
         "Request too long for one datagram: " +
             std::to_string(TPlainUDPSocket::kMaxDatagramSize + 13) + " bytes"},
    };
    std::deque<TResult> results(std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
        client->Stamp("code", cases[i].Recipients, cases[i].Host, Into(results[i]));
    for (const TResult& r : results)
        EXPECT_EQ(r.Calls, 0); // ended already, but told later
    Wait([&] { return client->InFlight() == 0; });
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].Host);
        EXPECT_EQ(results[i].Outcome.Kind, TCentralOutcome::okFailed);
        EXPECT_EQ(results[i].Outcome.Why, "No response to Stamp Request\r\n" + cases[i].Cause);
    }
    EXPECT_TRUE(server.Received().empty());
}

// Authorizations are paced: each one after the first waits the interval that the last reply set,
// and other requests are not held up.
TEST_F(CentralClient, AuthorizationsArePacedOneAfterTheOther) {
    TCentralProcess central;
    Use(central);
    auto client = Make();
    // The first after the start does not wait: it is on the wire before a
    // check asked after it.
    TResult first, check;
    client->Authorize(AuthInto(first));
    client->CheckServer(CheckInto(check));
    Wait([&] { return first.Calls > 0 && check.Calls > 0; });
    EXPECT_EQ(central.Requests("authorize"), (std::vector<std::string>{"0 AUTHORIZE"}));
    // The check took number 1 after the authorization's 0, so both share one numbering.
    EXPECT_EQ(central.Requests("porttest"), (std::vector<std::string>{"1 PORTTEST"}));
    EXPECT_EQ(first.StampHost, "localhost");

    // After an interval of 5 tenths the next two wait, one after the other,
    // while a check asked after them goes ahead.
    EXPECT_EQ(client->TakeSessionAuthorization("code,5"), "code");
    // A reply that cannot be used leaves the interval as it was.
    EXPECT_THROW(client->TakeSessionAuthorization("code,x5"), EConvertError);
    TResult second, third, later;
    client->Authorize(AuthInto(second));
    client->Authorize(AuthInto(third));
    client->CheckServer(CheckInto(later));
    size_t atLater = 0, atSecond = 0;
    Wait([&] {
        if (later.Calls > 0 && atLater == 0)
            atLater = central.Requests("authorize").size();
        if (second.Calls > 0 && atSecond == 0)
            atSecond = central.Requests("authorize").size();
        return third.Calls > 0;
    });
    // When the later check ended, only the first AUTHORIZE had gone out, so the check ran ahead of
    // both paced ones.
    EXPECT_EQ(atLater, 1u);
    EXPECT_EQ(atSecond, 2u);
    // Numbers 3 and 4 follow the two checks: the waits did not hold the numbering back.
    EXPECT_EQ(central.Requests("authorize"),
              (std::vector<std::string>{"0 AUTHORIZE", "3 AUTHORIZE", "4 AUTHORIZE"}));
    EXPECT_EQ(central.Requests("porttest"), (std::vector<std::string>{"1 PORTTEST", "2 PORTTEST"}));
    for (const TResult* r : {&second, &third})
        EXPECT_TRUE(IsAuthResult(r->Outcome.Reply)) << r->Outcome.Reply;
}

// The server denies the first N authorizations. The client sends three in all, so two denials
// still end in a grant and three end with nothing.
TEST_F(CentralClient, DeniedAuthorizationsAreAskedForAgainThreeTimes) {
    struct TCase {
        const char* Deny;
        bool Granted;
    } cases[] = {{"2", true}, {"3", false}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Deny);
        TCentralProcess central({"--deny-first", c.Deny, "--interval", "0"});
        Use(central);
        auto client = Make();
        TResult auth;
        client->Authorize(AuthInto(auth));
        Wait([&] { return auth.Calls > 0; });
        EXPECT_EQ(central.Requests("authorize"),
                  (std::vector<std::string>{"0 AUTHORIZE", "1 AUTHORIZE", "2 AUTHORIZE"}));
        EXPECT_EQ(auth.Outcome.Kind, TCentralOutcome::okReply);
        if (c.Granted) {
            EXPECT_TRUE(IsAuthResult(auth.Outcome.Reply, "0")) << auth.Outcome.Reply;
            EXPECT_EQ(auth.StampHost, "localhost");
        } else {
            // When all three attempts are denied, the outcome is still a reply, but an empty one
            // with no stamp host, and taking a session authorization from it throws.
            EXPECT_EQ(auth.Outcome.Reply, "");
            EXPECT_EQ(auth.StampHost, "");
            try {
                client->TakeSessionAuthorization(auth.Outcome.Reply);
                FAIL() << "no exception";
            } catch (const ECorvessa& e) {
                EXPECT_STREQ(e.what(), "No Authorization Received");
            }
        }
    }
}

// The server drops every second datagram it gets, so each lost request must be sent again under a
// new number.
TEST_F(CentralClient, LostAuthorizationAndStampAreAskedForAgain) {
    // Every second datagram is lost: after the check, the first AUTHORIZE
    // and the first STAMP.
    TCentralProcess central({"--drop-every", "2", "--interval", "0"});
    Use(central);
    auto client = Make(Quick(300, 20));
    TResult check, auth, stamp;
    client->CheckServer(CheckInto(check));
    Wait([&] { return check.Calls > 0; });
    EXPECT_TRUE(check.Reachable);
    client->Authorize(AuthInto(auth));
    Wait([&] { return auth.Calls > 0; });
    ASSERT_EQ(auth.Outcome.Kind, TCentralOutcome::okReply);
    const std::string code = client->TakeSessionAuthorization(auth.Outcome.Reply);
    client->Stamp(code, "a@x", auth.StampHost, Into(stamp));
    Wait([&] { return stamp.Calls > 0; });
    EXPECT_TRUE(IsStampHeader(stamp.Outcome.Reply)) << stamp.Outcome.Reply;
    // The retry carries a number of its own; the lost one's is not reused.
    EXPECT_EQ(central.Requests("dropped"),
              (std::vector<std::string>{"1 AUTHORIZE", "0 STAMP " + code + ":a@x"}));
    EXPECT_EQ(central.Requests("authorize"), (std::vector<std::string>{"2 AUTHORIZE"}));
    EXPECT_EQ(central.Requests("stamp"), (std::vector<std::string>{"1 STAMP " + code + ":a@x"}));
}

// The reply must hold a comma followed by a number; a blank after the comma is allowed, while a
// missing or empty number or extra characters around it throw.
TEST_F(CentralClient, TakeSessionAuthorizationSplitsCodeAndInterval) {
    auto client = Make();
    EXPECT_EQ(client->TakeSessionAuthorization("abc, 5"), "abc");
    for (const char* bad : {"abc", "abc,", "abc,5x", "abc,x5"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(client->TakeSessionAuthorization(bad), EConvertError);
    }
}

// With every service on one port, one socket carries all exchanges, so the five kinds of request
// are numbered 0 to 4 in the order they were made.
TEST_F(CentralClient, AllExchangesToOnePortShareOneSocketAndItsNumbering) {
    TCentralProcess central({"--single-port", "0"});
    Use(central);
    auto client = Make();
    TResult check;
    client->CheckServer(CheckInto(check));
    Wait([&] { return check.Calls > 0; });
    const std::string header = StampFrom(*client, "a@x");
    TResult validate;
    client->Validate(StampValue(header), "a@x", Into(validate));
    Wait([&] { return validate.Calls > 0; });
    EXPECT_EQ(validate.Outcome.Reply, "OK");
    // "localhost" of the stamp and 127.0.0.1 of the settings are one
    // destination.
    const std::vector<std::vector<std::string>> numbered = {
        central.Requests("porttest"), central.Requests("authorize"), central.Requests("stamp"),
        central.Requests("trust"), central.Requests("validate")};
    for (size_t i = 0; i < numbered.size(); ++i) {
        ASSERT_EQ(numbered[i].size(), 1u) << i;
        // Each kind was asked exactly once, and its number is its place in the order: check,
        // authorize, stamp, trust, validate.
        EXPECT_EQ(numbered[i][0].substr(0, 2), std::to_string(i) + " ");
    }
}

TEST_F(CentralClient, LongRecipientListGetsAStampOrTheTooManyRefusal) {
    TCentralProcess central({"--max-recipients", "40"});
    Use(central);
    auto client = Make();
    auto list = [](int n) {
        std::string text;
        for (int i = 0; i < n; ++i)
            text += (i ? "," : "") + ("recipient" + std::to_string(i) + "@example.org");
        return text;
    };
    // Makes sure the 40-recipient request is longer than 512 bytes, so a request of that size
    // still gets a stamp that validates.
    ASSERT_GT(list(40).size(), 512u);
    const std::string header = StampFrom(*client, list(40));
    TResult validate, tooMany, auth;
    client->Validate(StampValue(header), "recipient39@example.org", Into(validate));
    client->Authorize(AuthInto(auth));
    Wait([&] { return validate.Calls > 0 && auth.Calls > 0; });
    EXPECT_EQ(validate.Outcome.Reply, "OK");
    client->Stamp(client->TakeSessionAuthorization(auth.Outcome.Reply), list(41), auth.StampHost,
                  Into(tooMany));
    Wait([&] { return tooMany.Calls > 0; });
    // One recipient over the server's limit of 40 gets a reply that begins with the 550 code.
    EXPECT_EQ(tooMany.Outcome.Reply.substr(0, 3), "550");
}

// Covers cancelling a request on the wire, a request waiting for its pacing turn, and a request
// that has ended but whose callback has not yet run.
TEST_F(CentralClient, CancelledRequestGetsNoCallbackAndNoFurtherAttempt) {
    Home.WriteFile("Trust.PV", "127.0.0.1\r\n");
    TPeer server;
    UseEverywhere(server.Port);
    auto client = Make(Quick(300));
    TResult kept, cancelled;
    client->Validate("kept:127.0.0.1", "me@here", Into(kept));
    const auto id = client->Validate("gone:127.0.0.1", "me@here", Into(cancelled));
    Wait([&] { return server.Received().size() == 2; });
    client->Cancel(id);
    // Cancelling an id a second time, or an unknown id, changes nothing.
    client->Cancel(id); // twice, or an id long gone: nothing happens
    client->Cancel(12345);
    EXPECT_EQ(client->InFlight(), 1u);
    Wait([&] { return kept.Calls > 0; });
    EXPECT_EQ(kept.Outcome.Kind, TCentralOutcome::okNoResponse);
    // The kept request went on to its third attempt, while the cancelled one stopped after its
    // first.
    EXPECT_EQ(server.Count("VALIDATE kept:me@here"), 3);
    EXPECT_EQ(server.Count("VALIDATE gone:me@here"), 1);
    EXPECT_EQ(cancelled.Calls, 0);

    // An AUTHORIZE cancelled while it waits for its turn leaves the turn to
    // the next one: the first datagram's answer goes to that one.
    client->TakeSessionAuthorization("code,1");
    TResult waiting, next;
    const auto pacing = client->Authorize(AuthInto(waiting));
    client->Authorize(AuthInto(next));
    client->Cancel(pacing);
    Wait([&] { return server.Count("AUTHORIZE") == 1; });
    for (const TPeer::TDatagram& d : server.Received())
        if (d.Text == "AUTHORIZE")
            server.Answer(d, "c0de,1 stamps.example");
    Wait([&] { return next.Calls > 0; });
    // The reply text "c0de,1 stamps.example" is split at the blank into the reply and the stamp
    // host.
    EXPECT_EQ(next.Outcome.Reply, "c0de,1");
    EXPECT_EQ(next.StampHost, "stamps.example");
    EXPECT_EQ(waiting.Calls, 0);

    // Cancelled after it ended, before its callback ran: the callback of
    // the one that ended with it cancels it.
    Settings.VerifyPort = ClosedUdpPort();
    TResult one, other;
    TCentralClient::TRequestId ids[2] = {};
    // ids is captured by reference, so the id stored after Validate returns is the one the
    // callback cancels.
    auto cancelTheOther = [&](TResult& mine, int index) {
        return [&, index](const TCentralOutcome& outcome) {
            Into(mine)(outcome);
            client->Cancel(ids[1 - index]);
        };
    };
    ids[0] = client->Validate("one:127.0.0.1", "me@here", cancelTheOther(one, 0));
    ids[1] = client->Validate("other:127.0.0.1", "me@here", cancelTheOther(other, 1));
    Wait([&] { return client->InFlight() == 0; });
    PumpFor(20);
    // Whichever callback runs first cancels the other, so only one callback runs.
    EXPECT_EQ(one.Calls + other.Calls, 1);
}

// Destroying the client must silence every request, whatever stage it was at.
TEST_F(CentralClient, DestructionDropsEveryRequestWhereverItStands) {
    Home.WriteFile("Trust.PV", "127.0.0.1\r\n");
    TPeer server, trust;
    Settings = {"127.0.0.1", server.Port, server.Port, server.Port, trust.Port};
    int calls = 0;
    auto count = [&calls](const TCentralOutcome&) { ++calls; };
    {
        // A 300 ms time-out and a 200 ms pause.
        auto client = Make(Quick(300, 200));
        client->Validate("wire:127.0.0.1", "me@here", count);          // on the wire
        client->Validate("asking:unlisted.example", "me@here", count); // trust question
        client->Stamp("code", "a@x", "localhost", count);              // name being looked up
        client->CheckServer([&calls](bool) { ++calls; });
        client->TakeSessionAuthorization("code,50");
        client->Authorize([&calls](const TCentralOutcome&, const std::string&) { ++calls; });
        // By now the validation, the check or the authorization has reached the server, and the
        // trust question is out.
        Wait([&] { return server.Received().size() >= 2 && trust.Received().size() == 1; });
        // An empty host fails before sending, so its outcome is waiting to be delivered when the
        // client goes away.
        client->Stamp("code", "a@x", "", count); // ended, its outcome not yet delivered
    }
    // Long enough for a first time-out and pause to pass if anything were still running.
    PumpFor(400); // past the first time-out and pause
    EXPECT_EQ(calls, 0);
    const size_t sent = server.Received().size();
    PumpFor(100);
    // No attempt went out after destruction.
    EXPECT_EQ(server.Received().size(), sent);
    // The trust question was never answered, so nothing new was written to the file.
    EXPECT_EQ(Home.ReadFile("Trust.PV"), "127.0.0.1\r\n");

    // Destroyed from inside a callback while another outcome waits to be
    // delivered.
    Settings.VerifyPort = ClosedUdpPort();
    auto client = Make();
    // Both validations end together on the closed port. The first callback resets the client,
    // which must drop the outcome still waiting.
    client->Validate("one:127.0.0.1", "me@here", [&](const TCentralOutcome&) {
        ++calls;
        client.reset();
    });
    client->Validate("two:127.0.0.1", "me@here", [&](const TCentralOutcome&) {
        ++calls;
        client.reset();
    });
    // The reset made inside the callback leaves the pointer null.
    Wait([&] { return client == nullptr; });
    PumpFor(20);
    EXPECT_EQ(calls, 1);
}
