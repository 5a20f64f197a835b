// corvessa-central: the reference central server over UDP. See
// CentralUsage() for the command line.

#include "tools/central-server/CentralServer.h"

#include "platform/Resolver.h"
#include "shared/uRZUtil.h"
#include "tools/central-server/PostgresStampStore.h"
#include "tools/central-server/SqliteStampStore.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

volatile sig_atomic_t StopRequested = 0;
volatile sig_atomic_t ReopenRequested = 0;

void OnStopSignal(int) {
    StopRequested = 1;
}

void OnHangUp(int) {
    ReopenRequested = 1;
}

// Expired stamps are looked for this often, and removed this many to a
// transaction, with the requests that came meanwhile answered in between.
constexpr auto kPurgeEvery = std::chrono::minutes(10);
constexpr std::size_t kPurgeBatch = 1000;

// A request is logged up to this many bytes; a flood of large datagrams
// must not fill the disk with its copies.
constexpr std::size_t kLoggedBytes = 200;

// Datagrams waiting for a free connection to the database. Beyond this the
// front end is overloaded and drops what comes, as a full socket buffer
// would; the clients ask again.
constexpr std::size_t kMaxWaiting = 10000;

// A failing store is logged once per reason and then at most this often,
// so an outage during a flood does not fill the disk with one line.
constexpr auto kTroubleRepeat = std::chrono::seconds(10);

using TSteady = std::chrono::steady_clock;

struct TPort {
    int Fd = -1;
    int Number = 0;
    unsigned Services = 0;
};

