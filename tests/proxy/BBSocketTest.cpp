// The proxy sockets over real loopback connections: a plain socket plays
// the mail program, the scripted fake provider plays the mail provider.

#include "client/proxy/uBBSocket.h"
#include "platform/AppException.h"
#include "platform/Pump.h"
#include "tests/support/FakeProvider.h"
#include "tests/support/TestClient.h"
#include "tests/support/TestHome.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTcpServer>
#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kWait = 10000;
const std::string kPopGreeting = "+OK fake POP3 server ready\r\n";
const std::string kSmtpGreeting = "220 fake.test ESMTP fake provider ready\r\n";

using Strings = std::vector<std::string>;

// The mail program's end of a local connection.
using TMailProgram = TTestClient;

// What the test handlers saw; kept by the fixture so it outlives them.
struct TProbe {
    int Made = 0;
    int Alive = 0;
    int SawPairGone = 0;
    std::function<void(class TProbeHandler&, std::string&, bool&)> OnServer;
};

// A handler that tags the mail program's text with its own number.
class TProbeHandler : public TPairData {
public:
    TProbeHandler(TAccount* account, TProbe& probe)
        : TPairData(account), Probe_(probe), Id_(++probe.Made) {
        ++Probe_.Alive;
    }
    ~TProbeHandler() override { --Probe_.Alive; }

    void ClientData(std::string& text, bool& /*pass*/) override {
        text = "h" + std::to_string(Id_) + ":" + text;
    }
    void ServerData(std::string& text, bool& pass) override {
        if (Probe_.OnServer)
            Probe_.OnServer(*this, text, pass);
    }

protected:
    void PairEnded() override {
        if (PairGone() && Pair() == nullptr)
            ++Probe_.SawPairGone;
        TPairData::PairEnded();
    }

private:
    TProbe& Probe_;
    int Id_;
};

class BBSocketTest : public ::testing::Test {
protected:
    void TearDown() override {
        CloseListener();
        SetApplicationExceptionHandler(nullptr);
    }

    // Lets released pairs and handlers go, including those released from
    // the test's own level (outside any event).
    static void Flush() {
        ProcessPendingEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ProcessPendingEvents();
    }

    rSetup SetupFor(quint16 providerPort) {
        rSetup setup;
        setup.LocalHost = "127.0.0.1";
        setup.ConnectAtOnce = true;
        setup.RemoteAddress = "127.0.0.1";
        setup.RemotePort = providerPort;
        setup.Log = [this](const std::string& text) { Log.push_back(text); };
        return setup;
    }

    // As SetupFor, with a probe handler for each pair.
    rSetup ProbeSetupFor(quint16 providerPort) {
        rSetup setup = SetupFor(providerPort);
        setup.HandlerClass = [this](TAccount* account) -> TPairData* {
            return new TProbeHandler(account, Probe);
        };
        return setup;
    }

    // Opens Listener; Disconnects counts its local connections that end.
    void Listen(const rSetup& setup) {
        Disconnects = 0;
        Listener = std::make_unique<TBBSocket>(setup);
        Listener->DisconnectForward = [this](TBBSocket*, TPairSocket*) { ++Disconnects; };
    }

    void CloseListener() {
        Listener.reset();
        Flush();
    }

    // Connects the mail program to Listener and waits for the greeting the
    // provider sends through it.
    void ConnectThrough(TMailProgram& mail, const std::string& greeting = kPopGreeting) {
        mail.Connect(Listener->Port());
        mail.WaitFor(greeting);
    }

    TTestHome Home;
    TProbe Probe;
    Strings Log;
    std::unique_ptr<TBBSocket> Listener;
    int Disconnects = 0;
};

