/*
 * Runs the real CorvessaClient and the outside programs that talk to it, and prepares what a
 * client test needs on disk. A test that wants TLS calls UseTls before starting the fake
 * providers, then WriteAccount, which draws fresh local ports and writes PVAccounts.ini and
 * CorvessaClient.Ini. Serve starts the client through TClientBinaries and waits until both local
 * ports accept; LogIn and Say drive a hand-run POP3 session, and Stop ends the client with
 * SIGTERM. TClientBinaries owns every client it starts and kills any still running when it is
 * destroyed.
 */
#include "tests/integration/ClientBinaries.h"

#include "shared/uAccountVars.h"
#include "tests/support/TestClient.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <gtest/gtest.h>

// Port 0 lets the system pick a free port; the probe closes it on return, so the caller can bind
// it next.
quint16 FreeTcpPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Waits at most a second for the connection, then drops it at once with abort.
bool Accepts(quint16 port) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    bool ok = s.waitForConnected(1000);
    s.abort();
    return ok;
}

TProgramResult RunProgram(const QString& program, const QStringList& args) {
    QProcess process;
    process.start(program, args);
    // After 90 s the program is killed; a crash or a kill gives exit code -1 instead of a real
    // code.
    if (!process.waitForFinished(90000))
        process.kill();
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput().toStdString(),
            process.readAllStandardError().toStdString()};
}

TProgramResult Curl(const QStringList& args) {
    // The 60 s limit lies inside RunProgram's 90 s, so a stuck transfer ends as a curl error with
    // its output kept.
    return RunProgram("curl", QStringList{"-s", "-S", "--max-time", "60"} + args);
}

TProgramResult CurlPop(quint16 port, const QString& path, const QStringList& extra) {
    return Curl(extra +
                QStringList{"-u", "joe:pw", QString("pop3://127.0.0.1:%1/%2").arg(port).arg(path)});
}

TProgramResult Python(const std::string& script, const QStringList& args) {
    return RunProgram("python3", QStringList{"-c", QString::fromStdString(script)} + args);
}

std::string AccountSection(const std::string& name, quint16 smtp, quint16 pop, quint16 smtpProvider,
                           quint16 popProvider, const std::string& address, int serial) {
    // The OLD ports carry the provider's ports and the plain ones the client's own: smtp 2525 and
    // smtpProvider 25 give "OLD SMTP Port=25" then "SMTP Port=2525", each line ending in CR LF.
    return "[" + name + "]\r\nInstalled=1\r\nSMTP Host=127.0.0.1\r\nOLD SMTP Port=" +
           std::to_string(smtpProvider) + "\r\nSMTP Port=" + std::to_string(smtp) +
           "\r\nPOP Host=127.0.0.1\r\nOLD POP Port=" + std::to_string(popProvider) +
           "\r\nPOP Port=" + std::to_string(pop) + "\r\neMail Address=" + address +
           "\r\nSerial=" + std::to_string(serial) + "\r\n";
}

TClientBinaries::~TClientBinaries() {
    // Only processes still running are killed, each given ten seconds to end.
    for (auto& c : Clients_) {
        if (c->state() != QProcess::NotRunning) {
            c->kill();
            c->waitForFinished(10000);
        }
    }
}

QProcess* TClientBinaries::Start(const QStringList& args) {
    QProcessEnvironment env = Home_.ProgramEnvironment();
    // Env entries are inserted over the home's environment, so a name already there takes Env's
    // value.
    for (const auto& [name, value] : Env)
        env.insert(name, value);
    return Start(args, env, Wrapper);
}

QProcess* TClientBinaries::Start(const QStringList& args, const QProcessEnvironment& env,
                                 const QStringList& wrapper) {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(env);
    const QString program = QString::fromStdString(TestBinDir() + "/CorvessaClient");
    // With a wrapper such as {prlimit, "--nofile=32:32", "--"} the command becomes prlimit
    // --nofile=32:32 -- followed by the client's path and args.
    if (wrapper.isEmpty())
        process->start(program, args);
    else
        process->start(wrapper.front(), wrapper.mid(1) + QStringList{program} + args);
    EXPECT_TRUE(process->waitForStarted(10000));
    // Clients_ keeps ownership; the returned pointer lives as long as this object.
    Clients_.push_back(std::move(process));
    return Clients_.back().get();
}

bool TClientBinaries::WaitUntilAccepting(QProcess* client, const std::vector<quint16>& ports) {
    // 600 rounds with 50 ms pauses give the client about 30 s plus connect time; a client that has
    // exited ends the wait at once.
    for (int i = 0; i < 600; ++i) {
        if (client->state() == QProcess::NotRunning)
            return false;
        bool all = true;
        // All ports must accept in the same round; after the first refusal the rest are skipped
        // for that round.
        for (quint16 port : ports)
            all = all && Accepts(port);
        if (all)
            return true;
        QThread::msleep(50);
    }
    return false;
}

