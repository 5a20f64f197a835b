// The client core's start-up, settings and account file, in-process with
// the stand-in installer from the build, and no widgets at all.
#include "client/outgoing/uSmtpSession.h"
#include "client/proxy/uBBSocket.h"
#include "client/shell/uSessionBroker.h"
#include "client/shell/uUpdaterStart.h"
#include "platform/IniFile.h"
#include "platform/Pump.h"
#include "shared/uProductSite.h"
#include "tests/shell/ClientFixture.h"
#include "tests/support/FakeProvider.h"
#include "tests/support/TestClient.h"

#include <QTcpServer>
#include <QThread>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace fs = std::filesystem;

namespace {

using ClientStartTest = TClientFixture;

// Two sections: "Home Mail" is installed with its local ports at 0, and "Work" is not installed;
// the upper-case "OLD POP Port" key is matched although it is spelled differently.
const char kAccounts[] = "[Home Mail]\r\n"
                         "Account Name=Home Mail\r\n"
                         "Installed=1\r\n"
                         "OLD SMTP Port=0\r\n"
                         "OLD POP Port=995\r\n"
                         "SMTP Port=0\r\n"
                         "POP Port=0\r\n"
                         "SMTP Host=192.168.0.1\r\n"
                         "POP Host=pop.example.org\r\n"
                         "eMail Address=me@example.org\r\n"
                         "Serial=7\r\n"
                         "[Work]\r\n"
                         "Installed=0\r\n"
                         "Serial=8\r\n";

// Without an account file and without the PTEST flag, Start refuses and names the missing account
// file.
TEST_F(ClientStartTest, NoAccountFileAndNoPortTestEndsWithItsReason) {
    auto client = MakeCore();
    EXPECT_FALSE(client->Start({}));
    EXPECT_TRUE(client->NoAccounts());
    EXPECT_EQ(client->ExitCode(), ceNothingToServe);
    EXPECT_EQ(client->Refusal().rfind(
                  "Nothing to serve: there is no account in " + Home.File("PVAccounts.ini"), 0),
              0u)
        << client->Refusal();
    // No box: the error log (and standard error) has it.
    EXPECT_TRUE(Prompter.History.empty());
    // The refusal goes to the error log in the home folder, not to a prompter box.
    EXPECT_NE(Home.ReadFile("ErrorLog.txt").find(client->Refusal()), std::string::npos);
    EXPECT_FALSE(client->RunningSignalled());
}

TEST_F(ClientStartTest, PassedPortTestServesWithoutAccounts) {
    // The PTEST flag lets the client start and serve even with no account.
    Home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n");
    auto client = MakeCore();
    ASSERT_TRUE(client->Start({}));
    EXPECT_TRUE(client->RunningSignalled());
    EXPECT_TRUE(client->Accounts().empty());
    EXPECT_NE(client->ServingSummary().find("No account is installed, so nothing is served yet. "
                                            "Add one with the installer"),
              std::string::npos)
        << client->ServingSummary();
    client->Shutdown();
    EXPECT_FALSE(client->RunningSignalled());
}

TEST_F(ClientStartTest, SettingsAreWrittenInTableOrderKeepingForeignKeys) {
    // "SomeoneElses" is not one of the client's keys; it must keep its first place in LOCAL while
    // the client's own keys follow in a fixed order.
    Home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n[LOCAL]\r\nSomeoneElses=x\r\n"
                                         "Holdtime=9\r\n");
    auto client = MakeCore();
    ASSERT_TRUE(client->Start({}));
    EXPECT_EQ(client->Settings().Holdtime, 9);
    client->Settings().RecruitMsgType = 0;
    // Shutdown writes the settings, including the changed RecruitMsgType, which the next run reads
    // back.
    client->Shutdown();