TEST_F(BBSocketTest, RelaysAPop3SessionBothWays) {
    TFakeProvider pop(TFakeProtocol::Pop3);
    pop.AddMessage("From: a@x.test\r\nSubject: hi\r\n\r\n.leading dot\r\nbody\r\n");
    pop.Start(TFakeProvider::ThisThread);
    Listen(SetupFor(pop.Port()));

    TMailProgram mail;
    ConnectThrough(mail);
    mail.Send("USER joe\r\n");
    mail.WaitFor("+OK joe");
    mail.Send("PASS pw\r\n");
    mail.WaitFor("maildrop");
    mail.Send("RETR 1\r\n");
    mail.WaitFor("\r\n.\r\n");
    mail.Send("QUIT\r\n");
    mail.WaitClosed();

    EXPECT_EQ(pop.Commands(), (Strings{"USER joe", "PASS pw", "RETR 1", "QUIT"}));
    EXPECT_NE(mail.Got.find("+OK 51 octets\r\nFrom: a@x.test\r\nSubject: hi\r\n\r\n..leading "
                            "dot\r\nbody\r\n.\r\n+OK fake POP3 server signing off"),
              std::string::npos)
        << mail.Got;
    EXPECT_EQ(Log, (Strings{"Pair socket create", "SLAVE PORT DEACTIVATED", "SLAVE PORT ACTIVATED",
                            "Slave Socket Created: Closed", "HostConnect"}));
}

TEST_F(BBSocketTest, RelaysAnSmtpSessionAndRoutesRewriteOrSuppressSingleChunks) {
    TFakeProvider smtp(TFakeProtocol::Smtp);
    TFakeReply greeting;
    greeting.Chunks = {4, 10}; // the greeting arrives in pieces
    smtp.SetGreeting(greeting);
    smtp.Start(TFakeProvider::ThisThread);

    rSetup setup = SetupFor(smtp.Port());
    int noops = 0;
    setup.ClientRoute = [&](std::string& text, bool& pass) {
        if (text == "NOOP\r\n" && ++noops == 1)
            pass = false;
        if (text.rfind("HELO ", 0) == 0)
            text = "HELO rewritten.test\r\n";
    };
    setup.ServerRoute = [](std::string& text, bool&) {
        if (text.rfind("354 ", 0) == 0)
            text = "354 go ahead\r\n";
    };
    Listen(setup);

    TMailProgram mail;
    ConnectThrough(mail, kSmtpGreeting);
    mail.Send("HELO me\r\n");
    mail.WaitFor("250 fake.test\r\n");
    mail.Send("NOOP\r\n");
    PumpUntil([&] { return noops == 1; }, kWait);
    mail.Send("NOOP\r\n");
    mail.WaitFor("250 2.0.0 Ok\r\n");
    mail.Send("MAIL FROM:<a@x.test>\r\n");
    mail.WaitFor("2.1.0");
    mail.Send("RCPT TO:<b@y.test>\r\n");
    mail.WaitFor("2.1.5");
    mail.Send("DATA\r\n");
    mail.WaitFor("354 go ahead\r\n");
    mail.Send("Subject: t\r\n\r\n..dots\r\nbody\r\n.\r\n");
    mail.WaitFor("queued");
    mail.Send("QUIT\r\n");
    mail.WaitClosed();

    EXPECT_EQ(smtp.Commands(), (Strings{"HELO rewritten.test", "NOOP", "MAIL FROM:<a@x.test>",
                                        "RCPT TO:<b@y.test>", "DATA", "QUIT"}));
    ASSERT_EQ(smtp.Mails().size(), 1u);
    EXPECT_EQ(smtp.Mails()[0].Data, "Subject: t\r\n\r\n.dots\r\nbody\r\n");
    EXPECT_EQ(mail.Got.rfind(kSmtpGreeting + "250 fake.test\r\n250 2.0.0 Ok\r\n", 0), 0u)
        << mail.Got;
}

