// AUTHORIZE, STAMP and VALIDATE requests per second of corvessa-central in
// one run: on SQLite with one front end, and on PostgreSQL (a throw-away
// cluster of Debian's postgresql package, flushing to disk unless --fast)
// with one and with three front ends sharing the same ports (--reuse-port).
// Each store starts with the same number of stamps stored. The load comes
// from many clients at once, each from a loopback address of its own and
// with one request in flight, as many users would send; the figures are
// for this machine, whose cores the front ends, the database and the load
// share, and are printed with its core count.
//
// usage: bench_central_frontends [--program PATH] [--requests N] [--clients K]
//                                [--stored N] [--connections N] [--fast]

#include "bench/BenchProcess.h"
#include "tests/server/PostgresCluster.h"
#include "tools/central-server/CentralServer.h"
#include "tools/central-server/PostgresStampStore.h"
#include "tools/central-server/SqliteStampStore.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using TSteady = std::chrono::steady_clock;

// Binds a UDP socket to a dotted IPv4 address and port; -1, with the socket closed, when the bind
// fails.
int BoundUdp(const std::string& address, int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The first of four consecutive free UDP ports on loopback.
int FreePortRun() {
    // The search starts from the process id so that parallel runs try different ports. Process id
    // 12345 gives 32345, then 32349 and so on, in steps of four, below 65000.
    for (int first = 20000 + static_cast<int>(::getpid() % 20000); first < 65000; first += 4) {
        std::vector<int> fds;
        for (int i = 0; i < 4; ++i)
            fds.push_back(BoundUdp("127.0.0.1", first + i));
        // The four sockets are closed again whether or not all bound; only the port numbers are
        // used.
        const bool free = std::none_of(fds.begin(), fds.end(), [](int fd) { return fd < 0; });
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
        if (free)
            return first;
    }
    throw std::runtime_error("no four free UDP ports");
}

// Clients with one request in flight each, driven from one thread.
class TLoad {
public:
    explicit TLoad(int clients) {
        for (int i = 0; i < clients; ++i) {
            // 127.0.0.0/8 is all local: an address per client, as users
            // have, so no client meets its share of codes.
            const std::string address =
                "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
            const int fd = BoundUdp(address, 0);
            if (fd < 0)
                throw std::runtime_error("cannot bind " + address);
            Slots_.push_back({fd});
        }
    }
    ~TLoad() {
        for (TSlot& s : Slots_)
            ::close(s.Fd);
    }

    // Sends make(i) for every i below count to port, as fast as the
    // answers come; done(i, reply) gets each answer. Seconds taken. A
    // request unanswered for a second is sent again (counted in Resent).
    double Run(int port, int count, const std::function<std::string(int)>& make,
               const std::function<void(int, const std::string&)>& done) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        int next = 0, answered = 0;
        auto send = [&](TSlot& slot) {
            // Every datagram starts with the slot's next sequence number, so only a reply carrying
            // it counts.
            const std::string datagram = std::to_string(++slot.Sequence) + " " + make(slot.Index);
            ::sendto(slot.Fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to);
            slot.Sent = TSteady::now();
        };
        const auto start = TSteady::now();
        // Each slot first takes the next index; with fewer requests than clients, the remaining
        // slots stay idle at -1.
        for (TSlot& slot : Slots_) {
            slot.Index = next < count ? next++ : -1;
            if (slot.Index >= 0)
                send(slot);
        }
        std::vector<pollfd> fds;
        for (const TSlot& slot : Slots_)
            fds.push_back({slot.Fd, POLLIN, 0});
        std::vector<char> buffer(2048);
        while (answered < count) {
            ::poll(fds.data(), fds.size(), 100);
            const auto now = TSteady::now();
            for (std::size_t i = 0; i < Slots_.size(); ++i) {
                TSlot& slot = Slots_[i];
                if (slot.Index < 0)
                    continue;
                if (fds[i].revents & POLLIN) {
                    const ssize_t got = ::recv(slot.Fd, buffer.data(), buffer.size(), 0);
                    // An empty or failed read gives an empty reply, which is ignored below.
                    const std::string reply(buffer.data(), got > 0 ? static_cast<size_t>(got) : 0);
                    const std::string number = std::to_string(slot.Sequence) + " ";
                    // A reply to an earlier send of this slot carries an older number and is
                    // dropped.
                    if (!reply.starts_with(number))
                        continue;
                    done(slot.Index, reply.substr(number.size()));
                    ++answered;
                    slot.Index = next < count ? next++ : -1;
                    if (slot.Index >= 0)
                        send(slot);
                } else if (now - slot.Sent > std::chrono::seconds(1)) {
                    // A resend takes a new sequence number, so a late answer to the old one is
                    // then ignored.
                    ++Resent;
                    send(slot);
                }
            }
        }
        return std::chrono::duration<double>(TSteady::now() - start).count();
    }

    long Resent = 0;

private:
    struct TSlot {
        int Fd = -1;
        int Index = -1;
        long Sequence = 0;
        TSteady::time_point Sent{};
    };
    std::vector<TSlot> Slots_;
};

