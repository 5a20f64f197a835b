// The POP3 filter's mailbox scan against a mail program that sends the same
// commands to the provider itself, side by side in one run, over a link
// with a real round trip.
//
// The provider (the tests' scripted one) holds 1,000 messages behind a
// relay in this program that holds every chunk back 25 ms each way; the
// filter (a TPopData handler in a TBBSocket, as the client runs it, its
// requests carried to a real central-server client) and the bare mail
// program both reach the provider through it. The proxied run logs in
// through the filter and times its first STAT, which the filter holds back
// while it scans (CAPA, STAT, UIDL, LIST, one TOP per message). The bare
// run times STAT, UIDL, LIST and every TOP: where the provider announces
// PIPELINING, the first three together and the TOPs with 32 in flight, as
// the filter sends them; where it does not, one command at a time.
//
// Then the stamps: 200 of the 1,000 messages carry a stamp, checked with a
// corvessa-central 50 ms away (a datagram relay in this program, 50 ms each
// way), with PIPELINING announced. Every run gets freshly issued stamps, so
// no stamp is known from an earlier run. What they add is the time of the
// scan with stamps less that without, shown also in round trips to the
// central server.
//
// Runs alternate, so a change in the machine's load touches both sides
// alike; the fastest of each is kept. Nothing is asserted about time.
//
// usage: bench_pop_scan [--runs N] [--messages N] [--stamps N] [--link-ms MS]
//                       [--central-ms MS] [--program PATH] [--only scan|stamps]
//
// Figures, Release build on 2 shared cores (December 2026):
//   PIPELINING announced      bare  2.06 s  proxied  2.58 s  ratio 1.25
//                             (provider's waits for input: 145 bare, 192 proxied)
//   PIPELINING not announced  bare 50.54 s  proxied 50.64 s  ratio 1.00
//   200 stamps, central 100 ms round trip (fastest of 9): 2.345 s without,
//   2.350 s with: +0.006 s, 0.06 round trips (the runs' own differences
//   scatter by +-0.2 s, so: well under one round trip). With 50 messages,
//   10 stamped, the stamps add 0.103 s: the one round trip of the last
//   stamp's check, which a short scan cannot hide.
// Most of what the filter added with PIPELINING was not its two extra round
// trips (CAPA, and the STAT it passes on) but its provider connection going
// without TCP_NODELAY (Qt dropped the option set before connecting). Set on
// the connected socket, as the client now does, the proxied scan took
// 2.15 s (1.04 of bare) and the stamps added 0.008 s.

#include "bench/BenchConnection.h"
#include "bench/BenchProcess.h"
#include "bench/BenchRelay.h"
#include "client/incoming/uPopData3.h"
#include "client/proxy/uBBSocket.h"
#include "client/server/uCentralClient.h"
#include "client/server/uUDPSock.h"
#include "client/shell/uSessionBroker.h"
#include "platform/Clock.h"
#include "tests/support/FakeProvider.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kTopWindow = 32; // TOPs the filter keeps in flight when it may
constexpr int kRequestMs = 10000;
constexpr char kAddress[] = "me@example.org";

// What the filter is given by the client: nothing shown, nobody
// whitelisted, every message read in each scan (no records kept for the
// preview).
class TBenchServices : public TMailView,
                       public TSessionTray,
                       public TAccountNotes,
                       public TWhitelistAccess,
                       public TDiagnostics,
                       public TSessionHost {
public:
    TClientSettings Settings;
    TPreviewStage Stage = pvIdle;

    TViewFilter ViewFilter() const override { return ViewFilterFor(Settings.MsgHandling); }
    bool PreviewAvailable() const override { return PreviewAvailableFor(Settings.MsgHandling); }
    TPreviewStage PreviewStage() const override { return Stage; }
    void SetPreviewStage(TPreviewStage stage) override { Stage = stage; }
    void PreviewMenuOff() override {}
    bool IsPreviewState() const override { return false; }
    void ShowWorking() override {}
    void ShowNormal() override {}
    void ShowGoodWaiting() override {}
    void ShowMessageTip(const std::string&) override {}
    void SetCapturedLogin(const std::string&) override {}
    void ResponseMessagesOff() override {}
    TSerialArray GetAccountSerials() const override { return {1}; }
    bool WhitelistContains(const std::string&) override { return false; }
    void WhitelistAdd(const std::string&) override {}
    bool DiagnosticsShown() const override { return false; }
    void AddDiagnosticLine(const std::string&) override {}
    bool DiagnosticAccount(std::string&) const override { return false; }
    void FreeObjectMessage(QObject* obj) override { obj->deleteLater(); }
};

