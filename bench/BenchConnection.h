#pragma once
// A blocking loopback connection with line reading, for the mail programs
// and providers a benchmark plays itself, and a pace for slow readers.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

using TSteady = std::chrono::steady_clock;

inline double SecondsSince(TSteady::time_point start) {
    return std::chrono::duration<double>(TSteady::now() - start).count();
}

// Holds reading or writing to rate bytes a second on average (0: no
// limit): called with the bytes moved so far.
class TPace {
public:
    explicit TPace(double rate) : Rate_(rate) {}
    void After(std::size_t total) const;

private:
    double Rate_;
    TSteady::time_point Start_ = TSteady::now();
};

class TBenchConnection {
public:
    explicit TBenchConnection(int fd) : Fd_(fd) {}
    // A connection to the port on 127.0.0.1, without Nagle's delay (as
    // curl does: a short command goes out at once). Throws when refused.
    static std::unique_ptr<TBenchConnection> To(int port);
    // A POP3 mail program's connection to the port, past the greeting.
    static std::unique_ptr<TBenchConnection> Pop(int port);
    ~TBenchConnection();
    TBenchConnection(const TBenchConnection&) = delete;
    TBenchConnection& operator=(const TBenchConnection&) = delete;

    void Send(const char* data, std::size_t size);
    void Send(const std::string& text) { Send(text.data(), text.size()); }
    // One line without its CR LF; throws at the end of the connection.
    std::string Line();
    // An SMTP reply, its lines joined; its code's first digit must be first.
    std::string Reply(char first);
    // Sends a POP3 command and reads its "+OK" reply, to the "." when
    // multiLine; throws on anything else. The bytes of the reply's body.
    std::size_t Say(const std::string& command, bool multiLine = false);
    // Reads until the text read ends with marker (a POP3 multi-line reply
    // or SMTP message text); the bytes read.
    std::size_t Until(const std::string& marker, const TPace& pace = TPace(0));

private:
    void Fill();

    int Fd_;
    // What was read; what is before Pos_ has been handed out.
    std::string Buffer_;
    std::size_t Pos_ = 0;
};
