// The POP3 filter's mailbox scan against the provider's own round trips,
// side by side in one run.
//
// A scripted provider on loopback holds 200 and then 1,000 messages. The
// proxied run logs in through the filter and sends STAT, which the filter
// holds back while it scans (STAT, UIDL, LIST, one TOP per message); the
// bare run sends the same STAT, UIDL, LIST, TOPs and STAT to the provider
// itself. Runs alternate, so a change in the machine's load touches both
// alike; the fastest of each is kept. The cost of one more message is the
// difference between the two mailbox sizes divided by the difference in
// messages, for each; their ratio tells what the filter adds to a scan.
//
// usage: bench_pop_scan [--runs N]

#include "bench/BenchConnection.h"
#include "client/incoming/uPopData3.h"
#include "client/proxy/uBBSocket.h"
#include "client/shell/uAccount.h"
#include "platform/Clock.h"
#include "tests/support/FakeProvider.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the filter asks of the client: nothing shown, nobody whitelisted,
// every message read in each scan (no saved records).
class TBenchClient : public TFilterAccess, public TWhitelistAccess, public TDiagnostics {
public:
    TClientSettings Settings;
    TPreviewStage Stage = pvIdle;

    TViewFilter ViewFilter() const override { return ViewFilterFor(Settings.MsgHandling); }
    bool PreviewAvailable() const override { return PreviewAvailableFor(Settings.MsgHandling); }
    TPreviewStage PreviewStage() const override { return Stage; }
    void SetPreviewStage(TPreviewStage stage) override { Stage = stage; }
    bool IsPreviewState() const override { return false; }
    void ShowWorking() override {}
    void ShowNormal() override {}
    void ShowGoodWaiting() override {}
    void ShowMessageTip(const std::string&) override {}
    void PreviewMenuOff() override {}
    void SetCapturedLogin(const std::string&) override {}
    void ResponseMessagesOff() override {}
    void SetCurrentAccount(TAccount*) override {}
    TSerialArray GetAccountSerials() const override { return {1}; }
    void OpenPreview(TAccount*, const TSharedMessages&) override {}
    bool DiagnosticAccount(std::string&) const override { return false; }
    void FreeObjectMessage(QObject* obj) override { delete obj; }
    bool WhitelistContains(const std::string&) override { return false; }
    void WhitelistAdd(const std::string&) override {}
    bool DiagnosticsShown() const override { return false; }
    void AddDiagnosticLine(const std::string&) override {}
};

std::vector<TFakeMessage> Mailbox(int count) {
    std::vector<TFakeMessage> box;
    for (int i = 1; i <= count; ++i) {
        const std::string n = std::to_string(i);
        box.push_back({"Received: from mx" + n +
                           ".example.net by mail.example.org\r\n"
                           "Received: from sender" +
                           n +
                           ".example.net by mx.example.net\r\n"
                           "Message-ID: <" +
                           n +
                           "@sender.example.net>\r\n"
                           "Date: Mon, 1 Jun 2026 12:00:00 +0000\r\n"
                           "From: Sender " +
                           n + " <sender" + n +
                           "@example.net>\r\n"
                           "To: me@example.org\r\n"
                           "Subject: message number " +
                           n +
                           "\r\n"
                           "MIME-Version: 1.0\r\n"
                           "Content-Type: text/plain; charset=us-ascii\r\n"
                           "\r\n"
                           "The body of message " +
                           n + ".\r\n",
                       "uid-" + n});
    }
    return box;
}

// Seconds from the first STAT to its (rewritten) reply, through the filter.
double Proxied(quint16 proxyPort) {
    auto client = TBenchConnection::Pop(proxyPort);
    client->Say("USER joe");
    client->Say("PASS pw");
    const auto start = TSteady::now();
    client->Say("STAT");
    const double seconds = SecondsSince(start);
    client->Say("QUIT");
    return seconds;
}

// Seconds for the same exchange straight with the provider.
double Bare(quint16 providerPort, int messages) {
    auto client = TBenchConnection::Pop(providerPort);
    client->Say("USER joe");
    client->Say("PASS pw");
    const auto start = TSteady::now();
    client->Say("STAT");
    client->Say("UIDL", true);
    client->Say("LIST", true);
    for (int i = 1; i <= messages; ++i)
        client->Say("TOP " + std::to_string(i) + " 0", true);
    client->Say("STAT");
    const double seconds = SecondsSince(start);
    client->Say("QUIT");
    return seconds;
}

// The fastest run: on a busy machine the others mostly measure the load.
double Best(const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int runs = 15;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));

    QTemporaryDir home;
    qputenv("CORVESSA_HOME", home.path().toUtf8());
    TBenchClient host;
    host.Settings.MsgHandling = mhMarkAll; // no saved records: every scan reads all
    host.Settings.ResponseMessages = rmNone;
    TManualClock clock;
    TAccount account;
    account.Name = "Bench";
    account.Serial = 1;

    TFakeProvider provider(TFakeProtocol::Pop3);
    provider.SetLogin("joe", "pw");
    provider.Start(TFakeProvider::OwnThread);

    rSetup setup;
    setup.LocalHost = "127.0.0.1";
    setup.ConnectAtOnce = true;
    setup.RemoteAddress = "127.0.0.1";
    setup.RemotePort = provider.Port();
    setup.Account = &account;
    setup.HandlerClass = [&](TAccount* a) -> TPairData* {
        TSessionServices services;
        services.Clock = &clock;
        services.Whitelist = &host;
        services.Diagnostics = &host;
        services.Filter = &host;
        services.Settings = &host.Settings;
        services.AppFolder = home.path().toStdString();
        return new TPopData(a, services);
    };
    TBBSocket proxy(setup);

    const std::vector<int> sizes = {200, 1000};
    std::vector<double> proxied(sizes.size()), bare(sizes.size());
    int status = 0;
    std::thread bench([&] {
        try {
            for (size_t s = 0; s < sizes.size(); ++s) {
                provider.SetMailbox(Mailbox(sizes[s]));
                std::vector<double> p, b;
                for (int r = 0; r < runs; ++r) {
                    b.push_back(Bare(provider.Port(), sizes[s]));
                    p.push_back(Proxied(proxy.Port()));
                }
                bare[s] = Best(b);
                proxied[s] = Best(p);
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench_pop_scan: %s\n", e.what());
            status = 1;
        }
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    app.exec();
    bench.join();
    if (status != 0)
        return status;

    std::printf("scan of a mailbox (fastest of %d runs, seconds)\n", runs);
    std::printf("%10s %12s %12s\n", "messages", "bare", "proxied");
    for (size_t s = 0; s < sizes.size(); ++s)
        std::printf("%10d %12.4f %12.4f\n", sizes[s], bare[s], proxied[s]);
    const double extra = sizes[1] - sizes[0];
    const double bareCost = (bare[1] - bare[0]) / extra * 1e6;
    const double proxiedCost = (proxied[1] - proxied[0]) / extra * 1e6;
    std::printf("cost of one more message: bare %.1f us, proxied %.1f us, ratio %.2f\n", bareCost,
                proxiedCost, proxiedCost / bareCost);
    return 0;
}
