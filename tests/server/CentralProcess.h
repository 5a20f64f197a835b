#pragma once
// The reference central server as a child process on free loopback ports,
// with its request log, for tests that need the real peer.

#include <QTemporaryDir>
#include <string>
#include <sys/types.h>
#include <vector>

class TCentralProcess {
public:
    // Starts corvessa-central from the build's program folder with args,
    // on free ports (unless args choose them) and with its request log on
    // (in the file of --log when args name one). Returns once the server
    // has said which ports it serves.
    explicit TCentralProcess(std::vector<std::string> args = {});
    ~TCentralProcess();
    TCentralProcess(const TCentralProcess&) = delete;
    TCentralProcess& operator=(const TCentralProcess&) = delete;

    int AuthPort = 0;
    int ForewardPort = 0;
    int VerifyPort = 0;
    int TrustPort = 0;

    // SIGTERM, then waits for the end. The exit status, or -1 when the
    // server did not end normally.
    int Stop();
    void Signal(int number) const;

    // The datagrams the server logged as the exchange ("porttest",
    // "authorize", "stamp", "validate", "trust", "dropped"), in order.
    std::vector<std::string> Requests(const std::string& exchange) const;
    std::string Output() const;
    // A fresh file path in the process's temporary folder.
    std::string TempFile(const std::string& name) const;

private:
    QTemporaryDir Dir_;
    std::string LogPath_;
    pid_t Pid_ = -1;
};

// The SERVER section of the client's settings file for this server.
std::string CentralSection(const TCentralProcess& central);

// A UDP socket bound to a free port of a loopback address; the port goes
// to port.
int BindLoopbackUdp(int& port, const char* address = "127.0.0.1");

// A bare client of the numbered exchange from a chosen loopback address
// (the whole of 127/8 is local), to play several requesters at once.
class TDatagramClient {
public:
    explicit TDatagramClient(const char* address = "127.0.0.1");
    ~TDatagramClient();
    TDatagramClient(const TDatagramClient&) = delete;
    TDatagramClient& operator=(const TDatagramClient&) = delete;
    // Sends text to the port on 127.0.0.1 and returns the text of the reply
    // with the same number. Throws when none comes.
    std::string Ask(int port, const std::string& text);

private:
    int Fd_ = -1;
    int Sequence_ = 0;
};

// A UDP port on loopback that nothing listens on.
int ClosedUdpPort();
// The first of count consecutive UDP ports on loopback that nothing
// listens on, for servers that must share chosen ports.
int FreeUdpPorts(int count);

// The forms of the reference server's replies.
bool IsHexCode(const std::string& text); // 32 lower-case hex digits
// "<code>,<interval>" as Authorize returns it.
bool IsAuthResult(const std::string& text, const std::string& interval = "1");
// "x-CORVESSA: <code>:<host> (<tag>)".
bool IsStampHeader(const std::string& text, const std::string& host = "localhost",
                   const std::string& tag = "Corvessa");
