// The real CorvessaClient program, started with a temporary program folder
// and driven with curl through its local ports to a scripted provider.
#include "platform/IniFile.h"
#include "tests/support/FakeProvider.h"
#include "tests/support/TestHome.h"

#include <fstream>
#include <sstream>

#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

quint16 FreeTcpPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

bool Accepts(quint16 port) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    bool ok = s.waitForConnected(1000);
    s.abort();
    return ok;
}

struct TCurlResult {
    int ExitCode;
    std::string Out;
    std::string Err;
};

TCurlResult Curl(const QStringList& args) {
    QProcess curl;
    curl.start("curl", QStringList{"-s", "-S", "--max-time", "30"} + args);
    curl.waitForFinished(60000);
    return {curl.exitCode(), curl.readAllStandardOutput().toStdString(),
            curl.readAllStandardError().toStdString()};
}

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

class ClientBinaryTest : public ::testing::Test {
protected:
    void SetUp() override {
        Pop.SetLogin("user", "secret");
        Pop.AddMessage("From: a@example.org\r\nSubject: one\r\n\r\nfirst body\r\n", "u1");
        Pop.AddMessage("From: b@example.org\r\nSubject: two\r\n\r\n.leading dot\r\nend\r\n", "u2");
        Pop.Start();
        Smtp.Start();
        SmtpPort = FreeTcpPort();
        PopPort = FreeTcpPort();
        OtherPort = FreeTcpPort();
        WriteAccounts(Pop.Port(), Smtp.Port());
        // No central server here: its port is closed, so the check fails at once.
        Home.WriteFile("CorvessaClient.Ini",
                       "[SERVER]\r\nAuthPort=" + std::to_string(FreeTcpPort()) + "\r\n");
    }

    // The account, served toward providers at these ports.
    void WriteAccounts(quint16 popProvider, quint16 smtpProvider) {
        Home.WriteFile("PVAccounts.ini", "[Home Mail]\r\nInstalled=1\r\n"
                                         "OLD SMTP Port=" +
                                             std::to_string(smtpProvider) +
                                             "\r\n"
                                             "OLD POP Port=" +
                                             std::to_string(popProvider) +
                                             "\r\n"
                                             "SMTP Port=" +
                                             std::to_string(SmtpPort) +
                                             "\r\n"
                                             "POP Port=" +
                                             std::to_string(PopPort) +
                                             "\r\n"
                                             "SMTP Host=127.0.0.1\r\nPOP Host=localhost\r\n"
                                             "eMail Address=me@example.org\r\nSerial=1\r\n"
                                             "[Not Served]\r\nInstalled=0\r\n"
                                             "SMTP Port=" +
                                             std::to_string(OtherPort) +
                                             "\r\n"
                                             "POP Port=" +
                                             std::to_string(OtherPort) + "\r\nSerial=2\r\n");
    }

    void TearDown() override {
        for (auto& c : Clients) {
            if (c->state() != QProcess::NotRunning) {
                c->kill();
                c->waitForFinished(10000);
            }
        }
    }

    QProcess* StartClient(const QStringList& args = {}) {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("CORVESSA_HOME", QString::fromStdString(Home.Path()));
        env.insert("CORVESSA_RUNTIME_DIR", QString::fromStdString(Home.RuntimePath()));
        env.insert("CORVESSA_NONINTERACTIVE", "1");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        for (const auto& [name, value] : Env)
            env.insert(name, value);
        process->setProcessEnvironment(env);
        const QString program = QString::fromStdString(TestBinDir() + "/CorvessaClient");
        if (Wrapper.isEmpty())
            process->start(program, args);
        else
            process->start(Wrapper.front(), Wrapper.mid(1) + QStringList{program} + args);
        EXPECT_TRUE(process->waitForStarted(10000));
        Clients.push_back(std::move(process));
        return Clients.back().get();
    }

    bool WaitUntilServing(QProcess* client) {
        for (int i = 0; i < 600; ++i) {
            if (client->state() == QProcess::NotRunning)
                return false;
            if (Accepts(SmtpPort) && Accepts(PopPort))
                return true;
            QThread::msleep(50);
        }
        return false;
    }

    // Further environment of the client, and a program that starts it
    // (with its arguments before the client's).
    std::vector<std::pair<QString, QString>> Env;
    QStringList Wrapper;
    TTestHome Home;
    TFakeProvider Pop{TFakeProtocol::Pop3};
    TFakeProvider Smtp{TFakeProtocol::Smtp};
    quint16 SmtpPort = 0, PopPort = 0, OtherPort = 0;
    std::vector<std::unique_ptr<QProcess>> Clients;
};