// The client's session start runs before the provider is contacted; what
// the mail program sends meanwhile has nowhere to go.
TEST_F(BBSocketTest, TextSentBeforeTheProviderIsConnectedIsDropped) {
    TFakeProvider pop(TFakeProtocol::Pop3);
    pop.Start(TFakeProvider::ThisThread);
    Listen(SetupFor(pop.Port()));
    TMailProgram mail;
    int providerConnectionsDuringStart = -1;
    Listener->ConnectForward = [&](TBBSocket*, TPairSocket* pair) {
        bool arrived = false;
        auto seen = QObject::connect(pair, &QIODevice::readyRead, pair, [&] { arrived = true; });
        mail.Send("EARLY\r\n");
        PumpUntil([&] { return arrived; }, kWait);
        QObject::disconnect(seen);
        providerConnectionsDuringStart = pop.Connections();
    };
    ConnectThrough(mail);
    mail.Send("LATE\r\n");
    PumpUntil([&] { return !pop.Commands().empty(); }, kWait);

    EXPECT_EQ(providerConnectionsDuringStart, 0);
    EXPECT_EQ(pop.Received(), "LATE\r\n");
}

TEST_F(BBSocketTest, AClosedOutgoingConnectionDropsTextAndLogsUntilItIsOpened) {
    TFakeProvider pop(TFakeProtocol::Pop3);
    pop.Start(TFakeProvider::ThisThread);
    rSetup setup = SetupFor(pop.Port());
    setup.ConnectAtOnce = false;
    setup.HandlerClass = TPairData::Class<TPairData>();
    setup.OnPairCreated = [](TPairSocket* pair) {
        // The outgoing connection does not exist yet.
        pair->Handler()->SendToServer("NOOP\r\n");
        EXPECT_FALSE(pair->SlaveConnected());
        pair->SetSlaveActive(true);
    };
    Listen(setup);
    TMailProgram mail;
    mail.Connect(Listener->Port());
    PumpUntil([&] { return Log.size() == 7; }, kWait);
    ASSERT_EQ(Listener->Pairs().size(), 1u);
    TPairSocket* pair = Listener->Pairs().front();

    bool arrived = false;
    QObject::connect(pair, &QIODevice::readyRead, pair, [&] { arrived = true; });
    mail.Send("EARLY\r\n");
    PumpUntil([&] { return arrived; }, kWait);
    pair->Handler()->SendToServer("NOOP\r\n");
    pair->SetSlaveActive(true);
    mail.WaitFor(kPopGreeting);
    mail.Send("LATE\r\n");
    PumpUntil([&] { return !pop.Commands().empty(); }, kWait);

    EXPECT_EQ(pop.Received(), "LATE\r\n");
    EXPECT_EQ(Log, (Strings{"Slave not created: Can't send to slave", "NO SLAVE TO CHECK",
                            "NO SLAVE TO START", "Pair socket create", "SLAVE PORT DEACTIVATED",
                            "SLAVE PORT DEACTIVATED", "Slave Socket Created: Closed",
                            "Slave not active: Can't send to Slave", "SLAVE PORT ACTIVATED",
                            "HostConnect"}));
}

TEST_F(BBSocketTest, ProviderClosingFirstClosesTheMailProgramsSide) {
    // In time: the provider's last reply is read and forwarded, then the
    // mail program's side closes. Late: a route runs the event loop while
    // the rest of the reply arrives and the provider closes; what was not
    // read by then is dropped, and nothing reaches a closed side.
    for (bool routeBusy : {false, true}) {
        SCOPED_TRACE(routeBusy ? "route busy" : "in time");
        TFakeProvider pop(TFakeProtocol::Pop3);
        TFakeReply reply = TFakeReply::Say("+OK 2 200\r\n");
        reply.Chunks = {3};
        reply.PauseMs = 30;
        reply.Close = true;
        pop.Script("STAT", reply);
        pop.Start(TFakeProvider::ThisThread);

        rSetup setup = SetupFor(pop.Port());
        QPointer<TPairSocket> pair;
        setup.OnPairCreated = [&](TPairSocket* p) { pair = p; };
        setup.ServerRoute = [&](std::string& text, bool&) {
            if (routeBusy && text.rfind("+OK", 0) == 0 && text != kPopGreeting)
                PumpUntil([&] { return !pair || pair->Closing(); }, kWait);
        };
        Listen(setup);

        TMailProgram mail;
        ConnectThrough(mail);
        mail.Send("STAT\r\n");
        mail.WaitClosed();
        PumpUntil([&] { return pop.OpenConnections() == 0 && Listener->Pairs().empty(); }, kWait);

        EXPECT_EQ(mail.Got, kPopGreeting + (routeBusy ? "" : "+OK 2 200\r\n"));
        EXPECT_EQ(Disconnects, 1);
        CloseListener();
    }
}

