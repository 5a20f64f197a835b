// The UpdateCorvessa program as the client starts it, in a program folder
// of its own beside a real client, against a local update site.
#include "platform/AsciiText.h"
#include "platform/AtomicFile.h"
#include "platform/ClientQuit.h"
#include "platform/Clock.h"
#include "platform/Events.h"
#include "platform/IniFile.h"
#include "platform/Pump.h"
#include "tests/support/TestHome.h"
#include "tests/support/UpdateSite.h"
#include "updater/uUpdateInfo.h"
#include "updater/uUpdateSignature.h"

#include <QProcess>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

class UpdaterBinaryTest : public ::testing::Test {
protected:
    void SetUp() override {
        Programs = Home.Path() + "/programs";
        fs::create_directories(Programs);
        // The updater installs beside itself, so it runs from here; the
        // client and the installer it starts are the built ones.
        std::error_code ec;
        fs::create_hard_link(TestBinDir() + "/UpdateCorvessa", Programs + "/UpdateCorvessa", ec);
        if (ec)
            fs::copy_file(TestBinDir() + "/UpdateCorvessa", Programs + "/UpdateCorvessa");
        for (const char* program : {"CorvessaClient", "Configure"})
            fs::create_symlink(TestBinDir() + "/" + program, Programs + "/" + program);
        Home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n[SERVER]\r\nAuthPort=" +
                                                 std::to_string(ClosedPort()) + "\r\n");
        Home.WriteFile("Updater.ini", "[Main]\r\nUpdate Site=" + Site.Base() +
                                          "\r\nUpdate Key=" + TUpdateSite::TestKeyHex() + "\r\n");
    }

    void TearDown() override {
        for (auto& p : Processes) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(10000);
            }
        }
        if (ClientWindowExists())
            PostQuitToClient();
        PumpUntil([] { return !ClientWindowExists(); }, 30000, "a client did not end");
    }

    QProcess* Start(const std::string& program, const QStringList& args,
                    const QString& locale = "en_US.UTF-8") {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = Home.ProgramEnvironment();
        env.insert("LC_ALL", locale);
        process->setProcessEnvironment(env);
        // Into a file, not a pipe: the programs an updater starts keep its
        // standard error, and a pipe closed when it ends would kill them on
        // their first message.
        QString output = QString::fromStdString(Home.File(program + ".out"));
        process->setStandardOutputFile(output, QIODevice::Append);
        process->setStandardErrorFile(output, QIODevice::Append);
        process->start(QString::fromStdString(Programs + "/" + program), args);
        EXPECT_TRUE(process->waitForStarted(10000));
        Processes.push_back(std::move(process));
        return Processes.back().get();
    }

    bool Ends(QProcess* process) {
        PumpUntil([process] { return process->state() == QProcess::NotRunning; }, 120000,
                  "the program did not end");
        return process->exitStatus() == QProcess::NormalExit;
    }

    TTestHome Home;
    TUpdateSite Site;
    std::string Programs;
    std::vector<std::unique_ptr<QProcess>> Processes;
};