struct TConfiguration {
    std::string Name;
    int FrontEnds = 1;
    double Authorize = 0, Stamp = 0, Validate = 0; // per second
    long Resent = 0;
    double WalPerMessage = 0; // bytes of PostgreSQL's log per AUTHORIZE and STAMP
};

// The three kinds of request against front ends on these ports.
void Measure(TConfiguration& c, int authPort, int stampPort, int verifyPort, int requests,
             int clients) {
    // The runs go in this order: AUTHORIZE fills codes for STAMP, and STAMP fills stamps for
    // VALIDATE. Each rate is requests divided by the seconds Run returned.
    TLoad load(clients);
    std::vector<std::string> codes(static_cast<std::size_t>(requests)),
        stamps(static_cast<std::size_t>(requests));
    auto check = [&](bool good, const std::string& what, const std::string& reply) {
        if (!good)
            throw std::runtime_error(c.Name + ": " + what + " answered " + reply);
    };
    c.Authorize =
        requests / load.Run(
                       authPort, requests, [](int) { return std::string("AUTHORIZE"); },
                       [&](int i, const std::string& reply) {
                           // The reply must be 32 characters, a comma and something after it; the
                           // first 32 characters are kept as the code.
                           check(reply.size() > 33 && reply[32] == ',', "AUTHORIZE", reply);
                           codes[static_cast<std::size_t>(i)] = reply.substr(0, 32);
                       });
    c.Stamp = requests / load.Run(
                             stampPort, requests,
                             [&](int i) {
                                 return "STAMP " + codes[static_cast<std::size_t>(i)] +
                                        ":a@example.org,b@example.org";
                             },
                             [&](int i, const std::string& reply) {
                                 check(reply.starts_with("x-CORVESSA: "), "STAMP", reply);
                                 // 12 is the length of "x-CORVESSA: ", so the 32 characters after
                                 // it are kept.
                                 stamps[static_cast<std::size_t>(i)] = reply.substr(12, 32);
                             });
    c.Validate =
        requests /
        load.Run(
            verifyPort, requests,
            [&](int i) {
                // Spreads the lookups over the stored stamps instead of in order: with 5000
                // requests, request 1 checks stamp 7919 % 5000 = 2919.
                return "VALIDATE " + stamps[(static_cast<std::size_t>(i) * 7919) % stamps.size()] +
                       ":b@example.org";
            },
            [&](int, const std::string& reply) { check(reply == "OK", "VALIDATE", reply); });
    c.Resent = load.Resent;
}

std::vector<TStoredStamp> Filler(std::size_t from, std::size_t to) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    std::vector<TStoredStamp> stamps;
    for (std::size_t i = from; i < to; ++i) {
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
    return stamps;
}

void Fill(TStampStore& store, std::size_t count) {
    // Adds in batches of 10000: 25000 gives [0, 10000), [10000, 20000) and [20000, 25000), and 0
    // adds nothing.
    for (std::size_t done = 0; done < count; done += 10000)
        store.Add(Filler(done, std::min(count, done + 10000)));
}

std::string CpuModel() {
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);)
        if (line.starts_with("model name"))
            return line.substr(line.find(':') + 2);
    return "unknown";
}

} // namespace

