// corvessa-central: the reference central server over UDP. See
// CentralUsage() for the command line.

#include "tools/central-server/CentralServer.h"

#include "platform/Resolver.h"
#include "shared/uRZUtil.h"
#include "tools/central-server/SqliteStampStore.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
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

struct TPort {
    int Fd = -1;
    int Number = 0;
    unsigned Services = 0;
};

bool OpenPort(const in_addr& address, int number, unsigned services, TPort& port,
              std::string& error) {
    port.Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (port.Fd < 0) {
        error = std::strerror(errno);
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
    std::unique_ptr<TStampStore> store =
        OpenStateStore(options.StateFile, options.StampHost, options.Durable, note, error);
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
        if (!OpenPort(bindAddress, options.SinglePort, svAll, port, error)) {
            std::fprintf(stderr, "corvessa-central: %s\n", error.c_str());
            return 1;
        }
        ports.push_back(port);
    } else {
        for (int i = 0; i < 4; ++i) {
            TPort port;
            int number = options.BasePort == 0 ? 0 : options.BasePort + i;
            if (!OpenPort(bindAddress, number, services[i], port, error)) {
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
    using TSteady = std::chrono::steady_clock;
    auto nextPurge = TSteady::now(); // the first look right after the start
    bool purging = false;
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
        // While a purge is under way the wait only collects what arrived.
        timespec wait{};
        if (!purging) {
            const auto left = std::max(nextPurge - TSteady::now(), TSteady::duration::zero());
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
            sockaddr_in peer{};
            socklen_t peerLength = sizeof peer;
            ssize_t got = ::recvfrom(ports[i].Fd, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&peer), &peerLength);
            if (got < 0)
                continue;
            char peerText[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &peer.sin_addr, peerText, sizeof peerText);
            const std::string datagram(buffer.data(), static_cast<std::size_t>(got));
            THandled handled = server.HandleDatagram(ports[i].Services, datagram, peerText);
            if (options.Verbose)
                std::printf("%s %d %s %s\n", ExchangeName(handled.Exchange), ports[i].Number,
                            peerText, Printable(datagram).c_str());
            for (const std::string& reply : handled.Replies)
                ::sendto(ports[i].Fd, reply.data(), reply.size(), 0,
                         reinterpret_cast<sockaddr*>(&peer), peerLength);
            if ((handled.Exchange == TExchange::Stamp || handled.Exchange == TExchange::Validate) &&
                !server.StoreError().empty())
                std::fprintf(stderr, "corvessa-central: stamp store: %s\n",
                             server.StoreError().c_str());
        }
        if (purging || TSteady::now() >= nextPurge) {
            const std::size_t removed = server.PurgeExpired(kPurgeBatch);
            if (removed > 0)
                std::printf("purged %zu expired stamps\n", removed);
            else if (!server.StoreError().empty())
                std::fprintf(stderr, "corvessa-central: purge: %s\n", server.StoreError().c_str());
            purging = removed == kPurgeBatch;
            if (!purging)
                nextPurge = TSteady::now() + kPurgeEvery;
        }
    }

    for (const TPort& port : ports)
        ::close(port.Fd);
    std::printf("stopped\n");
    return 0;
}
