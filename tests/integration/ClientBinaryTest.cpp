// The real CorvessaClient program, started with a temporary program folder
// and driven with curl through its local ports to a scripted provider.
#include "platform/IniFile.h"
#include "tests/integration/ClientBinaries.h"
#include "tests/server/CentralProcess.h"

#include <fstream>
#include <sstream>

#include <QStandardPaths>
#include <QTcpServer>
#include <QThread>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A blocking loopback connection to the client, for what curl cannot do:
// end only its own sending, or stay open without a word.
class TRawConnection {
public:
    explicit TRawConnection(quint16 port) : Fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        timeval wait{10, 0};
        ::setsockopt(Fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Connected_ = ::connect(Fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~TRawConnection() { ::close(Fd_); }
    TRawConnection(const TRawConnection&) = delete;
    TRawConnection& operator=(const TRawConnection&) = delete;

    bool Connected() const { return Connected_; }
    void Send(const std::string& text) {
        EXPECT_EQ(::send(Fd_, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }
    void EndSending() { ::shutdown(Fd_, SHUT_WR); }
    // Reads until text has come (true), the connection has ended or
    // nothing came for 10 s (false).
    bool ReadUntil(const std::string& text) {
        char buffer[4096];
        while (Got.find(text) == std::string::npos) {
            const ssize_t got = ::recv(Fd_, buffer, sizeof buffer, 0);
            if (got <= 0) {
                Ended = got == 0;
                return false;
            }
            Got.append(buffer, static_cast<size_t>(got));
        }
        return true;
    }
    // Reads until the connection ends; false when it stays open for 10 s.
    bool ReadToEnd() { return !ReadUntil(std::string(1, '\0')) && Ended; }

    std::string Got;
    bool Ended = false;

private:
    int Fd_;
    bool Connected_ = false;
};

// CPU time the process has used so far, in clock ticks.
long CpuTicks(qint64 pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            user = std::stol(field);
        if (i == 15)
            system = std::stol(field);
    }
    return user + system;
}

int CountLines(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

class ClientBinaryTest : public TClientProcessTest {
protected:
    void SetUp() override {
        Pop.SetLogin("user", "secret");
        Pop.AddMessage("From: a@example.org\r\nSubject: one\r\n\r\nfirst body\r\n", "u1");
        Pop.AddMessage("From: b@example.org\r\nSubject: two\r\n\r\n.leading dot\r\nend\r\n", "u2");
        Pop.Start();
        Smtp.Start();
        // Without a filter the mailbox shows as the provider has it.
        WriteAccount("Msg Handling=4\r\n");
    }
};

TEST_F(ClientBinaryTest, RelaysPop3AndKeepsOutgoingMailWhileTheCentralServerIsDown) {
    QProcess* client = StartClient();
    ASSERT_TRUE(WaitUntilServing(client)) << client->readAllStandardError().toStdString();
    EXPECT_FALSE(Accepts(OtherPort)); // the account that is not installed has no port

    auto pop = [](quint16 port, const QString& path) {
        return Curl({"-u", "user:secret", QString("pop3://127.0.0.1:%1/%2").arg(port).arg(path)});
    };
    for (QString path : {"", "1", "2"}) {
        TProgramResult direct = pop(Pop.Port(), path);
        TProgramResult proxied = pop(PopPort, path);
        ASSERT_EQ(direct.ExitCode, 0);
        EXPECT_EQ(proxied.ExitCode, 0) << path.toStdString();
        EXPECT_EQ(proxied.Out, direct.Out) << path.toStdString();
    }

    // Outgoing mail needs the central server, which is down here: the
    // session ends before the provider is contacted, and the mail program
    // keeps the message.
    std::string message = "From: me@example.org\r\nTo: you@example.net\r\nSubject: hi\r\n\r\n"
                          "Hello\r\n.dot line\r\n";
    Home.WriteFile("mail.txt", message);
    auto send = [&](quint16 port) {
        return Curl({"-v", QString("smtp://127.0.0.1:%1").arg(port), "--mail-from",
                     "me@example.org", "--mail-rcpt", "you@example.net", "-T",
                     QString::fromStdString(Home.File("mail.txt"))});
    };
    EXPECT_EQ(send(Smtp.Port()).ExitCode, 0);
    TProgramResult refused = send(SmtpPort);
    EXPECT_NE(refused.ExitCode, 0);
    EXPECT_NE(refused.Err.find("< 421 4.3.0 Palvenor Client Disconnected"), std::string::npos)
        << refused.Err;
    // In place of the greeting, a temporary refusal (the mail program
    // keeps its message for later), and then the end of the connection.
    TRawConnection raw(SmtpPort);
    ASSERT_TRUE(raw.Connected());
    EXPECT_TRUE(raw.ReadToEnd());
    EXPECT_EQ(raw.Got, "421 4.3.0 Palvenor Client Disconnected\r\n");
    EXPECT_EQ(Smtp.Mails().size(), 1u);
    EXPECT_EQ(Smtp.Connections(), 1);

    client->terminate(); // SIGTERM
    ASSERT_TRUE(client->waitForFinished(30000));
    EXPECT_EQ(client->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(client->exitCode(), 0);
    // The settings were saved on the way out, and the ports are free again.
    EXPECT_EQ(TIniFile(Home.File("CorvessaClient.Ini")).ReadString("LOCAL", "Holdtime", ""), "3");
    EXPECT_FALSE(Accepts(SmtpPort));
    EXPECT_TRUE(Home.Exists("Trust.PV")); // written at the end even when nothing was added

    // A new client can start at once.
    QProcess* next = StartClient();
    EXPECT_TRUE(WaitUntilServing(next));
    next->terminate();
    EXPECT_TRUE(next->waitForFinished(30000));
}

TEST_F(ClientBinaryTest, SecondInstanceSaysSoAndLeavesTheFirstAlone) {
    QProcess* first = StartClient();
    ASSERT_TRUE(WaitUntilServing(first));
    std::string settings = Home.ReadFile("CorvessaClient.Ini");
    std::string accounts = Home.ReadFile("PVAccounts.ini");

    QProcess* second = StartClient();
    ASSERT_TRUE(second->waitForFinished(30000));
    EXPECT_EQ(second->exitCode(), 3);
    EXPECT_NE(second->readAllStandardError().toStdString().find(
                  "Only one Corvessa Client can run at a time."),
              std::string::npos);
    EXPECT_EQ(Home.ReadFile("CorvessaClient.Ini"), settings);
    EXPECT_EQ(Home.ReadFile("PVAccounts.ini"), accounts);
    EXPECT_TRUE(Accepts(SmtpPort)); // the first one still serves

    first->terminate();
    EXPECT_TRUE(first->waitForFinished(30000));
}

// A provider that cannot be reached: the mail program hears why at once,
// in its own protocol, and the error log says so once per outage. A port
// with nothing listening is known at once (the time-out is far longer than
// curl waits); a provider that takes the connection but never answers is
// given up after the connect time-out, made short here. Outgoing mail asks
// the central server before it turns to the provider, so one answers here.
TEST_F(ClientBinaryTest, AnUnreachableProviderIsToldToTheMailProgram) {
    TCentralProcess central;
    QTcpServer silent; // its connections wait in the backlog, unanswered
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    silent.pauseAccepting();
    const quint16 closedPort = FreeTcpPort();
    const struct {
        const char* Name;
        quint16 Port;
        const char* TimeoutMs;
        std::string Reason;
    } cases[] = {
        {"nothing listening", closedPort, "600000", "connection refused"},
        {"never answers", silent.serverPort(), "300", "no answer within 300 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Home.WriteFile("ErrorLog.txt", "");
        WriteAccount("", c.Port, c.Port);
        Home.WriteFile("CorvessaClient.Ini",
                       CentralSection(central) + "[LOCAL]\r\nMsg Handling=4\r\n");
        Binaries.Env = {{"CORVESSA_CONNECT_TIMEOUT_MS", c.TimeoutMs}};
        QProcess* client = StartClient();
        ASSERT_TRUE(WaitUntilServing(client));

        const std::string port = std::to_string(c.Port);
        for (int attempt = 0; attempt < 2; ++attempt) {
            TProgramResult pop = Curl({"-v", "--max-time", "20", "-u", "user:secret",
                                       QString("pop3://127.0.0.1:%1/").arg(PopPort)});
            EXPECT_NE(pop.ExitCode, 0);
            EXPECT_NE(pop.ExitCode, 28) << "curl timed out";
            EXPECT_NE(pop.Err.find("< -ERR Corvessa: cannot reach localhost:" + port + ": " +
                                   c.Reason + "\r\n"),
                      std::string::npos)
                << pop.Err;
            TProgramResult smtp =
                Curl({"-v", "--max-time", "20", QString("smtp://127.0.0.1:%1").arg(SmtpPort),
                      "--mail-from", "me@example.org", "--mail-rcpt", "you@example.net"});
            EXPECT_NE(smtp.ExitCode, 28) << "curl timed out";
            EXPECT_NE(smtp.Err.find("< 421 Corvessa: cannot reach 127.0.0.1:" + port + ": " +
                                    c.Reason + "\r\n"),
                      std::string::npos)
                << smtp.Err;
        }
        const std::string log = Home.ReadFile("ErrorLog.txt");
        EXPECT_EQ(CountLines(log, " Home Mail (POP3): cannot reach localhost:" + port + ": " +
                                      c.Reason + "\r\n"),
                  1)
            << log;
        EXPECT_EQ(CountLines(log, " Home Mail (SMTP): cannot reach 127.0.0.1:" + port + ": " +
                                      c.Reason + "\r\n"),
                  1)
            << log;
        client->terminate();
        ASSERT_TRUE(client->waitForFinished(30000));
    }
}

// Without a display, as in the systemd user service, the diagnostic lines
// of SHOW go to standard output, and into a pipe (the journal) line by
// line as on a terminal: each is there while the client runs on, not held
// back in a buffer until it ends.
TEST_F(ClientBinaryTest, HeadlessDiagnosticsReachAPipeAsTheyHappen) {
    TCentralProcess central;
    Home.WriteFile("CorvessaClient.Ini", CentralSection(central) + "[LOCAL]\r\nMsg Handling=4\r\n");
    QProcessEnvironment env = Home.ProgramEnvironment();
    for (const char* display : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        env.remove(display);
    QProcess* client = Binaries.Start({"SHOW"}, env);
    ASSERT_TRUE(WaitUntilServing(client));
    TRawConnection mail(SmtpPort);
    ASSERT_TRUE(mail.ReadUntil("\r\n"));
    mail.Send("EHLO mail.test\r\n");
    ASSERT_TRUE(mail.ReadUntil("250 "));
    std::string out;
    for (int i = 0; i < 100 && out.find("EHLO mail.test") == std::string::npos; ++i) {
        client->waitForReadyRead(100);
        out += client->readAllStandardOutput().toStdString();
    }
    EXPECT_NE(out.find("EHLO mail.test"), std::string::npos) << out;
    EXPECT_EQ(client->state(), QProcess::Running);
}

// A mail program that ends its sending right after QUIT (a half-close)
// still gets the provider's "+OK".
TEST_F(ClientBinaryTest, AHalfCloseAfterQuitStillGetsTheReply) {
    QProcess* client = StartClient();
    ASSERT_TRUE(WaitUntilServing(client));
    TRawConnection mail(PopPort);
    ASSERT_TRUE(mail.ReadUntil("\r\n"));
    mail.Send("USER user\r\nPASS secret\r\nQUIT\r\n");
    mail.EndSending();
    EXPECT_TRUE(mail.ReadToEnd());
    EXPECT_NE(mail.Got.find("\r\n+OK fake POP3 server signing off"), std::string::npos) << mail.Got;
}

// A mail program that reaches "localhost" as ::1 is served there too.
TEST_F(ClientBinaryTest, AMailProgramOnTheIPv6LoopbackIsServed) {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHostIPv6, 0))
        GTEST_SKIP() << "this system has no IPv6 loopback";
    QProcess* client = StartClient();
    ASSERT_TRUE(WaitUntilServing(client));
    auto pop = [](const QString& host, quint16 port) {
        return Curl({"-u", "user:secret", QString("pop3://%1:%2/1").arg(host).arg(port)});
    };
    TProgramResult direct = pop("127.0.0.1", Pop.Port());
    TProgramResult proxied = pop("[::1]", PopPort);
    ASSERT_EQ(direct.ExitCode, 0);
    EXPECT_EQ(proxied.ExitCode, 0) << proxied.Err;
    EXPECT_EQ(proxied.Out, direct.Out);
}

// With more connections than descriptors the client does not spin: the
// excess is refused with a word, the error log says so once, and once the
// connections close the client serves again.
TEST_F(ClientBinaryTest, OutOfDescriptorsTheExcessIsRefusedAndServiceResumes) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime checks a type it meets for the first time by
    // probing memory through a pipe; with no descriptor left the probe fails
    // and it ends the client over a fault that is not there.
    GTEST_SKIP() << "the sanitizers cannot run at the descriptor limit";
#endif
    const QString prlimit = QStandardPaths::findExecutable("prlimit");
    if (prlimit.isEmpty())
        GTEST_SKIP() << "prlimit (util-linux) is not installed";
    Binaries.Wrapper = {prlimit, "--nofile=32:32", "--"};
    QProcess* client = StartClient();
    ASSERT_TRUE(WaitUntilServing(client));

    std::vector<std::unique_ptr<TRawConnection>> mails;
    for (int i = 0; i < 40; ++i)
        mails.push_back(std::make_unique<TRawConnection>(PopPort));
    // The excess is refused at the door; a connection taken just before
    // the last descriptor went may instead fail on its way to the provider
    // (a name look-up cannot open the hosts file) and hears that.
    int served = 0, refused = 0, failed = 0;
    for (auto& mail : mails) {
        ASSERT_TRUE(mail->Connected());
        // A greeting, or a refusal and the end: never silence.
        EXPECT_TRUE(mail->ReadUntil("\r\n")) << mail->Got;
        if (mail->Got.rfind("+OK", 0) == 0) {
            ++served;
            continue;
        }
        if (mail->Got == "-ERR Corvessa: too many connections are open; try again later\r\n")
            ++refused;
        else if (mail->Got.rfind("-ERR Corvessa: cannot reach localhost:", 0) == 0)
            ++failed;
        else
            ADD_FAILURE() << "neither served nor refused: " << mail->Got;
        EXPECT_TRUE(mail->ReadToEnd());
    }
    EXPECT_GT(refused, 0);
    EXPECT_EQ(served + refused + failed, 40);

    // At the limit, with connections open, it rests: far less than a
    // core's worth of CPU time over a second.
    const long before = CpuTicks(client->processId());
    QThread::msleep(1000);
    EXPECT_LT(CpuTicks(client->processId()) - before, ::sysconf(_SC_CLK_TCK) / 2);
    EXPECT_EQ(CountLines(Home.ReadFile("ErrorLog.txt"), ": cannot accept connections ("), 1)
        << Home.ReadFile("ErrorLog.txt");

    mails.clear();
    TProgramResult direct =
        Curl({"-u", "user:secret", QString("pop3://127.0.0.1:%1/").arg(Pop.Port())});
    TProgramResult proxied;
    // The closed connections' pairs go as the client notices them (each
    // waits a moment for a late word from the provider).
    for (int i = 0; i < 50; ++i) {
        proxied = Curl({"-u", "user:secret", QString("pop3://127.0.0.1:%1/").arg(PopPort)});
        if (proxied.ExitCode == 0)
            break;
        QThread::msleep(100);
    }
    EXPECT_EQ(proxied.ExitCode, 0) << proxied.Err;
    EXPECT_EQ(proxied.Out, direct.Out);
}

} // namespace
