// STAMP requests per second of corvessa-central with few and with many
// stamps stored, side by side in one run.
//
// Two servers run at once on loopback, one on a database of 1,000 stamps
// and one on a database of 100,000; windows of requests go to each in turn,
// so a change in the machine's load touches both alike. The client is the
// one the mail client uses (TPlainUDPSocket). PORTTEST, which touches no
// store, is the bare round trip the other figures are read against.
//
// usage: bench_central_stamps [--program PATH] [--windows N] [--window N]
//                             [--durable]
// --durable runs both servers with a disk flush per STAMP.

#include "bench/BenchProcess.h"
#include "client/server/uUDPSock.h"
#include "tools/central-server/CentralServer.h"
#include "tools/central-server/SqliteStampStore.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using TSteady = std::chrono::steady_clock;

// Fills the database at path up to count stamps, in one transaction.
void FillTo(const std::string& path, std::size_t count) {
    TSqliteStampStore store(path);
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    std::vector<TStoredStamp> stamps;
    for (std::size_t i = store.Count(); i < count; ++i) {
        // Built in place: GCC 12 takes "r" + std::to_string(i) for an
        // overlapping copy in a Release build and warns.
        std::string recipient = std::to_string(i);
        recipient.insert(0, 1, 'r');
        recipient += "@example.org";
        stamps.push_back({RandomHex(16),
                          "localhost",
                          "127.0.0.1",
                          {recipient, "someone@example.org"},
                          now - static_cast<std::int64_t>(i % 86400)});
    }
    store.Add(stamps);
}

struct TTarget {
    const char* Name = "";
    std::size_t Stored = 0;
    std::string State;
    std::unique_ptr<TBenchCentral> Server;
    std::unique_ptr<TPlainUDPSocket> Auth, Stamp, Verify;
    std::vector<std::string> Issued; // stamp codes this run got, for VALIDATE
    // Requests and seconds of each kind over all windows: whole totals, so
    // the store's periodic checkpoints count at their true share.
    struct TRate {
        double Requests = 0, Seconds = 0;
        double PerSecond() const { return Requests / Seconds; }
    } PortTests, Stamps, Validates;
};

std::unique_ptr<TPlainUDPSocket> Connect(int port) {
    auto socket = std::make_unique<TPlainUDPSocket>(0, port);
    socket->SetRemoteHost("127.0.0.1");
    socket->OpenSocket();
    return socket;
}

constexpr int kTimeoutMs = 10000;

template <typename F> void Time(TTarget::TRate& rate, int count, F request) {
    const auto start = TSteady::now();
    for (int i = 0; i < count; ++i)
        request(i);
    rate.Requests += count;
    rate.Seconds += std::chrono::duration<double>(TSteady::now() - start).count();
}

void Window(TTarget& t, int size) {
    Time(t.PortTests, size, [&](int) { t.Auth->Request("PORTTEST", kTimeoutMs); });

    // Codes are fetched beforehand (untimed), in batches below what one
    // client address may hold.
    std::vector<std::string> codes;
    for (int i = 0; i < size; ++i)
        codes.push_back(t.Auth->Request("AUTHORIZE", kTimeoutMs).substr(0, 32));
    std::vector<std::string> headers(static_cast<std::size_t>(size));
    Time(t.Stamps, size, [&](int i) {
        headers[i] =
            t.Stamp->Request("STAMP " + codes[i] + ":a@example.org,b@example.org", kTimeoutMs);
    });
    for (const std::string& header : headers) {
        if (!header.starts_with("x-CORVESSA: "))
            throw std::runtime_error(std::string(t.Name) + ": STAMP refused: " + header);
        t.Issued.push_back(header.substr(12, 32));
    }

    Time(t.Validates, size, [&](int i) {
        const std::string& code = t.Issued[(t.Issued.size() * 7919 + i) % t.Issued.size()];
        if (t.Verify->Request("VALIDATE " + code + ":b@example.org", kTimeoutMs) != "OK")
            throw std::runtime_error(std::string(t.Name) + ": VALIDATE failed");
    });
}

} // namespace

int main(int argc, char** argv) {
    std::string program = CORVESSA_BIN_DIR "/corvessa-central";
    int windows = 30, window = 100;
    bool durable = false;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const bool valued = i + 1 < argc;
        if (name == "--durable")
            durable = true;
        else if (name == "--program" && valued)
            program = argv[++i];
        else if (name == "--windows" && valued)
            windows = std::max(1, std::atoi(argv[++i]));
        else if (name == "--window" && valued)
            window = std::clamp(std::atoi(argv[++i]), 1, 250);
        else {
            std::fprintf(stderr,
                         "usage: %s [--program PATH] [--windows N] [--window N<=250] "
                         "[--durable]\n",
                         argv[0]);
            return 2;
        }
    }

    char folderTemplate[] = "/tmp/bench-central-XXXXXX";
    if (!::mkdtemp(folderTemplate)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string folder = folderTemplate;
    int status = 0;
    try {
        TTarget targets[2];
        targets[0].Name = "1,000 stored";
        targets[0].Stored = 1000;
        targets[0].State = folder + "/small.db";
        targets[1].Name = "100,000 stored";
        targets[1].Stored = 100000;
        targets[1].State = folder + "/large.db";
        for (TTarget& t : targets) {
            const auto start = TSteady::now();
            FillTo(t.State, t.Stored);
            std::printf("filled %-15s in %.2f s\n", t.Name,
                        std::chrono::duration<double>(TSteady::now() - start).count());
            t.Server = std::make_unique<TBenchCentral>(program, t.State, durable);
            t.Auth = Connect(t.Server->AuthPort);
            t.Stamp = Connect(t.Server->ForewardPort);
            t.Verify = Connect(t.Server->VerifyPort);
        }
        for (int w = 0; w < windows; ++w)
            for (TTarget& t : targets)
                Window(t, window);

        std::printf("\n%d windows of %d requests of each kind, alternating between the servers%s;"
                    " rates over all windows\n",
                    windows, window, durable ? ", --durable" : "");
        std::printf("%-16s %12s %12s %12s %12s\n", "server", "PORTTEST/s", "STAMP/s", "VALIDATE/s",
                    "peak KiB");
        for (TTarget& t : targets)
            std::printf("%-16s %12.0f %12.0f %12.0f %12ld\n", t.Name, t.PortTests.PerSecond(),
                        t.Stamps.PerSecond(), t.Validates.PerSecond(),
                        t.Server->Process().PeakKiB());
        const double ratio = targets[1].Stamps.PerSecond() / targets[0].Stamps.PerSecond();
        std::printf("\nSTAMP/s with 100,000 stored / with 1,000 stored: %.2f (goal >= 0.80)\n",
                    ratio);
        std::printf("STAMP/s / PORTTEST/s: %.2f (1,000 stored), %.2f (100,000 stored)\n",
                    targets[0].Stamps.PerSecond() / targets[0].PortTests.PerSecond(),
                    targets[1].Stamps.PerSecond() / targets[1].PortTests.PerSecond());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_central_stamps: %s\n", e.what());
        status = 1;
    }
    std::filesystem::remove_all(folder);
    return status;
}
