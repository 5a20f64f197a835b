/*
 * Tests TPlainUDPSocket, which numbers each request, sends "number text" as one datagram and
 * returns the text of the reply carrying that same number. Its peer is either a central test
 * process or TScriptedPeer, a thread that answers every datagram with a fixed set of templated
 * replies. The cases cover numbering across open and close, stale, malformed or missing replies, a
 * closed port reported as ENoServer apart from a time-out, the size limit of a request, hosts that
 * resolve to nothing, and the host and port resolvers.
 */
#include "client/server/uUDPSock.h"
#include "tests/server/CentralProcess.h"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A stand-in server that answers every request with scripted datagrams.
// In a script "{n}" is the request's number and "{p}" the number before
// it; "{len}" is the length of the request datagram.
class TScriptedPeer {
public:
    // The thread starts only after the socket is bound, so Serve always reads a valid descriptor.
    explicit TScriptedPeer(std::vector<std::string> script) : Script_(std::move(script)) {
        Fd_ = BindLoopbackUdp(Port);
        Thread_ = std::thread([this] { Serve(); });
    }
    // Serve notices Stop_ within one poll period; joining before close keeps it from using a
    // closed descriptor.
    ~TScriptedPeer() {
        Stop_ = true;
        Thread_.join();
        close(Fd_);
    }

    int Port = 0;

private:
    void Serve() {
        // Larger than any UDP payload, so every request arrives whole.
        std::vector<char> buffer(70000);
        while (!Stop_) {
            pollfd p{Fd_, POLLIN, 0};
            // Short time-out so the loop checks Stop_ at least every 20 ms.
            if (poll(&p, 1, 20) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            ssize_t got = recvfrom(Fd_, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
            if (got <= 0)
                continue;
            std::string request(buffer.data(), static_cast<size_t>(got));
            // The text before the first blank; the socket under test always puts its number there.
            std::string number = request.substr(0, request.find(' '));
            for (std::string reply : Script_) {
                Replace(reply, "{n}", number);
                // For request 1 this gives 0, the number of the request before.
                Replace(reply, "{p}", std::to_string(std::stol(number) - 1));
                // The length of the whole datagram, number and blank included.
                Replace(reply, "{len}", std::to_string(got));
                // Each script line goes out as a datagram of its own, in script order, back to the
                // sender.
                sendto(Fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                       length);
            }
        }
    }
    // Replaces every occurrence, searching again from the start after each replacement.
    static void Replace(std::string& text, const std::string& key, const std::string& value) {
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key))
            text.replace(at, key.size(), value);
    }

    std::vector<std::string> Script_;
    std::atomic<bool> Stop_{false};
    int Fd_ = -1;
    std::thread Thread_;
};

// The address as dotted-quad text, for comparison with strings.
std::string Dotted(const in_addr& a) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

} // namespace

TEST(PlainUDPSocket, NumbersRequestsFromZeroAcrossOpenAndClose) {
    TCentralProcess central;
    TPlainUDPSocket socket(0, central.AuthPort);
    socket.SetRemoteHost("127.0.0.1");
    for (int i = 0; i < 3; ++i) {
        // Each pass reopens the socket, yet the requests are numbered 0, 1 and 2 in turn.
        socket.OpenSocket();
        EXPECT_EQ(socket.Request("PORTTEST", 10000), "OK");
        EXPECT_EQ(socket.ReplyFrom(), "127.0.0.1");
        socket.CloseSocket();
    }
    EXPECT_EQ(central.Requests("porttest"),
              (std::vector<std::string>{"0 PORTTEST", "1 PORTTEST", "2 PORTTEST"}));
}

TEST(PlainUDPSocket, DiscardsALateReplyAndReturnsTheMatchingOne) {
    TCentralProcess central({"--late-reply"});
    TPlainUDPSocket socket(0, central.AuthPort);
    socket.SetRemoteHost("localhost");
    socket.OpenSocket();
    // Request 1 first sees "0 LATE REPLY", the stale answer to request 0.
    EXPECT_EQ(socket.Request("PORTTEST", 10000), "OK");
    EXPECT_EQ(socket.Request("PORTTEST", 10000), "OK");
}

TEST(PlainUDPSocket, ClosedPortIsServerUnavailableNotATimeOut) {
    TPlainUDPSocket socket(0, ClosedUdpPort());
    socket.SetRemoteHost("127.0.0.1");
    socket.OpenSocket();
    // The wait is long: only the port-unreachable notice can end it early
    // with this exception; a time-out would raise ENoResponse.
    try {
        socket.Request("PORTTEST", 120000);
        FAIL() << "no exception";
    } catch (const ENoServer& e) {
        EXPECT_STREQ(e.what(), "Server Unavailable");
    }
    // The socket stays usable and its numbering goes on.
    EXPECT_THROW(socket.Request("PORTTEST", 120000), ENoServer);
    // Two requests were numbered 0 and 1, so the next number is 2.
    EXPECT_EQ(socket.Sequence(), 2);
}

