// The proxy sockets over real loopback connections: a plain socket plays
// the mail program, the scripted fake provider plays the mail provider.

#include "client/proxy/uBBSocket.h"
#include "client/proxy/uEngineHandler.h"
#include "platform/AppException.h"
#include "platform/Pump.h"
#include "tests/support/FakeProvider.h"
#include "tests/support/TestClient.h"
#include "tests/support/TestHome.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTcpServer>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
    TProbeHandler(TAccountRecord* account, TProbe& probe)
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

// A plain loopback socket, for what a QTcpSocket cannot do: stop reading
// for a while, or end only its own sending (a half-close).
class TRawSocket {
public:
    explicit TRawSocket(int fd = -1) : Fd_(fd) {
        if (Fd_ >= 0)
            ::fcntl(Fd_, F_SETFL, ::fcntl(Fd_, F_GETFL) | O_NONBLOCK);
    }
    TRawSocket(TRawSocket&& other) noexcept : Fd_(std::exchange(other.Fd_, -1)) {}
    TRawSocket& operator=(TRawSocket&& other) noexcept {
        std::swap(Fd_, other.Fd_);
        return *this;
    }
    ~TRawSocket() {
        if (Fd_ >= 0)
            ::close(Fd_);
    }
    static TRawSocket Connect(quint16 port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return TRawSocket(fd);
    }
    bool Valid() const { return Fd_ >= 0; }
    // What the network takes now, of size bytes at data.
    size_t SendSome(const char* data, size_t size) {
        const ssize_t sent = size ? ::send(Fd_, data, size, MSG_NOSIGNAL) : 0;
        return sent > 0 ? static_cast<size_t>(sent) : 0;
    }
    // Appends what has arrived to into; false once the peer's sending has
    // ended and everything was read.
    bool ReadSome(std::string& into) {
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::recv(Fd_, buffer, sizeof buffer, 0);
            if (got > 0)
                into.append(buffer, static_cast<size_t>(got));
            else
                return got < 0;
        }
    }
    void EndSending() { ::shutdown(Fd_, SHUT_WR); }

private:
    int Fd_;
};

