// VALIDATE of 200 stamps against a central server some way off: one
// request after the other, the caller waiting for each reply (as a client
// that blocks would go), beside the asynchronous client (all on the wire at
// once), in one run.
//
// The distance is a relay in this program between the client and the
// server's "Verify Port": every datagram, either way, waits half the round
// trip there before it goes on. The stamps are issued beforehand, straight
// from the server and untimed; the issuer is listed in the trust list, so
// only VALIDATEs are timed.
//
// usage: bench_central_validate [--program PATH] [--stamps N] [--rtt MS]
//
// Figures, Release build on 2 shared cores (December 2026), 200 stamps,
// 50 ms round trip: one at a time 10.32 s (19 VALIDATE/s), asynchronous
// 0.064 s (3,112 VALIDATE/s), 161 times as fast.

#include "bench/BenchProcess.h"
#include "bench/BenchRelay.h"
#include "client/server/uCentralClient.h"
#include "client/server/uUDPSock.h"
#include "platform/Pump.h"

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using TSteady = std::chrono::steady_clock;

constexpr int kTimeoutMs = 10000;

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
        TUdpDelayRelay relay(central.VerifyPort, std::chrono::microseconds(rttMs * 1000 / 2));
        const TServerSettings settings{"127.0.0.1", central.AuthPort, central.ForewardPort,
                                       relay.Port, central.TrustPort};
        const TServerTimeouts timeouts{kTimeoutMs, kTimeoutMs, 0, 5000};

        // One after the other, the caller waiting for each reply: the issuer
        // is trusted already, so each stamp costs one VALIDATE exchange.
        double blocking = 0;
        {
            auto verify = Connect(relay.Port);
            const auto start = TSteady::now();
            for (const std::string& value : values) {
                const std::string code = value.substr(0, value.find(':'));
                if (verify->Request("VALIDATE " + code + ":b@example.org", kTimeoutMs) != "OK")
                    throw std::runtime_error("blocking VALIDATE failed");
            }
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
        std::printf("%-30s %10.3f %12.0f\n", "one at a time (blocking)", blocking,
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