    TIniFile ini(Home.File("CorvessaClient.Ini"));
    EXPECT_EQ(ini.ReadSection("SERVER"),
              (std::vector<std::string>{"Host", "AuthPort", "ForewardPort", "Verify Port",
                                        "Trust Port"}));
    EXPECT_EQ(ini.ReadSection("LOCAL"),
              (std::vector<std::string>{"SomeoneElses", "Holdtime", "Msg Handling",
                                        "AppendToOutgoing", "Response Messages", "AddHeader",
                                        "NoDeleteBounce", "Recruitment Message File",
                                        "RecruitMsgType", "Current Skin", "Challenges Per Hour"}));
    EXPECT_EQ(ini.ReadSection("PTEST"), (std::vector<std::string>{"Flag"}));
    EXPECT_EQ(ini.ReadString("SERVER", "Host", ""), "localhost");

    // A value written by one run is read back by the next.
    auto next = MakeCore();
    ASSERT_TRUE(next->Start({}));
    EXPECT_EQ(next->Settings().RecruitMsgType, 0);
}

TEST_F(ClientStartTest, AccountFileIsReadWithItsDefaultsAndSpellings) {
    Home.WriteFile("PVAccounts.ini", kAccounts);
    auto client = MakeCore();
    ASSERT_TRUE(client->Start({}));
    ASSERT_EQ(client->Accounts().size(), 2u);
    EXPECT_EQ(client->Accounts()[1].Name, "Work");
    // The uninstalled account has a name entry but no account object.
    EXPECT_EQ(client->Accounts()[1].Account, nullptr);
    TAccount* home = client->Accounts()[0].Account.get();
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(home->Name, "Home Mail");
    EXPECT_EQ(home->OldSmtpPort, 0);
    EXPECT_EQ(home->OldPopPort, 995); // "OLD POP Port" read as "Old POP Port"
    EXPECT_EQ(home->SmtpHost, "192.168.0.1");
    EXPECT_EQ(home->EmailAddress, "me@example.org");
    // The uninstalled account's slot holds 0 instead of its serial 8, so the array lines up with
    // Accounts().
    EXPECT_EQ(client->GetAccountSerials(), (TSerialArray{7, 0}));
    // Where it serves, for a person at a terminal: the ports listened on.
    const std::string summary = client->ServingSummary();
    EXPECT_NE(summary.find(
                  "\"Home Mail\": SMTP on 127.0.0.1:" + std::to_string(home->SmtpListener->Port()) +
                  " for 192.168.0.1:25, POP3 on 127.0.0.1:" +
                  std::to_string(home->PopListener->Port()) + " for pop.example.org:995"),
              std::string::npos)
        << summary;
    EXPECT_EQ(summary.find("Work"), std::string::npos) << summary;
    // Without settings the central server is localhost on four UDP ports starting at 2600.
    EXPECT_NE(summary.find("Central server: localhost, UDP ports 2600, 2601, 2602, 2603"),
              std::string::npos)
        << summary;
}

// A taken port stops its own account only, and the next load of the
// accounts tries it again.
TEST_F(ClientStartTest, APortInUseStopsItsAccountOnlyUntilTheNextLoad) {
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    const quint16 busyPort = taken.serverPort();
    const std::string busy = std::to_string(busyPort);
    std::string accounts = kAccounts;
    // The first match of "\nSMTP Port=0" is Home Mail's local SMTP port, since "OLD SMTP Port" has
    // "O" after its line feed; skipping the line feed, eleven characters are replaced by the busy
    // port.
    accounts.replace(accounts.find("\nSMTP Port=0") + 1, 11, "SMTP Port=" + busy);
    // A third account with local ports at 0 shows that other accounts are still served.
    accounts += "[Other]\r\nInstalled=1\r\nSMTP Host=127.0.0.1\r\nPOP Host=127.0.0.1\r\n"
                "Serial=9\r\n";
    Home.WriteFile("PVAccounts.ini", accounts);
    auto client = MakeCore();
    ASSERT_TRUE(client->Start({}));
    ASSERT_EQ(client->Accounts().size(), 3u);
    const TClientCore::TAccountEntry& home = client->Accounts()[0];
    EXPECT_FALSE(home.Served());
    EXPECT_EQ(home.NotServed, TClientCore::nsPortUnavailable);
    ASSERT_NE(home.Account, nullptr);
    // Neither of its ports: the POP3 one was free, yet is not opened.
    EXPECT_EQ(home.Account->SmtpListener, nullptr);
    EXPECT_EQ(home.Account->PopListener, nullptr);
    EXPECT_TRUE(client->Accounts()[2].Served());
    // Its serial still counts: a session of the other account must not
    // take its list entries for those of an account that has gone.
    EXPECT_EQ(client->GetAccountSerials(), (TSerialArray{7, 0, 9}));
    const std::string why = "Cannot listen on port " + busy + " (127.0.0.1)";
    EXPECT_EQ(home.NotServedReason.rfind(why, 0), 0u) << home.NotServedReason;
    EXPECT_NE(Home.ReadFile("ErrorLog.txt").find("Cannot serve the account \"Home Mail\": " + why),
              std::string::npos);
    // The tray tip is checked against only the first 30 characters of the reason.
    EXPECT_EQ(
        client->Tray().Current().Tip.rfind("\"Home Mail\" not served: " + why.substr(0, 30), 0), 0u)
        << client->Tray().Current().Tip;
    const std::string summary = client->ServingSummary();
    EXPECT_EQ(summary.find("\"Home Mail\""), std::string::npos) << summary;
    EXPECT_NE(summary.find("\"Other\": SMTP on 127.0.0.1:"), std::string::npos) << summary;

    // Free again: the next load serves it.
    taken.close();
    // Reloading the accounts tries the freed port again, and Home Mail now listens on it.
    client->ReloadAccounts();
    EXPECT_TRUE(client->Accounts()[0].Served());
    EXPECT_EQ(client->Accounts()[0].Account->SmtpListener->Port(), busyPort);
    EXPECT_TRUE(client->Accounts()[2].Served());
}

