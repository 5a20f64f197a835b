// VALIDATE of 200 stamps against a central server some way off: the
// blocking requests (one after the other, the caller waiting for each)
// beside the asynchronous client (all on the wire at once), in one run.
//
// The distance is a relay in this program between the client and the
// server's "Verify Port": every datagram, either way, waits half the round
// trip there before it goes on. The stamps are issued beforehand, straight
// from the server and untimed; the issuer is listed in the trust list, so
// only VALIDATEs are timed.
//
// usage: bench_central_validate [--program PATH] [--stamps N] [--rtt MS]

#include "bench/BenchProcess.h"
#include "client/server/uCentralClient.h"
#include "client/server/uServerRequests.h"
#include "client/server/uUDPSock.h"
#include "platform/Pump.h"

#include <QCoreApplication>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <queue>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using TSteady = std::chrono::steady_clock;

constexpr int kTimeoutMs = 10000;

// Forwards datagrams between a client and a server port on loopback, each
// one held back for a fixed time in either direction. Replies go to the
// client that sent last (the runs here take turns).
class TDelayRelay {
public:
    TDelayRelay(int serverPort, std::chrono::milliseconds delay) : Delay_(delay) {
        Front_ = Bound(Port);
        int unused = 0;
        Back_ = Bound(unused);
        sockaddr_in server = Loopback(serverPort);
        if (::connect(Back_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
            throw std::runtime_error("relay: connect failed");
        Thread_ = std::thread([this] { Run(); });
    }
    ~TDelayRelay() {
        Stop_ = true;
        Thread_.join();
        ::close(Front_);
        ::close(Back_);
    }
    TDelayRelay(const TDelayRelay&) = delete;
    TDelayRelay& operator=(const TDelayRelay&) = delete;

    int Port = 0;

private:
    struct THeld {
        TSteady::time_point Due;
        bool ToServer = false;
        std::string Datagram;
        bool operator>(const THeld& other) const { return Due > other.Due; }
    };

    static sockaddr_in Loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        return a;
    }
    static int Bound(int& port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(0);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
        return fd;
    }

    void Run() {
        std::vector<char> buffer(70000);
        while (!Stop_) {
            int waitMs = 20;
            if (!Held_.empty())
                waitMs = static_cast<int>(std::clamp<long long>(
                    std::chrono::ceil<std::chrono::milliseconds>(Held_.top().Due - TSteady::now())
                        .count(),
                    0, 20));
            pollfd fds[2] = {{Front_, POLLIN, 0}, {Back_, POLLIN, 0}};
            ::poll(fds, 2, waitMs);
            if (fds[0].revents & POLLIN) {
                socklen_t length = sizeof Client_;
                const ssize_t got = ::recvfrom(Front_, buffer.data(), buffer.size(), 0,
                                               reinterpret_cast<sockaddr*>(&Client_), &length);
                if (got >= 0)
                    Held_.push({TSteady::now() + Delay_, true,
                                std::string(buffer.data(), static_cast<size_t>(got))});
            }
            if (fds[1].revents & POLLIN) {
                const ssize_t got = ::recv(Back_, buffer.data(), buffer.size(), 0);
                if (got >= 0)
                    Held_.push({TSteady::now() + Delay_, false,
                                std::string(buffer.data(), static_cast<size_t>(got))});
            }
            while (!Held_.empty() && Held_.top().Due <= TSteady::now()) {
                const THeld& next = Held_.top();
                if (next.ToServer)
                    ::send(Back_, next.Datagram.data(), next.Datagram.size(), 0);
                else
                    ::sendto(Front_, next.Datagram.data(), next.Datagram.size(), 0,
                             reinterpret_cast<const sockaddr*>(&Client_), sizeof Client_);
                Held_.pop();
            }
        }
    }

    std::chrono::milliseconds Delay_;
    int Front_ = -1;
    int Back_ = -1;
    sockaddr_in Client_{};
    std::priority_queue<THeld, std::vector<THeld>, std::greater<>> Held_;
    std::atomic<bool> Stop_{false};
    std::thread Thread_;
};

std::unique_ptr<TPlainUDPSocket> Connect(int port) {
    auto socket = std::make_unique<TPlainUDPSocket>(0, port);
    socket->SetRemoteHost("127.0.0.1");
    socket->OpenSocket();
    return socket;
}

double SecondsSince(TSteady::time_point start) {
    return std::chrono::duration<double>(TSteady::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::string program = CORVESSA_BIN_DIR "/corvessa-central";
    int stamps = 200, rttMs = 50;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const bool valued = i + 1 < argc;
        if (name == "--program" && valued)
            program = argv[++i];
        else if (name == "--stamps" && valued)
            stamps = std::clamp(std::atoi(argv[++i]), 1, 250);
        else if (name == "--rtt" && valued)
            rttMs = std::max(0, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: %s [--program PATH] [--stamps N<=250] [--rtt MS]\n",
                         argv[0]);
            return 2;
        }
    }

