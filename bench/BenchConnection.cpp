/*
 * Blocking loopback client connections for the benchmarks, plus a pace that throttles reading.
 * TBenchConnection keeps one receive buffer, Buffer_ with read position Pos_, which Line, Reply,
 * Say and Until share. Fill compacts that buffer and appends one recv, and Line cuts CR LF lines
 * from it. Reply and Say build SMTP and POP3 exchanges on Line, while Until drains the buffer
 * before reading raw bytes. Until calls TPace::After after every chunk.
 */
#include "bench/BenchConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

void TPace::After(std::size_t total) const {
    if (Rate_ <= 0)
        return;
    // Seconds still owed. At 1000 bytes a second, 5000 bytes after 3 s gives 5 - 3 = 2 s of sleep;
    // when reading is slower than the rate, due is negative and nothing waits.
    const double due = static_cast<double>(total) / Rate_ - SecondsSince(Start_);
    if (due > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(due));
}

std::unique_ptr<TBenchConnection> TBenchConnection::To(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::make_unique<TBenchConnection>(fd);
}

std::unique_ptr<TBenchConnection> TBenchConnection::Pop(int port) {
    auto client = To(port);
    if (client->Line().rfind("+OK", 0) != 0)
        throw std::runtime_error("no greeting");
    return client;
}

TBenchConnection::~TBenchConnection() {
    ::close(Fd_);
}

void TBenchConnection::Send(const char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE; a partial send
        // advances data and the loop sends the rest.
        const ssize_t sent = ::send(Fd_, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            throw std::runtime_error("connection lost while sending");
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

std::string TBenchConnection::Line() {
    for (;;) {
        // The search starts at Pos_, and Fill keeps unread bytes, so a CR LF split across two recv
        // calls is still found.
        const std::size_t end = Buffer_.find("\r\n", Pos_);
        if (end != std::string::npos) {
            std::string line = Buffer_.substr(Pos_, end - Pos_);
            Pos_ = end + 2;
            return line;
        }
        Fill();
    }
}

std::string TBenchConnection::Reply(char first) {
    std::string line = Line(), all = line;
    // A fourth character '-' marks an SMTP continuation: "250-a" then "250 b" gives "250-a\n250
    // b", which is then checked as a whole against first.
    while (line.size() > 3 && line[3] == '-')
        all += "\n" + (line = Line());
    if (all.empty() || all[0] != first)
        throw std::runtime_error("unexpected reply: " + all);
    return all;
}

std::size_t TBenchConnection::Say(const std::string& command, bool multiLine) {
    Send(command + "\r\n");
    const std::string reply = Line();
    if (reply.rfind("+OK", 0) != 0)
        throw std::runtime_error("unexpected reply: " + reply);
    // Each body line counts with its CR LF (2 bytes); the "." terminator line is not counted.
    std::size_t bytes = 0;
    if (multiLine)
        for (std::string line = Line(); line != "."; line = Line())
            bytes += line.size() + 2;
    return bytes;
}

std::size_t TBenchConnection::Until(const std::string& marker, const TPace& pace) {
    // Bytes already buffered count toward the total; the buffer is emptied, so a later Line starts
    // with what arrives after this call.
    std::string tail = Buffer_.substr(Pos_);
    std::size_t total = tail.size();
    Buffer_.clear();
    Pos_ = 0;
    while (tail.size() < marker.size() ||
           tail.compare(tail.size() - marker.size(), marker.size(), marker) != 0) {
        char chunk[65536];
        const ssize_t got = ::recv(Fd_, chunk, sizeof chunk, 0);
        if (got <= 0)
            throw std::runtime_error("connection lost while reading");
        total += static_cast<std::size_t>(got);
        tail.append(chunk, static_cast<std::size_t>(got));
        // Only the last marker.size() bytes are kept for the end check, so memory stays bounded
        // however long the text is.
        if (tail.size() > marker.size())
            tail.erase(0, tail.size() - marker.size());
        pace.After(total);
    }
    return total;
}

void TBenchConnection::Fill() {
    // What was handed out goes before more is read.
    Buffer_.erase(0, Pos_);
    Pos_ = 0;
    char chunk[65536];
    // Zero (peer closed) and errors both throw, which is how Line reports the end of the
    // connection.
    const ssize_t got = ::recv(Fd_, chunk, sizeof chunk, 0);
    if (got <= 0)
        throw std::runtime_error("connection lost");
    Buffer_.append(chunk, static_cast<std::size_t>(got));
}