TEST_F(ClientStartTest, SecondInstanceShowsTheMessageAndTouchesNothing) {
    Home.WriteFile("PVAccounts.ini", kAccounts);
    auto first = MakeCore();
    ASSERT_TRUE(first->Start({}));
    std::string settings = Home.ReadFile("CorvessaClient.Ini");

    auto second = MakeCore();
    // The second instance refuses with ceAlreadyRunning and a message box, and the first stays
    // running.
    EXPECT_FALSE(second->Start({}));
    EXPECT_EQ(second->ExitCode(), ceAlreadyRunning);
    EXPECT_EQ(Prompter.LastText(), "Only one Corvessa Client can run at a time.");
    second->Shutdown();
    EXPECT_TRUE(first->RunningSignalled());
    // The settings file is byte for byte the same, so the second instance wrote nothing.
    EXPECT_EQ(Home.ReadFile("CorvessaClient.Ini"), settings);
}

TEST_F(ClientStartTest, UpdaterReplacementAndTheDailyCheck) {
    Home.WriteFile("PVAccounts.ini", kAccounts);
    std::ofstream(ProgramFolder + "/UpdateCorvessa") << "old";
    std::ofstream(ProgramFolder + "/UpdateCorvessa.eee") << "new";
    Clock.SetDay(46000);
    auto client = MakeCore();
    // The "UPDATED" argument makes Start put the ".eee" file in place of UpdateCorvessa.
    ASSERT_TRUE(client->Start({"UPDATED"}));
    EXPECT_TRUE(client->Updater().Available());
    EXPECT_FALSE(fs::exists(ProgramFolder + "/UpdateCorvessa.eee"));
    std::ifstream in(ProgramFolder + "/UpdateCorvessa");
    std::string content;
    in >> content;
    EXPECT_EQ(content, "new");

    // A build that keeps the placeholder update site, with no site in
    // Updater.ini, starts no daily check at all.
    client->Updater().SetDailyCheckAllowed(true);
    // When the build's update site is only the placeholder and Updater.ini names none, the daily
    // check queues nothing and stays allowed.
    if (!kUpdateSiteReal) {
        Clock.AddDays(1);
        client->Updater().DailyCheck();
        EXPECT_TRUE(client->Updater().PendingArgs().empty());
        EXPECT_TRUE(client->Updater().DailyCheckAllowed());
    }

    // With a site: no silent check on the day of an update, one on the
    // next day.
    Home.WriteFile("Updater.ini", "[Main]\r\nUpdate Site=http://127.0.0.1:9/\r\n");
    // The same day as the update queues no check, while the next day queues one with " SILENT"
    // after the version tag and disallows further daily checks.
    client->Updater().DailyCheck();
    EXPECT_TRUE(client->Updater().PendingArgs().empty());
    Clock.AddDays(1);
    client->Updater().DailyCheck();
    EXPECT_EQ(client->Updater().PendingArgs(), client->VersionTag() + " SILENT");
    EXPECT_FALSE(client->Updater().DailyCheckAllowed());
}

