// The Configure program as the client, an uninstaller or an administrator
// runs it: real processes, a temporary program folder, desktop settings
// and Wine prefix, the reference central server over real UDP, and the
// real client.
#include "configure/uAutoStart.h"
#include "platform/ClientQuit.h"
#include "platform/Events.h"
#include "platform/IniFile.h"
#include "platform/Pump.h"
#include "tests/configure/ConfigureProgram.h"
#include "tests/configure/DesktopHome.h"
#include "tests/server/CentralProcess.h"
#include "tests/support/TestHome.h"

#include <QProcess>
#include <QTcpServer>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

using TRun = TConfigureRun;

class ConfigureBinaryTest : public ::testing::Test {
protected:
    QProcessEnvironment Env() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("CORVESSA_NONINTERACTIVE", "1");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        return env;
    }

    TRun Configure(const QStringList& args) { return RunConfigure(Env(), args); }

    std::unique_ptr<QProcess> StartClient() {
        auto client = std::make_unique<QProcess>();
        client->setProcessEnvironment(Env());
        client->start(QString::fromStdString(TestBinDir() + "/CorvessaClient"));
        EXPECT_TRUE(client->waitForStarted(10000));
        return client;
    }

    static int FreeTcpPort() {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return probe.serverPort();
    }

    TTestHome Home;
    TDesktopHome Desktop; // no mail program of the user is looked at
};

TEST_F(ConfigureBinaryTest, SetupRechecksAndSignalsByItself) {
    Home.WriteFile("PVAccounts.ini", "[Hand]\r\nAccount Type=Manual\r\nInstalled=1\r\n");
    TRun run = Configure({"SETUP"});
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_TRUE(TNamedEvent("ConfigReady").IsSet());
    EXPECT_TRUE(TNamedEvent("ConfigureWait").IsSet());
    EXPECT_EQ(ReadAutoStart(), ""); // SETUP leaves the autostart entry alone
    EXPECT_TRUE(TIniFile(Home.File("PVAccounts.ini")).SectionExists("Hand"));
}

TEST_F(ConfigureBinaryTest, PortsAgainstTheCentralServerPassesAndWritesThePorts) {
    // The test needs the fixed ports 2600-2603: on an address of the
    // loopback range of its own, so nothing else is in the way.
    TCentralProcess central({"--bind", "127.0.0.83", "--base-port", "2600"});
    ASSERT_EQ(central.AuthPort, 2600);
    Home.WriteFile("CorvessaClient.Ini", "[SERVER]\r\nHost=127.0.0.83\r\nAuthPort=80\r\n"
                                         "[LOCAL]\r\nHoldtime=9\r\n");
    TRun run = Configure({"PORTS"});
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    TIniFile ini(Home.File("CorvessaClient.Ini"));
    EXPECT_TRUE(ini.ReadBool("PTEST", "Flag", false));
    EXPECT_EQ(ini.ReadInteger("SERVER", "AuthPort", 0), 2600);
    EXPECT_EQ(ini.ReadInteger("SERVER", "ForewardPort", 0), 2601);
    EXPECT_EQ(ini.ReadInteger("SERVER", "Verify Port", 0), 2602);
    EXPECT_EQ(ini.ReadInteger("SERVER", "Trust Port", 0), 2603);
    EXPECT_EQ(ini.ReadString("SERVER", "Host", ""), "127.0.0.83");
    EXPECT_EQ(ini.ReadInteger("LOCAL", "Holdtime", 0), 9);
    EXPECT_EQ(central.Requests("porttest").size(), 4u);
    EXPECT_TRUE(TNamedEvent("ConfigReady").IsSet());
    // PORTS switches the autostart on for the client beside the installer.
    EXPECT_EQ(ReadAutoStart(), TestBinDir() + "/CorvessaClient");
}

