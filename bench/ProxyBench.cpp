// The client's relay under load, side by side with a direct connection
// and with socat on the same path, in one run:
//
//  - the client's resident memory while 200 MiB go to a mail program that
//    reads 1 MiB a second, and while 100 MiB go to a provider that reads
//    1 MiB a second, against its idle memory; socat carries the same
//    transfers at the same time;
//  - the idle client's CPU time and wake-ups per second over 60 s;
//  - the relay's throughput for a 50 MiB RETR and for five 10 MiB messages
//    in one SMTP session, against a direct connection and socat;
//  - the throughput of a 50 MiB RETR from a provider that speaks implicit
//    TLS (socat in front of the plain one, with a certificate of a CA made
//    for the run, verified by both), through the client against socat
//    relaying the same plain-to-TLS path (TCP-LISTEN to OPENSSL).
//
// The providers (plain POP3 and SMTP on loopback) and the mail programs
// are threads of this program. The client is the CorvessaClient of this
// build, in a temporary program folder, with corvessa-central answering
// its server requests. socat (Debian package socat) runs with its
// defaults, one process per transfer.
//
// usage: bench_proxy [--quick] [--rounds N] [--only idle|memory|throughput|tls]
//   --quick   a tenth of the sizes and 10 s of idling, to try the bench
//   --rounds  throughput rounds per path (default 3; the median is shown)
//   --only    one part of the bench (the idle figures are taken first in
//             any case: 2 s)
//
// Throughput figures, Release build on 2 shared cores (December 2026),
// client/direct (socat/direct):
//   this bench's mail program  RETR 50 MiB 0.17 (0.14); SMTP 5 x 10 MiB 0.04 (0.04)
//   curl and smtplib           RETR 50 MiB 0.55 (0.63); SMTP 5 x 10 MiB 0.95 (0.86)
// The direct path of the bench's own mail program runs at 2-5 GiB/s, so
// its ratios mostly tell the cost of any relay. The client is within 15 %
// of socat everywhere (ahead on this bench's RETR, behind on SMTP and on
// curl's RETR), at 30-60 % of socat's CPU time per GiB.

#include "bench/BenchConnection.h"
#include "bench/BenchProcess.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr size_t kMiB = 1024 * 1024;

// Message text: headers, then lines of 78 letters, no line starting with
// a dot, so no stuffing is needed; size bytes in all, without the end.
std::string MessageText(size_t size) {
    std::string text = "From: bench@example.org\r\nTo: you@example.org\r\nSubject: bench\r\n\r\n";
    const std::string line = std::string(78, 'x') + "\r\n";
    text.reserve(size + line.size());
    while (text.size() + line.size() <= size)
        text += line;
    text += std::string(size > text.size() + 2 ? size - text.size() - 2 : 0, 'y') + "\r\n";
    return text;
}

// A command's first four letters in capitals ("RETR", "TOP ", "DATA").
std::string Verb(const std::string& line) {
    std::string verb = line.substr(0, 4);
    for (char& c : verb)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return verb;
}

