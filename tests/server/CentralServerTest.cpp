/*
 * Tests the central server engine in-process and the corvessa-central program as a child process.
 * Engine tests build TCentralServer on an in-memory SQLite store and send requests through Answer
 * or HandleDatagram with a service mask and a peer address. Where expiry matters, TManualClock
 * moves time. Program tests run TCentralProcess on state files in temporary folders and talk to it
 * through TDatagramClient. They check that unusable state stops the start, that stamps and waiting
 * codes survive restarts, that expired stamps are purged, that floods evict only the flooder's
 * codes, and that SIGHUP reopens the log.
 */
#include "tools/central-server/CentralServer.h"
#include "tests/server/CentralProcess.h"
#include "tools/central-server/SqliteStampStore.h"

#include "platform/AtomicFile.h"

#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Parses args the way the program does. A failure is recorded as a test failure together with the
// error text, but the options are still returned.
TCentralOptions Options(std::vector<std::string> args) {
    TCentralOptions options;
    std::string error;
    bool help = false;
    EXPECT_TRUE(ParseCentralCommandLine(args, options, error, help)) << error;
    return options;
}

// An engine on a fresh in-memory store.
struct TEngine : TCentralServer {
    // Each engine gets its own ":memory:" store, so no stamps are shared between tests.
    explicit TEngine(std::vector<std::string> args, const TClock& clock = TClock::System())
        : TCentralServer(Options(std::move(args)), std::make_unique<TSqliteStampStore>(":memory:"),
                         clock) {}
};

// The code is everything before the first comma of the AUTHORIZE reply. A "DENIED" reply has no
// comma, so find yields npos and the whole reply comes back.
std::string AuthCode(TCentralServer& server, const std::string& peer = "127.0.0.1") {
    const std::string reply = server.Answer(svAll, "AUTHORIZE", peer);
    return reply.substr(0, reply.find(','));
}

// The stamp code of a STAMP reply "x-CORVESSA: <code>:<host> (<tag>)".
std::string StampCode(const std::string& header) {
    // start points just past ": ", and the code ends at the next ':', which separates it from the
    // host.
    const size_t start = header.find(": ") + 2;
    return header.substr(start, header.find(':', start) - start);
}

} // namespace