int main(int argc, char** argv) {
    std::string program = CORVESSA_BIN_DIR "/corvessa-central";
    int requests = 5000, clients = 32, connections = 4;
    std::size_t stored = 100000;
    bool fast = false;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        // A flag that needs a value and has none falls through to the usage message.
        const bool valued = i + 1 < argc;
        if (name == "--fast")
            fast = true;
        else if (name == "--program" && valued)
            program = argv[++i];
        else if (name == "--requests" && valued)
            requests = std::max(1, std::atoi(argv[++i]));
        else if (name == "--clients" && valued)
            clients = std::clamp(std::atoi(argv[++i]), 1, 5000);
        else if (name == "--stored" && valued)
            stored = static_cast<std::size_t>(std::max(0, std::atoi(argv[++i])));
        else if (name == "--connections" && valued)
            connections = std::clamp(std::atoi(argv[++i]), 1, 64);
        else {
            std::fprintf(stderr,
                         "usage: %s [--program PATH] [--requests N] [--clients K] [--stored N]"
                         " [--connections N] [--fast]\n",
                         argv[0]);
            return 2;
        }
    }

    char folderTemplate[] = "/tmp/bench-frontends-XXXXXX";
    // mkdtemp replaces the Xs in place, so folderTemplate then holds the real folder name.
    if (!::mkdtemp(folderTemplate)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string folder = folderTemplate;
    int status = 0;
    try {
        std::vector<TConfiguration> results;
        // Codes for every request of a run, from every client.
        const std::vector<std::string> common = {"--codes-per-address", "100000", "--max-codes",
                                                 std::to_string(requests * 2 + 1000)};
        // Appends the shared code limits; 5000 requests allow 11000 codes.
        auto with = [&](std::vector<std::string> args) {
            args.insert(args.end(), common.begin(), common.end());
            return args;
        };

        {
            // The store goes out of scope before the server is started on the same file.
            const std::string state = folder + "/stamps.db";
            TSqliteStampStore store(state);
            Fill(store, stored);
        }
        {
            TConfiguration c{"SQLite", 1};
            TBenchCentral server(program, with({"--state", folder + "/stamps.db"}));
            // ForewardPort is the port the STAMP requests go to.
            Measure(c, server.AuthPort, server.ForewardPort, server.VerifyPort, requests, clients);
            results.push_back(c);
        }

        TPostgresCluster cluster(fast);
        if (!cluster.Available())
            throw std::runtime_error(cluster.Missing());
        for (int frontEnds : {1, 3}) {
            // Each front-end count gets a database of its own, filled with the same number of
            // stamps.
            const std::string database = cluster.NewDatabase();
            {
                TPostgresStampStore store(database, 1);
                Fill(store, stored);
            }
            TConfiguration c{"PostgreSQL", frontEnds};
            // Every front end is given the same base ports and --reuse-port, so three processes
            // share one set of ports.
            const int base = FreePortRun();
            std::vector<std::unique_ptr<TBenchCentral>> servers;
            for (int f = 0; f < frontEnds; ++f)
                servers.push_back(std::make_unique<TBenchCentral>(
                    program,
                    with({"--store", database, "--connections", std::to_string(connections),
                          "--reuse-port", "--base-port", std::to_string(base)})));
            // The log position before the load; pg_wal_lsn_diff afterwards gives the bytes written
            // since then. For example, 40,000,000 bytes over 5000 requests gives 8000, taken over
            // all three request kinds.
            const std::string before =
                TPostgresCluster::Query(database, "SELECT pg_current_wal_lsn()::text");
            // Measure sends AUTHORIZE to base, STAMP to base + 1 and VALIDATE to base + 2.
            Measure(c, base, base + 1, base + 2, requests, clients);
            c.WalPerMessage =
                std::stod(TPostgresCluster::Query(database, "SELECT pg_wal_lsn_diff("
                                                            "pg_current_wal_lsn(), '" +
                                                                before + "')")) /
                requests;
            results.push_back(c);
        }

        // Printed only once every configuration has run; an exception skips the table.
        std::printf("\n%u cores (%s); %d requests of each kind from %d clients at once; %zu "
                    "stamps stored before; PostgreSQL %s, %d connections per front end\n",
                    std::thread::hardware_concurrency(), CpuModel().c_str(), requests, clients,
                    stored, fast ? "without disk flushes (--fast)" : "flushing each commit",
                    connections);
        std::printf("%-12s %10s %12s %10s %12s %8s %14s\n", "store", "front ends", "AUTHORIZE/s",
                    "STAMP/s", "VALIDATE/s", "resent", "WAL B/message");
        for (const TConfiguration& c : results)
            std::printf("%-12s %10d %12.0f %10.0f %12.0f %8ld %14.0f\n", c.Name.c_str(),
                        c.FrontEnds, c.Authorize, c.Stamp, c.Validate, c.Resent, c.WalPerMessage);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_central_frontends: %s\n", e.what());
        status = 1;
    }
    // Runs after the try block, whose objects are already destroyed, whether the run succeeded or
    // threw.
    std::filesystem::remove_all(folder);
    return status;
}