// Text that arrives while a route runs the event loop raises no new
// readyRead; it must still go through once the route returns.
TEST_F(BBSocketTest, TextArrivingWhileARouteRunsGoesThroughAfterIt) {
    TFakeProvider pop(TFakeProtocol::Pop3);
    TFakeReply reply = TFakeReply::Say("+OK first\r\n");
    reply.Chunks = {5};
    pop.Script("FIRST", reply);
    pop.Start(TFakeProvider::ThisThread);

    rSetup setup = SetupFor(pop.Port());
    QPointer<TPairSocket> pair;
    TMailProgram mail;
    setup.OnPairCreated = [&](TPairSocket* p) { pair = p; };
    setup.ClientRoute = [&](std::string& text, bool&) {
        if (text != "FIRST\r\n")
            return;
        mail.Send("SECOND\r\n");
        PumpUntil([&] { return pair->bytesAvailable() > 0; }, kWait);
    };
    setup.ServerRoute = [&](std::string& text, bool&) {
        if (text.rfind("+OK f", 0) == 0 && text.find("\r\n") == std::string::npos)
            PumpUntil([&] { return pair->Slave()->bytesAvailable() > 0; }, kWait);
    };
    Listen(setup);
    ConnectThrough(mail);
    mail.Send("FIRST\r\n");
    mail.WaitFor("-ERR not logged in\r\n");

    EXPECT_EQ(pop.Commands(), (Strings{"FIRST", "SECOND"}));
    EXPECT_EQ(mail.Got, kPopGreeting + "+OK first\r\n-ERR not logged in\r\n");
}

TEST_F(BBSocketTest, MailProgramClosingFirstClosesTheProviderAndReleasesTheHandler) {
    TFakeProvider pop(TFakeProtocol::Pop3);
    pop.Start(TFakeProvider::ThisThread);
    Listen(ProbeSetupFor(pop.Port()));

    TMailProgram mail;
    ConnectThrough(mail);
    ASSERT_EQ(Probe.Alive, 1);
    ASSERT_TRUE(Listener->Pairs().front()->Handler()->ClientConnected());
    mail.Close();
    PumpUntil([&] { return pop.OpenConnections() == 0 && Probe.Alive == 0; }, kWait);

    EXPECT_EQ(Probe.SawPairGone, 1);
    EXPECT_EQ(Disconnects, 1);
    EXPECT_TRUE(Listener->Pairs().empty());
}

// A handler's route may run the event loop; the pair can end meanwhile,
// because the mail program leaves or because the listener is closed (the
// client reloading its accounts). The handler must stay usable until its
// route returns, and be released afterwards.
TEST_F(BBSocketTest, HandlerOutlivesItsPairWhileItsRouteRuns) {
    for (bool closeListener : {false, true}) {
        SCOPED_TRACE(closeListener ? "listener closed" : "mail program left");
        TFakeProvider pop(TFakeProtocol::Pop3);
        pop.Start(TFakeProvider::ThisThread);
        Listen(ProbeSetupFor(pop.Port()));

        TMailProgram mail;
        bool routeDone = false;
        Probe.OnServer = [&](TProbeHandler& handler, std::string& text, bool&) {
            if (text.rfind("-ERR", 0) != 0)
                return;
            if (closeListener)
                Listener.reset();
            else
                mail.Close();
            PumpUntil([&] { return handler.PairGone() && pop.OpenConnections() == 0; }, kWait);
            // Let everything that is waiting run, releases included:
            // nothing may free the handler or the pair under this route.
            for (int round = 0; round < 3; ++round)
                Flush();
            EXPECT_EQ(handler.Pair(), nullptr);
            EXPECT_FALSE(handler.ClientConnected());
            handler.SendToClient("too late\r\n");
            handler.SendToServer("NOOP\r\n");
            EXPECT_EQ(Probe.Alive, 1);
            text = "changed";
            routeDone = true;
        };
        ConnectThrough(mail);
        mail.Send("STAT\r\n"); // answered "-ERR not logged in"
        PumpUntil([&] { return routeDone; }, kWait);
        PumpUntil([&] { return Probe.Alive == 0; }, kWait);
        if (closeListener)
            mail.WaitClosed();

        EXPECT_EQ(mail.Got, kPopGreeting);
        EXPECT_EQ(pop.Commands().size(), 1u);
        Probe.OnServer = nullptr;
        CloseListener();
    }
}