// Plain POP3 and SMTP providers on loopback, a thread per connection.
class TProviders {
public:
    explicit TProviders(std::vector<size_t> messageSizes) {
        for (size_t size : messageSizes)
            Messages_.push_back(MessageText(size));
        Pop3Port = Listen([this](TBenchConnection& c) { ServePop3(c); });
        SmtpPort = Listen([this](TBenchConnection& c) { ServeSmtp(c); });
    }
    int Pop3Port = 0, SmtpPort = 0;
    // How fast the SMTP side reads message text, in bytes a second (0: as
    // fast as it comes).
    std::atomic<double> SmtpReadRate{0};

private:
    int Listen(std::function<void(TBenchConnection&)> serve) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 64) != 0)
            throw std::runtime_error("cannot listen");
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        std::thread([fd, serve] {
            for (;;) {
                const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0)
                    continue;
                std::thread([connection, serve] {
                    TBenchConnection c(connection);
                    try {
                        serve(c);
                    } catch (const std::exception&) {
                        // The other end went away.
                    }
                }).detach();
            }
        }).detach();
        return ntohs(address.sin_port);
    }

    const std::string* Message(const std::string& number) const {
        const size_t n = std::strtoul(number.c_str(), nullptr, 10);
        return n >= 1 && n <= Messages_.size() ? &Messages_[n - 1] : nullptr;
    }

    void ServePop3(TBenchConnection& c) {
        c.Send("+OK bench POP3 ready\r\n");
        for (;;) {
            const std::string line = c.Line();
            const std::string verb = Verb(line);
            const std::string argument = line.size() > 5 ? line.substr(5) : "";
            if (verb == "QUIT") {
                c.Send("+OK bye\r\n");
                return;
            }
            if (verb == "STAT") {
                size_t total = 0;
                for (const std::string& m : Messages_)
                    total += m.size();
                c.Send("+OK " + std::to_string(Messages_.size()) + " " + std::to_string(total) +
                       "\r\n");
            } else if (verb == "CAPA") {
                c.Send("+OK\r\nUSER\r\nUIDL\r\nTOP\r\n.\r\n");
            } else if (verb == "LIST" || verb == "UIDL") {
                std::string reply = "+OK\r\n";
                for (size_t i = 0; i < Messages_.size(); ++i)
                    reply += std::to_string(i + 1) + " " +
                             (verb == "LIST" ? std::to_string(Messages_[i].size())
                                             : "bench-" + std::to_string(i + 1)) +
                             "\r\n";
                c.Send(reply + ".\r\n");
            } else if (verb == "RETR" || verb == "TOP ") {
                const std::string* m = Message(verb == "RETR" ? argument : line.substr(4));
                if (!m) {
                    c.Send("-ERR no such message\r\n");
                    continue;
                }
                c.Send("+OK " + std::to_string(m->size()) + " octets\r\n");
                if (verb == "RETR")
                    c.Send(*m);
                else
                    c.Send(m->substr(0, m->find("\r\n\r\n") + 4));
                c.Send(".\r\n");
            } else {
                c.Send("+OK\r\n"); // USER, PASS, NOOP, DELE, RSET
            }
        }
    }

    void ServeSmtp(TBenchConnection& c) {
        c.Send("220 bench ESMTP ready\r\n");
        for (;;) {
            const std::string verb = Verb(c.Line());
            if (verb == "QUIT") {
                c.Send("221 bye\r\n");
                return;
            }
            if (verb == "DATA") {
                c.Send("354 go ahead\r\n");
                c.Until("\r\n.\r\n", TPace(SmtpReadRate));
                c.Send("250 queued\r\n");
            } else {
                c.Send(verb == "EHLO" ? "250-bench\r\n250 8BITMIME\r\n" : "250 ok\r\n");
            }
        }
    }

    std::vector<std::string> Messages_;
};

// Whether something listens on the loopback port (the system's table).
bool Listening(int port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    for (std::string line; std::getline(table, line);)
        if (line.find(local) != std::string::npos && line.find(" 0A ") != std::string::npos)
            return true;
    return false;
}