TEST_F(ClientStartTest, ChoiceOutOfRangeIsClampedAndTheViewFollowsTheHandling) {
    Home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n[LOCAL]\r\nMsg Handling=9\r\n"
                                         "Response Messages=-4\r\n");
    auto client = MakeCore();
    ASSERT_TRUE(client->Start({}));
    // Out-of-range choices are clamped to their bounds: 9 becomes 4 and -4 becomes -1.
    EXPECT_EQ(client->Settings().MsgHandling, 4);
    EXPECT_EQ(client->Settings().ResponseMessages, -1);
    // The view filter and the preview follow the message handling: handling 4 shows all and has no
    // preview, while mhDeleteBad shows the good ones and offers a preview.
    EXPECT_EQ(client->ViewFilter(), vfAll);
    EXPECT_FALSE(client->PreviewAvailable());
    client->Settings().MsgHandling = mhDeleteBad;
    EXPECT_EQ(client->ViewFilter(), vfGood);
    EXPECT_TRUE(client->PreviewAvailable());
}

// Without a window the core keeps the icon's state itself, and a return
// to normal lets the daily update check run again.
TEST_F(ClientStartTest, WithoutAWindowTheIconStateIsKept) {
    Home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n");
    std::ofstream(ProgramFolder + "/UpdateCorvessa") << "not a program";
    auto client = MakeCore();
    ASSERT_TRUE(client->Start({}));
    client->Tray().ShowGoodWaiting();
    EXPECT_EQ(client->Tray().State(), isGoodWaiting);
    client->Updater().SetDailyCheckAllowed(false);
    // Returning the icon to normal allows the daily update check again.
    client->Tray().ShowNormal();
    EXPECT_EQ(client->Tray().State(), isNormal);
    EXPECT_TRUE(client->Updater().DailyCheckAllowed());
}

TEST_F(ClientStartTest, PostedObjectIsFreedOnTheMainThreadUnderTheLock) {
    Home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n");
    auto client = MakeCore();
    ASSERT_TRUE(client->Start({}));

    struct TSession : QObject {
        TClientCore* Client;
        QThread** FreedOn;
        bool* LockHeld;
        ~TSession() override {
            *FreedOn = QThread::currentThread();
            // The probe runs on another thread, so its try_lock fails only when the lock is held
            // by some thread; it unlocks after a successful try to leave the lock as it found it.
            std::thread probe([this] {
                *LockHeld = !Client->DeferredFreeLock().try_lock();
                if (!*LockHeld)
                    Client->DeferredFreeLock().unlock();
            });
            probe.join();
        }
    };
    QThread* freedOn = nullptr;
    bool lockHeld = false;
    auto* session = new TSession;
    session->Client = client.get();
    session->FreedOn = &freedOn;
    session->LockHeld = &lockHeld;

    // The object is posted from another thread; it must not be freed there, only later on the main
    // thread while events are handled.
    std::thread watchdog([&] { client->PostFreeObject(session); });
    watchdog.join();
    EXPECT_EQ(freedOn, nullptr);
    PumpUntil([&] { return freedOn != nullptr; }, 10000, "the object was not freed");
    EXPECT_EQ(freedOn, QThread::currentThread());
    // The destructor found the deferred-free lock held, so the object is freed under that lock.
    EXPECT_TRUE(lockHeld);
}