TEST_F(BBSocketTest, ANulByteTravelsWithTheRestOfTheChunk) {
    const std::string reply("+OK one\r\n\0after\r\n", 18);
    TFakeProvider pop(TFakeProtocol::Pop3);
    pop.Script("NOOP", TFakeReply::Say(reply));
    pop.Start(TFakeProvider::ThisThread);
    Listen(SetupFor(pop.Port()));

    TMailProgram mail;
    ConnectThrough(mail);
    mail.Send(std::string("NOOP\r\n", 6));
    mail.WaitFor(reply);
    mail.Send(std::string("NOOP x\0y\r\nSTAT\r\n", 17));
    mail.WaitFor("-ERR not logged in\r\n");

    EXPECT_EQ(pop.Received(), std::string("NOOP\r\nNOOP x\0y\r\nSTAT\r\n", 23));
    EXPECT_EQ(mail.Got.substr(0, kPopGreeting.size() + reply.size()), kPopGreeting + reply);
}

// A provider that sends faster than the mail program reads is held back:
// the pair stops reading it while the mail program's side has a full
// queue, and goes on as that queue drains, so a large message passes
// whole without being held in memory.
TEST_F(BBSocketTest, ALargeReplyIsPassedOnAsFastAsTheMailProgramReads) {
    std::string message = "From: a@x.test\r\nSubject: big\r\n\r\n";
    while (message.size() < 8u << 20)
        message += std::string(76, 'x') + "\r\n";
    TFakeProvider pop(TFakeProtocol::Pop3);
    pop.AddMessage(message);
    pop.Start(TFakeProvider::OwnThread);
    // What was queued for the mail program whenever the provider was read.
    struct TQueueProbe : TPairData {
        using TPairData::TPairData;
        qint64* Most = nullptr;
        void ServerData(std::string&, bool&) override {
            *Most = std::max(*Most, Pair()->bytesToWrite());
        }
    };
    qint64 mostQueued = 0;
    rSetup setup = SetupFor(pop.Port());
    setup.HandlerClass = [&](TAccount* account) -> TPairData* {
        auto* probe = new TQueueProbe(account);
        probe->Most = &mostQueued;
        return probe;
    };
    Listen(setup);

    // The mail program reads on a thread of its own, a little at a time.
    std::atomic<bool> done{false};
    std::string got;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A small receive window, so that little waits in the network for it.
    const int window = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    std::thread mail([&, port = Listener->Port()] {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            char chunk[4096];
            // Reads until got ends with end and holds at least least bytes.
            auto readUntil = [&](const std::string& end, size_t least) {
                while (got.size() < least || got.size() < end.size() ||
                       got.compare(got.size() - end.size(), end.size(), end) != 0) {
                    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                    if (n <= 0)
                        return;
                    got.append(chunk, static_cast<size_t>(n));
                }
            };
            // What the mail program says before the provider has greeted
            // it has nowhere to go.
            readUntil("\r\n", 0);
            const std::string commands = "USER joe\r\nPASS pw\r\nRETR 1\r\n";
            ::send(fd, commands.data(), commands.size(), 0);
            readUntil("\r\n.\r\n", message.size());
        }
        done = true;
    });
    try {
        PumpUntil([&] { return done.load(); }, 60000, "the message does not arrive");
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ::shutdown(fd, SHUT_RDWR);
    }
    mail.join();
    ::close(fd);

    const std::string reply = "+OK " + std::to_string(message.size()) + " octets\r\n";
    const size_t start = got.find(reply);
    ASSERT_NE(start, std::string::npos);
    EXPECT_EQ(got.substr(start + reply.size()), message + ".\r\n");
    // The provider was read only while the mail program's queue was short.
    EXPECT_LE(mostQueued, TPairSocket::kMaxQueued);
    Flush();
}