// Carries the sessions' requests: stamps to the central server's client,
// as the client's broker does; anything else answered at once with its
// default (the questions as if nobody were there to answer).
class TBenchCarrier : public TRequestCarrier {
public:
    explicit TBenchCarrier(TCentralClient& central) : Central_(central) {}

    void Carry(TSessionRequest request,
               std::function<void(const TSessionAnswer&)> answer) override {
        const TRequestId id = request.Id;
        if (const auto* validate = std::get_if<rq::ValidateStamp>(&request.Body)) {
            ++Asked;
            Central_.Validate(validate->Value, validate->AccountAddress,
                              [this, id, answer](const TCentralOutcome& outcome) {
                                  if (outcome.Answered() && outcome.Reply == "OK")
                                      ++Confirmed;
                                  TSessionAnswer reply;
                                  reply.Id = id;
                                  reply.Outcome = SessionOutcome(outcome);
                                  answer(reply);
                              });
            return;
        }
        if (id == 0)
            return;
        TSessionAnswer reply;
        reply.Id = id;
        reply.Yes = std::holds_alternative<rq::CheckServer>(request.Body);
        reply.Unasked = std::holds_alternative<rq::AskBypassServer>(request.Body) ||
                        std::holds_alternative<rq::AskSendWithoutStamp>(request.Body);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [answer = std::move(answer), reply] { answer(reply); },
            Qt::QueuedConnection);
    }

    // Read by the bench's thread once a scan has ended.
    std::atomic<int> Asked{0};
    std::atomic<int> Confirmed{0};

private:
    TCentralClient& Central_;
};

// n messages; the stamp header lines go one to every (n / stamps)-th.
std::vector<TFakeMessage> Mailbox(int count, const std::vector<std::string>& stamps) {
    const int step = stamps.empty() ? 0 : std::max(1, count / static_cast<int>(stamps.size()));
    std::vector<TFakeMessage> box;
    size_t used = 0;
    for (int i = 1; i <= count; ++i) {
        const std::string n = std::to_string(i);
        std::string stamp;
        if (step > 0 && i % step == 0 && used < stamps.size())
            stamp = stamps[used++] + "\r\n";
        box.push_back({"Received: from mx" + n + ".example.net by mail.example.org\r\n" +
                           "Received: from sender" + n + ".example.net by mx.example.net\r\n" +
                           "Message-ID: <" + n + "@sender.example.net>\r\n" +
                           "Date: Mon, 1 Jun 2026 12:00:00 +0000\r\n" + "From: Sender " + n +
                           " <sender" + n + "@example.net>\r\n" + "To: " + kAddress + "\r\n" +
                           "Subject: message number " + n + "\r\n" + stamp +
                           "MIME-Version: 1.0\r\n" +
                           "Content-Type: text/plain; charset=us-ascii\r\n" + "\r\n" +
                           "The body of message " + n + ".\r\n",
                       "uid-" + n});
    }
    return box;
}