// Each SMTP connection has its own session: one mail program starting a
// session while another is in the middle of its AUTH exchange must not
// make that one's password visible on the diagnostic display.
TEST_F(ClientStartTest, EachSmtpSessionMasksItsOwnSecrets) {
    TCentralProcess central;
    UseCentral(central);
    TFakeProvider smtp(TFakeProtocol::Smtp);
    smtp.SetLogin("joe", "s3cret");
    smtp.Start(TFakeProvider::ThisThread);
    // The account's provider port ("OLD SMTP Port") points at the fake provider, and its local
    // port is chosen freely.
    Home.WriteFile("PVAccounts.ini", "[Home]\r\nInstalled=1\r\nSMTP Host=127.0.0.1\r\n"
                                     "OLD SMTP Port=" +
                                         std::to_string(smtp.Port()) +
                                         "\r\nPOP Host=127.0.0.1\r\nSerial=1\r\n");
    struct TLines : TClientView {
        std::vector<std::string> Lines;
        void DiagnosticLine(const std::string& text) override { Lines.push_back(text); }
    } view;
    auto client = MakeCore();
    client->SetView(&view);
    // The "SHOW" argument makes the sessions send their lines to the view's diagnostic display.
    ASSERT_TRUE(client->Start({"SHOW"}));
    const quint16 port = client->Accounts()[0].Account->SmtpListener->Port();

    TTestClient first, second;
    first.Connect(port);
    first.WaitFor("220 ");
    first.Send("EHLO me\r\nAUTH LOGIN\r\n");
    first.WaitFor("334 VXNlcm5hbWU6\r\n");
    // The second connection opens in the middle of the first one's AUTH exchange, the case where a
    // shared session would mix their states.
    second.Connect(port);
    second.WaitFor("220 ");
    first.Send("am9l\r\n");
    first.WaitFor("334 UGFzc3dvcmQ6\r\n");
    second.Send("EHLO other\r\n");
    second.WaitFor("250 ");
    first.Send("czNjcmV0\r\n");
    first.WaitFor("235 ");

    // Two live sessions, one for each connection.
    EXPECT_EQ(client->Sessions().Live().size(), 2u);
    int masked = 0;
    for (const std::string& line : view.Lines) {
        EXPECT_EQ(line.find("am9l"), std::string::npos) << line;
        EXPECT_EQ(line.find("czNjcmV0"), std::string::npos) << line;
        masked += line == "********";
    }
    // Each of the two lines sent after the 334 replies appears masked once, while the second
    // client's EHLO stays readable.
    EXPECT_EQ(masked, 2);
    EXPECT_NE(std::find(view.Lines.begin(), view.Lines.end(), "EHLO other"), view.Lines.end());
}

// While the central server cannot be reached, the sessions' checks of it
// tell the user once; after it has answered again, the next time it
// cannot be reached is told again.
TEST_F(ClientStartTest, TheOfflineMessageIsShownOnceUntilTheServerIsBack) {
    // A fixed base port lets the central server be restarted on the same ports it used before.
    const std::string base = std::to_string(FreeUdpPorts(4));
    auto central = std::make_unique<TCentralProcess>(std::vector<std::string>{"--base-port", base});
    Home.WriteFile("CorvessaClient.Ini", CentralSection(*central) + "[PTEST]\r\nFlag=1\r\n");
    auto client = MakeCore();
    ASSERT_TRUE(client->Start({}));
    TRequestId next = 0;
    // Each check sends a CheckServer request with a new id through the broker and handles events
    // until the answer comes.
    auto check = [&] {
        std::optional<bool> reachable;
        client->Broker().Carry({++next, rq::CheckServer{}},
                               [&](const TSessionAnswer& answer) { reachable = answer.Yes; });
        PumpUntil([&] { return reachable.has_value(); }, 30000);
        return reachable.value_or(true);
    };
    auto shown = [&] {
        // Counts the boxes that showed the offline message, so repeated checks can be told apart
        // from new ones.
        return std::count_if(Prompter.History.begin(), Prompter.History.end(),
                             [](const auto& box) { return box.text == kOfflineMessage; });
    };

    central->Stop();
    EXPECT_FALSE(check());
    // A second failed check shows no new box while the server is still down.
    EXPECT_FALSE(check());
    EXPECT_EQ(shown(), 1);
    central = std::make_unique<TCentralProcess>(std::vector<std::string>{"--base-port", base});
    EXPECT_TRUE(check());
    EXPECT_EQ(shown(), 1);
    central->Stop();
    // After one answer from the restarted server, the next failure shows the message again.
    EXPECT_FALSE(check());
    EXPECT_EQ(shown(), 2);
}

} // namespace