bool OpenPort(const in_addr& address, int number, unsigned services, bool reuse, TPort& port,
              std::string& error) {
    port.Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (port.Fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    // Every server of the group sets it; the kernel then hands each
    // client's datagrams (by addresses and ports) to one of them, and to
    // the others when it ends.
    const int on = 1;
    if (reuse && ::setsockopt(port.Fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        error = std::string("SO_REUSEPORT: ") + std::strerror(errno);
        return false;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = address;
    local.sin_port = htons(static_cast<uint16_t>(number));
    if (::bind(port.Fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        error = "port " + std::to_string(number) + ": " + std::strerror(errno);
        return false;
    }
    socklen_t length = sizeof local;
    ::getsockname(port.Fd, reinterpret_cast<sockaddr*>(&local), &length);
    port.Number = ntohs(local.sin_port);
    port.Services = services;
    return true;
}

// The log shows each datagram on one line, whatever bytes it holds, and
// no more than the start of a long one.
std::string Printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text.substr(0, kLoggedBytes)) {
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > kLoggedBytes)
        out += " ... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

// Points standard output and standard error at the end of the log file,
// opened anew: after a rotation renamed it, writing goes on in a fresh file
// of the old name. False (with the old file kept) when it cannot be opened.
bool OpenLog(const std::string& path, std::string& error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    return true;
}

// Says when the store fails and when it works again, without a line per
// request while it stays away.
class TStoreTrouble {
public:
    void Failed(const std::string& error) {
        std::lock_guard lock(Mutex_);
        const auto now = TSteady::now();
        ++Failures_;
        if (error == Last_ && now < Quiet_)
            return;
        if (Failures_ > 1 && error == Last_)
            std::fprintf(stderr, "corvessa-central: stamp store: %s (%lu failures)\n",
                         error.c_str(), Failures_);
        else
            std::fprintf(stderr, "corvessa-central: stamp store: %s\n", error.c_str());
        Last_ = error;
        Quiet_ = now + kTroubleRepeat;
    }
    void Worked() {
        std::lock_guard lock(Mutex_);
        if (Failures_ == 0)
            return;
        std::printf("stamp store works again after %lu failed requests\n", Failures_);
        Failures_ = 0;
        Last_.clear();
    }

private:
    std::mutex Mutex_;
    unsigned long Failures_ = 0;
    std::string Last_;
    TSteady::time_point Quiet_{};
};

// Answers one datagram: the reply goes back to its sender from the port it
// came to.
void Serve(TCentralServer& server, const TPort& port, const std::string& datagram,
           const sockaddr_in& peer, bool verbose, TStoreTrouble& trouble) {
    char peerText[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, peerText, sizeof peerText);
    THandled handled = server.HandleDatagram(port.Services, datagram, peerText);
    if (verbose)
        std::printf("%s %d %s %s\n", ExchangeName(handled.Exchange), port.Number, peerText,
                    Printable(datagram).c_str());
    for (const std::string& reply : handled.Replies)
        ::sendto(port.Fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
                 sizeof peer);
    if (!handled.StoreError.empty())
        trouble.Failed(handled.StoreError);
    else if (handled.Exchange == TExchange::Authorize || handled.Exchange == TExchange::Stamp ||
             handled.Exchange == TExchange::Validate)
        trouble.Worked();
}

// One batch of the purge. True when more may be waiting.
bool PurgeBatch(TCentralServer& server) {
    const TPurged purged = server.PurgeExpired(kPurgeBatch);
    if (purged.Stamps > 0)
        std::printf("purged %zu expired stamps\n", purged.Stamps);
    if (!purged.StoreError.empty()) {
        std::fprintf(stderr, "corvessa-central: purge: %s\n", purged.StoreError.c_str());
        return false;
    }
    return purged.More;
}

// What the receiving thread hands to the workers: a datagram to answer, or
// the next batch of the purge.
struct TJob {
    const TPort* Port = nullptr; // null: a purge batch
    std::string Datagram;
    sockaddr_in Peer{};
};

class TJobQueue {
public:
    // False when full (bounded only when asked).
    bool Push(TJob job, bool bounded) {
        {
            std::lock_guard lock(Mutex_);
            if (bounded && Jobs_.size() >= kMaxWaiting)
                return false;
            Jobs_.push_back(std::move(job));
        }
        Ready_.notify_one();
        return true;
    }
    // False once closed and empty.
    bool Pop(TJob& job) {
        std::unique_lock lock(Mutex_);
        Ready_.wait(lock, [this] { return Closed_ || !Jobs_.empty(); });
        if (Jobs_.empty())
            return false;
        job = std::move(Jobs_.front());
        Jobs_.pop_front();
        return true;
    }
    void Close() {
        {
            std::lock_guard lock(Mutex_);
            Closed_ = true;
        }
        Ready_.notify_all();
    }
    bool Closed() {
        std::lock_guard lock(Mutex_);
        return Closed_;
    }

private:
    std::mutex Mutex_;
    std::condition_variable Ready_;
    std::deque<TJob> Jobs_;
    bool Closed_ = false;
};

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (std::find(args.begin(), args.end(), "--version") != args.end()) {
        std::printf("corvessa-central %s\n", GetFileVersionText().c_str());
        return 0;
    }
    TCentralOptions options;
    std::string error;
    bool help = false;
    if (!ParseCentralCommandLine(args, options, error, help)) {
        std::fprintf(stderr, "corvessa-central: %s\n%s", error.c_str(), CentralUsage().c_str());
        return 2;
    }
    if (help) {
        std::fputs(CentralUsage().c_str(), stdout);
        return 0;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!options.LogFile.empty() && !OpenLog(options.LogFile, error)) {
        std::fprintf(stderr, "corvessa-central: %s\n", error.c_str());
        return 1;
    }

    std::string note;
    std::unique_ptr<TStampStore> store;
    if (!options.Store.empty()) {
        try {
            auto shared = std::make_unique<TPostgresStampStore>(
                options.Store, static_cast<std::size_t>(options.Connections));
            note = "stamps and codes in PostgreSQL, " + shared->Description() + ", " +
                   std::to_string(shared->Concurrency()) + " connections";
            store = std::move(shared);
        } catch (const EStampStore& e) {
            error = e.what();
        }
    } else {
        store = OpenStateStore(options.StateFile, options.StampHost, options.Durable, note, error);
    }
    if (!store) {
        // Starting empty would leave the stamps already issued unanswered.
        std::fprintf(stderr, "corvessa-central: %s\n", error.c_str());
        return 1;
    }
    TCentralServer server(options, std::move(store));

    in_addr bindAddress{};
    if (!ResolveIPv4(options.Bind, bindAddress)) {
        std::fprintf(stderr, "corvessa-central: cannot resolve %s\n", options.Bind.c_str());
        return 1;
    }

    // The signals are blocked except inside the wait, so one is never lost
    // between checking the flags and going to sleep.
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = OnStopSignal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    action.sa_handler = OnHangUp;
    ::sigaction(SIGHUP, &action, nullptr);
    sigset_t blocked, waitMask;
    sigemptyset(&blocked);
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&blocked, signal);
    ::sigprocmask(SIG_BLOCK, &blocked, &waitMask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        sigdelset(&waitMask, signal);

    const char* names[] = {"AuthPort", "ForewardPort", "Verify Port", "Trust Port"};
    const unsigned services[] = {svAuth, svStamp, svVerify, svTrust};
    std::vector<TPort> ports;
    if (options.SinglePort >= 0) {
        TPort port;
        if (!OpenPort(bindAddress, options.SinglePort, svAll, options.ReusePort, port, error)) {
            std::fprintf(stderr, "corvessa-central: %s\n", error.c_str());
            return 1;
        }
        ports.push_back(port);
    } else {
        for (int i = 0; i < 4; ++i) {
            TPort port;
            int number = options.BasePort == 0 ? 0 : options.BasePort + i;
            if (!OpenPort(bindAddress, number, services[i], options.ReusePort, port, error)) {
                std::fprintf(stderr, "corvessa-central: %s\n", error.c_str());
                return 1;
            }
            ports.push_back(port);
        }
    }

    char bound[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &bindAddress, bound, sizeof bound);
    std::printf("corvessa-central on %s\n", bound);
    std::printf("%s\n", note.c_str());
    for (int i = 0; i < 4; ++i)
        std::printf("%s %d\n", names[i], ports[ports.size() == 1 ? 0 : i].Number);
    std::printf("ready\n");

    std::vector<pollfd> fds;
    for (const TPort& port : ports)
        fds.push_back({port.Fd, POLLIN, 0});
    std::vector<char> buffer(65536);
    TStoreTrouble trouble;
    auto nextPurge = TSteady::now(); // the first look right after the start
    bool purging = false;

    // A database across the network answers in a round trip and may not
    // answer at all for seconds: workers, one per connection, wait for it,
    // and this thread only receives, so no datagram waits in the socket
    // meanwhile. The embedded store answers at once: everything happens
    // here, one request after the other.
    const bool pooled = !options.Store.empty();
    const std::size_t workerCount = server.Store().Concurrency();
    TJobQueue jobs;
    std::atomic<bool> purgeRunning = false;
    std::vector<std::thread> workers;
    if (pooled) {
        for (std::size_t i = 0; i < workerCount; ++i)
            workers.emplace_back([&] {
                TJob job;
                while (jobs.Pop(job)) {
                    if (job.Port) {
                        Serve(server, *job.Port, job.Datagram, job.Peer, options.Verbose, trouble);
                    } else if (!jobs.Closed() && PurgeBatch(server)) {
                        // Behind the requests that came meanwhile.
                        jobs.Push(TJob{}, false);
                    } else {
                        purgeRunning = false;
                    }
                }
            });
    }

    while (!StopRequested) {
        if (ReopenRequested) {
            ReopenRequested = 0;
            if (options.LogFile.empty())
                std::printf("log reopened (standard output)\n");
            else if (OpenLog(options.LogFile, error))
                std::printf("log reopened\n");
            else
                std::fprintf(stderr, "corvessa-central: log not reopened: %s\n", error.c_str());
        }
        // While a purge is under way here the wait only collects what
        // arrived; while one is under way in the workers, it has no end to
        // wait for.
        timespec wait{};
        if (!purging) {
            const auto due =
                pooled && purgeRunning ? TSteady::now() + std::chrono::seconds(1) : nextPurge;
            const auto left = std::max(due - TSteady::now(), TSteady::duration::zero());
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
            wait.tv_sec = seconds.count();
            wait.tv_nsec =
                std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count();
        }
        int rc = ::ppoll(fds.data(), fds.size(), &wait, &waitMask);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "corvessa-central: poll: %s\n", std::strerror(errno));
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0)
                continue;
            // The workers get all that waits; alone, one datagram a turn.
            for (int taken = 0; taken < (pooled ? 256 : 1); ++taken) {
                sockaddr_in peer{};
                socklen_t peerLength = sizeof peer;
                ssize_t got = ::recvfrom(ports[i].Fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&peer), &peerLength);
                if (got < 0)
                    break;
                std::string datagram(buffer.data(), static_cast<std::size_t>(got));
                if (!pooled) {
                    Serve(server, ports[i], datagram, peer, options.Verbose, trouble);
                    continue;
                }
                TJob job{&ports[i], std::move(datagram), peer};
                if (!jobs.Push(std::move(job), true) && options.Verbose)
                    std::printf("overloaded %d\n", ports[i].Number);
            }
        }
        if (pooled) {
            if (!purgeRunning && TSteady::now() >= nextPurge) {
                purgeRunning = true;
                nextPurge = TSteady::now() + kPurgeEvery;
                jobs.Push(TJob{}, false);
            }
        } else if (purging || TSteady::now() >= nextPurge) {
            purging = PurgeBatch(server);
            if (!purging)
                nextPurge = TSteady::now() + kPurgeEvery;
        }
    }

    // What was received is still answered.
    jobs.Close();
    for (std::thread& worker : workers)
        worker.join();
    for (const TPort& port : ports)
        ::close(port.Fd);
    std::printf("stopped\n");
    return 0;
}
