/*
 * Relays on their own threads that delay loopback traffic in both directions. TTcpDelayRelay
 * listens on a free port and connects each accepted connection to the target. Its Run loop polls
 * the listener and both sides of every link and queues each chunk read with a due time of now plus
 * the delay. It sends due chunks to the other side and passes a finished side on as a write
 * shutdown. TUdpDelayRelay keeps one client-facing socket and one connected to the server, with a
 * single queue ordered by due time. Each destructor sets Stop_ and joins; waits are capped at 20
 * ms so that stop is seen.
 */
#include "bench/BenchRelay.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using TSteady = std::chrono::steady_clock;

sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// With port 0 in bind, the kernel picks the port; this reads back the one it chose.
int BoundPort(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

// A short command must not wait for Nagle's algorithm in the relay: the
// delay is to be the one asked for.
void NoDelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void SendAll(int fd, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t sent = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        // A failed send drops the rest of these bytes; the closed side shows up as Ended when it
        // is next read.
        if (sent <= 0)
            return; // the peer is gone; its side ends with it
        at += static_cast<size_t>(sent);
    }
}

// How long poll may sleep: until the earliest due time, at most 20 ms so
// that a stop is seen.
timespec WaitUntil(TSteady::time_point due) {
    // Due in 7 ms gives 7,000,000 ns; a due time already past gives 0, and one 50 ms off is cut to
    // 20 ms.
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(due - TSteady::now());
    wait = std::clamp(wait, std::chrono::nanoseconds(0),
                      std::chrono::nanoseconds(std::chrono::milliseconds(20)));
    timespec t{};
    t.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
    t.tv_nsec = static_cast<long>(wait.count() % 1000000000);
    return t;
}

} // namespace

TTcpDelayRelay::TTcpDelayRelay(int targetPort, std::chrono::microseconds delay)
    : TargetPort_(targetPort), Delay_(delay) {
    Listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    if (::bind(Listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(Listener_, 16) != 0)
        throw std::runtime_error("relay: cannot listen");
    Port = BoundPort(Listener_);
    // The thread starts last, once Port and the listener are set, because Run uses them.
    Thread_ = std::thread([this] { Run(); });
}

TTcpDelayRelay::~TTcpDelayRelay() {
    Stop_ = true;
    // Joined before closing, so Run never polls or reads a closed descriptor.
    Thread_.join();
    for (TLink& link : Links_)
        for (int fd : link.Fd)
            ::close(fd);
    ::close(Listener_);
}

void TTcpDelayRelay::Accept() {
    const int accepted = ::accept4(Listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0)
        return;
    const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(TargetPort_);
    // The connect runs on the relay thread, so a slow target holds up every link for that time; on
    // failure, both sockets close.
    if (::connect(target, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(target);
        ::close(accepted);
        return;
    }
    NoDelay(accepted);
    NoDelay(target);
    TLink link;
    link.Fd[0] = accepted;
    link.Fd[1] = target;
    Links_.push_back(std::move(link));
}

void TTcpDelayRelay::Run() {
    std::vector<char> buffer(65536);
    while (!Stop_) {
        TSteady::time_point due = TSteady::now() + std::chrono::milliseconds(20);
        std::vector<pollfd> fds{{Listener_, POLLIN, 0}};
        for (const TLink& link : Links_)
            for (int side = 0; side < 2; ++side) {
                // A side already ended is given fd -1, which poll skips, so it is not read again.
                fds.push_back({link.Ended[side] ? -1 : link.Fd[side], POLLIN, 0});
                if (!link.Held[side].empty())
                    due = std::min(due, link.Held[side].front().Due);
            }
        const timespec wait = WaitUntil(due);
        ::ppoll(fds.data(), fds.size(), &wait, nullptr);
        const TSteady::time_point now = TSteady::now();

        for (size_t l = 0; l < Links_.size(); ++l)
            for (int side = 0; side < 2; ++side) {
                TLink& link = Links_[l];
                // Entry 0 is the listener and link l's sides sit at 1 + 2l and 2 + 2l; Links_ has
                // not changed since fds was built.
                if (!(fds[1 + 2 * l + side].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t got = ::recv(link.Fd[side], buffer.data(), buffer.size(), 0);
                if (got > 0)
                    link.Held[side].push_back(
                        {now + Delay_, std::string(buffer.data(), static_cast<size_t>(got))});
                else
                    link.Ended[side] = true;
            }

        for (TLink& link : Links_)
            for (int side = 0; side < 2; ++side) {
                auto& held = link.Held[side];
                while (!held.empty() && held.front().Due <= TSteady::now()) {
                    SendAll(link.Fd[1 - side], held.front().Bytes);
                    held.pop_front();
                }
                // Only after all bytes from the ended side have gone does the other side get its
                // half close.
                if (link.Ended[side] && held.empty() && !link.Passed[side]) {
                    ::shutdown(link.Fd[1 - side], SHUT_WR);
                    link.Passed[side] = true;
                }
            }
        // A link both of whose sides have ended, and passed that on, is done.
        std::erase_if(Links_, [](const TLink& link) {
            if (!link.Passed[0] || !link.Passed[1])
                return false;
            ::close(link.Fd[0]);
            ::close(link.Fd[1]);
            return true;
        });

        // Accepted last, so a new link first appears in the next round's fds.
        if (fds[0].revents & POLLIN)
            Accept();
    }
}

TUdpDelayRelay::TUdpDelayRelay(int serverPort, std::chrono::microseconds delay) : Delay_(delay) {
    auto bound = [] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("relay: cannot bind");
        return fd;
    };
    Front_ = bound();
    Port = BoundPort(Front_);
    Back_ = bound();
    sockaddr_in server = Loopback(serverPort);
    if (::connect(Back_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
        throw std::runtime_error("relay: connect failed");
    Thread_ = std::thread([this] { Run(); });
}

TUdpDelayRelay::~TUdpDelayRelay() {
    Stop_ = true;
    Thread_.join();
    ::close(Front_);
    ::close(Back_);
}

void TUdpDelayRelay::Run() {
    // Larger than any UDP datagram, so none is cut short.
    std::vector<char> buffer(70000);
    while (!Stop_) {
        TSteady::time_point due = TSteady::now() + std::chrono::milliseconds(20);
        if (!Held_.empty())
            due = std::min(due, Held_.top().Due);
        pollfd fds[2] = {{Front_, POLLIN, 0}, {Back_, POLLIN, 0}};
        const timespec wait = WaitUntil(due);
        ::ppoll(fds, 2, &wait, nullptr);
        if (fds[0].revents & POLLIN) {
            // Client_ is replaced by every sender, so replies go to whoever sent last.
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
        // Both directions share one min-heap on Due, so datagrams leave in due order.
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