    char folderTemplate[] = "/tmp/bench-validate-XXXXXX";
    if (!::mkdtemp(folderTemplate)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string folder = folderTemplate;
    // The clients' program folder, with the issuer already trusted.
    ::setenv("CORVESSA_HOME", folder.c_str(), 1);
    std::ofstream(folder + "/Trust.PV") << "localhost\r\n";

    int status = 0;
    try {
        TBenchCentral central(program, folder + "/stamps.db");
        std::vector<std::string> values;
        {
            auto auth = Connect(central.AuthPort);
            auto stamp = Connect(central.ForewardPort);
            for (int i = 0; i < stamps; ++i) {
                const std::string code = auth->Request("AUTHORIZE", kTimeoutMs).substr(0, 32);
                const std::string header =
                    stamp->Request("STAMP " + code + ":a@example.org,b@example.org", kTimeoutMs);
                if (!header.starts_with("x-CORVESSA: "))
                    throw std::runtime_error("STAMP refused: " + header);
                values.push_back(header.substr(12));
            }
        }
        TDelayRelay relay(central.VerifyPort, std::chrono::milliseconds(rttMs) / 2);
        const TServerSettings settings{"127.0.0.1", central.AuthPort, central.ForewardPort,
                                       relay.Port, central.TrustPort};
        const TServerTimeouts timeouts{kTimeoutMs, kTimeoutMs, 0, 5000};

        // One after the other, as the blocking requests go.
        double blocking = 0;
        {
            TServerRequests::Hooks hooks;
            hooks.CurrentEmailAddress = [] { return std::string("b@example.org"); };
            TServerRequests requests([&] { return settings; }, hooks, timeouts);
            requests.CreateServerSockets();
            const auto start = TSteady::now();
            for (const std::string& value : values)
                if (requests.ValidateStamp(value) != "OK")
                    throw std::runtime_error("blocking VALIDATE failed");
            blocking = SecondsSince(start);
        }

        // All at once, the event loop running until the last answer.
        double asynchronous = 0;
        {
            TCentralClient client([&] { return settings; }, {}, timeouts);
            int good = 0, answered = 0;
            const auto start = TSteady::now();
            for (const std::string& value : values)
                client.Validate(value, "b@example.org", [&](const TCentralOutcome& outcome) {
                    ++answered;
                    good += outcome.Answered() && outcome.Reply == "OK" ? 1 : 0;
                });
            PumpUntil([&] { return answered == stamps; }, 60000, "asynchronous VALIDATEs");
            asynchronous = SecondsSince(start);
            if (good != stamps)
                throw std::runtime_error("asynchronous VALIDATE failed: " +
                                         std::to_string(stamps - good));
        }

        std::printf("VALIDATE of %d stamps, round trip %d ms to the server\n", stamps, rttMs);
        std::printf("%-30s %10s %12s\n", "client", "seconds", "VALIDATE/s");
        std::printf("%-30s %10.3f %12.0f\n", "blocking (TServerRequests)", blocking,
                    stamps / blocking);
        std::printf("%-30s %10.3f %12.0f\n", "asynchronous (TCentralClient)", asynchronous,
                    stamps / asynchronous);
        std::printf("\nblocking / asynchronous: %.1f\n", blocking / asynchronous);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_central_validate: %s\n", e.what());
        status = 1;
    }
    std::filesystem::remove_all(folder);
    return status;
}