TEST_F(ConfigureBinaryTest, PortsAgainstNothingFailsAndTheClientEnds) {
    Home.WriteFile("CorvessaClient.Ini", "[SERVER]\r\nHost=127.0.0.84\r\n");
    auto client = StartClient(); // no account file: the client runs Configure PORTS
    ASSERT_TRUE(client->waitForFinished(120000));
    EXPECT_EQ(client->exitStatus(), QProcess::NormalExit);
    TIniFile ini(Home.File("CorvessaClient.Ini"));
    EXPECT_TRUE(ini.ValueExists("PTEST", "Flag"));
    EXPECT_FALSE(ini.ReadBool("PTEST", "Flag", true));
    EXPECT_EQ(ini.ReadInteger("SERVER", "AuthPort", 0), 2600);
    EXPECT_EQ(ReadAutoStart(), "");
    EXPECT_NE(Home.ReadFile("ErrorLog.txt").find("Communication test failed."), std::string::npos);
}

TEST_F(ConfigureBinaryTest, CommandLineListsInstallsAndUninstalls) {
    Home.WriteFile("PVAccounts.ini", "[Hand]\r\nAccount Type=Manual\r\nInstalled=1\r\n"
                                     "[Other]\r\nAccount Type=Manual\r\nInstalled=1\r\n");
    TRun run = Configure({"--list"});
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Out, "[x] Hand\n[x] Other\n");
    EXPECT_EQ(Configure({"--install", "Nobody"}).ExitCode, 2);
    EXPECT_EQ(Configure({"--install", "hand"}).ExitCode, 0);
    EXPECT_NE(Configure({"--help"}).Out.find("--uninstall ITEM"), std::string::npos);
    EXPECT_EQ(Configure({"--frobnicate"}).ExitCode, 2);

    // A mail program that runs refuses the change when nobody can be asked.
    const std::string fake = Home.Path() + "/thunderbird";
    std::filesystem::copy_file("/bin/sleep", fake);
    QProcess mailProgram;
    mailProgram.start(QString::fromStdString(fake), {"60"});
    ASSERT_TRUE(mailProgram.waitForStarted());
    run = Configure({"--uninstall", "Hand"});
    EXPECT_EQ(run.ExitCode, 3);
    EXPECT_NE(run.Err.find("Running: Mozilla: Thunderbird"), std::string::npos) << run.Err;
    mailProgram.kill();
    mailProgram.waitForFinished();

    run = Configure({"--uninstall", "Hand"});
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(Configure({"--list"}).Out, "[x] Other\n");
}

TEST_F(ConfigureBinaryTest, UninstallCancelledChangesNothingCompleteStopsTheClient) {
    const std::string accounts = "[Hand]\r\nAccount Name=Hand\r\nAccount Type=Manual\r\n"
                                 "Installed=1\r\nSMTP Port=" +
                                 std::to_string(FreeTcpPort()) +
                                 "\r\nPOP Port=" + std::to_string(FreeTcpPort()) + "\r\n";
    Home.WriteFile("PVAccounts.ini", accounts);
    // No central server: its port is closed, so the client's check fails at once.
    Home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n[SERVER]\r\nHost=127.0.0.85\r\n");
    Home.WriteFile("Whitelist.lst", "a@example.org\r\n");
    WriteAutoStartEntry(TestBinDir() + "/CorvessaClient");

    // Nobody to ask: the question's default is to abandon.
    TRun run = Configure({"UNINSTALL"});
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_NE(run.Err.find("COMPLETE (OR PARTIAL) UNINSTALL?"), std::string::npos);
    EXPECT_EQ(Home.ReadFile("PVAccounts.ini"), accounts);
    EXPECT_NE(ReadAutoStart(), "");

    auto client = StartClient();
    PumpUntil([&] { return ClientWindowExists() || client->state() == QProcess::NotRunning; },
              60000, "the client did not start");
    ASSERT_TRUE(ClientWindowExists()) << client->readAllStandardError().toStdString();

    run = Configure({"UNINSTALL", "--complete"});
    EXPECT_EQ(run.ExitCode, 1) << run.Err;
    ASSERT_TRUE(client->waitForFinished(30000));
    EXPECT_EQ(client->exitStatus(), QProcess::NormalExit);
    EXPECT_FALSE(ClientWindowExists());
    EXPECT_EQ(ReadAutoStart(), "");
    EXPECT_FALSE(std::filesystem::exists(AutoStartFile()));
    for (const char* file : {"PVAccounts.ini", "CorvessaClient.Ini", "Whitelist.lst"})
        EXPECT_FALSE(Home.Exists(file)) << file;
}

} // namespace
