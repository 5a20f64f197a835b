// Several corvessa-central front ends on one PostgreSQL database (a
// throw-away cluster), sharing the same UDP ports on loopback.

#include "tests/server/CentralProcess.h"
#include "tests/server/PostgresCluster.h"
#include "tools/central-server/CentralServer.h"
#include "tools/central-server/PostgresStampStore.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace {

// A client of the numbered exchange from a port of its own that asks again,
// as the mail client does, when no answer comes: a front end may die with
// the request in its socket.
class TRetryingClient {
public:
    explicit TRetryingClient(const std::string& address = "127.0.0.1") {
        int port = 0;
        Fd_ = BindLoopbackUdp(port, address.c_str());
    }
    ~TRetryingClient() { close(Fd_); }
    TRetryingClient(const TRetryingClient&) = delete;
    TRetryingClient& operator=(const TRetryingClient&) = delete;

    std::string Ask(int port, const std::string& text) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        std::vector<char> buffer(2048);
        // The time-out only decides when to ask again; the count is a guard.
        for (int attempt = 0; attempt < 30; ++attempt) {
            const std::string number = std::to_string(Sequence_++);
            const std::string request = number + " " + text;
            sendto(Fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to);
            for (pollfd p{Fd_, POLLIN, 0}; poll(&p, 1, 1000) > 0;) {
                const ssize_t got = recv(Fd_, buffer.data(), buffer.size(), 0);
                if (got < 0)
                    break;
                const std::string reply(buffer.data(), static_cast<size_t>(got));
                if (reply.starts_with(number + " "))
                    return reply.substr(number.size() + 1);
            }
        }
        throw std::runtime_error("no answer to " + text);
    }

private:
    int Fd_ = -1;
    int Sequence_ = 0;
};

// "x-CORVESSA: <code>:<host> (Corvessa)" taken apart; empty when it is not one.
std::pair<std::string, std::string> StampParts(const std::string& header) {
    const std::string prefix = "x-CORVESSA: ";
    const std::size_t open = header.find(" (Corvessa)");
    if (!header.starts_with(prefix) || open == std::string::npos || open < prefix.size() + 34 ||
        !IsHexCode(header.substr(prefix.size(), 32)) || header[prefix.size() + 32] != ':')
        return {};
    return {header.substr(prefix.size(), 32),
            header.substr(prefix.size() + 33, open - prefix.size() - 33)};
}

// Runs work(client, i) for i below count on threads of their own, each
// with a few clients taken in turn, so the requests spread over the front
// ends, while meanwhile runs here. Failures are gathered, not thrown. Each
// client has an address of its own, as users do: codes count against their
// requester's share until they expire, used or not.
std::vector<std::string> Spread(int count, const std::function<void(TRetryingClient&, int)>& work,
                                const std::function<void()>& meanwhile = {}) {
    constexpr int kThreads = 8, kClientsEach = 5;
    std::atomic<int> next = 0;
    std::mutex mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::vector<std::unique_ptr<TRetryingClient>> clients;
            for (int c = 0; c < kClientsEach; ++c)
                clients.push_back(std::make_unique<TRetryingClient>(
                    "127.0.0." + std::to_string(10 + t * kClientsEach + c)));
            for (int i; (i = next++) < count;) {
                try {
                    work(*clients[static_cast<std::size_t>(i) % clients.size()], i);
                } catch (const std::exception& e) {
                    std::lock_guard lock(mutex);
                    failures.push_back(std::to_string(i) + ": " + e.what());
                }
            }
        });
    if (meanwhile)
        meanwhile();
    for (std::thread& t : threads)
        t.join();
    return failures;
}

class FrontEnds : public testing::Test {
protected:
    void SetUp() override {
        if (!TPostgresCluster::Shared().Available())
            GTEST_SKIP() << TPostgresCluster::Shared().Missing();
        ConnInfo = TPostgresCluster::Shared().NewDatabase();
    }

