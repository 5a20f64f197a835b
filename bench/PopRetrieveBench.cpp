// Resident memory of the client program while one large message passes
// through its POP3 filter, against the client's idle memory, and beside
// socat relaying the same message in the same run.
//
// A scripted provider on loopback holds one message of 50 MB from a
// whitelisted sender, so the filter shows it and marks its subject. The
// real CorvessaClient serves an account towards that provider; a plain
// POP3 client logs in, sends STAT (the filter scans the mailbox), and the
// client's resident memory is read: that is its idle memory. The peak is
// then reset, the message retrieved whole, and the peak read again. The
// same retrieval through socat gives the peak of a relay that only copies
// bytes. The filter keeps only the header of a retrieved message, so its
// peak should stay near its idle memory whatever the message's size.
//
// usage: bench_pop_retrieve [--mb N] [--runs N] [--handling N]
// (--handling: the message-handling item, 1 by default; 4 passes retrieved
// mail unchanged.)

#include "bench/BenchConnection.h"
#include "bench/BenchProcess.h"
#include "tests/support/FakeProvider.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

quint16 FreePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// From here on the process's peak counts anew.
void ResetPeak(pid_t pid) {
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
    if (!clear.flush())
        throw std::runtime_error("cannot reset the peak memory of process " + std::to_string(pid));
}

// Waits until something listens on port (the port can no longer be
// taken), without connecting: a probe would use up a one-connection relay.
void WaitUntilListening(quint16 port, const char* what) {
    for (int i = 0; i < 600; ++i) {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, port))
            return;
        probe.close();
        QThread::msleep(50);
    }
    throw std::runtime_error(std::string(what) + " does not listen");
}

void Write(const QTemporaryDir& home, const char* name, const std::string& text) {
    std::ofstream(home.filePath(name).toStdString(), std::ios::binary) << text;
}

std::string BigMessage(std::size_t bytes) {
    std::string text = "From: Friend <friend@example.net>\r\nTo: me@example.org\r\n"
                       "Subject: the big one\r\n\r\n";
    const std::string line(76, 'x');
    text.reserve(bytes + 80);
    while (text.size() < bytes)
        text += line + "\r\n";
    return text;
}

struct TMemory {
    long IdleKb = 0;
    long PeakKb = 0;
};

// Logs in through port, scans, and retrieves message 1 runs times; the
// process's resident memory before the first retrieval and its highest
// peak during one.
TMemory Retrieve(TBenchProcess& process, quint16 port, std::size_t expected, int runs) {
    TMemory memory;
    for (int r = 0; r < runs; ++r) {
        auto client = TBenchConnection::Pop(port);
        client->Say("USER joe");
        client->Say("PASS pw");
        client->Say("STAT");
        if (r == 0)
            memory.IdleKb = process.RssKiB();
        ResetPeak(process.Pid());
        const std::size_t got = client->Say("RETR 1", true);
        memory.PeakKb = std::max(memory.PeakKb, process.PeakKiB());
        client->Say("QUIT");
        // The subject's mark adds a few bytes.
        if (got < expected)
            throw std::runtime_error("message cut short: " + std::to_string(got) + " bytes");
    }
    return memory;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int megabytes = 50, runs = 3, handling = 1;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--handling") == 0)
            handling = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--mb") == 0)
            megabytes = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[++i]));
    }
    try {
        TMemory filtered, relayed;
        QTemporaryDir home, runtime, config;
        const std::string message = BigMessage(static_cast<std::size_t>(megabytes) << 20);
        TFakeProvider provider(TFakeProtocol::Pop3);
        provider.SetLogin("joe", "pw");
        provider.SetMailbox({{message, "big"}});
        provider.Start(TFakeProvider::OwnThread);

        // Held bad mail, good mail shown and marked; no central server (its
        // port is closed, so the start-up check fails at once).
        const quint16 pop = FreePort();
        const std::string port = std::to_string(pop);
        Write(home, "PVAccounts.ini",
              "[Bench]\r\nInstalled=1\r\nSMTP Host=127.0.0.1\r\nOLD SMTP Port=" +
                  std::to_string(FreePort()) + "\r\nSMTP Port=" + std::to_string(FreePort()) +
                  "\r\nPOP Host=127.0.0.1\r\nOLD POP Port=" + std::to_string(provider.Port()) +
                  "\r\nPOP Port=" + port + "\r\neMail Address=me@example.org\r\nSerial=1\r\n");
        Write(home, "CorvessaClient.Ini",
              "[SERVER]\r\nAuthPort=" + std::to_string(FreePort()) +
                  "\r\n[LOCAL]\r\nMsg Handling=" + std::to_string(handling) +
                  "\r\nResponse Messages=0\r\n");
        Write(home, "Whitelist.lst", "friend@example.net\r\n");

        {
            TBenchProcess client({CORVESSA_BIN_DIR "/CorvessaClient"},
                                 {"CORVESSA_HOME=" + home.path().toStdString(),
                                  "CORVESSA_RUNTIME_DIR=" + runtime.path().toStdString(),
                                  "CORVESSA_NONINTERACTIVE=1", "QT_QPA_PLATFORM=offscreen",
                                  "XDG_CONFIG_HOME=" + config.path().toStdString(),
                                  "WINEPREFIX=" + config.filePath("wine").toStdString()},
                                 TBenchProcess::oDropped);
            WaitUntilListening(pop, "the client");
            filtered = Retrieve(client, pop, message.size(), runs);
        }
        // socat serves one connection and ends: it is measured while it
        // copies, as the client is.
        const quint16 relayPort = FreePort();
        {
            TBenchProcess relay(
                {"socat", "TCP-LISTEN:" + std::to_string(relayPort) + ",bind=127.0.0.1,reuseaddr",
                 "TCP:127.0.0.1:" + std::to_string(provider.Port())});
            WaitUntilListening(relayPort, "socat");
            relayed = Retrieve(relay, relayPort, message.size(), 1);
            relay.Wait();
        }

        std::printf("resident memory while a %d MB message is retrieved (kB)\n", megabytes);
        std::printf("%16s %10s %10s %10s\n", "", "idle", "peak", "growth");
        std::printf("%16s %10ld %10ld %10ld\n", "CorvessaClient", filtered.IdleKb, filtered.PeakKb,
                    filtered.PeakKb - filtered.IdleKb);
        std::printf("%16s %10ld %10ld %10ld\n", "socat", relayed.IdleKb, relayed.PeakKb,
                    relayed.PeakKb - relayed.IdleKb);
        std::printf("growth of the client: %.1f%% of the message\n",
                    100.0 * static_cast<double>(filtered.PeakKb - filtered.IdleKb) /
                        static_cast<double>(message.size() / 1024));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_pop_retrieve: %s\n", e.what());
        return 1;
    }
    return 0;
}