TEST_F(BBSocketTest, TwoConnectionsOnOneListenerKeepTheirOwnRoutes) {
    TFakeProvider pop(TFakeProtocol::Pop3);
    pop.Start(TFakeProvider::ThisThread);
    Listen(ProbeSetupFor(pop.Port()));

    TMailProgram first, second;
    ConnectThrough(first);
    ConnectThrough(second);
    first.Send("FIRST\r\n");
    first.WaitFor("-ERR");
    second.Send("SECOND\r\n");
    second.WaitFor("-ERR");

    EXPECT_EQ(pop.Commands(), (Strings{"h1:FIRST", "h2:SECOND"}));
}

TEST_F(BBSocketTest, AnOutgoingConnectionThatFailsIsReportedAndTheLocalSideStaysOpen) {
    quint16 closedPort;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    rSetup setup = SetupFor(closedPort);
    struct TError {
        bool FromSlave;
        TErrorEvent Event;
        int Code;
    };
    std::vector<TError> errors;
    setup.OnError = [&](QObject* sender, QTcpSocket* socket, TErrorEvent event, int& code) {
        errors.push_back({qobject_cast<TSlaveSocket*>(sender) != nullptr &&
                              static_cast<QObject*>(socket) == sender,
                          event, code});
        code = 99;
    };
    Listen(setup);
    TMailProgram mail;
    mail.Connect(Listener->Port());
    PumpUntil([&] { return !errors.empty(); }, kWait);
    ASSERT_EQ(Listener->Pairs().size(), 1u);
    bool arrived = false;
    QObject::connect(Listener->Pairs().front(), &QIODevice::readyRead, [&] { arrived = true; });
    mail.Send("USER joe\r\n");
    PumpUntil([&] { return arrived; }, kWait);
    Flush();

    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].FromSlave);
    EXPECT_EQ(errors[0].Event, eeConnect);
    EXPECT_EQ(errors[0].Code, 10061);
    EXPECT_FALSE(mail.Closed);
    EXPECT_EQ(Listener->Pairs().size(), 1u);
    mail.Close();
    PumpUntil([&] { return Listener->Pairs().empty(); }, kWait);
}

