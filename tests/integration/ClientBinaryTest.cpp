// The real CorvessaClient program, started with a temporary program folder
// and driven with curl through its local ports to a scripted provider.
#include "platform/IniFile.h"
#include "tests/integration/ClientBinaries.h"

#include <gtest/gtest.h>

namespace {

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
    EXPECT_NE(refused.Err.find("< 550 Palvenor Client Disconnected"), std::string::npos)
        << refused.Err;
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

} // namespace