TEST_F(UpdaterBinaryTest, ScheduledHiddenRunReplacesTheClientAndStartsItAgain) {
    TIniFile settings(Home.File("Updater.ini"));
    settings.WriteString("Main", "Visible Update", "1");
    settings.WriteString("Main", "Auto Update Days", "1");
    QProcess* client = Start("CorvessaClient", {});
    PumpUntil([] { return ClientWindowExists(); }, 60000, "the client did not start");

    std::string newClient;
    ASSERT_TRUE(ReadWholeFile(TestBinDir() + "/CorvessaClient", newClient));
    Site.Put("Information.rtf", "CorvessaPE;9.9.9.9;CorvessaClient.eee\r\n\r\nNew client\r\n");
    Site.Put("CorvessaClient.eee", newClient);

    // German dates: "13.12.26" in the short format of the system.
    const int firstDay = TClock::System().Today();
    QProcess* updater = Start("UpdateCorvessa", {"CorvessaPE;1.0.0.1", "SILENT"}, "de_DE.UTF-8");
    ASSERT_TRUE(Ends(updater));
    EXPECT_EQ(updater->exitCode(), 0) << Home.ReadFile("UpdateCorvessa.out");
    EXPECT_FALSE(THeldEvent("UpdaterRunning").IsSet());
    EXPECT_TRUE(Ends(client)); // stopped through its quit socket

    // The client's program is the fetched one now, and runs again.
    EXPECT_FALSE(fs::is_symlink(Programs + "/CorvessaClient"));
    std::string installed;
    ASSERT_TRUE(ReadWholeFile(Programs + "/CorvessaClient", installed));
    EXPECT_TRUE(installed == newClient);
    struct stat st {};
    ASSERT_EQ(::stat((Programs + "/CorvessaClient").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_FALSE(fs::exists(Programs + "/CorvessaClient.eee"));
    PumpUntil([] { return ClientWindowExists(); }, 60000, "the client was not started again");

    // The day of the check, written as the locale writes dates, reads back.
    std::string checked = settings.ReadString("Main", "Last Checked", "");
    int lastDay = TClock::System().Today();
    int day = ParseSettingsDate(checked, QLocale("de_DE"), lastDay);
    EXPECT_TRUE(day >= firstDay && day <= lastDay) << checked;
    EXPECT_EQ(settings.ReadString("Main", "Last Version", ""), "9.9.9.9");

    // So the next scheduled start is not due (two days: a midnight on the
    // way changes nothing).
    settings.WriteString("Main", "Auto Update Days", "2");
    Site.ClearRequests();
    updater = Start("UpdateCorvessa", {"CorvessaPE;9.9.9.9", "SILENT"}, "de_DE.UTF-8");
    ASSERT_TRUE(Ends(updater));
    EXPECT_EQ(updater->exitCode(), 0);
    EXPECT_TRUE(Site.Requests().empty());
}

TEST_F(UpdaterBinaryTest, OneUpdaterAtATimeAndACrashedOneDoesNotCount) {
    // A manual run waits for the user.
    QProcess* first = Start("UpdateCorvessa", {"CorvessaPE;1.0.0.1"});
    THeldEvent running("UpdaterRunning");
    PumpUntil([&] { return running.IsSet(); }, 60000, "the updater did not say it runs");

    QProcess* second = Start("UpdateCorvessa", {"CorvessaPE;1.0.0.1"});
    ASSERT_TRUE(Ends(second));
    EXPECT_EQ(second->exitCode(), 1);
    EXPECT_TRUE(running.IsSet());

    first->kill();
    ASSERT_FALSE(Ends(first));
    EXPECT_TRUE(fs::exists(Home.RuntimePath() + "/UpdaterRunning.event")); // left behind
    EXPECT_FALSE(running.IsSet());

    QProcess* third = Start("UpdateCorvessa", {"CorvessaPE;1.0.0.1"});
    PumpUntil([&] { return running.IsSet(); }, 60000, "the next updater did not start");
    third->terminate();
    Ends(third);
}

} // namespace

namespace {

struct TRun {
    int ExitCode;
    std::string Out;
};

TRun RunSignTool(const QStringList& args) {
    QProcess tool;
    tool.start(QString::fromStdString(TestBinDir() + "/corvessa-update-sign"), args);
    tool.waitForFinished(30000);
    return {tool.exitCode(), tool.readAllStandardOutput().toStdString()};
}

// The release process's tool: its signatures are what the updater checks.
TEST(UpdateSignTool, KeysAndSignaturesTheUpdaterAccepts) {
    TTestHome home;
    const QString key = QString::fromStdString(home.File("release.key"));
    TRun made = RunSignTool({"keygen", key});
    ASSERT_EQ(made.ExitCode, 0);
    TUpdateKey publicKey;
    ASSERT_TRUE(ParseUpdateKey(TrimText(made.Out), publicKey)) << made.Out;
    struct stat st {};
    ASSERT_EQ(::stat(home.File("release.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(RunSignTool({"keygen", key}).ExitCode, 1); // never over an existing key

    home.WriteFile("Setup.eee", "installer");
    ASSERT_EQ(RunSignTool({"sign", key, QString::fromStdString(home.File("Setup.eee"))}).ExitCode,
              0);
    EXPECT_TRUE(VerifySignature("installer", home.ReadFile("Setup.eee.sig"), publicKey));
    const QString hex = QString::fromStdString(UpdateKeyHex(publicKey));
    EXPECT_EQ(RunSignTool({"verify", hex, QString::fromStdString(home.File("Setup.eee"))}).ExitCode,
              0);
    home.WriteFile("Setup.eee", "changed");
    EXPECT_EQ(RunSignTool({"verify", hex, QString::fromStdString(home.File("Setup.eee"))}).ExitCode,
              3);
}

} // namespace