TEST_F(ClientBinaryTest, RelaysPop3AndSmtpLikeTheProviderItself) {
    QProcess* client = StartClient();
    ASSERT_TRUE(WaitUntilServing(client)) << client->readAllStandardError().toStdString();
    EXPECT_FALSE(Accepts(OtherPort)); // the account that is not installed has no port

    auto pop = [](quint16 port, const QString& path) {
        return Curl({"-u", "user:secret", QString("pop3://127.0.0.1:%1/%2").arg(port).arg(path)});
    };
    for (QString path : {"", "1", "2"}) {
        TCurlResult direct = pop(Pop.Port(), path);
        TCurlResult proxied = pop(PopPort, path);
        ASSERT_EQ(direct.ExitCode, 0);
        EXPECT_EQ(proxied.ExitCode, 0) << path.toStdString();
        EXPECT_EQ(proxied.Out, direct.Out) << path.toStdString();
    }

    std::string message = "From: me@example.org\r\nTo: you@example.net\r\nSubject: hi\r\n\r\n"
                          "Hello\r\n.dot line\r\n";
    Home.WriteFile("mail.txt", message);
    for (quint16 port : {Smtp.Port(), SmtpPort}) {
        TCurlResult sent = Curl({QString("smtp://127.0.0.1:%1").arg(port), "--mail-from",
                                 "me@example.org", "--mail-rcpt", "you@example.net", "-T",
                                 QString::fromStdString(Home.File("mail.txt"))});
        EXPECT_EQ(sent.ExitCode, 0) << port;
    }
    std::vector<TFakeMail> mails = Smtp.Mails();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[1].From, mails[0].From);
    EXPECT_EQ(mails[1].Recipients, mails[0].Recipients);
    EXPECT_EQ(mails[1].Data, mails[0].Data);
    EXPECT_EQ(mails[1].Data, message);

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
    EXPECT_EQ(second->exitCode(), 0);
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
// given up after the connect time-out, made short here.
TEST_F(ClientBinaryTest, AnUnreachableProviderIsToldToTheMailProgram) {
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
        WriteAccounts(c.Port, c.Port);
        Env = {{"CORVESSA_CONNECT_TIMEOUT_MS", c.TimeoutMs}};
        QProcess* client = StartClient();
        ASSERT_TRUE(WaitUntilServing(client));

        const std::string port = std::to_string(c.Port);
        for (int attempt = 0; attempt < 2; ++attempt) {
            TCurlResult pop = Curl({"-v", "--max-time", "20", "-u", "user:secret",
                                    QString("pop3://127.0.0.1:%1/").arg(PopPort)});
            EXPECT_NE(pop.ExitCode, 0);
            EXPECT_NE(pop.ExitCode, 28) << "curl timed out";
            EXPECT_NE(pop.Err.find("< -ERR Corvessa: cannot reach localhost:" + port + ": " +
                                   c.Reason + "\r\n"),
                      std::string::npos)
                << pop.Err;
            TCurlResult smtp =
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
    TCurlResult direct = pop("127.0.0.1", Pop.Port());
    TCurlResult proxied = pop("[::1]", PopPort);
    ASSERT_EQ(direct.ExitCode, 0);
    EXPECT_EQ(proxied.ExitCode, 0) << proxied.Err;
    EXPECT_EQ(proxied.Out, direct.Out);
}

// With more connections than descriptors the client does not spin: the
// excess is refused with a word, the error log says so once, and once the
// connections close the client serves again.
TEST_F(ClientBinaryTest, OutOfDescriptorsTheExcessIsRefusedAndServiceResumes) {
    const QString prlimit = QStandardPaths::findExecutable("prlimit");
    if (prlimit.isEmpty())
        GTEST_SKIP() << "prlimit (util-linux) is not installed";
    Wrapper = {prlimit, "--nofile=32:32", "--"};
    QProcess* client = StartClient();
    ASSERT_TRUE(WaitUntilServing(client));

    std::vector<std::unique_ptr<TRawConnection>> mails;
    for (int i = 0; i < 40; ++i)
        mails.push_back(std::make_unique<TRawConnection>(PopPort));
    int served = 0, refused = 0;
    for (auto& mail : mails) {
        ASSERT_TRUE(mail->Connected());
        // A greeting, or a refusal and the end: never silence.
        EXPECT_TRUE(mail->ReadUntil("\r\n")) << mail->Got;
        if (mail->Got.rfind("+OK", 0) == 0) {
            ++served;
        } else if (mail->Got ==
                   "-ERR Corvessa: too many connections are open; try again later\r\n") {
            ++refused;
            EXPECT_TRUE(mail->ReadToEnd());
        }
    }
    EXPECT_GT(served, 0);
    EXPECT_GT(refused, 0);
    EXPECT_EQ(served + refused, 40);

    // At the limit, with connections open, it rests: far less than a
    // core's worth of CPU time over a second.
    const long before = CpuTicks(client->processId());
    QThread::msleep(1000);
    EXPECT_LT(CpuTicks(client->processId()) - before, ::sysconf(_SC_CLK_TCK) / 2);
    EXPECT_EQ(CountLines(Home.ReadFile("ErrorLog.txt"), ": cannot accept connections ("), 1)
        << Home.ReadFile("ErrorLog.txt");

    mails.clear();
    TCurlResult direct =
        Curl({"-u", "user:secret", QString("pop3://127.0.0.1:%1/").arg(Pop.Port())});
    TCurlResult proxied;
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
