#include "client/server/uUDPSock.h"

#include "platform/Resolver.h"
#include "shared/uRZUtil.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using TSteady = std::chrono::steady_clock;

// poll() on one descriptor, resumed after a signal with the time that is
// left, so a signal arriving in the client does not cut a wait short.
int PollOne(int fd, short events, int timeoutMs, short& revents) {
    const auto deadline = TSteady::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd p{fd, events, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TSteady::now())
                        .count();
        if (left < 0)
            left = 0;
        int rc = ::poll(&p, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR)
            continue;
        revents = rc > 0 ? p.revents : 0;
        return rc;
    }
}

std::string DottedText(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

sockaddr_in MakeAddress(in_addr host, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = host;
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

} // namespace

in_addr ResolveHostText(const std::string& host) {
    in_addr none{};
    none.s_addr = htonl(INADDR_ANY);
    // A text that begins with a digit is an address or nothing: "10.0.0"
    // must not be taken for a host name that some resolver might know.
    if (!host.empty() && host[0] >= '0' && host[0] <= '9') {
        in_addr parsed{};
        return ::inet_aton(host.c_str(), &parsed) ? parsed : none;
    }
    in_addr found{};
    return ResolveIPv4(host, found) ? found : none;
}

std::string DottedAddress(const std::string& host) {
    return DottedText(ResolveHostText(host));
}

int ResolvePortText(const std::string& port) {
    if (port.empty())
        return 0;
    servent entry{};
    servent* found = nullptr;
    char buffer[1024];
    if (::getservbyname_r(port.c_str(), "udp", &entry, buffer, sizeof buffer, &found) == 0 &&
        found != nullptr)
        return ntohs(static_cast<uint16_t>(found->s_port));
    int value = 0;
    return port[0] != '+' && port[0] != '-' && ParseDecimalInt(port, 0, 65535, value) ? value : 0;
}

TPlainUDPSocket::TPlainUDPSocket(int localPort, int remotePort)
    : RemotePort_(std::to_string(remotePort)), LocalPort_(localPort) {}

TPlainUDPSocket::~TPlainUDPSocket() {
    CloseSocket();
}

void TPlainUDPSocket::SetRemoteHost(const std::string& host) {
    if (host == RemoteHost_)
        return;
    CloseSocket();
    RemoteHost_ = host;
}

void TPlainUDPSocket::SetRemotePort(const std::string& port) {
    if (port == RemotePort_)
        return;
    CloseSocket();
    RemotePort_ = port;
}

void TPlainUDPSocket::SetRemote(const std::string& host, const std::string& port) {
    if (host == CachedHost_ && port == CachedPort_)
        return;
    SetRemoteHost(host);
    SetRemotePort(port);
    ServerAddress_ = MakeAddress(ResolveHostText(host), ResolvePortText(port));
    CachedHost_ = host;
    CachedPort_ = port;
}

void TPlainUDPSocket::OpenSocket() {
    if (!LocalResolved_) {
        in_addr any{};
        any.s_addr = htonl(INADDR_ANY);
        LocalAddress_ = MakeAddress(any, LocalPort_);
        LocalResolved_ = true;
    }
    SetRemote(RemoteHost_, RemotePort_);
    if (Fd_ >= 0)
        return;
    Fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (Fd_ < 0)
        throw EUDPSocketError("Error: " + std::to_string(errno));
    // A failed bind is of no consequence: the first send binds the socket.
    (void)::bind(Fd_, reinterpret_cast<const sockaddr*>(&LocalAddress_), sizeof LocalAddress_);
}

void TPlainUDPSocket::CloseSocket() {
    if (Fd_ < 0)
        return;
    ::shutdown(Fd_, SHUT_RDWR);
    ::close(Fd_);
    Fd_ = -1;
}

bool TPlainUDPSocket::WaitReadable(int timeoutMs, bool acceptError) const {
    short revents = 0;
    if (PollOne(Fd_, POLLIN, timeoutMs, revents) <= 0)
        return false;
    if (acceptError)
        return (revents & (POLLIN | POLLERR)) != 0;
    return (revents & POLLIN) != 0 && (revents & POLLERR) == 0;
}

std::string TPlainUDPSocket::Request(const std::string& text, int timeoutMs) {
    std::string reply;
    const std::string number = std::to_string(Sequence_);
    Sequence_ = Sequence_ == INT_MAX ? 0 : Sequence_ + 1;

    const std::string datagram = number + " " + text;
    if (datagram.size() > kMaxDatagramSize)
        throw EUDPSocketError(
            "Request too long for one datagram: " + std::to_string(datagram.size()) + " bytes");
    if (Fd_ < 0)
        throw EUDPSocketError("Write Failed: Error- " + std::to_string(EBADF));

    // An error left over from an earlier exchange (a port-unreachable that
    // came after its wait had given up) belongs to that exchange.
    int stale = 0;
    socklen_t staleLength = sizeof stale;
    ::getsockopt(Fd_, SOL_SOCKET, SO_ERROR, &stale, &staleLength);

    // Resolved when the remote end was set, not again for every datagram.
    SetRemote(RemoteHost_, RemotePort_);
    const sockaddr_in destination = ServerAddress_;

    short revents = 0;
    if (PollOne(Fd_, POLLOUT, WriteTimeoutMs, revents) <= 0 || (revents & POLLOUT) == 0)
        throw EUDPSocketError("write timed out");

    // The socket is connected to the destination so that a closed port is
    // reported (as ECONNREFUSED) instead of being waited out. An address
    // that resolved to nothing is refused here: the kernel would otherwise
    // deliver a datagram for 0.0.0.0 to this machine.
    int error = 0;
    if (destination.sin_addr.s_addr == htonl(INADDR_ANY)) {
        error = EADDRNOTAVAIL;
    } else if (::connect(Fd_, reinterpret_cast<const sockaddr*>(&destination),
                         sizeof destination) != 0) {
        error = errno;
    } else {
        ssize_t sent = ::send(Fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
        if (sent < 0)
            error = errno;
        else if (static_cast<size_t>(sent) != datagram.size())
            error = EMSGSIZE;
    }
    if (error == EINTR)
        throw EAbort();
    if (error != 0)
        throw EUDPSocketError("Write Failed: Error- " + std::to_string(error));

    int receiveError = 0;
    ReplyFrom_.clear();
    if (WaitReadable(timeoutMs, true)) {
        char buffer[kReplyBufferSize];
        for (;;) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            ssize_t got = ::recvfrom(Fd_, buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                receiveError = errno;
                reply.clear();
                break;
            }
            ReplyFrom_ = DottedText(from.sin_addr);
            reply.assign(buffer, static_cast<size_t>(got));
            std::string token;
            NextToken(reply, ' ', token);
            if (token == number)
                break;
            // A reply to an earlier request that came too late, or noise.
            reply.clear();
            if (!WaitReadable(timeoutMs, false))
                break;
        }
    }
    if (receiveError == ECONNREFUSED)
        throw ENoServer("Server Unavailable");
    if (receiveError != 0)
        throw EUDPSocketError("Error: " + std::to_string(receiveError));
    if (reply.empty())
        throw ENoResponse("No Response from Server\r\nOn:" + text);
    return reply;
}