// Stamp header lines for mail to the account, issued straight by the
// server (no relay, untimed). A code is good for one STAMP.
std::vector<std::string> IssueStamps(const TBenchCentral& central, int count) {
    auto socket = [](int port) {
        auto s = std::make_unique<TPlainUDPSocket>(0, port);
        s->SetRemoteHost("127.0.0.1");
        s->OpenSocket();
        return s;
    };
    auto auth = socket(central.AuthPort);
    auto stamp = socket(central.ForewardPort);
    std::vector<std::string> headers;
    for (int i = 0; i < count; ++i) {
        const std::string code = auth->Request("AUTHORIZE", kRequestMs).substr(0, 32);
        const std::string header =
            stamp->Request("STAMP " + code + ":" + std::string(kAddress), kRequestMs);
        if (!header.starts_with("x-CORVESSA: "))
            throw std::runtime_error("STAMP refused: " + header);
        headers.push_back(header);
    }
    return headers;
}

// One reply: its status line, and the rest up to the "." when multiLine.
void Expect(TBenchConnection& connection, bool multiLine) {
    const std::string status = connection.Line();
    if (!status.starts_with("+OK"))
        throw std::runtime_error("unexpected reply: " + status);
    if (multiLine)
        while (connection.Line() != ".") {
        }
}

// Seconds from the mail program's first STAT to its reply, through the
// filter; the reply must count every message.
double Proxied(int proxyPort, int messages) {
    auto client = TBenchConnection::Pop(proxyPort);
    client->Say("USER joe");
    client->Say("PASS pw");
    const auto start = TSteady::now();
    client->Send("STAT\r\n");
    const std::string reply = client->Line();
    const double seconds = SecondsSince(start);
    if (!reply.starts_with("+OK " + std::to_string(messages) + " "))
        throw std::runtime_error("proxied STAT: " + reply);
    client->Say("QUIT");
    return seconds;
}

// Seconds for the scan's commands sent straight to the provider, window
// of them in flight at a time.
double Bare(int providerPort, int messages, int window) {
    auto client = TBenchConnection::Pop(providerPort);
    client->Say("USER joe");
    client->Say("PASS pw");
    const auto start = TSteady::now();
    if (window > 1) {
        client->Send("STAT\r\nUIDL\r\nLIST\r\n");
        Expect(*client, false);
        Expect(*client, true);
        Expect(*client, true);
    } else {
        client->Say("STAT");
        client->Say("UIDL", true);
        client->Say("LIST", true);
    }
    int sent = 0;
    for (int done = 0; done < messages; ++done) {
        std::string commands;
        for (; sent < messages && sent - done < window; ++sent)
            commands += "TOP " + std::to_string(sent + 1) + " 0\r\n";
        if (!commands.empty())
            client->Send(commands);
        Expect(*client, true);
    }
    const double seconds = SecondsSince(start);
    client->Say("QUIT");
    return seconds;
}

// What one session did at the provider: how often the provider had
// answered everything and waited for more (about one per round trip,
// login and QUIT included), and its commands with the TOPs counted.
struct TSessionShape {
    int Waits = 0;
    std::string Commands;
};

template <typename TRun> double Observed(TFakeProvider& provider, TSessionShape& shape, TRun run) {
    const int waits = provider.InputWaits();
    const size_t connections = provider.Pop3Connections().size();
    const double seconds = run();
    shape.Waits = provider.InputWaits() - waits;
    shape.Commands.clear();
    int tops = 0;
    for (const TFakePop3Connection& c : provider.Pop3Connections(connections))
        for (const std::string& command : c.Commands) {
            if (command.starts_with("TOP ")) {
                if (tops++ == 0)
                    shape.Commands += " TOP...";
                continue;
            }
            shape.Commands.append(" ").append(command, 0, command.find(' '));
        }
    shape.Commands.append(" (").append(std::to_string(tops)).append(" TOP)");
    return seconds;
}

// The fastest run: on a busy machine the others mostly measure the load.
double Best(const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
}

