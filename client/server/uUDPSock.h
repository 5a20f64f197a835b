#pragma once
// The numbered UDP exchange with the central server and the stamp servers:
// one request datagram, answered by one reply datagram that carries the
// same sequence number in front of its text.

#include "platform/Exceptions.h"

#include <cstddef>
#include <netinet/in.h>
#include <string>

// The server's port is closed: the network answered the request with a
// port-unreachable notice.
class ENoServer : public ECorvessa {
public:
    using ECorvessa::ECorvessa;
    const char* ClassName() const noexcept override { return "ENoServer"; }
};

// No reply with the request's number arrived in time.
class ENoResponse : public ECorvessa {
public:
    using ECorvessa::ECorvessa;
    const char* ClassName() const noexcept override { return "ENoResponse"; }
};

// Any other failure of the socket while sending or receiving.
class EUDPSocketError : public ECorvessa {
public:
    using ECorvessa::ECorvessa;
    const char* ClassName() const noexcept override { return "EUDPSocketError"; }
};

// Resolves a host text into an IPv4 address: a text that begins with a
// digit must parse as a dotted address; anything else is looked up as a
// host name and its first IPv4 address taken. An empty text, and a text
// that resolves to nothing, give 0.0.0.0.
in_addr ResolveHostText(const std::string& host);
// The same, written in dotted form.
std::string DottedAddress(const std::string& host);
// A port text: a service name first, else a decimal number; 0 when neither.
int ResolvePortText(const std::string& port);

class TPlainUDPSocket {
public:
    // What one reply datagram may hold; longer replies are cut here.
    static constexpr std::size_t kReplyBufferSize = 512;
    // Requests normally fit 512 bytes too. A longer one (a STAMP with many
    // recipients) still goes out as one larger datagram, so the server can
    // answer it with its own "550" refusal instead of the client failing
    // with a message about the network. Beyond what one IPv4 datagram can
    // carry, Request refuses it with an EUDPSocketError.
    static constexpr std::size_t kMaxDatagramSize = 65507;

    TPlainUDPSocket(int localPort, int remotePort);
    ~TPlainUDPSocket();
    TPlainUDPSocket(const TPlainUDPSocket&) = delete;
    TPlainUDPSocket& operator=(const TPlainUDPSocket&) = delete;

    // The remote end as texts. Changing either closes an open socket.
    const std::string& RemoteHost() const { return RemoteHost_; }
    const std::string& RemotePort() const { return RemotePort_; }
    void SetRemoteHost(const std::string& host);
    void SetRemotePort(const std::string& port);
    void SetRemotePort(int port) { SetRemotePort(std::to_string(port)); }

    // Sets and resolves the remote end; nothing happens when both texts are
    // the ones last resolved.
    void SetRemote(const std::string& host, const std::string& port);

    // Creates the socket and binds it to the local port. Opening an open
    // socket only brings its remote end up to date.
    void OpenSocket();
    void CloseSocket();
    bool IsOpen() const { return Fd_ >= 0; }

    // Sends "<number> <text>" and returns the text of the reply that carries
    // the same number. Blocks up to WriteTimeoutMs for the send and up to
    // timeoutMs for each wait for a reply. Raises EAbort when the send is
    // interrupted, ENoServer when the port is closed, ENoResponse when no
    // matching non-empty reply came, EUDPSocketError otherwise.
    std::string Request(const std::string& text, int timeoutMs);

    // Dotted address of the sender of the last reply.
    const std::string& ReplyFrom() const { return ReplyFrom_; }
    // The number the next request will carry; 0 for a new object.
    int Sequence() const { return Sequence_; }
    const sockaddr_in& ServerAddress() const { return ServerAddress_; }

    int WriteTimeoutMs = 5000;

private:
    // Waits for the socket to become readable. With acceptError a pending
    // error also ends the wait (and is then read by the receive).
    bool WaitReadable(int timeoutMs, bool acceptError) const;

    std::string RemoteHost_;
    std::string RemotePort_;
    int LocalPort_ = 0;
    int Fd_ = -1;

    bool LocalResolved_ = false;
    std::string CachedHost_;
    std::string CachedPort_;
    int Sequence_ = 0;
    sockaddr_in LocalAddress_{};
    sockaddr_in ServerAddress_{};
    std::string ReplyFrom_;
};