    // Front ends fe1, fe2, fe3 on the same ports, trusting each other.
    void StartThree(int base) {
        for (int n = 1; n <= 3; ++n) {
            const std::string host = "fe" + std::to_string(n);
            Running.push_back(std::make_unique<TCentralProcess>(std::vector<std::string>{
                "--store", ConnInfo, "--reuse-port", "--base-port", std::to_string(base),
                "--stamp-host", host, "--trust", "fe1", "--trust", "fe2", "--trust", "fe3",
                "--connections", "2"}));
        }
    }

    std::string ConnInfo;
    std::vector<std::unique_ptr<TCentralProcess>> Running;
};

struct TPair {
    std::string AuthHost, StampHost, Stamp, Recipient;
};

} // namespace

TEST_F(FrontEnds, ThreeOnTheSamePortsShareStampsAndCodesAndOutliveAKill) {
    // Two tries: another test may take one of the free ports meanwhile.
    int base = 0;
    for (int attempt = 0; Running.empty(); ++attempt) {
        base = FreeUdpPorts(4);
        try {
            StartThree(base);
        } catch (const std::runtime_error& e) {
            Running.clear();
            if (attempt > 0)
                FAIL() << e.what();
        }
    }
    const int auth = base, stamp = base + 1, verify = base + 2;
    ASSERT_EQ(Running[2]->VerifyPort, verify);

    // 2,000 AUTHORIZE and STAMP pairs; halfway fe2 dies by SIGKILL.
    constexpr int kPairs = 2000;
    std::vector<TPair> pairs(kPairs);
    std::atomic<int> acknowledged = 0;
    std::vector<std::string> failures = Spread(
        kPairs,
        [&](TRetryingClient& client, int i) {
            const std::string authorized = client.Ask(auth, "AUTHORIZE");
            if (!IsHexCode(authorized.substr(0, 32)) || authorized.substr(32, 3) != ",1 ")
                throw std::runtime_error("AUTHORIZE: " + authorized);
            TPair& pair = pairs[static_cast<std::size_t>(i)];
            pair.AuthHost = authorized.substr(35);
            pair.Recipient = "r" + std::to_string(i) + "@example.org";
            const std::string header =
                client.Ask(stamp, "STAMP " + authorized.substr(0, 32) + ":" + pair.Recipient);
            std::tie(pair.Stamp, pair.StampHost) = StampParts(header);
            if (pair.Stamp.empty())
                throw std::runtime_error("STAMP: " + header);
            ++acknowledged;
        },
        [&] {
            // Only a guard: the pairs come at hundreds a second.
            for (int i = 0; i < 60000 && acknowledged < kPairs / 2; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            Running[1]->Signal(SIGKILL);
            Running[1]->Stop();
        });
    ASSERT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures[0];
    ASSERT_EQ(acknowledged, kPairs);

    // The requests spread: every front end stamped, fe2 before it died, and
    // many a STAMP reached another front end than its AUTHORIZE.
    std::map<std::string, int> stampedBy;
    int crossed = 0;
    for (const TPair& pair : pairs) {
        ++stampedBy[pair.StampHost];
        crossed += pair.AuthHost != pair.StampHost;
    }
    EXPECT_GT(stampedBy["fe1"], 0);
    EXPECT_GT(stampedBy["fe2"], 0);
    EXPECT_GT(stampedBy["fe3"], 0);
    EXPECT_EQ(stampedBy.size(), 3u);
    EXPECT_GT(crossed, 0);

    auto everyStampValidates = [&](const char* when) {
        std::vector<std::string> wrong = Spread(kPairs, [&](TRetryingClient& client, int i) {
            const TPair& pair = pairs[static_cast<std::size_t>(i)];
            const std::string reply =
                client.Ask(verify, "VALIDATE " + pair.Stamp + ":" + pair.Recipient);
            if (reply != "OK")
                throw std::runtime_error(pair.Stamp + " of " + pair.StampHost + ": " + reply);
        });
        EXPECT_TRUE(wrong.empty())
            << when << ": " << wrong.size() << " stamps do not validate, the first: " << wrong[0];
    };
    everyStampValidates("after the kill");

    // Codes handed out and not yet used, then every front end restarted.
    std::vector<std::string> waiting;
    TRetryingClient client;
    for (int i = 0; i < 20; ++i)
        waiting.push_back(client.Ask(auth, "AUTHORIZE").substr(0, 32));
    for (std::size_t left : {0, 2})
        EXPECT_EQ(Running[left]->Stop(), 0) << Running[left]->Output();
    Running.clear();
    StartThree(base);

    everyStampValidates("after the restart");
    for (const std::string& code : waiting) {
        const std::string header = client.Ask(stamp, "STAMP " + code + ":late@example.org");
        const std::string stampCode = StampParts(header).first;
        ASSERT_FALSE(stampCode.empty()) << header;
        EXPECT_EQ(client.Ask(verify, "VALIDATE " + stampCode + ":late@example.org"), "OK");
    }
}

TEST_F(FrontEnds, WhileTheDatabaseIsAwayNothingIsStampedAndItsReturnIsNoticed) {
    TPostgresCluster& cluster = TPostgresCluster::Shared();
    TCentralProcess central({"--store", ConnInfo, "--connections", "2"});
    TDatagramClient client;
    const std::string code = client.Ask(central.AuthPort, "AUTHORIZE").substr(0, 32);
    const std::string later = client.Ask(central.AuthPort, "AUTHORIZE").substr(0, 32);
    const std::string stamp =
        StampParts(client.Ask(central.ForewardPort, "STAMP " + code + ":a@x")).first;
    ASSERT_FALSE(stamp.empty());

    cluster.Stop();
    struct TStartAgain {
        TPostgresCluster& Cluster;
        ~TStartAgain() { Cluster.Start(); }
    } startAgain{cluster};
    EXPECT_EQ(client.Ask(central.ForewardPort, "STAMP " + later + ":b@x"),
              "451 Stamp not stored, try again later");
    EXPECT_EQ(client.Ask(central.VerifyPort, "VALIDATE " + stamp + ":a@x"),
              "ERROR Stamp store unavailable");
    EXPECT_EQ(client.Ask(central.AuthPort, "AUTHORIZE"), "DENIED");
    EXPECT_EQ(client.Ask(central.ForewardPort, "STAMP " + later + ":b@x"),
              "451 Stamp not stored, try again later");
    cluster.Start();

    // The code waited in the database; the front end finds it again once a
    // connection can be made (it tries again a second after a failure).
    std::string reply;
    for (int i = 0; i < 400 && !reply.starts_with("x-"); ++i) {
        reply = client.Ask(central.ForewardPort, "STAMP " + later + ":b@x");
        if (!reply.starts_with("x-"))
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    const std::string second = StampParts(reply).first;
    ASSERT_FALSE(second.empty()) << reply;
    EXPECT_EQ(client.Ask(central.VerifyPort, "VALIDATE " + stamp + ":a@x"), "OK");
    EXPECT_EQ(client.Ask(central.VerifyPort, "VALIDATE " + second + ":b@x"), "OK");
    EXPECT_EQ(central.Stop(), 0);
    const std::string output = central.Output();
    EXPECT_NE(output.find("corvessa-central: stamp store: "), std::string::npos) << output;
    EXPECT_NE(output.find("stamp store works again after "), std::string::npos) << output;
}

TEST_F(FrontEnds, ExpiredStampsAreAnsweredNoAndPurged) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const std::string expired = RandomHex(16), valid = RandomHex(16);
    TPostgresStampStore store(ConnInfo, 1);
    store.Add({{expired, "localhost", "127.0.0.1", {"a@x"}, now - 8 * 86400},
               {valid, "localhost", "127.0.0.1", {"a@x"}, now - 6 * 86400}});
    TCentralProcess central({"--store", ConnInfo, "--stamp-days", "7"});
    TDatagramClient client;
    EXPECT_EQ(client.Ask(central.VerifyPort, "VALIDATE " + expired + ":a@x"), "NO");
    EXPECT_EQ(client.Ask(central.VerifyPort, "VALIDATE " + valid + ":a@x"), "OK");
    // The purge runs right after the start; only a guard against a hang.
    for (int i = 0; i < 2000 && store.Count() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(central.Stop(), 0);
    EXPECT_NE(central.Output().find("purged 1 expired stamps"), std::string::npos)
        << central.Output();
    EXPECT_FALSE(store.Find(expired).has_value());
    EXPECT_TRUE(store.Find(valid).has_value());
}
