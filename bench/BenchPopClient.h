#pragma once
// A blocking POP3 client on loopback for the benchmarks: it sends a command
// and reads its reply, as a plain mail program does, with nothing of the
// client's code in between.

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

class TBenchPopClient {
public:
    explicit TBenchPopClient(std::uint16_t port) {
        Fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(Fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(Fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(Fd_);
            throw std::runtime_error("cannot connect");
        }
        Expect(Line(), "+OK");
    }
    ~TBenchPopClient() { ::close(Fd_); }
    TBenchPopClient(const TBenchPopClient&) = delete;
    TBenchPopClient& operator=(const TBenchPopClient&) = delete;

    // Sends a command and reads its reply (to "." when multi-line); returns
    // the bytes of the reply's body.
    std::size_t Say(const std::string& command, bool multiLine = false) {
        const std::string text = command + "\r\n";
        if (::send(Fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("cannot send");
        Expect(Line(), "+OK");
        std::size_t bytes = 0;
        if (multiLine) {
            for (std::string line = Line(); line != "."; line = Line())
                bytes += line.size() + 2;
        }
        return bytes;
    }

private:
    std::string Line() {
        for (;;) {
            const std::size_t end = Buffer_.find("\r\n", Pos_);
            if (end != std::string::npos) {
                std::string line = Buffer_.substr(Pos_, end - Pos_);
                Pos_ = end + 2;
                return line;
            }
            // What is read stays, what was handed out goes.
            Buffer_.erase(0, Pos_);
            Pos_ = 0;
            char chunk[65536];
            const ssize_t got = ::recv(Fd_, chunk, sizeof chunk, 0);
            if (got <= 0)
                throw std::runtime_error("connection ended");
            Buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    static void Expect(const std::string& line, const char* start) {
        if (line.rfind(start, 0) != 0)
            throw std::runtime_error("unexpected reply: " + line);
    }

    int Fd_ = -1;
    std::string Buffer_;
    std::size_t Pos_ = 0;
};