void TClientProcessTest::WriteAccount(const std::string& local, quint16 popPort, quint16 smtpPort) {
    // Each call draws three fresh ports: the client's SMTP and POP ports and one for the
    // uninstalled section.
    SmtpPort = FreeTcpPort();
    PopPort = FreeTcpPort();
    OtherPort = FreeTcpPort();
    const auto port = [](quint16 p) { return std::to_string(p); };
    // A provider port of 0 means the fake provider's own port. AccountKeys lands inside Home Mail,
    // just before the Not Served section, whose Installed=0 lets tests check that OtherPort is
    // never opened.
    Home.WriteFile("PVAccounts.ini",
                   "[Home Mail]\r\nInstalled=1\r\n"
                   "OLD SMTP Port=" +
                       port(smtpPort ? smtpPort : Smtp.Port()) +
                       "\r\nOLD POP Port=" + port(popPort ? popPort : Pop.Port()) +
                       "\r\nSMTP Port=" + port(SmtpPort) + "\r\nPOP Port=" + port(PopPort) +
                       "\r\nSMTP Host=127.0.0.1\r\nPOP Host=localhost\r\n"
                       "eMail Address=me@example.org\r\nSerial=1\r\n" +
                       AccountKeys + "[Not Served]\r\nInstalled=0\r\nSMTP Port=" + port(OtherPort) +
                       "\r\nPOP Port=" + port(OtherPort) + "\r\nSerial=2\r\n");
    WriteSettings(local);
}

std::string TlsModeName(const ::testing::TestParamInfo<TFakeTls>& info) {
    switch (info.param) {
    case TFakeTls::None:
        return "Plain";
    case TFakeTls::Implicit:
        return "Tls";
    case TFakeTls::StartTls:
        // StartTls, and any value not listed, falls through to the name returned after the switch.
        break;
    }
    return "StartTls";
}

TProviderTls::TProviderTls(TFakeTls mode) : Mode_(mode) {
    // Plain mode makes no certificates and keeps the default keys that say None.
    if (mode == TFakeTls::None)
        return;
    Certificates_ = std::make_unique<TTestCertificates>();
    Issued_ = Certificates_->Localhost();
    // The same mode goes to both POP and SMTP, and CA File points the client at the test CA.
    const std::string security = mode == TFakeTls::Implicit ? kSecurityTls : kSecurityStartTls;
    Keys_ = "POP Security=" + security + "\r\nSMTP Security=" + security +
            "\r\nCA File=" + Certificates_->CaFile() + "\r\n";
}

void TProviderTls::Secure(TFakeProvider& provider) {
    if (Mode_ != TFakeTls::None)
        provider.SetTls(Mode_, Issued_.CertificateFile, Issued_.KeyFile);
}

void TClientProcessTest::UseTls(TFakeTls mode) {
    // A later call replaces the earlier setup; its keys are copied into AccountKeys, which
    // WriteAccount then writes.
    Tls = std::make_unique<TProviderTls>(mode);
    Tls->Secure(Pop);
    Tls->Secure(Smtp);
    AccountKeys = Tls->AccountKeys();
}

void TClientProcessTest::WriteSettings(const std::string& local) {
    // No central server here: its ports are closed, so every request fails
    // at once (and none reaches a central server another test runs).
    const std::string closed = std::to_string(FreeTcpPort());
    Home.WriteFile("CorvessaClient.Ini",
                   "[SERVER]\r\nAuthPort=" + closed + "\r\nForewardPort=" + closed +
                       "\r\nVerify Port=" + closed + "\r\nTrust Port=" + closed +
                       "\r\n[LOCAL]\r\n" + local);
}

QProcess* TClientProcessTest::Serve() {
    QProcess* client = StartClient();
    // The client's standard error goes into the failure message; callers must check for nullptr.
    const bool serving = WaitUntilServing(client);
    EXPECT_TRUE(serving) << client->readAllStandardError().toStdString();
    return serving ? client : nullptr;
}

void TClientProcessTest::LogIn(TTestClient& mail) {
    mail.Connect(PopPort);
    // The greeting is awaited first, so USER is never sent ahead of it.
    mail.WaitFor("ready\r\n");
    Say(mail, "USER joe", "+OK joe is welcome here\r\n");
    Say(mail, "PASS pw", "+OK maildrop locked and ready\r\n");
}

void TClientProcessTest::Say(TTestClient& mail, const std::string& command,
                             const std::string& expected) {
    // Earlier data is dropped first, so exactly expected.size() bytes of this command's reply are
    // compared.
    mail.Got.clear();
    mail.Send(command + "\r\n");
    EXPECT_EQ(mail.Take(expected.size()), expected) << command;
}

void TClientProcessTest::Stop(QProcess* client) {
    // Allows 30 s for a clean exit.
    client->terminate(); // SIGTERM
    EXPECT_TRUE(client->waitForFinished(30000));
}
