/*
 * Starts the reference central server as a child process whose stdout and stderr go to one log
 * file. It then polls that log until a "ready" line appears, and reads the ports the server
 * announced from lines such as "AuthPort 40123". The same log is read again later by Output and
 * Requests, so LogPath_ is fixed before the spawn. Stop reaps the child, and the destructor calls
 * it. The free functions give tests bare loopback UDP sockets, numbered request/reply exchanges,
 * closed or free port numbers, and checks of the reply forms.
 */
#include "tests/server/CentralProcess.h"

#include "platform/AtomicFile.h"
#include "shared/uRZUtil.h"
#include "tests/support/TestHome.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// The start-up wait and Requests both re-read the whole log, then split it into lines here.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    SplitLines(text, lines);
    return lines;
}

} // namespace

TCentralProcess::TCentralProcess(std::vector<std::string> args) {
    // Dir_ must exist before TempFile can build the default log path in the next step.
    if (!Dir_.isValid())
        throw std::runtime_error("no temporary folder");
    LogPath_ = TempFile("central.log");
    // A "--log" that is followed by a value overrides the default path. A trailing "--log" with no
    // value is ignored here and is left in args for the server to judge.
    auto log = std::find(args.begin(), args.end(), "--log");
    if (log != args.end() && log + 1 != args.end())
        LogPath_ = *(log + 1);
    const std::string program = TestBinDir() + "/corvessa-central";
    // When neither port option is given, "--base-port 0" is added, and the ports are then taken
    // from what the server reports before "ready".
    if (std::find(args.begin(), args.end(), "--single-port") == args.end() &&
        std::find(args.begin(), args.end(), "--base-port") == args.end()) {
        args.push_back("--base-port");
        args.push_back("0");
    }
    // "--verbose" is always appended; the header ties it to the request log that Requests reads.
    args.push_back("--verbose");

    // The argv entries point into program and args, which both outlive posix_spawn. The
    // terminating nullptr is required by the exec interface.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The open must come before the dup2, so that stderr copies the newly opened log descriptor.
    // O_TRUNC empties a log left by an earlier run, so the "ready" check cannot see stale lines.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, LogPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // posix_spawn returns an error number rather than setting errno. The file actions are
    // destroyed before the check, so they are released on both paths.
    int rc = posix_spawn(&Pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + program);

    // Only a guard against a server that never comes up; the start itself
    // normally takes a few milliseconds.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 5 ms until the server is ready, has exited, or 60 seconds have passed.
    for (;;) {
        const std::vector<std::string> lines = Lines(Output());
        // "ready" must be a whole line, and the port lines are parsed only after it, so the ports
        // are never read from half-written output.
        if (std::find(lines.begin(), lines.end(), "ready") != lines.end()) {
            for (const std::string& line : lines) {
                // Each line is tried against each name. For example, "Verify Port 40125" matches
                // the prefix "Verify Port " and stoi reads 40125. A port with no line keeps its 0.
                auto port = [&line](const char* name, int& out) {
                    const std::string prefix = std::string(name) + " ";
                    if (line.starts_with(prefix))
                        out = std::stoi(line.substr(prefix.size()));
                };
                port("AuthPort", AuthPort);
                port("ForewardPort", ForewardPort);
                port("Verify Port", VerifyPort);
                port("Trust Port", TrustPort);
            }
            return;
        }
        int status = 0;
        // A child that has already ended is reaped here. Pid_ is cleared because there is nothing
        // left to stop.
        if (waitpid(Pid_, &status, WNOHANG) == Pid_) {
            Pid_ = -1;
            throw std::runtime_error("corvessa-central ended at start:\n" + Output());
        }
        if (std::chrono::steady_clock::now() > giveUp) {
            // The destructor does not run when a constructor throws, so the hung child is
            // terminated and reaped here.
            Stop();
            throw std::runtime_error("corvessa-central did not start:\n" + Output());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TCentralProcess::~TCentralProcess() {
    Stop();
}

int TCentralProcess::Stop() {
    // After one Stop, later calls (including the destructor's) return -1 without sending any
    // signal.
    if (Pid_ < 0)
        return -1;
    kill(Pid_, SIGTERM);
    int status = 0;
    // waitpid blocks until the child ends, and is retried only when a signal interrupted it.
    while (waitpid(Pid_, &status, 0) < 0 && errno == EINTR) {
    }
    Pid_ = -1;
    // A death by signal, for example after Signal(SIGKILL), yields -1 rather than an exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void TCentralProcess::Signal(int number) const {
    // The check skips the kill once Stop has cleared Pid_.
    if (Pid_ > 0)
        kill(Pid_, number);
}

std::string TCentralProcess::Output() const {
    std::string data;
    // Reads the whole file anew on each call, so the result reflects everything written so far.
    ReadWholeFile(LogPath_, data);
    return data;
}

std::vector<std::string> TCentralProcess::Requests(const std::string& exchange) const {
    // Log lines: exchange, port, peer, datagram.
    std::vector<std::string> found;
    for (const std::string& line : Lines(Output())) {
        std::istringstream in(line);
        std::string kind, port, peer;
        // Lines with fewer than three words, or with another first word, are skipped. For example,
        // "porttest 40123 peer 1 PORTTEST" yields "1 PORTTEST".
        if (!(in >> kind >> port >> peer) || kind != exchange)
            continue;
        std::string rest;
        std::getline(in, rest);
        // getline keeps the space that separates the peer from the datagram, so substr(1) drops
        // it. An empty rest stays empty.
        found.push_back(rest.empty() ? rest : rest.substr(1));
    }
    return found;
}

std::string TCentralProcess::TempFile(const std::string& name) const {
    return Dir_.path().toStdString() + "/" + name;
}

std::string CentralSection(const TCentralProcess& central) {
    // The lines end in CRLF, and each key name matches the line the server prints for that port.
    return "[SERVER]\r\nHost=127.0.0.1\r\nAuthPort=" + std::to_string(central.AuthPort) +
           "\r\nForewardPort=" + std::to_string(central.ForewardPort) +
           "\r\nVerify Port=" + std::to_string(central.VerifyPort) +
           "\r\nTrust Port=" + std::to_string(central.TrustPort) + "\r\n";
}

int BindLoopbackUdp(int& port, const char* address) {
    // The zeroed port asks the kernel for a free one, and getsockname then reports which port was
    // chosen.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    return fd;
}

TDatagramClient::TDatagramClient(const char* address) {
    int port = 0;
    Fd_ = BindLoopbackUdp(port, address);
}

TDatagramClient::~TDatagramClient() {
    close(Fd_);
}

std::string TDatagramClient::Ask(int port, const std::string& text) {
    // Sequence_ grows with each call. A late reply to an earlier request therefore carries an
    // older number and is skipped below.
    const std::string number = std::to_string(Sequence_++);
    const std::string request = number + " " + text;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    sendto(Fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::vector<char> buffer(2048);
    // The time-out only guards against a lost reply; on loopback the
    // answer comes at once.
    for (pollfd p{Fd_, POLLIN, 0}; poll(&p, 1, 10000) > 0;) {
        ssize_t got = recv(Fd_, buffer.data(), buffer.size(), 0);
        if (got < 0)
            break;
        const std::string reply(buffer.data(), static_cast<size_t>(got));
        // The number must be followed by a space. For number 3, "3 OK" returns "OK", while "33 OK"
        // does not match.
        if (reply.starts_with(number + " "))
            return reply.substr(number.size() + 1);
    }
    throw std::runtime_error("no reply to " + request);
}

int ClosedUdpPort() {
    int port = 0;
    // The socket is closed at once, so nothing listens on the port it got.
    close(BindLoopbackUdp(port));
    return port;
}

int FreeUdpPorts(int count) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        int first = 0;
        std::vector<int> held{BindLoopbackUdp(first)};
        // Keeps the run inside the port range. For example, first 65534 with count 4 would need
        // port 65537, so that attempt fails.
        bool free = first + count <= 65536;
        for (int i = 1; free && i < count; ++i) {
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(first + i));
            // A failed bind on any later port ends the run, and the loop makes a fresh attempt
            // from a new first port.
            free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            held.push_back(fd);
        }
        // Every socket is closed before returning, so the ports are free but not held, and another
        // process may take them meanwhile.
        for (int fd : held)
            close(fd);
        if (free)
            return first;
    }
    throw std::runtime_error("no free run of UDP ports");
}

bool IsHexCode(const std::string& text) {
    // Only lower-case hex passes; an upper-case digit makes the check false.
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool IsAuthResult(const std::string& text, const std::string& interval) {
    // The size check makes room for the 32 digits plus a comma and a nonempty tail. For example,
    // 32 hex digits followed by ",1" matches the default interval.
    return text.size() > 33 && IsHexCode(text.substr(0, 32)) && text.substr(32) == "," + interval;
}

bool IsStampHeader(const std::string& text, const std::string& host, const std::string& tag) {
    const std::string prefix = "x-CORVESSA: ";
    // When text is too short, substr yields fewer than 32 characters, and IsHexCode rejects them.
    return text.starts_with(prefix) && IsHexCode(text.substr(prefix.size(), 32)) &&
           text.substr(prefix.size() + 32) == ":" + host + " (" + tag + ")";
}