TEST(CentralServer, AnswersEveryExchange) {
    TEngine server({"--trust", "Other.Example", "--interval", "7", "--stamp-host", "stamps.example",
                    "--tag", "Verified"});
    const std::string code = AuthCode(server);
    // With --interval 7 and --stamp-host, the host follows the interval after a space: ",7
    // stamps.example".
    const std::string second = server.Answer(svAll, "AUTHORIZE", "127.0.0.1");
    EXPECT_TRUE(IsHexCode(second.substr(0, 32)) && second.substr(32) == ",7 stamps.example")
        << second;

    // The recipients carry capitals, spaces and an empty last entry. The VALIDATE cases for "a@x"
    // and " B@Y " below then show that they are matched trimmed and without regard to case.
    const std::string header = server.Answer(svAll, "STAMP " + code + ": A@X , b@y,", "10.0.0.9");
    EXPECT_TRUE(IsStampHeader(header, "stamps.example", "Verified")) << header;
    const std::string stamp = StampCode(header);
    EXPECT_NE(stamp, code);

    // Each case pairs a service mask (which ports the request arrives on) with a request and its
    // expected reply.
    struct TCase {
        unsigned Services;
        std::string Request, Reply;
    } cases[] = {
        {svAll, "PORTTEST", "OK"},
        {svAuth, "PORTTEST", "OK"},
        {svAll, "VALIDATE " + stamp + ":a@x", "OK"},
        {svVerify, "VALIDATE " + stamp + ": B@Y ", "OK"},
        {svAll, "VALIDATE " + stamp + ":c@z", "NO"},
        {svAll, "VALIDATE " + stamp, "NO"},
        {svAll, "VALIDATE " + code + ":a@x", "NO"}, // an authorization is no stamp
        {svAll, "STAMPS.EXAMPLE", "OK"},            // the trust service
        {svTrust, "other.example", "OK"},
        {svTrust, "PORTTEST", "OK"},  // every port answers the port test
        {svTrust, "AUTHORIZE", "NO"}, // else on the trust port everything is a host
        {svAll, "elsewhere.example", "NO"},
        {svStamp, "PORTTEST", "OK"},
        {svStamp, "AUTHORIZE", "ERROR Unknown request"},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(server.Answer(c.Services, c.Request, "127.0.0.1"), c.Reply) << c.Request;
}

TEST(CentralServer, RefusesBadStampRequests) {
    // A limit of two recipients makes the three-recipient request too many.
    TEngine server({"--max-recipients", "2"});
    const std::string code = AuthCode(server);
    const std::string refusals[] = {
        "STAMP " + std::string(32, '0') + ":a@x", // a code it never issued
        "STAMP " + code,                          // no recipient list
        "STAMP " + code + ": , ",                 // an empty one
        "STAMP " + code + ":a@x,b@y,c@z",         // too many
        "STAMP " + code + ":a@x\nforged\tx\ty@z", // line breaks must not reach the state
    };
    for (const std::string& request : refusals) {
        const std::string reply = server.Answer(svAll, request, "127.0.0.1");
        // A stamp header starts with 'x', so any other first character marks a refusal.
        EXPECT_NE(reply[0], 'x') << request << " -> " << reply;
    }
    // Too many recipients is refused with a 550 code.
    EXPECT_EQ(server.Answer(svAll, refusals[3], "127.0.0.1").substr(0, 4), "550 ");
    // None of the refusals stored a stamp.
    EXPECT_EQ(server.StampCount(), 0u);
}

TEST(CentralServer, CommercialSender) {
    // The two stamps come from different senders, and only the one listed with --commercial
    // validates as "CS".
    TEngine server({"--commercial", "10.0.0.5"});
    const std::string plain = StampCode(
        server.Answer(svAll, "STAMP " + AuthCode(server, "10.0.0.4") + ":a@x,b@y", "10.0.0.4"));
    const std::string commercial = StampCode(
        server.Answer(svAll, "STAMP " + AuthCode(server, "10.0.0.5") + ":a@x", "10.0.0.5"));
    EXPECT_EQ(server.StampCount(), 2u);
    EXPECT_EQ(server.Answer(svAll, "VALIDATE " + plain + ":B@y", "10.0.0.7"), "OK");
    EXPECT_EQ(server.Answer(svAll, "VALIDATE " + commercial + ":a@x", "10.0.0.7"), "CS");
}

TEST(CentralServer, ACodeBuysOneStampWithinTenMinutes) {
    TManualClock clock;
    // The manual clock lets the test step time by single seconds.
    TEngine server({"--max-recipients", "2"}, clock);
    const std::string code = AuthCode(server);
    auto stamp = [&](const std::string& list) {
        return server.Answer(svAll, "STAMP " + code + ":" + list, "127.0.0.1");
    };
    // A refusal leaves the code unused.
    EXPECT_EQ(stamp("a@x,b@y,c@z").substr(0, 4), "550 ");
    const std::string header = stamp("a@x,b@y");
    EXPECT_TRUE(IsStampHeader(header)) << header;
    // The same request again (its reply was lost) gets the same stamp;
    // any other is refused, and no second stamp is stored.
    EXPECT_EQ(stamp("a@x,b@y"), header);
    EXPECT_EQ(stamp("a@x"), "501 Authorization code already used");
    EXPECT_EQ(server.StampCount(), 1u);

    // late is issued at the start and fresh 599 seconds later. One second later, late is 600
    // seconds old and unknown, while fresh is 1 second old and still works.
    const std::string late = AuthCode(server);
    clock.Set(clock.Now().addSecs(599));
    const std::string fresh = AuthCode(server);
    clock.Set(clock.Now().addSecs(1));
    EXPECT_EQ(server.Answer(svAll, "STAMP " + late + ":a@x", "127.0.0.1"),
              "501 Unknown authorization code");
    EXPECT_TRUE(IsStampHeader(server.Answer(svAll, "STAMP " + fresh + ":a@x", "127.0.0.1")));
    // Housekeeping forgets the expired codes.
    server.PurgeExpired(100);
    EXPECT_EQ(server.PendingCodes(), 1u);
}

TEST(CentralServer, ARequesterPushesOutOnlyItsOwnCodes) {
    TManualClock clock;
    // Each address may hold three codes, and there are five in all.
    TEngine server({"--codes-per-address", "3", "--max-codes", "5"}, clock);
    auto usable = [&](const std::string& code, const std::string& peer) {
        return IsStampHeader(server.Answer(svAll, "STAMP " + code + ":a@x", peer));
    };
    const std::string other = AuthCode(server, "10.0.0.2");
    std::vector<std::string> mine;
    for (int i = 0; i < 4; ++i)
        mine.push_back(AuthCode(server, "10.0.0.1"));
    EXPECT_FALSE(usable(mine[0], "10.0.0.1")); // its fourth code pushed out its first
    EXPECT_TRUE(usable(mine[1], "10.0.0.1"));
    EXPECT_EQ(server.PendingCodes(), 4u);

    // Full: a newcomer is denied, while a requester at its share still
    // gets codes at its own expense.
    EXPECT_TRUE(IsHexCode(AuthCode(server, "10.0.0.3")));
    EXPECT_EQ(server.Answer(svAll, "AUTHORIZE", "10.0.0.4"), "DENIED");
    EXPECT_TRUE(IsHexCode(AuthCode(server, "10.0.0.1")));
    EXPECT_TRUE(usable(other, "10.0.0.2"));

    // Expired codes make room again.
    clock.Set(clock.Now().addSecs(600));
    // After 600 seconds all five earlier codes have expired, and the new one is the only code
    // pending.
    EXPECT_TRUE(IsHexCode(AuthCode(server, "10.0.0.4")));
    EXPECT_EQ(server.PendingCodes(), 1u);
}

TEST(CentralServer, StampsExpireAfterTheirDaysAndArePurged) {
    TManualClock clock;
    TEngine server({"--stamp-days", "30"}, clock);
    auto issue = [&] {
        return StampCode(server.Answer(svAll, "STAMP " + AuthCode(server) + ":a@x", "127.0.0.1"));
    };
    auto validate = [&](const std::string& stamp) {
        return server.Answer(svAll, "VALIDATE " + stamp + ":a@x", "127.0.0.1");
    };
    const std::string old = issue();
    // old is issued on day 0 and young on day 10. Twenty days later old is exactly 30 × 86400
    // seconds old and still valid; one second later it is not.
    clock.AddDays(10);
    const std::string young = issue();
    clock.AddDays(20);
    EXPECT_EQ(validate(old), "OK"); // 30 days to the second
    // Nothing is purged at the exact boundary. After one more second, only old is purged and young
    // stays stored.
    EXPECT_EQ(server.PurgeExpired(100).Stamps, 0u);
    clock.Set(clock.Now().addSecs(1));
    EXPECT_EQ(validate(old), "NO");
    EXPECT_EQ(validate(young), "OK");
    EXPECT_EQ(server.PurgeExpired(100).Stamps, 1u);
    EXPECT_EQ(server.StampCount(), 1u);
}

TEST(CentralServer, NumberingAndFaultSwitches) {
    // The first AUTHORIZE is denied, every reply is preceded by a late reply under another number,
    // and every third datagram gets no reply.
    TEngine server({"--deny-first", "1", "--late-reply", "--drop-every", "3"});
    auto replies = [&](const std::string& datagram) {
        return server.HandleDatagram(svAuth, datagram, "127.0.0.1").Replies;
    };
    // The late reply's number differs from the request's (1 for 0, 6 for 7), so a client must
    // match numbers to find its answer.
    EXPECT_EQ(replies("0 AUTHORIZE"), (std::vector<std::string>{"1 LATE REPLY", "0 DENIED"}));
    EXPECT_EQ(replies("7 PORTTEST"), (std::vector<std::string>{"6 LATE REPLY", "7 OK"}));
    EXPECT_TRUE(replies("8 PORTTEST").empty()); // the third datagram is lost
    // The datagram after the dropped one is answered again with a late reply and a real reply.
    EXPECT_EQ(replies("9 AUTHORIZE").size(), 2u);
    // Not requests of ours: no answer.
    for (const char* junk : {"PORTTEST", " PORTTEST", "12345678901 PORTTEST", "x1 PORTTEST", "5 "})
        EXPECT_TRUE(replies(junk).empty()) << junk;
}

TEST(CentralServer, CommandLine) {
    // Each entry must fail with a nonempty error. args[0] names the failing case in the message.
    const std::vector<std::string> bad[] = {
        {"--base-port"},
        {"--base-port", "x"},
        {"--interval", "-1"},
        {"--frobnicate"},
        {"--tag", "(x)"},
        {"--stamp-host", "a b"},
        {"--stamp-host", "a:b"},
        {"--max-recipients", "0"},
        {"--stamp-days", "0"},
        {"--max-codes", "-5"},
        {"--connections", "0"},
        // A file is no PostgreSQL database, and one store at a time.
        {"--store", "stamps.db"},
        {"--store", "host=db1", "--state", "stamps.db"},
        {"--store", "postgresql://db1/stamps", "--durable"},
    };
    for (const auto& args : bad) {
        TCentralOptions options;
        std::string error;
        bool help = false;
        EXPECT_FALSE(ParseCentralCommandLine(args, options, error, help)) << args[0];
        EXPECT_FALSE(error.empty());
    }
    // A PostgreSQL URI is accepted together with a connection count and port reuse.
    TCentralOptions shared =
        Options({"--store", "postgresql://db1/stamps", "--connections", "8", "--reuse-port"});
    EXPECT_EQ(shared.Store, "postgresql://db1/stamps");
    EXPECT_EQ(shared.Connections, 8);
    EXPECT_TRUE(shared.ReusePort);
    // Both "--opt=value" and "--opt value" are accepted, and a repeated --trust collects the hosts
    // in order.
    TCentralOptions options =
        Options({"--bind=0.0.0.0", "--single-port", "80", "--trust", "a", "--trust", "b",
                 "--late-reply", "--stamp-days", "7", "--codes-per-address=9", "--durable"});
    EXPECT_EQ(options.Bind, "0.0.0.0");
    EXPECT_EQ(options.SinglePort, 80);
    EXPECT_EQ(options.StampDays, 7);
    EXPECT_EQ(options.CodesPerAddress, 9);
    EXPECT_TRUE(options.Durable);
    EXPECT_EQ(options.TrustHosts, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(options.LateReply);
}

TEST(CentralServer, StampCodesAreRandom) {
    // RandomHex(16) yields 32 characters, as IsHexCode requires. Two draws that differ are the
    // whole randomness check.
    const std::string a = RandomHex(16), b = RandomHex(16);
    EXPECT_TRUE(IsHexCode(a));
    EXPECT_NE(a, b);
}

TEST(CentralServerProgram, UnreadableStateStopsTheStartAndSigtermEndsCleanly) {
    QTemporaryDir dir;
    const std::string state = dir.path().toStdString() + "/state";
    ASSERT_TRUE(WriteFileAtomically(state, "keep me\n"));
    // Mode 0 makes the state file unreadable to any user except root.
    ASSERT_EQ(::chmod(state.c_str(), 0), 0);
    if (::access(state.c_str(), R_OK) != 0) { // not when running as root
        // The constructor throws when the child exits before printing "ready".
        EXPECT_THROW(TCentralProcess({"--state", state}), std::runtime_error);
    }
    ::chmod(state.c_str(), 0600);
    // Nor does a damaged database.
    const std::string damaged = dir.path().toStdString() + "/damaged.db";
    // A genuine SQLite header followed by 200 filler bytes makes a file that opens as a database
    // but is damaged.
    ASSERT_TRUE(WriteFileAtomically(damaged, std::string("SQLite format 3\0", 16) +
                                                 std::string(200, '\x55')));
    EXPECT_THROW(TCentralProcess({"--state", damaged}), std::runtime_error);
    // Nor a folder or a FIFO: named with the reason, and no wait for a
    // writer that never comes.
    const std::string folder = dir.path().toStdString() + "/folder";
    const std::string fifo = dir.path().toStdString() + "/fifo";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The exception text includes the server's log, so the message "<path>: <reason>" is searched
    // for there.
    for (const auto& [path, reason] :
         {std::pair{folder, "it is a folder"}, {fifo, "it is a FIFO (named pipe)"}}) {
        try {
            TCentralProcess central({"--state", path});
            ADD_FAILURE() << path << " was taken as a state file";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(path + ": " + reason), std::string::npos)
                << e.what();
        }
    }

    // Once readable again, the same file lets the server start. SIGTERM then yields exit status 0
    // and "stopped" in the log.
    TCentralProcess central({"--state", state});
    EXPECT_EQ(central.Stop(), 0);
    EXPECT_NE(central.Output().find("stopped"), std::string::npos);
}

namespace {

// The stamp code of a header, taken apart as the incoming side does.
std::string StampOf(TDatagramClient& client, const TCentralProcess& central,
                    const std::string& recipients) {
    // The first 32 characters of the AUTHORIZE result are the code. AUTHORIZE goes to AuthPort and
    // STAMP to ForewardPort.
    const std::string result = client.Ask(central.AuthPort, "AUTHORIZE");
    const std::string header =
        client.Ask(central.ForewardPort, "STAMP " + result.substr(0, 32) + ":" + recipients);
    EXPECT_TRUE(IsStampHeader(header)) << header;
    return StampCode(header);
}

} // namespace

TEST(CentralServerProgram, TenThousandStampsAndAWaitingCodeOutliveARestart) {
    QTemporaryDir dir;
    const std::string state = dir.path().toStdString() + "/stamps.db";
    std::string first, last, waiting;
    {
        // The inner scope ends this server and client before the second server opens the same
        // state file.
        TCentralProcess central({"--state", state});
        TDatagramClient client;
        first = StampOf(client, central, "first@example.org");
        // Together with first, this stores 10,000 stamps.
        for (int i = 1; i < 10000; ++i)
            last = StampOf(client, central, "r" + std::to_string(i) + "@example.org");
        EXPECT_EQ(client.Ask(central.VerifyPort, "VALIDATE " + first + ":first@example.org"), "OK");
        // This code is handed out but never used before the stop, so the restarted server must
        // still know it.
        waiting = client.Ask(central.AuthPort, "AUTHORIZE").substr(0, 32);
        EXPECT_EQ(central.Stop(), 0);
    }
    TCentralProcess central({"--state", state});
    TDatagramClient client;
    // The recipient is written with other capitals than at stamping, and still validates.
    EXPECT_EQ(client.Ask(central.VerifyPort, "VALIDATE " + first + ":First@Example.org"), "OK");
    EXPECT_EQ(client.Ask(central.VerifyPort, "VALIDATE " + last + ":r9999@example.org"), "OK");
    // The last stamp does not validate for a recipient it was not issued for.
    EXPECT_EQ(client.Ask(central.VerifyPort, "VALIDATE " + last + ":first@example.org"), "NO");
    // The waiting code buys a stamp after the restart.
    EXPECT_TRUE(IsStampHeader(client.Ask(central.ForewardPort, "STAMP " + waiting + ":a@x")));
}

TEST(CentralServerProgram, ExpiredStampValidatesNoAndIsPurged) {
    QTemporaryDir dir;
    const std::string state = dir.path().toStdString() + "/stamps.db";
    const std::int64_t now = QDateTime::currentSecsSinceEpoch();
    // Two stamps are written straight into the store: one 8 days old and one 6 days old.
    const std::string expired = RandomHex(16), valid = RandomHex(16);
    // The temporary store is destroyed at the end of this statement, before the server opens the
    // file.
    TSqliteStampStore(state).Add({{expired, "localhost", "127.0.0.1", {"a@x"}, now - 8 * 86400},
                                  {valid, "localhost", "127.0.0.1", {"a@x"}, now - 6 * 86400}});
    {
        // With 7 days allowed, only the 8-day-old stamp has expired.
        TCentralProcess central({"--state", state, "--stamp-days", "7"});
        TDatagramClient client;
        EXPECT_EQ(client.Ask(central.VerifyPort, "VALIDATE " + expired + ":a@x"), "NO");
        EXPECT_EQ(client.Ask(central.VerifyPort, "VALIDATE " + valid + ":a@x"), "OK");
        EXPECT_EQ(central.Stop(), 0);
        EXPECT_NE(central.Output().find("purged 1 expired stamps"), std::string::npos)
            << central.Output();
    }
    TSqliteStampStore store(state);
    // The store is opened again after the server stopped: the purge left one stamp, the valid one.
    EXPECT_EQ(store.Count(), 1u);
    EXPECT_TRUE(store.Find(valid).has_value());
}

TEST(CentralServerProgram, AFloodOfAuthorizationsEvictsOnlyTheFloodersCodes) {
    TCentralProcess central;
    // Different loopback addresses count as different requesters, each with its own share of
    // codes.
    TDatagramClient flooder("127.0.0.1"), client("127.0.0.2");
    const std::string code = client.Ask(central.AuthPort, "AUTHORIZE").substr(0, 32);
    const std::string firstOfFlood = flooder.Ask(central.AuthPort, "AUTHORIZE").substr(0, 32);
    // 10,000 codes from one address go far beyond any share, so its own oldest codes are pushed
    // out.
    for (int i = 1; i < 10000; ++i)
        flooder.Ask(central.AuthPort, "AUTHORIZE");
    EXPECT_TRUE(IsStampHeader(client.Ask(central.ForewardPort, "STAMP " + code + ":a@x")));
    // The flooder's first code is gone, while the other requester's code still buys a stamp.
    EXPECT_EQ(flooder.Ask(central.ForewardPort, "STAMP " + firstOfFlood + ":a@x"),
              "501 Unknown authorization code");
}

TEST(CentralServerProgram, TextStateFileIsImportedOnceAndKept) {
    QTemporaryDir dir;
    const std::string state = dir.path().toStdString() + "/central.state";
    // Each line holds a code, a sender address and a comma-separated list of recipients, separated
    // by tabs.
    const std::string text = "# corvessa-central stamps: code TAB sender TAB recipients\n"
                             "0123456789abcdef0123456789abcdef\t127.0.0.1\ta@x,b@y\n"
                             "fedcba9876543210fedcba9876543210\t10.0.0.5\tc@z\n";
    ASSERT_TRUE(WriteFileAtomically(state, text));
    // The second run must find the stamps already imported rather than import them again.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        TCentralProcess central({"--state", state, "--commercial", "10.0.0.5"});
        TDatagramClient client;
        EXPECT_EQ(client.Ask(central.VerifyPort, "VALIDATE 0123456789abcdef0123456789abcdef:B@Y"),
                  "OK");
        EXPECT_EQ(client.Ask(central.VerifyPort, "VALIDATE fedcba9876543210fedcba9876543210:c@z"),
                  "CS");
        const std::string fresh = StampOf(client, central, "d@w");
        EXPECT_EQ(client.Ask(central.VerifyPort, "VALIDATE " + fresh + ":d@w"), "OK");
        EXPECT_EQ(central.Stop(), 0);
        // "imported 2 stamps" must appear only in the first run's log.
        EXPECT_EQ(central.Output().find("imported 2 stamps") != std::string::npos, run == 0)
            << central.Output();
    }
    std::string kept;
    ASSERT_TRUE(ReadWholeFile(state, kept));
    // The text file is left untouched. The SQLite file beside it holds 2 imported stamps plus one
    // fresh stamp per run: 4.
    EXPECT_EQ(kept, text);
    EXPECT_EQ(TSqliteStampStore(state + ".sqlite").Count(), 4u);
}

