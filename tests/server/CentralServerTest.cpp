#include "tools/central-server/CentralServer.h"
#include "tests/server/CentralProcess.h"

#include "platform/AtomicFile.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TCentralOptions Options(std::vector<std::string> args) {
    TCentralOptions options;
    std::string error;
    bool help = false;
    EXPECT_TRUE(ParseCentralCommandLine(args, options, error, help)) << error;
    return options;
}

std::string AuthCode(TCentralServer& server) {
    const std::string reply = server.Answer(svAll, "AUTHORIZE", "127.0.0.1");
    return reply.substr(0, reply.find(','));
}

// The stamp code of a STAMP reply "x-CORVESSA: <code>:<host> (<tag>)".
std::string StampCode(const std::string& header) {
    const size_t start = header.find(": ") + 2;
    return header.substr(start, header.find(':', start) - start);
}

} // namespace

TEST(CentralServer, AnswersEveryExchange) {
    TCentralServer server(Options({"--trust", "Other.Example", "--interval", "7", "--stamp-host",
                                   "stamps.example", "--tag", "Verified"}));
    const std::string code = AuthCode(server);
    const std::string second = server.Answer(svAll, "AUTHORIZE", "127.0.0.1");
    EXPECT_TRUE(IsHexCode(second.substr(0, 32)) && second.substr(32) == ",7 stamps.example")
        << second;

    const std::string header = server.Answer(svAll, "STAMP " + code + ": A@X , b@y,", "10.0.0.9");
    EXPECT_TRUE(IsStampHeader(header, "stamps.example", "Verified")) << header;
    const std::string stamp = StampCode(header);
    EXPECT_NE(stamp, code);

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
    TCentralServer server(Options({"--max-recipients", "2"}));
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
        EXPECT_NE(reply[0], 'x') << request << " -> " << reply;
    }
    EXPECT_EQ(server.Answer(svAll, refusals[3], "127.0.0.1").substr(0, 4), "550 ");
    EXPECT_EQ(server.StampCount(), 0u);
}

TEST(CentralServer, CommercialSenderAndStampsThatSurviveARestart) {
    QTemporaryDir dir;
    const std::string state = dir.path().toStdString() + "/central.state";
    std::string plain, commercial;
    {
        TCentralServer server(Options({"--state", state, "--commercial", "10.0.0.5"}));
        std::string error;
        ASSERT_TRUE(server.LoadState(error)) << error;
        const std::string code = AuthCode(server);
        plain = StampCode(server.Answer(svAll, "STAMP " + code + ":a@x,b@y", "10.0.0.4"));
        commercial = StampCode(server.Answer(svAll, "STAMP " + code + ":a@x", "10.0.0.5"));
        EXPECT_EQ(server.StateError(), "");
    }
    TCentralServer restarted(Options({"--state", state, "--commercial", "10.0.0.5"}));
    std::string error;
    ASSERT_TRUE(restarted.LoadState(error)) << error;
    EXPECT_EQ(restarted.StampCount(), 2u);
    EXPECT_EQ(restarted.Answer(svAll, "VALIDATE " + plain + ":B@y", "10.0.0.7"), "OK");
    EXPECT_EQ(restarted.Answer(svAll, "VALIDATE " + plain + ":c@z", "10.0.0.7"), "NO");
    EXPECT_EQ(restarted.Answer(svAll, "VALIDATE " + commercial + ":a@x", "10.0.0.7"), "CS");
}

TEST(CentralServer, NumberingAndFaultSwitches) {
    TCentralServer server(Options({"--deny-first", "1", "--late-reply", "--drop-every", "3"}));
    auto replies = [&](const std::string& datagram) {
        return server.HandleDatagram(svAuth, datagram, "127.0.0.1").Replies;
    };
    EXPECT_EQ(replies("0 AUTHORIZE"), (std::vector<std::string>{"1 LATE REPLY", "0 DENIED"}));
    EXPECT_EQ(replies("7 PORTTEST"), (std::vector<std::string>{"6 LATE REPLY", "7 OK"}));
    EXPECT_TRUE(replies("8 PORTTEST").empty()); // the third datagram is lost
    EXPECT_EQ(replies("9 AUTHORIZE").size(), 2u);
    // Not requests of ours: no answer.
    for (const char* junk : {"PORTTEST", " PORTTEST", "12345678901 PORTTEST", "x1 PORTTEST", "5 "})
        EXPECT_TRUE(replies(junk).empty()) << junk;
}

TEST(CentralServer, CommandLine) {
    const std::vector<std::string> bad[] = {
        {"--base-port"},         {"--base-port", "x"},      {"--interval", "-1"},
        {"--frobnicate"},        {"--tag", "(x)"},          {"--stamp-host", "a b"},
        {"--stamp-host", "a:b"}, {"--max-recipients", "0"},
    };
    for (const auto& args : bad) {
        TCentralOptions options;
        std::string error;
        bool help = false;
        EXPECT_FALSE(ParseCentralCommandLine(args, options, error, help)) << args[0];
        EXPECT_FALSE(error.empty());
    }
    TCentralOptions options = Options(
        {"--bind=0.0.0.0", "--single-port", "80", "--trust", "a", "--trust", "b", "--late-reply"});
    EXPECT_EQ(options.Bind, "0.0.0.0");
    EXPECT_EQ(options.SinglePort, 80);
    EXPECT_EQ(options.TrustHosts, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(options.LateReply);
}

TEST(CentralServer, StampCodesAreRandom) {
    const std::string a = RandomHex(16), b = RandomHex(16);
    EXPECT_TRUE(IsHexCode(a));
    EXPECT_NE(a, b);
}

TEST(CentralServerProgram, UnreadableStateStopsTheStartAndSigtermEndsCleanly) {
    QTemporaryDir dir;
    const std::string state = dir.path().toStdString() + "/state";
    ASSERT_TRUE(WriteFileAtomically(state, "keep me\n"));
    ASSERT_EQ(::chmod(state.c_str(), 0), 0);
    if (::access(state.c_str(), R_OK) != 0) { // not when running as root
        EXPECT_THROW(TCentralProcess({"--state", state}), std::runtime_error);
    }
    ::chmod(state.c_str(), 0600);

    TCentralProcess central({"--state", state});
    EXPECT_EQ(central.Stop(), 0);
    EXPECT_NE(central.Output().find("stopped"), std::string::npos);
}
