// How long the real CorvessaClient takes from its start to its first
// session, and from SIGTERM to its end, with an account file of 10 sections
// and of 16,000, and with a settings file of a few keys and of 50 MB.
//
// Each run makes a program folder with one installed account toward a
// scripted provider on loopback (the other sections are accounts that are
// not installed, as an installer leaves them), starts the client without a
// display, and connects to the account's local POP3 port until the
// provider's greeting comes back through it. The same greeting straight
// from the provider is the bare reference. Runs of the cases alternate, so
// a change in the machine's load touches all alike; the median of each is
// kept, and the ratios to the small case tell what a large file costs.
//
// usage: bench_client_start [--runs N]

#include "tests/support/FakeProvider.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

quint16 FreePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Milliseconds until a connection to port gives the greeting; -1 on time-out.
double Greeting(quint16 port, const QElapsedTimer& since, int timeoutMs = 300000) {
    while (since.elapsed() < timeoutMs) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(200)) {
            while (socket.waitForReadyRead(5000))
                if (socket.canReadLine() && socket.readLine().startsWith("+OK"))
                    return since.nsecsElapsed() / 1e6;
        }
        QThread::msleep(2);
    }
    return -1;
}

struct TCase {
    const char* Name;
    int Sections;
    size_t SettingsBytes; // 0: a few keys
    std::vector<double> Start, Stop;
};

struct TRun {
    double StartMs = -1, StopMs = -1;
};

TRun RunClient(const TCase& c, quint16 providerPort) {
    QTemporaryDir dir;
    const std::string home = dir.path().toStdString() + "/home";
    const std::string run = dir.path().toStdString() + "/run";
    QDir().mkpath(QString::fromStdString(home));
    QDir().mkpath(QString::fromStdString(run));
    const quint16 pop = FreePort(), smtp = FreePort();
    {
        std::ofstream accounts(home + "/PVAccounts.ini", std::ios::binary);
        accounts << "[Account 0]\r\nAccount Type=Manual\r\nInstalled=1\r\nSMTP Port=" << smtp
                 << "\r\nPOP Port=" << pop << "\r\nSMTP Host=127.0.0.1\r\nPOP Host=127.0.0.1\r\n"
                 << "OLD POP Port=" << providerPort << "\r\nSerial=1\r\n";
        for (int i = 1; i < c.Sections; ++i)
            accounts << "[Account " << i << "]\r\nInstalled=0\r\n";
        std::ofstream settings(home + "/CorvessaClient.Ini", std::ios::binary);
        settings << "[SERVER]\r\nAuthPort=" << FreePort() << "\r\n";
        const std::string filler = "; " + std::string(498, 'x') + "\r\n";
        for (size_t written = 0; written < c.SettingsBytes; written += filler.size())
            settings << filler;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(name);
    env.insert("CORVESSA_HOME", QString::fromStdString(home));
    env.insert("CORVESSA_RUNTIME_DIR", QString::fromStdString(run));
    env.insert("CORVESSA_NONINTERACTIVE", "1");
    env.insert("XDG_CONFIG_HOME", dir.path() + "/config");
    env.insert("WINEPREFIX", dir.path() + "/wine");

    QProcess client;
    client.setProcessEnvironment(env);
    client.setStandardOutputFile(QProcess::nullDevice());
    client.setStandardErrorFile(QProcess::nullDevice());
    TRun result;
    QElapsedTimer clock;
    clock.start();
    client.start(CORVESSA_BIN_DIR "/CorvessaClient", {});
    result.StartMs = Greeting(pop, clock);
    clock.restart();
    client.terminate();
    if (client.waitForFinished(300000))
        result.StopMs = clock.nsecsElapsed() / 1e6;
    else
        client.kill();
    client.waitForFinished();
    return result;
}

double Median(std::vector<double> v) {
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int runs = 5;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[i + 1]));

    TFakeProvider provider(TFakeProtocol::Pop3);
    provider.Start();
    std::vector<TCase> cases = {
        {"10 sections", 10, 0, {}, {}},
        {"16,000 sections", 16000, 0, {}, {}},
        {"10 sections, 50 MB settings", 10, 50u * 1024 * 1024, {}, {}},
    };
    std::vector<double> bare;
    for (int r = 0; r < runs; ++r) {
        QElapsedTimer clock;
        clock.start();
        bare.push_back(Greeting(provider.Port(), clock));
        for (TCase& c : cases) {
            TRun run = RunClient(c, provider.Port());
            c.Start.push_back(run.StartMs);
            c.Stop.push_back(run.StopMs);
        }
    }

    std::printf("CorvessaClient, median of %d runs (ms)\n", runs);
    std::printf("  bare greeting from the provider: %.2f\n", Median(bare));
    const double base = Median(cases[0].Start), baseStop = Median(cases[0].Stop);
    for (const TCase& c : cases)
        std::printf(
            "  %-30s start to first greeting %8.1f (x%.2f)   SIGTERM to end %8.1f (x%.2f)\n",
            c.Name, Median(c.Start), Median(c.Start) / base, Median(c.Stop),
            Median(c.Stop) / baseStop);
    return 0;
}