void WaitListening(int port, const char* what) {
    const auto start = TSteady::now();
    while (!Listening(port)) {
        if (SecondsSince(start) > 60)
            throw std::runtime_error(std::string(what) + " does not listen");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// socat carrying one connection from a fresh local port to the provider.
class TSocat {
public:
    explicit TSocat(int providerPort)
        : Port(FreePort()),
          Process_({"socat", "TCP-LISTEN:" + std::to_string(Port) + ",bind=127.0.0.1,reuseaddr",
                    "TCP:127.0.0.1:" + std::to_string(providerPort)},
                   {}, TBenchProcess::oDropped) {
        WaitListening(Port, "socat");
    }
    const int Port;
    TBenchProcess& Process() { return Process_; }

private:
    TBenchProcess Process_;
};

// The mail program: one RETR of message number, read at rate (0: no
// limit); the seconds from the request to the end of the reply.
double Retrieve(int port, int number, double rate = 0) {
    auto c = TBenchConnection::To(port);
    c->Line();
    c->Send("USER bench\r\n");
    c->Line();
    c->Send("PASS bench\r\n");
    c->Line();
    const auto start = TSteady::now();
    c->Send("RETR " + std::to_string(number) + "\r\n");
    c->Until("\r\n.\r\n", TPace(rate));
    const double seconds = SecondsSince(start);
    c->Send("QUIT\r\n");
    c->Line();
    return seconds;
}

// The mail program: count messages of text in one SMTP session; the
// seconds each took from MAIL FROM to the provider's acceptance.
std::vector<double> SendMessages(int port, int count, const std::string& text) {
    auto c = TBenchConnection::To(port);
    c->Reply('2');
    c->Send("EHLO bench.example.org\r\n");
    c->Reply('2');
    std::vector<double> seconds;
    for (int i = 0; i < count; ++i) {
        const auto start = TSteady::now();
        c->Send("MAIL FROM:<bench@example.org>\r\n");
        c->Reply('2');
        c->Send("RCPT TO:<you@example.org>\r\n");
        c->Reply('2');
        c->Send("DATA\r\n");
        c->Reply('3');
        c->Send(text);
        c->Send(".\r\n");
        c->Reply('2');
        seconds.push_back(SecondsSince(start));
    }
    c->Send("QUIT\r\n");
    return seconds;
}

// curl as the POP3 mail program: the seconds of its whole run for message 1.
double CurlRetrieve(int port) {
    const auto start = TSteady::now();
    TBenchProcess curl({"curl", "-sS", "-u", "bench:bench",
                        "pop3://127.0.0.1:" + std::to_string(port) + "/1", "-o", "/dev/null"});
    if (curl.Wait() != 0)
        throw std::runtime_error("curl failed");
    return SecondsSince(start);
}

// Python's smtplib as the SMTP mail program: count messages of size bytes
// in one session; the seconds each sendmail took.
std::vector<double> SmtplibSend(int port, int count, size_t size) {
    const char* script = R"(
import smtplib, sys, time
port, count, size = (int(a) for a in sys.argv[1:4])
body = ("x" * 78 + "\r\n") * (size // 80)
message = "From: bench@example.org\r\nTo: you@example.org\r\nSubject: bench\r\n\r\n" + body
session = smtplib.SMTP("127.0.0.1", port)
session.ehlo("bench.example.org")
for _ in range(count):
    start = time.monotonic()
    session.sendmail("bench@example.org", ["you@example.org"], message)
    print(time.monotonic() - start, flush=True)
session.quit()
)";
    TBenchProcess python({"python3", "-c", script, std::to_string(port), std::to_string(count),
                          std::to_string(size)},
                         {}, TBenchProcess::oCaptured);
    std::vector<double> seconds;
    for (std::string line; python.ReadLine(line);)
        seconds.push_back(std::atof(line.c_str()));
    if (python.Wait() != 0 || static_cast<int>(seconds.size()) != count)
        throw std::runtime_error("python3 smtplib failed");
    return seconds;
}

void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Runs a program to its end; throws when it fails.
void Run(const std::vector<std::string>& args) {
    TBenchProcess process(args, {}, TBenchProcess::oDropped);
    if (process.Wait() != 0)
        throw std::runtime_error(args.front() + " failed");
}

// A CA and a certificate it signs for 127.0.0.1, made with openssl in
// folder: ca.pem, server.pem, server.key.
void MakeCertificates(const fs::path& folder) {
    const auto path = [&](const char* name) { return (folder / name).string(); };
    const std::vector<std::string> newKey = {"-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes"};
    std::vector<std::string> ca = {"openssl", "req", "-x509"};
    ca.insert(ca.end(), newKey.begin(), newKey.end());
    ca.insert(ca.end(), {"-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-subj",
                         "/CN=Bench CA"});
    Run(ca);
    std::vector<std::string> request = {"openssl", "req"};
    request.insert(request.end(), newKey.begin(), newKey.end());
    request.insert(request.end(), {"-keyout", path("server.key"), "-out", path("server.csr"),
                                   "-subj", "/CN=127.0.0.1"});
    Run(request);
    WriteFile(folder / "server.ext", "subjectAltName=IP:127.0.0.1\n");
    Run({"openssl", "x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey",
         path("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", path("server.ext"), "-out",
         path("server.pem")});
}

// A mail program of the throughput figures: a RETR of message 1, and five
// messages in one SMTP session; their seconds.
struct TMailProgram {
    const char* Name;
    std::function<double(int port)> Retrieve;
    std::function<std::vector<double>(int port)> SendFive;
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The highest resident memory of each process while work runs, sampled.
std::vector<long> HighestRss(const std::vector<TBenchProcess*>& processes,
                             const std::function<void()>& work) {
    std::vector<long> highest(processes.size(), 0);
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done) {
            for (size_t i = 0; i < processes.size(); ++i)
                highest[i] = std::max(highest[i], processes[i]->RssKiB());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    work();
    done = true;
    sampler.join();
    return highest;
}

} // namespace

int main(int argc, char** argv) {
    bool quick = false;
    int rounds = 3;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--quick") {
            quick = true;
        } else if (name == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (name == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: %s [--quick] [--rounds N] [--only idle|memory|throughput]\n",
                         argv[0]);
            return 2;
        }
    }
    auto wanted = [&](const char* part) { return only.empty() || only == part; };
    const size_t scale = quick ? 10 : 1;
    const size_t retrSize = 50 * kMiB / scale, slowRetrSize = 200 * kMiB / scale;
    const size_t smtpSize = 10 * kMiB / scale, slowSmtpSize = 100 * kMiB / scale;
    const int idleSeconds = !wanted("idle") ? 2 : quick ? 10 : 60;
    const double slowRate = 1.0 * kMiB;
    const std::string bin = CORVESSA_BIN_DIR;

    try {
        // Message 1 for throughput, message 2 for the slow reader.
        TProviders providers({retrSize, slowRetrSize});

        char pattern[] = "/tmp/bench-proxy-XXXXXX";
        const fs::path home = ::mkdtemp(pattern);
        fs::create_directories(home / "run");
        std::unique_ptr<TBenchCentral> central;
        if (fs::exists(bin + "/corvessa-central"))
            central = std::make_unique<TBenchCentral>(bin + "/corvessa-central",
                                                      (home / "central.db").string());
        const int popPort = FreePort(), smtpPort = FreePort();
        std::string accounts =
            "[Bench]\r\nInstalled=1\r\nOLD SMTP Port=" + std::to_string(providers.SmtpPort) +
            "\r\nOLD POP Port=" + std::to_string(providers.Pop3Port) +
            "\r\nSMTP Port=" + std::to_string(smtpPort) +
            "\r\nPOP Port=" + std::to_string(popPort) +
            "\r\nSMTP Host=127.0.0.1\r\nPOP Host=127.0.0.1\r\nPOP Security=None\r\n"
            "SMTP Security=None\r\neMail Address=bench@example.org\r\nSerial=1\r\n";
        // The provider over implicit TLS: socat in front of the plain one,
        // a process of its own per connection; a second account of the
        // client reaches it, trusting the run's CA.
        std::unique_ptr<TBenchProcess> tlsFront;
        const int tlsFrontPort = FreePort(), tlsPopPort = FreePort();
        const std::string caFile = (home / "ca.pem").string();
        if (wanted("tls")) {
            MakeCertificates(home);
            tlsFront = std::make_unique<TBenchProcess>(
                std::vector<std::string>{"socat",
                                         "OPENSSL-LISTEN:" + std::to_string(tlsFrontPort) +
                                             ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" +
                                             (home / "server.pem").string() +
                                             ",key=" + (home / "server.key").string(),
                                         "TCP:127.0.0.1:" + std::to_string(providers.Pop3Port)},
                std::vector<std::string>{}, TBenchProcess::oDropped);
            WaitListening(tlsFrontPort, "socat (TLS)");
            accounts += "[Bench TLS]\r\nInstalled=1\r\nOLD SMTP Port=" +
                        std::to_string(providers.SmtpPort) +
                        "\r\nOLD POP Port=" + std::to_string(tlsFrontPort) +
                        "\r\nSMTP Port=" + std::to_string(FreePort()) +
                        "\r\nPOP Port=" + std::to_string(tlsPopPort) +
                        "\r\nSMTP Host=127.0.0.1\r\nPOP Host=127.0.0.1\r\nPOP Security=TLS\r\n"
                        "SMTP Security=None\r\nCA File=" +
                        caFile + "\r\neMail Address=bench@example.org\r\nSerial=2\r\n";
        }
        WriteFile(home / "PVAccounts.ini", accounts);
        // Everything shown, nothing answered: the relay is what is measured.
        std::string settings = "[LOCAL]\r\nMsg Handling=4\r\nResponse Messages=0\r\n"
                               "AppendToOutgoing=0\r\n[SERVER]\r\nHost=127.0.0.1\r\n";
        if (central)
            settings += "AuthPort=" + std::to_string(central->AuthPort) +
                        "\r\nForewardPort=" + std::to_string(central->ForewardPort) +
                        "\r\nVerify Port=" + std::to_string(central->VerifyPort) +
                        "\r\nTrust Port=" + std::to_string(central->TrustPort) + "\r\n";
        else
            settings += "AuthPort=" + std::to_string(FreePort()) + "\r\n";
        WriteFile(home / "CorvessaClient.Ini", settings);

        TBenchProcess client({bin + "/CorvessaClient"},
                             {"CORVESSA_HOME=" + home.string(),
                              "CORVESSA_RUNTIME_DIR=" + (home / "run").string(),
                              "CORVESSA_NONINTERACTIVE=1", "QT_QPA_PLATFORM=offscreen"},
                             TBenchProcess::oDropped);
        WaitListening(popPort, "the client");
        WaitListening(smtpPort, "the client");
        if (tlsFront)
            WaitListening(tlsPopPort, "the client");
        std::this_thread::sleep_for(std::chrono::seconds(2)); // start-up settles

        // --- idle ---
        const long idleKiB = client.RssKiB();
        const long ticks = client.CpuTicks(), wakeups = client.Wakeups();
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        const double cpuShare = static_cast<double>(client.CpuTicks() - ticks) /
                                static_cast<double>(::sysconf(_SC_CLK_TCK)) / idleSeconds;
        const double wakeupsPerSecond =
            static_cast<double>(client.Wakeups() - wakeups) / idleSeconds;
        std::printf("Idle client over %d s: %.2f %% of a core, %.1f wake-ups/s, %.1f MiB "
                    "resident\n\n",
                    idleSeconds, cpuShare * 100, wakeupsPerSecond, idleKiB / 1024.0);
        std::fflush(stdout);

        // --- memory: slow mail program, then slow provider; client and
        // socat carry the same transfer at the same time ---
        if (wanted("memory")) {
            std::printf("Resident memory, MiB           idle  highest  growth\n");
            auto memory = [&](const char* what, int providerPort,
                              const std::function<void(int)>& run) {
                TSocat socat(providerPort);
                const long socatIdle = socat.Process().RssKiB();
                const long clientBefore = client.RssKiB();
                std::vector<long> highest = HighestRss({&client, &socat.Process()}, [&] {
                    std::thread viaSocat([&] { run(socat.Port); });
                    run(providerPort == providers.Pop3Port ? popPort : smtpPort);
                    viaSocat.join();
                });
                std::printf("client, %-22s %6.1f  %7.1f  %6.1f  (%.1f before this transfer)\n",
                            what, idleKiB / 1024.0, highest[0] / 1024.0,
                            (highest[0] - idleKiB) / 1024.0, clientBefore / 1024.0);
                std::printf("socat,  %-22s %6.1f  %7.1f  %6.1f\n", what, socatIdle / 1024.0,
                            highest[1] / 1024.0, (highest[1] - socatIdle) / 1024.0);
                std::fflush(stdout);
            };
            char slowReader[64], slowProvider[64];
            std::snprintf(slowReader, sizeof slowReader, "%zu MiB to 1 MiB/s reader",
                          slowRetrSize / kMiB);
            std::snprintf(slowProvider, sizeof slowProvider, "%zu MiB to 1 MiB/s provider",
                          slowSmtpSize / kMiB);
            memory(slowReader, providers.Pop3Port, [&](int port) { Retrieve(port, 2, slowRate); });
            providers.SmtpReadRate = slowRate;
            const std::string slowText = MessageText(slowSmtpSize);
            memory(slowProvider, providers.SmtpPort,
                   [&](int port) { SendMessages(port, 1, slowText); });
            providers.SmtpReadRate = 0;
        }

        // --- throughput, the three paths in turn each round, with this
        // program's bare mail program and with real ones ---
        if (wanted("throughput")) {
            const std::string text = MessageText(smtpSize);
            std::vector<TMailProgram> programs = {
                {"this bench's own mail program", [](int port) { return Retrieve(port, 1); },
                 [&](int port) { return SendMessages(port, 5, text); }},
                {"curl (POP3), Python's smtplib (SMTP)", CurlRetrieve,
                 [&](int port) { return SmtplibSend(port, 5, smtpSize); }}};
            const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
            for (const TMailProgram& program : programs) {
                // Seconds per transfer; and the relay's CPU ticks over all
                // rounds (client, socat), for RETR and SMTP.
                std::vector<double> retr[3], smtpRest[3], smtpAll[3];
                long retrTicks[2] = {0, 0}, smtpTicks[2] = {0, 0};
                for (int round = 0; round < rounds; ++round) {
                    for (int path = 0; path < 3; ++path) {
                        // direct, through the client, through socat
                        auto run = [&](int provider, int local, long& ticks, const auto& move) {
                            if (path == 0)
                                return move(provider);
                            if (path == 1) {
                                const long before = client.CpuTicks();
                                auto result = move(local);
                                ticks += client.CpuTicks() - before;
                                return result;
                            }
                            TSocat socat(provider);
                            auto result = move(socat.Port);
                            socat.Process().Wait(); // it ends with its one connection
                            ticks += socat.Process().CpuTicks();
                            return result;
                        };
                        retr[path].push_back(run(providers.Pop3Port, popPort, retrTicks[path == 2],
                                                 program.Retrieve));
                        const std::vector<double> each = run(
                            providers.SmtpPort, smtpPort, smtpTicks[path == 2], program.SendFive);
                        smtpRest[path].push_back(0);
                        smtpAll[path].push_back(0);
                        for (size_t i = 0; i < each.size(); ++i) {
                            smtpAll[path].back() += each[i];
                            if (i > 0)
                                smtpRest[path].back() += each[i];
                        }
                    }
                }
                std::printf("\nThroughput, MiB/s, median of %d       direct   client    socat  "
                            "client/direct  socat/direct   CPU s/GiB: client  socat\n%s:\n",
                            rounds, program.Name);
                auto row = [&](const char* what, std::vector<double>* seconds, double mib,
                               const long* ticks) {
                    double rate[3];
                    for (int path = 0; path < 3; ++path)
                        rate[path] = mib / Median(seconds[path]);
                    std::printf("  %-34s %8.1f %8.1f %8.1f  %13.2f %13.2f", what, rate[0], rate[1],
                                rate[2], rate[1] / rate[0], rate[2] / rate[0]);
                    if (ticks) {
                        auto perGiB = [&](long t) {
                            return static_cast<double>(t) / ticksPerSecond / (mib * rounds / 1024);
                        };
                        std::printf("   %17.2f %6.2f", perGiB(ticks[0]), perGiB(ticks[1]));
                    }
                    std::printf("\n");
                };
                const double retrMiB = static_cast<double>(retrSize) / kMiB;
                const double smtpMiB = static_cast<double>(smtpSize) / kMiB;
                char name[3][64];
                std::snprintf(name[0], sizeof name[0], "RETR of %.0f MiB", retrMiB);
                std::snprintf(name[1], sizeof name[1], "SMTP, messages 2-5 of 5 x %.0f MiB",
                              smtpMiB);
                std::snprintf(name[2], sizeof name[2], "SMTP, all of 5 x %.0f MiB", smtpMiB);
                row(name[0], retr, retrMiB, retrTicks);
                row(name[1], smtpRest, 4 * smtpMiB, nullptr);
                row(name[2], smtpAll, 5 * smtpMiB, smtpTicks);
                std::fflush(stdout);
            }
        }

        // --- a RETR over implicit TLS: through the client, and through
        // socat taking plain text and speaking TLS on, verifying the
        // certificate as the client does ---
        if (tlsFront) {
            std::vector<double> seconds[2];
            long ticks[2] = {0, 0};
            for (int round = 0; round < rounds; ++round) {
                const long before = client.CpuTicks();
                seconds[0].push_back(Retrieve(tlsPopPort, 1));
                ticks[0] += client.CpuTicks() - before;
                const int port = FreePort();
                TBenchProcess socat(
                    {"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                     "OPENSSL:127.0.0.1:" + std::to_string(tlsFrontPort) + ",cafile=" + caFile},
                    {}, TBenchProcess::oDropped);
                WaitListening(port, "socat");
                seconds[1].push_back(Retrieve(port, 1));
                socat.Wait();
                ticks[1] += socat.CpuTicks();
            }
            const double mib = static_cast<double>(retrSize) / kMiB;
            const double viaClient = mib / Median(seconds[0]);
            const double viaSocat = mib / Median(seconds[1]);
            auto perGiB = [&](long t) {
                return static_cast<double>(t) / static_cast<double>(::sysconf(_SC_CLK_TCK)) /
                       (mib * rounds / 1024);
            };
            std::printf("\nImplicit TLS toward the provider, RETR of %.0f MiB, MiB/s, median of %d:"
                        "\n  client %.1f   socat %.1f   client/socat %.2f   CPU s/GiB: client "
                        "%.2f  socat %.2f\n",
                        mib, rounds, viaClient, viaSocat, viaClient / viaSocat, perGiB(ticks[0]),
                        perGiB(ticks[1]));
            std::fflush(stdout);
        }

        client.Stop();
        std::error_code ec;
        fs::remove_all(home, ec);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_proxy: %s\n", e.what());
        return 1;
    }
    return 0;
}