TEST(PlainUDPSocket, RepliesThatCarryNoTextOrTheWrongNumber) {
    struct TCase {
        std::vector<std::string> Script;
        std::string Reply; // empty: ENoResponse expected
    } cases[] = {
        {{"{n} pong"}, "pong"},
        {{"{n} two words"}, "two words"},
        {{"{n} "}, ""},                    // only the number and a blank
        {{"{n}"}, ""},                     // exactly the number, no blank
        {{"noblank", "{n} pong"}, "pong"}, // a reply without a blank is discarded
        {{"{p} old", "{n} pong"}, "pong"}, // a late reply to the request before
        {{"{n}7 other", "{n} pong"}, "pong"},
        {{}, ""}, // silence
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Script.empty() ? std::string("silence") : c.Script.front());
        TScriptedPeer peer(c.Script);
        TPlainUDPSocket socket(0, peer.Port);
        socket.SetRemoteHost("127.0.0.1");
        socket.OpenSocket();
        // The warm-up is request 0, so PING is request 1; its exception is swallowed for the
        // silent peer.
        try { // numbers from 1 on, so {p} is a real earlier number
            socket.Request("warm-up", 100);
        } catch (const ECorvessa&) {
        }
        if (c.Reply.empty()) {
            try {
                // A silent peer gives nothing to discard, so a short wait suffices.
                socket.Request("PING", c.Script.empty() ? 100 : 10000);
                FAIL() << "no exception";
            } catch (const ENoResponse& e) {
                // The message names the request text after a CRLF.
                EXPECT_EQ(std::string(e.what()), "No Response from Server\r\nOn:PING");
            }
        } else {
            EXPECT_EQ(socket.Request("PING", 10000), c.Reply);
        }
    }
}

TEST(PlainUDPSocket, LongRequestGoesOutWholeUpToOneDatagram) {
    TScriptedPeer peer({"{n} {len}"});
    TPlainUDPSocket socket(0, peer.Port);
    socket.SetRemoteHost("127.0.0.1");
    socket.OpenSocket();
    const std::string text(3000, 'r');
    // Request 0 goes out as "0 " plus the text, 2 + 3000 bytes, which the peer echoes as "3002".
    EXPECT_EQ(socket.Request(text, 10000), std::to_string(2 + text.size()));
    try {
        // The text alone fills a datagram, so with its number prefix it cannot fit.
        socket.Request(std::string(TPlainUDPSocket::kMaxDatagramSize, 'r'), 10000);
        FAIL() << "no exception";
    } catch (const EUDPSocketError& e) {
        // rfind at position 0 checks that the message starts with "Request too long".
        EXPECT_EQ(std::string(e.what()).rfind("Request too long", 0), 0u) << e.what();
    }
}

TEST(PlainUDPSocket, HostThatResolvesToNothingFailsTheSend) {
    // Linux would deliver a datagram for 0.0.0.0 to this machine; the peer
    // must not see it.
    TScriptedPeer peer({"{n} answered"});
    for (const char* host : {"", "1bad", "no-such-host.invalid"}) {
        SCOPED_TRACE(host);
        TPlainUDPSocket socket(0, peer.Port);
        socket.SetRemoteHost(host);
        socket.OpenSocket();
        try {
            socket.Request("PORTTEST", 200);
            FAIL() << "no exception";
        } catch (const EUDPSocketError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Write Failed: Error- " + std::to_string(EADDRNOTAVAIL));
        }
    }
}

TEST(PlainUDPSocket, ResolvesHostAndPortTexts) {
    EXPECT_EQ(Dotted(ResolveHostText("10.1.2.3")), "10.1.2.3");
    EXPECT_EQ(Dotted(ResolveHostText("localhost")), "127.0.0.1");
    EXPECT_EQ(Dotted(ResolveHostText("")), "0.0.0.0");
    EXPECT_EQ(Dotted(ResolveHostText("1.2.3.x")), "0.0.0.0");
    EXPECT_EQ(DottedAddress("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(ResolvePortText("2601"), 2601);
    // A service name is looked up in the system's services list.
    EXPECT_EQ(ResolvePortText("domain"), 53);
    EXPECT_EQ(ResolvePortText("no-such-service"), 0);
    // A number above the 16-bit port range gives 0, as does an unknown name.
    EXPECT_EQ(ResolvePortText("99999"), 0);
}