TEST(CentralServerProgram, SighupReopensTheLogAndLongRequestsAreCut) {
    QTemporaryDir dir;
    const std::string log = dir.path().toStdString() + "/central.log";
    TCentralProcess central({"--log", log});
    TDatagramClient client;
    // The request "0 PORTTEST " followed by 60,000 bytes is 2 + 9 + 60000 = 60,011 bytes, which is
    // the size the log must report.
    const std::string huge(60000, '\x01');
    // Any extra text after PORTTEST makes it an unknown request.
    EXPECT_EQ(client.Ask(central.AuthPort, "PORTTEST " + huge), "ERROR Unknown request");

    // Until it reopens the log, the server keeps writing into the renamed file.
    ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
    central.Signal(SIGHUP);
    // Only a guard: the server reopens its log as soon as it sees the signal.
    for (int i = 0; i < 2000 && central.Output().find("log reopened") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // This second request has number 1, and it is logged in the new file at the original path.
    EXPECT_EQ(client.Ask(central.AuthPort, "PORTTEST"), "OK");
    EXPECT_EQ(central.Stop(), 0);

    std::string rotated;
    ASSERT_TRUE(ReadWholeFile(log + ".1", rotated));
    EXPECT_NE(rotated.find("ready"), std::string::npos);
    // The long request appears cut, with its full size noted, and the rotated log stays under 2000
    // bytes.
    EXPECT_NE(rotated.find("... (60011 bytes)"), std::string::npos);
    EXPECT_LT(rotated.size(), 2000u) << "a long request is logged whole";
    // Requests reads the new log at LogPath_, which holds only the request sent after the reopen.
    EXPECT_EQ(central.Requests("porttest"), (std::vector<std::string>{"1 PORTTEST"}));
    EXPECT_NE(central.Output().find("stopped"), std::string::npos);
}