struct TOptions {
    int Runs = 3;
    int Messages = 1000;
    int Stamps = 200;
    int LinkMs = 25;
    int CentralMs = 50;
    std::string Program = CORVESSA_BIN_DIR "/corvessa-central";
    bool Scan = true;    // the scans with and without PIPELINING
    bool Stamped = true; // the scans with and without stamps
};

bool ParseOptions(int argc, char** argv, TOptions& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc)
            return false;
        const std::string value = argv[++i];
        const int number = std::max(0, std::atoi(value.c_str()));
        if (name == "--runs")
            options.Runs = std::max(1, number);
        else if (name == "--messages")
            options.Messages = std::max(1, number);
        else if (name == "--stamps")
            options.Stamps = number;
        else if (name == "--link-ms")
            options.LinkMs = number;
        else if (name == "--central-ms")
            options.CentralMs = number;
        else if (name == "--program")
            options.Program = value;
        else if (name == "--only" && (value == "scan" || value == "stamps")) {
            options.Scan = value == "scan";
            options.Stamped = value == "stamps";
        } else
            return false;
    }
    options.Stamps = std::min(options.Stamps, options.Messages);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    TOptions options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s [--runs N] [--messages N] [--stamps N] [--link-ms MS] "
                     "[--central-ms MS] [--program PATH] [--only scan|stamps]\n",
                     argv[0]);
        return 2;
    }
    const int n = options.Messages;

    QTemporaryDir home;
    qputenv("CORVESSA_HOME", home.path().toUtf8());
    // The stamps' issuer is trusted already: only VALIDATEs go out.
    std::ofstream(home.filePath("Trust.PV").toStdString()) << "localhost\r\n";

    int status = 0;
    try {
        TFakeProvider provider(TFakeProtocol::Pop3);
        provider.SetLogin("joe", "pw");
        provider.Start(TFakeProvider::OwnThread);
        TTcpDelayRelay link(provider.Port(), std::chrono::milliseconds(options.LinkMs));

        TBenchCentral central(options.Program, home.filePath("stamps.db").toStdString());
        TUdpDelayRelay centralLink(central.VerifyPort,
                                   std::chrono::milliseconds(options.CentralMs));
        const TServerSettings server{"127.0.0.1", central.AuthPort, central.ForewardPort,
                                     centralLink.Port, central.TrustPort};
        TCentralClient centralClient([&] { return server; }, {}, {kRequestMs, kRequestMs, 0, 5000});

        TBenchServices host;
        host.Settings.MsgHandling = mhMarkAll; // no records kept: every scan reads all
        host.Settings.ResponseMessages = rmNone;
        TBenchCarrier carrier(centralClient);
        TClock clock;
        TAccountRecord account;
        account.Name = "Bench";
        account.EmailAddress = kAddress;
        account.Serial = 1;

        rSetup setup;
        setup.LocalHost = "127.0.0.1";
        setup.ConnectAtOnce = true;
        setup.RemoteAddress = "127.0.0.1";
        setup.RemotePort = link.Port;
        setup.Account = &account;
        setup.HandlerClass = [&](TAccountRecord* a) -> TPairData* {
            TSessionServices services;
            services.Clock = &clock;
            services.Whitelist = &host;
            services.Diagnostics = &host;
            services.View = &host;
            services.Tray = &host;
            services.Notes = &host;
            services.Host = &host;
            services.Carrier = &carrier;
            services.Settings = &host.Settings;
            services.AppFolder = home.path().toStdString();
            return new TPopData(a, services);
        };
        TBBSocket proxy(setup);

        struct TSide {
            std::vector<double> Bare, Proxied;
            TSessionShape BareShape, ProxiedShape; // of the last run
        } pipelined, oneByOne;
        std::vector<double> withStamps, withoutStamps;
        int validationsShort = 0;
        std::string failure;
        std::thread bench([&] {
            try {
                provider.SetMailbox(Mailbox(n, {}));
                for (auto [side, announce] : {std::pair{&pipelined, true}, {&oneByOne, false}}) {
                    if (!options.Scan)
                        break;
                    provider.AnnouncePipelining(announce);
                    for (int r = 0; r < options.Runs; ++r) {
                        side->Bare.push_back(Observed(provider, side->BareShape, [&] {
                            return Bare(link.Port, n, announce ? kTopWindow : 1);
                        }));
                        side->Proxied.push_back(Observed(provider, side->ProxiedShape,
                                                         [&] { return Proxied(proxy.Port(), n); }));
                    }
                }
                provider.AnnouncePipelining(true);
                for (int r = 0; r < options.Runs && options.Stamped && options.Stamps > 0; ++r) {
                    provider.SetMailbox(Mailbox(n, IssueStamps(central, options.Stamps)));
                    const int asked = carrier.Asked, confirmed = carrier.Confirmed;
                    withStamps.push_back(Proxied(proxy.Port(), n));
                    // Every stamp was new, so every one must have been checked
                    // and found good; else the figure would not mean much.
                    if (carrier.Asked - asked != options.Stamps ||
                        carrier.Confirmed - confirmed != options.Stamps)
                        ++validationsShort;
                    provider.SetMailbox(Mailbox(n, {}));
                    withoutStamps.push_back(Proxied(proxy.Port(), n));
                }
            } catch (const std::exception& e) {
                failure = e.what();
            }
            QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
        });
        app.exec();
        bench.join();
        if (!failure.empty())
            throw std::runtime_error(failure);

        if (options.Scan) {
            std::printf("scan of %d messages, provider %d ms away each way (fastest of %d runs)\n",
                        n, options.LinkMs, options.Runs);
            std::printf("%-14s %10s %10s %8s\n", "PIPELINING", "bare s", "proxied s", "ratio");
            for (auto [side, name] :
                 {std::pair{&pipelined, "announced"}, {&oneByOne, "not announced"}}) {
                const double bare = Best(side->Bare), proxied = Best(side->Proxied);
                std::printf("%-14s %10.3f %10.3f %8.3f\n", name, bare, proxied, proxied / bare);
            }
            std::printf("\nat the provider, one session each (waits for input: about one a round "
                        "trip)\n");
            for (auto [side, name] :
                 {std::pair{&pipelined, "announced"}, {&oneByOne, "not announced"}}) {
                std::printf("%-14s bare    %5d waits:%s\n", name, side->BareShape.Waits,
                            side->BareShape.Commands.c_str());
                std::printf("%-14s proxied %5d waits:%s\n", "", side->ProxiedShape.Waits,
                            side->ProxiedShape.Commands.c_str());
            }
        }
        if (!withStamps.empty()) {
            const double with = Best(withStamps), without = Best(withoutStamps);
            const double roundTrip = 2.0 * options.CentralMs / 1000.0;
            std::printf("\n%d of them stamped, central server %d ms away each way "
                        "(PIPELINING announced)\n",
                        options.Stamps, options.CentralMs);
            std::printf("%-16s %-16s %-10s %s\n", "without stamps s", "with stamps s", "added s",
                        "added / round trip");
            std::printf("%-16.3f %-16.3f %-10.3f %.2f (round trip %.0f ms)\n", without, with,
                        with - without, (with - without) / roundTrip, roundTrip * 1000);
            // Each run's pair was taken back to back: the median of their
            // differences is steadier than the difference of the fastest.
            std::vector<double> added;
            for (size_t r = 0; r < withStamps.size(); ++r)
                added.push_back(withStamps[r] - withoutStamps[r]);
            std::sort(added.begin(), added.end());
            const double median = added[added.size() / 2];
            std::printf("median of the runs' own differences: %.3f s, %.2f round trips\n", median,
                        median / roundTrip);
            if (validationsShort > 0)
                std::printf("warning: in %d run(s) not every stamp was checked and confirmed\n",
                            validationsShort);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_pop_scan: %s\n", e.what());
        status = 1;
    }
    return status;
}
