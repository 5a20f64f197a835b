/*
 * Runs the real client as a child process for integration tests and drives it with curl over POP3.
 * WriteAccount picks fresh local ports and writes an account file and a settings file into the
 * test home. StartClient launches the binary with that home, a runtime folder and the offscreen Qt
 * platform, and WaitUntilServing then probes the two ports WriteAccount chose, so WriteAccount has
 * to run first. Every started process is kept in Clients, so TearDown can kill any that is still
 * running.
 */
#include "tests/integration/ClientProcess.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

// Listening on port 0 lets the system pick an unused port. The probe is destroyed on return, so
// the port is free only at the moment it was read.
quint16 FreeTcpPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// True when a TCP connection to the local port completes within one second. The socket is aborted
// at once either way, so the probe sends nothing.
bool Accepts(quint16 port) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    bool ok = s.waitForConnected(1000);
    s.abort();
    return ok;
}

// -s silences progress while -S still prints errors, and --max-time caps the transfer at 30
// seconds, inside the 60 second wait. Only the exit code and standard output come back.
TCurlResult Curl(const QStringList& args) {
    QProcess curl;
    curl.start("curl", QStringList{"-s", "-S", "--max-time", "30"} + args);
    curl.waitForFinished(60000);
    return {curl.exitCode(), curl.readAllStandardOutput().toStdString()};
}

TCurlResult CurlPop(quint16 port, const QString& path, const QStringList& extra) {
    return Curl(extra +
                QStringList{"-u", "joe:pw", QString("pop3://127.0.0.1:%1/%2").arg(port).arg(path)});
}

// Kills and reaps every client a test left running, so no client outlives the fixture.
void TClientProcessTest::TearDown() {
    for (auto& c : Clients) {
        if (c->state() != QProcess::NotRunning) {
            c->kill();
            c->waitForFinished(10000);
        }
    }
}

// OtherPort serves both keys of the uninstalled "Not Served" section. The OLD ports point at the
// fake providers, and a nonzero popPort replaces the POP3 provider's port.
void TClientProcessTest::WriteAccount(const std::string& local, quint16 popPort) {
    SmtpPort = FreeTcpPort();
    PopPort = FreeTcpPort();
    OtherPort = FreeTcpPort();
    const auto port = [](quint16 p) { return std::to_string(p); };
    Home.WriteFile("PVAccounts.ini",
                   "[Home Mail]\r\nInstalled=1\r\n"
                   "OLD SMTP Port=" +
                       port(Smtp.Port()) +
                       "\r\nOLD POP Port=" + port(popPort ? popPort : Pop.Port()) +
                       "\r\nSMTP Port=" + port(SmtpPort) + "\r\nPOP Port=" + port(PopPort) +
                       "\r\nSMTP Host=127.0.0.1\r\nPOP Host=localhost\r\n"
                       "eMail Address=me@example.org\r\nSerial=1\r\n"
                       "[Not Served]\r\nInstalled=0\r\nSMTP Port=" +
                       port(OtherPort) + "\r\nPOP Port=" + port(OtherPort) + "\r\nSerial=2\r\n");
    WriteSettings(local);
}

void TClientProcessTest::WriteSettings(const std::string& local) {
    // No central server here: its port is closed, so the check fails at once.
    Home.WriteFile("CorvessaClient.Ini", "[SERVER]\r\nAuthPort=" + std::to_string(FreeTcpPort()) +
                                             "\r\n[LOCAL]\r\n" + local);
}

// The environment points the client at the test home and runtime folder and asks for a
// noninteractive run. A failed start is only recorded by EXPECT_TRUE; the process is still kept
// and returned. Clients owns it, so the returned pointer stays valid until the fixture is
// destroyed.
QProcess* TClientProcessTest::StartClient(const QStringList& args) {
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("CORVESSA_HOME", QString::fromStdString(Home.Path()));
    env.insert("CORVESSA_RUNTIME_DIR", QString::fromStdString(Home.RuntimePath()));
    env.insert("CORVESSA_NONINTERACTIVE", "1");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    process->setProcessEnvironment(env);
    process->start(QString::fromStdString(TestBinDir() + "/CorvessaClient"), args);
    EXPECT_TRUE(process->waitForStarted(10000));
    Clients.push_back(std::move(process));
    return Clients.back().get();
}

// Polls every 50 ms, up to 600 times, so the wait lasts about 30 seconds plus connect time. It
// returns false at once if the client has already ended.
bool TClientProcessTest::WaitUntilServing(QProcess* client) {
    for (int i = 0; i < 600; ++i) {
        if (client->state() == QProcess::NotRunning)
            return false;
        if (Accepts(SmtpPort) && Accepts(PopPort))
            return true;
        QThread::msleep(50);
    }
    return false;
}

QProcess* TClientProcessTest::Serve() {
    QProcess* client = StartClient();
    const bool serving = WaitUntilServing(client);
    // On failure, the client's standard error so far goes into the test failure message.
    EXPECT_TRUE(serving) << client->readAllStandardError().toStdString();
    // nullptr lets the caller ASSERT on the result.
    return serving ? client : nullptr;
}

// Unlike TearDown, this waits for an orderly end and fails the test if none comes within 30
// seconds.
void TClientProcessTest::Stop(QProcess* client) {
    client->terminate(); // SIGTERM
    EXPECT_TRUE(client->waitForFinished(30000));
}