// Any step of a pair's start may refuse the session by raising: the
// connection closes and the provider is never contacted. A failure is
// reported as the failing object's; the silent abort is not reported. The
// client's SMTP session start sends its refusal first.
TEST_F(BBSocketTest, AnExceptionFromAnyStartStepClosesTheConnection) {
    TFakeProvider pop(TFakeProtocol::Pop3);
    pop.Start(TFakeProvider::ThisThread);
    Strings reported;
    SetApplicationExceptionHandler([&](const std::string& sender, const std::exception& e) {
        reported.push_back(sender + ": " + e.what());
    });
    const std::string refusal = "550 Palvenor Client Disconnected\r\n";
    auto refuse = [&](TPairSocket* pair, bool silent) {
        CloseWithReply(pair, refusal);
        if (silent)
            throw EAbort();
        throw ECorvessa("no authorization");
    };
    const struct {
        const char* Step;
        std::function<void(rSetup&)> BreakSetup;
        std::function<void(TBBSocket&)> BreakListener;
        std::string Got;
        Strings Report;
    } cases[] = {
        {"session start, silent abort",
         nullptr,
         [&](TBBSocket& l) {
             l.ConnectForward = [&](TBBSocket*, TPairSocket* pair) { refuse(pair, true); };
         },
         refusal,
         {}},
        {"session start, failure",
         nullptr,
         [&](TBBSocket& l) {
             l.ConnectForward = [&](TBBSocket*, TPairSocket* pair) { refuse(pair, false); };
         },
         refusal,
         {"TBBSocket: no authorization"}},
        {"OnAccept",
         [](rSetup& s) { s.OnAccept = [](TAccount*) { throw ECorvessa("refused"); }; },
         nullptr,
         "",
         {"TBBSocket: refused"}},
        {"HandlerClass",
         [](rSetup& s) {
             s.HandlerClass = [](TAccount*) -> TPairData* { throw ECorvessa("refused"); };
         },
         nullptr,
         "",
         {"TPairSocket: refused"}},
        {"OnPairCreated",
         [](rSetup& s) { s.OnPairCreated = [](TPairSocket*) { throw ECorvessa("refused"); }; },
         nullptr,
         "",
         {"TPairSocket: refused"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Step);
        reported.clear();
        rSetup setup = SetupFor(pop.Port());
        if (c.BreakSetup)
            c.BreakSetup(setup);
        Listen(setup);
        if (c.BreakListener)
            c.BreakListener(*Listener);
        TMailProgram mail;
        mail.Connect(Listener->Port());
        mail.WaitClosed();
        PumpUntil([&] { return Listener->Pairs().empty(); }, kWait);

        EXPECT_EQ(mail.Got, c.Got);
        EXPECT_EQ(reported, c.Report);
        CloseListener();
    }
    EXPECT_EQ(pop.Connections(), 0);
}

// A route that fails loses its chunk and nothing else. The mail program's
// side swallows the failure; the provider's side reports it.
TEST_F(BBSocketTest, AFailingRouteLosesOnlyItsChunk) {
    TFakeProvider pop(TFakeProtocol::Pop3);
    pop.Start(TFakeProvider::ThisThread);
    Strings reported;
    SetApplicationExceptionHandler([&](const std::string& sender, const std::exception& e) {
        reported.push_back(sender + ": " + e.what());
    });
    rSetup setup = SetupFor(pop.Port());
    int failed = 0;
    setup.ClientRoute = [&](std::string& text, bool&) {
        if (text == "FAIL\r\n" && ++failed)
            throw ECorvessa("client route");
    };
    setup.ServerRoute = [](std::string& text, bool&) {
        if (text.rfind("-ERR", 0) == 0)
            throw ECorvessa("server route");
    };
    Listen(setup);
    TMailProgram mail;
    ConnectThrough(mail);
    // One at a time, so no two commands share a chunk.
    mail.Send("FAIL\r\n");
    PumpUntil([&] { return failed == 1; }, kWait);
    mail.Send("STAT\r\n"); // answered "-ERR not logged in"
    PumpUntil([&] { return !reported.empty(); }, kWait);
    mail.Send("USER joe\r\n");
    mail.WaitFor("+OK joe is welcome here\r\n");

    EXPECT_EQ(pop.Commands(), (Strings{"STAT", "USER joe"}));
    EXPECT_EQ(mail.Got, kPopGreeting + "+OK joe is welcome here\r\n");
    EXPECT_EQ(reported, Strings{"TSlaveSocket: server route"});
}

TEST_F(BBSocketTest, ListenerHonoursLocalHostAndReportsWhatStopsIt) {
    const struct {
        std::string Host;
        QHostAddress Address;
    } cases[] = {
        {"127.0.0.1", QHostAddress(QHostAddress::LocalHost)},
        {" 127.0.0.1 ", QHostAddress(QHostAddress::LocalHost)},
        {"localhost", QHostAddress(QHostAddress::LocalHost)},
        {"", QHostAddress(QHostAddress::Any)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("LocalHost \"" + c.Host + "\"");
        rSetup setup;
        setup.LocalHost = c.Host;
        TBBSocket listener(setup);
        EXPECT_EQ(listener.serverAddress(), c.Address);
        TMailProgram mail;
        mail.Connect(listener.Port());
    }

    rSetup taken;
    taken.LocalHost = "127.0.0.1";
    TBBSocket first(taken);
    taken.LocalPort = first.Port();
    try {
        TBBSocket second(taken);
        ADD_FAILURE() << "a port in use was taken again";
    } catch (const ESocketError& e) {
        EXPECT_NE(std::string(e.what()).find(std::to_string(first.Port())), std::string::npos)
            << e.what();
    }
    rSetup bad;
    bad.LocalHost = "127.0.0.1.5";
    EXPECT_THROW(TBBSocket{bad}, ESocketError);

    // Deactivating closes the open pairs too; activating listens again.
    TMailProgram mail;
    mail.Connect(first.Port());
    PumpUntil([&] { return first.Pairs().size() == 1; }, kWait);
    first.SetActive(false);
    EXPECT_FALSE(first.Active());
    mail.WaitClosed();
    first.SetActive(true);
    EXPECT_TRUE(first.Active());
    TMailProgram again;
    again.Connect(first.Port());
    PumpUntil([&] { return first.Pairs().size() == 1; }, kWait);
    Flush();
}

// A real mail client through the proxy sees exactly what it sees straight
// at the provider; the provider serves on its own thread meanwhile.
TEST_F(BBSocketTest, CurlGetsTheSameThroughTheProxyAsStraightFromTheProvider) {
    TFakeProvider pop(TFakeProtocol::Pop3);
    pop.SetLogin("joe", "secret");
    pop.AddMessage("From: a@x.test\r\nTo: joe@y.test\r\nSubject: one\r\n\r\nfirst body\r\n");
    pop.AddMessage("From: b@x.test\r\nSubject: two\r\n\r\n.dotted line\r\n\r\nlast line\r\n");
    pop.Start(TFakeProvider::OwnThread);
    TFakeProvider smtp(TFakeProtocol::Smtp);
    smtp.Start(TFakeProvider::OwnThread);

    rSetup popSetup = SetupFor(pop.Port());
    popSetup.HandlerClass = TPairData::Class<TPairData>();
    TBBSocket popListener(popSetup);
    TBBSocket smtpListener(SetupFor(smtp.Port()));

    auto curl = [](const QStringList& args) {
        QProcess process;
        bool done = false;
        QObject::connect(&process, &QProcess::finished, [&] { done = true; });
        QObject::connect(&process, &QProcess::errorOccurred, [&](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart)
                done = true;
        });
        process.start("curl", QStringList{"-sS", "--max-time", "30"} + args);
        PumpUntil([&] { return done; }, 60000, "curl does not end");
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        return process.readAllStandardOutput().toStdString();
    };
    auto popUrl = [](quint16 port, const char* path) {
        return QString("pop3://127.0.0.1:%1/%2").arg(port).arg(path);
    };
    for (const char* path : {"", "1", "2"}) {
        SCOPED_TRACE(std::string("pop3 path \"") + path + "\"");
        const std::string direct = curl({"-u", "joe:secret", popUrl(pop.Port(), path)});
        const std::string proxied = curl({"-u", "joe:secret", popUrl(popListener.Port(), path)});
        EXPECT_FALSE(direct.empty());
        EXPECT_EQ(proxied, direct);
    }

    const QString message = QString::fromStdString(Home.File("mail.txt"));
    Home.WriteFile("mail.txt", "From: a@x.test\r\nTo: b@y.test\r\nSubject: hello\r\n\r\n"
                               ".starts with a dot\r\nbye\r\n");
    for (quint16 port : {smtp.Port(), smtpListener.Port()})
        curl({QString("smtp://127.0.0.1:%1/me.test").arg(port), "--mail-from", "a@x.test",
              "--mail-rcpt", "b@y.test", "-T", message});

    const std::vector<TFakeMail> mails = smtp.Mails();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[1].Data, mails[0].Data);
    EXPECT_EQ(mails[0].Data, "From: a@x.test\r\nTo: b@y.test\r\nSubject: hello\r\n\r\n"
                             ".starts with a dot\r\nbye\r\n");
    EXPECT_EQ(mails[1].From, "<a@x.test>");
    EXPECT_EQ(mails[1].Recipients, Strings{"<b@y.test>"});
    Flush();
}

} // namespace