// A provider's listening socket that takes its connections only when
// asked, and then leaves them to the test.
class TRawListener {
public:
    TRawListener() {
        EXPECT_TRUE(Server_.listen(QHostAddress::LocalHost, 0));
        Server_.pauseAccepting(); // the connection waits in the backlog
    }
    quint16 Port() const { return Server_.serverPort(); }
    // The next connection, once there is one.
    TRawSocket Accept() {
        const int fd = static_cast<int>(Server_.socketDescriptor());
        int accepted = -1;
        PumpUntil([&] { return (accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; },
                  kWait, "no connection");
        return TRawSocket(accepted);
    }

private:
    QTcpServer Server_;
};

std::string Pattern(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    return text;
}

// A session engine that passes everything on, or holds what the mail
// program sends until the provider says something.
class TRelayEngine : public TSessionEngine {
public:
    explicit TRelayEngine(bool holdMailProgram = false) : Hold_(holdMailProgram) {}
    void FromMailProgram(std::string chunk, TSessionOutput& out) override {
        if (Hold_)
            Held_ += chunk;
        else
            out.ToProvider(std::move(chunk));
    }
    void FromProvider(std::string chunk, TSessionOutput& out) override {
        out.ToProvider(std::move(Held_));
        Held_.clear();
        Hold_ = false;
        out.ToMailProgram(std::move(chunk));
    }
    std::size_t HeldFrom(TPeer from) const override {
        return from == TPeer::MailProgram ? Held_.size() : 0;
    }

private:
    bool Hold_;
    std::string Held_;
};

bool HasIPv6Loopback() {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHostIPv6, 0);
}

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
        // A mail program that leaves without a word is not waited for long.
        setup.HalfCloseWaitMs = 100;
        return setup;
    }

    // As SetupFor, with a probe handler for each pair.
    rSetup ProbeSetupFor(quint16 providerPort) {
        rSetup setup = SetupFor(providerPort);
        setup.HandlerClass = [this](TAccountRecord* account) -> TPairData* {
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

    // Connects a plain mail program through Listener to a plain provider
    // taken from listener; the pair they make.
    TPairSocket* ConnectRaw(TRawListener& listener, TRawSocket& mail, TRawSocket& provider) {
        mail = TRawSocket::Connect(Listener->Port());
        provider = listener.Accept();
        PumpUntil(
            [&] {
                return Listener->Pairs().size() == 1 && Listener->Pairs().front()->SlaveConnected();
            },
            kWait);
        return Listener->Pairs().front();
    }

    // Sends blob from sender, running the event loop, until the sender is
    // held up (nothing taken in a row of tries) or everything went; note
    // runs after each round. The bytes sent.
    static size_t SendUntilStuck(TRawSocket& sender, const std::string& blob,
                                 const std::function<void()>& note) {
        size_t sent = 0;
        for (int idle = 0; sent < blob.size() && idle < 20;) {
            const size_t now = sender.SendSome(blob.data() + sent, blob.size() - sent);
            sent += now;
            idle = now ? 0 : idle + 1;
            PumpFor(5);
            note();
        }
        return sent;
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
    rSetup setup = SetupFor(pop.Port());
    Strings status;
    setup.OnProviderStatus = [&](const std::string& where, const std::string& failure) {
        status.push_back(where + "|" + failure);
    };
    Listen(setup);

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
    // The provider counts as reached with its greeting.
    EXPECT_EQ(status, Strings{"127.0.0.1:" + std::to_string(pop.Port()) + "|"});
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
// the mail program sends meanwhile waits in its connection, unread, until
// the provider's connection is up, and then goes on in order.
TEST_F(BBSocketTest, TextSentBeforeTheProviderIsConnectedWaitsForIt) {
    TFakeProvider pop(TFakeProtocol::Pop3);
    pop.Start(TFakeProvider::ThisThread);
    Listen(SetupFor(pop.Port()));
    TMailProgram mail;
    int providerConnectionsDuringStart = -1;
    qint64 readDuringStart = -1;
    Listener->ConnectForward = [&](TBBSocket*, TPairSocket* pair) {
        mail.Send("EARLY\r\n");
        PumpFor(200);
        providerConnectionsDuringStart = pop.Connections();
        readDuringStart = pair->ReadFromMailProgram();
    };
    ConnectThrough(mail);
    mail.Send("LATE\r\n");
    PumpUntil([&] { return pop.Commands().size() == 2; }, kWait);

    EXPECT_EQ(providerConnectionsDuringStart, 0);
    EXPECT_EQ(readDuringStart, 0);
    EXPECT_EQ(pop.Received(), "EARLY\r\nLATE\r\n");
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

    mail.Send("EARLY\r\n");
    PumpUntil([&] { return pair->ReadFromMailProgram() == 7; }, kWait);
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

TEST_F(BBSocketTest, ProviderClosingFirstDeliversItsLastTextThenClosesTheMailProgramsSide) {
    // In time: the provider's last reply is read and forwarded, then the
    // mail program's side closes. Late: a route runs the event loop while
    // the rest of the reply arrives and the provider closes; that rest is
    // still forwarded once the route returns, then the side closes.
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
            if (routeBusy && text == "+OK")
                PumpUntil([&] { return pop.OpenConnections() == 0; }, kWait);
        };
        Listen(setup);

        TMailProgram mail;
        ConnectThrough(mail);
        mail.Send("STAT\r\n");
        mail.WaitClosed();
        PumpUntil([&] { return pop.OpenConnections() == 0 && Listener->Pairs().empty(); }, kWait);

        EXPECT_EQ(mail.Got, kPopGreeting + "+OK 2 200\r\n");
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

// A provider that refuses, never answers, or closes before it says
// anything: the mail program is told at once in its own protocol and its
// connection closes; the error and the failure are reported.
TEST_F(BBSocketTest, AProviderThatCannotBeReachedIsReportedAndTheMailProgramToldAtOnce) {
    quint16 closedPort;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    QTcpServer silent; // its connections wait in the backlog, unanswered
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    silent.pauseAccepting();
    QTcpServer closing;
    ASSERT_TRUE(closing.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&closing, &QTcpServer::newConnection,
                     [&] { delete closing.nextPendingConnection(); });
    const struct {
        const char* Name;
        quint16 Port;
        bool Reply;
        int Code;
        std::string Reason;
    } cases[] = {
        {"refused", closedPort, true, 10061, "connection refused"},
        {"refused, no reply maker", closedPort, false, 10061, "connection refused"},
        {"no answer", silent.serverPort(), true, 10060, "no answer within 300 ms"},
        {"closed at once", closing.serverPort(), true, 10054,
         "closed the connection without answering"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        rSetup setup = SetupFor(c.Port);
        setup.ConnectTimeoutMs = 300;
        if (c.Reply)
            setup.ErrorReply = [](const std::string& why) { return "-ERR test: " + why + "\r\n"; };
        std::vector<std::pair<TErrorEvent, int>> errors;
        setup.OnError = [&](QObject* sender, QTcpSocket* socket, TErrorEvent event, int& code) {
            EXPECT_NE(qobject_cast<TSlaveSocket*>(sender), nullptr);
            EXPECT_EQ(static_cast<QObject*>(socket), sender);
            errors.emplace_back(event, code);
            code = 99;
        };
        Strings status;
        setup.OnProviderStatus = [&](const std::string& where, const std::string& failure) {
            status.push_back(where + " " + failure);
        };
        Listen(setup);
        TMailProgram mail;
        mail.Connect(Listener->Port());
        mail.WaitClosed();
        PumpUntil([&] { return Listener->Pairs().empty(); }, kWait);

        const std::string where = "127.0.0.1:" + std::to_string(c.Port);
        EXPECT_EQ(mail.Got,
                  c.Reply ? "-ERR test: cannot reach " + where + ": " + c.Reason + "\r\n" : "");
        EXPECT_EQ(status, Strings{where + " cannot reach " + where + ": " + c.Reason});
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].first, eeConnect);
        EXPECT_EQ(errors[0].second, c.Code);
        EXPECT_EQ(Disconnects, 1);
        CloseListener();
    }
}

// Whatever the speeds, no more than the bound waits in the proxy: a side
// that does not read makes the proxy stop reading the other side, so the
// sender waits; once the reader reads again everything arrives, in order.
// The same holds when a session engine moves the text.
TEST_F(BBSocketTest, ASlowReaderHoldsUpTheSenderInsteadOfFillingMemory) {
    // Well beyond what the system's socket buffers take on both legs.
    const std::string blob = Pattern(32u << 20);
    const struct {
        const char* Name;
        bool ToMailProgram;
        bool Engine;
    } cases[] = {
        {"to a slow mail program", true, false},
        {"to a slow provider", false, false},
        {"through an engine, to a slow mail program", true, true},
        {"through an engine, to a slow provider", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TRawListener listener;
        rSetup setup = SetupFor(listener.Port());
        if (c.Engine)
            setup.HandlerClass =
                TEngineHandler::Class([](TAccountRecord*) -> std::unique_ptr<TSessionEngine> {
                    return std::make_unique<TRelayEngine>();
                });
        Listen(setup);
        TRawSocket mail, provider;
        QPointer<TPairSocket> pair = ConnectRaw(listener, mail, provider);
        TRawSocket& sender = c.ToMailProgram ? provider : mail;
        TRawSocket& reader = c.ToMailProgram ? mail : provider;
        qint64 most = 0;
        auto note = [&] {
            most = std::max(most, c.ToMailProgram ? pair->QueuedToMailProgram()
                                                  : pair->QueuedToProvider());
        };

        // The reader reads nothing: the sender gets stuck.
        size_t sent = SendUntilStuck(sender, blob, note);
        EXPECT_LT(sent, blob.size());
        // The reader reads again.
        std::string got;
        PumpUntil(
            [&] {
                sent += sender.SendSome(blob.data() + sent, blob.size() - sent);
                reader.ReadSome(got);
                note();
                return got.size() >= blob.size();
            },
            60000, "the text does not get through");

        EXPECT_LE(most, TPairSocket::kMaxQueued + TPairSocket::kChunk);
        EXPECT_TRUE(got == blob);
        CloseListener();
    }
}

// A handler that holds text back is read no further than the bound; when
// it lets go, reading goes on.
TEST_F(BBSocketTest, AHandlerThatHoldsTextBackIsReadOnlyUpToTheBound) {
    TRawListener listener;
    rSetup setup = SetupFor(listener.Port());
    setup.HandlerClass = TEngineHandler::Class([](TAccountRecord*) -> std::unique_ptr<TSessionEngine> {
        return std::make_unique<TRelayEngine>(true);
    });
    Listen(setup);
    TRawSocket mail, provider;
    QPointer<TPairSocket> pair = ConnectRaw(listener, mail, provider);
    const std::string blob = Pattern(8u << 20);
    size_t sent = SendUntilStuck(mail, blob, [] {});
    EXPECT_LE(pair->ReadFromMailProgram(), TPairSocket::kMaxQueued + TPairSocket::kChunk);

    // The provider speaks: the engine lets go of what it held.
    ASSERT_EQ(provider.SendSome("+OK\r\n", 5), 5u);
    std::string got;
    PumpUntil(
        [&] {
            sent += mail.SendSome(blob.data() + sent, blob.size() - sent);
            provider.ReadSome(got);
            return got.size() >= blob.size();
        },
        60000, "the held text does not get through");
    EXPECT_TRUE(got == blob);
}

// A mail program may end its sending right after QUIT (a half-close) and
// wait for the reply: what it sent is relayed, and the provider's replies
// reach it until the provider closes.
TEST_F(BBSocketTest, AMailProgramThatEndsItsSendingStillGetsTheReplies) {
    TFakeProvider pop(TFakeProtocol::Pop3);
    TFakeReply bye = TFakeReply::Say("+OK see you\r\n");
    bye.Chunks = {4};
    bye.DelayMs = 50;
    bye.PauseMs = 50;
    bye.Close = true;
    pop.Script("QUIT", bye);
    pop.Start(TFakeProvider::ThisThread);
    rSetup setup = SetupFor(pop.Port());
    setup.HalfCloseWaitMs = kWait;
    Listen(setup);

    TRawSocket mail = TRawSocket::Connect(Listener->Port());
    std::string got;
    PumpUntil([&] { return mail.ReadSome(got), got == kPopGreeting; }, kWait);
    const std::string commands = "USER joe\r\nQUIT\r\n";
    ASSERT_EQ(mail.SendSome(commands.data(), commands.size()), commands.size());
    mail.EndSending();
    PumpUntil([&] { return !mail.ReadSome(got); }, kWait, "the connection stays open");

    EXPECT_EQ(pop.Commands(), (Strings{"USER joe", "QUIT"}));
    EXPECT_EQ(got, kPopGreeting + "+OK joe is welcome here\r\n+OK see you\r\n");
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
         [](rSetup& s) { s.OnAccept = [](TAccountRecord*) { throw ECorvessa("refused"); }; },
         nullptr,
         "",
         {"TBBSocket: refused"}},
        {"HandlerClass",
         [](rSetup& s) {
             s.HandlerClass = [](TAccountRecord*) -> TPairData* { throw ECorvessa("refused"); };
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
        {"127.0.0.1, ::1", QHostAddress(QHostAddress::LocalHost)},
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
    for (const char* badHost : {"127.0.0.1.5", "127.0.0.1,127.0.0.1.5"}) {
        rSetup bad;
        bad.LocalHost = badHost;
        EXPECT_THROW(TBBSocket{bad}, ESocketError) << badHost;
    }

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

// A mail program that reaches "localhost" as ::1 is served like one that
// uses 127.0.0.1; both stay loopback only.
TEST_F(BBSocketTest, AListenerOnBothLoopbacksServesEach) {
    if (!HasIPv6Loopback())
        GTEST_SKIP() << "this system has no IPv6 loopback";
    TFakeProvider pop(TFakeProtocol::Pop3);
    pop.Start(TFakeProvider::ThisThread);
    rSetup setup = SetupFor(pop.Port());
    setup.LocalHost = "127.0.0.1,::1";
    Listen(setup);
    EXPECT_EQ(Listener->Addresses(),
              (std::vector<QHostAddress>{QHostAddress(QHostAddress::LocalHost),
                                         QHostAddress(QHostAddress::LocalHostIPv6)}));
    for (auto address : {QHostAddress::LocalHost, QHostAddress::LocalHostIPv6}) {
        TMailProgram mail;
        mail.Connect(Listener->Port(), QHostAddress(address));
        mail.WaitFor(kPopGreeting);
        mail.Send("QUIT\r\n");
        mail.WaitClosed();
    }
    EXPECT_EQ(pop.Commands(), (Strings{"QUIT", "QUIT"}));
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
