// The client's main window, its pop-up menu and the notification icon's
// clicks, in-process with the stand-in installer from the build.
#include "client/proxy/uBBSocket.h"
#include "client/shell/fPalvenorClientControls.h"
#include "client/shell/uIconMgr.h"
#include "client/shell/uSkins.h"
#include "platform/Events.h"
#include "platform/IniFile.h"
#include "platform/Pump.h"
#include "shared/RZEditValue.h"
#include "tests/shell/ClientFixture.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

const char kChallengeQuestion[] = "Use of this option requires that you select\r\n"
                                  "\"Display Good Mail, Hold Bad Mail on Server\"\r\n"
                                  "under Message Handling Instructions.\r\n"
                                  "Do you wish to make this change?";

std::string Accounts(const std::string& homeSmtpHost, int homeSmtpPort) {
    return "[Home Mail]\r\n"
           "Account Name=Home Mail\r\n"
           "Installed=1\r\n"
           "OLD SMTP Port=" +
           std::to_string(homeSmtpPort) +
           "\r\n"
           "OLD POP Port=110\r\n"
           "SMTP Port=0\r\n"
           "POP Port=0\r\n"
           "SMTP Host=" +
           homeSmtpHost +
           "\r\n"
           "POP Host=pop.example.org\r\n"
           "eMail Address=me@example.org\r\n"
           "Serial=1\r\n"
           "[Work]\r\n"
           "Installed=0\r\n"
           "SMTP Host=smtp.work.example\r\n"
           "Serial=2\r\n";
}

class ClientWindowTest : public TClientFixture {
protected:
    // A client that has started (the stand-in installer signals at once).
    std::unique_ptr<TClient> Started(const std::vector<std::string>& args = {}) {
        auto client = MakeClient();
        EXPECT_TRUE(client->Start(args));
        return client;
    }

    // Stands in for the installer: a shell script.
    void ReplaceConfigure(const std::string& script) {
        std::string path = ProgramFolder + "/Configure";
        fs::remove(path);
        std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
        fs::permissions(path, fs::perms::owner_all);
    }
};

TEST_F(ClientWindowTest, LeftClicksToggleThePreviewOnlyWhileItIsAvailable) {
    struct Case {
        int msgHandling;
        bool available;
    } cases[] = {{0, true}, {1, true}, {2, false}, {3, false}, {4, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msgHandling);
        TTestHome home; // a fresh program folder and events for each case
        home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n[LOCAL]\r\nMsg Handling=" +
                                                 std::to_string(c.msgHandling) + "\r\n");
        auto client = Started();
        TIconMgr* icon = client->IconMgr();
        ASSERT_NE(icon, nullptr);
        EXPECT_EQ(client->PreviewAvailable(), c.available);

        emit icon->LeftClicked();
        if (c.available) {
            EXPECT_EQ(icon->State(), 2);
            EXPECT_EQ(icon->Current().Tip, "Preview Ready");
            EXPECT_EQ(client->SetPreview1->text(), "Preview Toggle");
            EXPECT_TRUE(client->SetPreview1->isEnabled());
        } else {
            EXPECT_EQ(icon->State(), 0);
            EXPECT_EQ(client->SetPreview1->text(), "preview off");
            EXPECT_FALSE(client->SetPreview1->isEnabled());
        }

        emit icon->LeftClicked();
        EXPECT_EQ(icon->State(), 0);
        EXPECT_EQ(icon->Current().Icon, 1);
    }
}

TEST_F(ClientWindowTest, PreviewClickReturnsToGoodMailAndTheMenuFollowsTheHandling) {
    Home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n[LOCAL]\r\nMsg Handling=1\r\n");
    auto client = Started();
    TIconMgr* icon = client->IconMgr();
    icon->ShowGoodWaiting();
    client->SetPreview1->trigger();
    EXPECT_TRUE(icon->IsPreviewState());
    client->SetPreview1->trigger();
    EXPECT_EQ(icon->State(), 1);
    EXPECT_EQ(icon->Current().Tip, "Good Mail Waiting");

    // Switched off under "Display All", the item reads right again once the
    // handling allows a preview.
    client->rgBadMessagehandling->Button(4)->click();
    emit icon->LeftClicked();
    EXPECT_EQ(client->SetPreview1->text(), "preview off");
    client->rgBadMessagehandling->Button(0)->click();
    emit client->PopupMenu1->aboutToShow();
    EXPECT_EQ(client->SetPreview1->text(), "Preview Toggle");
    EXPECT_TRUE(client->SetPreview1->isEnabled());
}

TEST_F(ClientWindowTest, ChallengeResponseAsksToShowGoodMail) {
    struct Case {
        TButton answer;
        int responseAfter;
        int handlingAfter;
        TViewFilter filterAfter;
    } cases[] = {{TButton::No, 0, 3, vfAll}, {TButton::Yes, 2, 1, vfGood}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.answer));
        TTestHome home; // a fresh program folder and events for each case
        home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n[LOCAL]\r\nMsg Handling=3\r\n"
                                             "Response Messages=0\r\n");
        Prompter.History.clear();
        auto client = Started();
        EXPECT_EQ(client->ViewFilter, vfAll);
        Prompter.QueueAnswer(c.answer);
        client->rgResponseMsgs->Button(2)->click();
        ASSERT_EQ(Prompter.History.size(), 1u);
        EXPECT_EQ(Prompter.History[0].text, kChallengeQuestion);
        EXPECT_EQ(Prompter.History[0].kind, TMsgKind::Warning);
        EXPECT_TRUE(Prompter.History[0].question);
        EXPECT_EQ(client->rgResponseMsgs->ItemIndex(), c.responseAfter);
        EXPECT_TRUE(client->rgResponseMsgs->Button(c.responseAfter)->isChecked());
        EXPECT_EQ(client->rgBadMessagehandling->ItemIndex(), c.handlingAfter);
        EXPECT_EQ(client->ViewFilter, c.filterAfter);
        EXPECT_EQ(client->Settings.ResponseMessages, c.responseAfter);
    }

    // Loading the settings never asks, though the choice is made then too.
    Home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n[LOCAL]\r\nMsg Handling=3\r\n"
                                         "Response Messages=2\r\n");
    Prompter.History.clear();
    auto client = Started();
    EXPECT_EQ(client->rgResponseMsgs->ItemIndex(), 2);
    EXPECT_TRUE(Prompter.History.empty());
}

TEST_F(ClientWindowTest, ClosingTheWindowStoresTheShownAccountAndRebuildsItsListeners) {
    QTcpServer newProvider;
    ASSERT_TRUE(newProvider.listen(QHostAddress::LocalHost, 0));
    Home.WriteFile("PVAccounts.ini", Accounts("192.0.2.1", 25));
    auto client = Started();
    client->show();
    client->Advanced1->trigger();
    ASSERT_EQ(client->cbAccounts->count(), 2);
    client->cbAccounts->setCurrentIndex(0);
    emit client->cbAccounts->activated(0);
    EXPECT_EQ(client->lStatus->text(), "Installed");
    EXPECT_EQ(client->evSMTPHost->text(), "192.0.2.1");
    EXPECT_FALSE(client->SettingsChanged);
    QPointer<TBBSocket> oldListener = client->Accounts[0].Account->SmtpListener.get();

    client->evSMTPHost->setText("127.0.0.1");
    client->evOldSMTPPort->setText(QString::number(newProvider.serverPort()));
    EXPECT_TRUE(client->SettingsChanged);
    client->close();
    EXPECT_FALSE(client->isVisible());

    TIniFile file(Home.File("PVAccounts.ini"));
    EXPECT_EQ(file.ReadString("Home Mail", "SMTP Host", ""), "127.0.0.1");
    EXPECT_EQ(file.ReadInteger("Home Mail", "Old SMTP Port", 0), newProvider.serverPort());
    EXPECT_EQ(file.ReadInteger("Home Mail", "SMTP Port", -1), 0);
    EXPECT_EQ(file.ReadString("Home Mail", "eMail Address", ""), "me@example.org");
    EXPECT_EQ(file.ReadString("Work", "SMTP Host", ""), "smtp.work.example");
    EXPECT_FALSE(file.ValueExists("Work", "POP Host"));

    // New listeners, and a connection through them reaches the new provider.
    EXPECT_TRUE(oldListener.isNull());
    TAccount* home = client->Accounts[0].Account.get();
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(home->SmtpHost, "127.0.0.1");
    QTcpSocket mailProgram;
    mailProgram.connectToHost(QHostAddress::LocalHost, home->SmtpListener->Port());
    PumpUntil([&] { return newProvider.hasPendingConnections(); }, 10000,
              "the new provider was not contacted");
}

TEST_F(ClientWindowTest, EditsBelongToTheAccountShownWhenTheyWereMade) {
    Home.WriteFile("PVAccounts.ini", Accounts("192.0.2.1", 25));
    auto client = Started();
    client->PageControl1->setCurrentWidget(client->TabSheet2);
    client->cbAccounts->setCurrentIndex(0);
    emit client->cbAccounts->activated(0);
    client->evEmailAddress->setText("new@example.org");

    // The user picks the other account: the combo already shows it when
    // its selection is reported.
    client->cbAccounts->setCurrentIndex(1);
    emit client->cbAccounts->activated(1);
    EXPECT_EQ(client->lStatus->text(), "Not Installed");
    EXPECT_EQ(client->evSMTPHost->text(), "smtp.work.example");
    EXPECT_EQ(client->evOldSMTPPort->text(), "25");
    EXPECT_FALSE(client->SettingsChanged);

    TIniFile file(Home.File("PVAccounts.ini"));
    EXPECT_EQ(file.ReadString("Home Mail", "eMail Address", ""), "new@example.org");
    EXPECT_FALSE(file.ValueExists("Work", "eMail Address"));
    ASSERT_NE(client->Accounts[0].Account, nullptr);
    EXPECT_EQ(client->Accounts[0].Account->EmailAddress, "new@example.org");

    // Leaving the tab without edits writes nothing more.
    std::string before = Home.ReadFile("PVAccounts.ini");
    client->PageControl1->setCurrentWidget(client->TabSheet1);
    EXPECT_EQ(Home.ReadFile("PVAccounts.ini"), before);
}

TEST_F(ClientWindowTest, SettingsWrittenByTheWindowFollowItsControls) {
    Home.WriteFile("CorvessaClient.Ini", "; kept\r\n"
                                         "[SERVER]\r\nTheirs=1\r\nAuthPort=80\r\n"
                                         "[PTEST]\r\nFlag=1\r\n"
                                         "[LOCAL]\r\nOther=x\r\nHoldtime=5\r\n"
                                         "Current Skin=Missing\r\n");
    auto client = Started();
    EXPECT_EQ(client->lPortStatus->text(), "Using UDP Port 80");
    EXPECT_EQ(client->evHoldTime->text(), "5");

    client->evPalvenorHost->setText("central.example.org");
    client->rgBadMessagehandling->Button(4)->click();
    client->cbAppendToOutgoing->setChecked(false);
    client->rgResponseMsgs->Button(1)->click();
    client->evHoldTime->setText("7");
    client->cbAddHeader->setChecked(true);
    client->cbNoDeleteBounce->setChecked(true);
    client->show();
    client->close();

    TIniFile ini(Home.File("CorvessaClient.Ini"));
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"SERVER", "PTEST", "LOCAL"}));
    EXPECT_EQ(ini.ReadSection("SERVER"),
              (std::vector<std::string>{"Theirs", "AuthPort", "Host", "ForewardPort", "Verify Port",
                                        "Trust Port"}));
    EXPECT_EQ(
        ini.ReadSection("LOCAL"),
        (std::vector<std::string>{"Other", "Holdtime", "Current Skin", "Msg Handling",
                                  "AppendToOutgoing", "Response Messages", "AddHeader",
                                  "NoDeleteBounce", "Recruitment Message File", "RecruitMsgType"}));
    struct Key {
        const char* section;
        const char* key;
        const char* value;
    } keys[] = {
        {"SERVER", "Host", "central.example.org"},
        {"SERVER", "AuthPort", "80"},
        {"SERVER", "Theirs", "1"},
        {"LOCAL", "Msg Handling", "4"},
        {"LOCAL", "AppendToOutgoing", "0"},
        {"LOCAL", "Response Messages", "1"},
        {"LOCAL", "Holdtime", "7"},
        {"LOCAL", "AddHeader", "1"},
        {"LOCAL", "NoDeleteBounce", "1"},
        {"LOCAL", "Other", "x"},
        // A skin this folder lacks keeps its name; the built-in one shows.
        {"LOCAL", "Current Skin", "Missing"},
    };
    for (const Key& k : keys)
        EXPECT_EQ(ini.ReadString(k.section, k.key, "?"), k.value) << k.key;
    EXPECT_EQ(Home.ReadFile("CorvessaClient.Ini").rfind("; kept\r\n", 0), 0u);
    EXPECT_EQ(client->SkinManager()->CurrentSkin(), "Desert");
}

TEST_F(ClientWindowTest, ChoiceOutOfRangeIsClamped) {
    Home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n[LOCAL]\r\nMsg Handling=9\r\n"
                                         "Response Messages=-4\r\n");
    auto client = Started();
    EXPECT_EQ(client->rgBadMessagehandling->ItemIndex(), 4);
    EXPECT_EQ(client->Settings.MsgHandling, 4);
    EXPECT_EQ(client->rgResponseMsgs->ItemIndex(), -1);
    EXPECT_EQ(client->ViewFilter, vfAll);
}

TEST_F(ClientWindowTest, ChangeOfSkinSavesTheSettings) {
    Home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n");
    fs::create_directories(Home.File("Skins"));
    Home.WriteFile("Skins/Night.qss", "QWidget { background-color: #202020; }\n");
    auto client = Started();
    EXPECT_EQ(client->SkinManager()->CurrentSkin(), "Desert");
    client->SkinManager()->Apply("Night");
    TIniFile ini(Home.File("CorvessaClient.Ini"));
    EXPECT_EQ(ini.ReadString("LOCAL", "Current Skin", ""), "Night");
    EXPECT_EQ(client->Settings.CurrentSkin, "Night");
    client->SkinManager()->Apply("Desert");
    EXPECT_EQ(ini.ReadString("LOCAL", "Current Skin", ""), "Desert");
}

TEST_F(ClientWindowTest, MenuItemsAndAutoUpdateFollowTheUpdater) {
    for (bool present : {false, true}) {
        SCOPED_TRACE(present);
        TTestHome home; // a fresh program folder and events for each case
        home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n");
        fs::remove(ProgramFolder + "/UpdateCorvessa");
        if (present)
            std::ofstream(ProgramFolder + "/UpdateCorvessa") << "not a program";
        auto client = Started();

        std::vector<std::string> captions;
        for (QAction* action : client->PopupMenu1->actions())
            captions.push_back(action->text().toStdString());
        EXPECT_EQ(captions,
                  (std::vector<std::string>{"Configure", "Advanced", "Reply Desk", "Preview Toggle",
                                            "Auto-Update", "Help (Also Use F1)", "Quit"}));
        emit client->PopupMenu1->aboutToShow();
        EXPECT_EQ(client->AutoUpdate1->isEnabled(), present);

        // The window's activation lets the daily check run again.
        client->AutoUpdateAllowed = !present;
        client->FormActivate();
        EXPECT_EQ(client->AutoUpdateAllowed, present);
        if (present) {
            client->AutoUpdate1->trigger();
            EXPECT_EQ(client->PendingUpdaterArgs, client->VersionTag);
            EXPECT_FALSE(client->AutoUpdateAllowed);
        }
    }
}

TEST_F(ClientWindowTest, MenuShowsTheWindowOnItsTabsAndQuitAsksToEnd) {
    Home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n[SERVER]\r\nAuthPort=80\r\n");
    auto client = Started();
    EXPECT_FALSE(client->isVisible());
    EXPECT_EQ(client->windowTitle().toStdString(),
              "Corvessa Client (v." + client->VersionText + ")");
    client->Advanced1->trigger();
    EXPECT_TRUE(client->isVisible());
    EXPECT_EQ(client->PageControl1->currentWidget(), client->TabSheet2);
    EXPECT_EQ(client->lPortStatus->text(), "Using UDP Port 80");
    client->close();
    EXPECT_FALSE(client->isVisible());
    client->Configure1->trigger();
    EXPECT_TRUE(client->isVisible());
    EXPECT_EQ(client->PageControl1->currentWidget(), client->TabSheet1);

    int quits = 0;
    QObject::connect(client.get(), &TClient::QuitRequested, [&] { ++quits; });
    client->Quit1->trigger();
    EXPECT_EQ(quits, 1);
}

TEST_F(ClientWindowTest, HelpOpensAtTheContextOfWhatIsShown) {
    Home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n");
    std::vector<int> contexts;
    TClient::TOptions options = Options();
    options.ShowHelp = [&](int context) { contexts.push_back(context); };
    TClient client(options);
    ASSERT_TRUE(client.Start({}));

    client.HelpF11->trigger();
    QKeyEvent f1(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
    QApplication::sendEvent(client.PopupMenu1, &f1);
    EXPECT_EQ(contexts, (std::vector<int>{150, 10}));
}

TEST_F(ClientWindowTest, RecruitmentButtonsWithoutAnAccount) {
    Home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n");
    auto client = Started();
    ASSERT_EQ(client->CurrentAccount, nullptr);
    client->bRecruitment->click();
    EXPECT_EQ(Prompter.LastText(), "An email account must be installed first.");
    client->Button1->click();
    EXPECT_EQ(Prompter.LastText(), "No Accounts Active");
}

TEST_F(ClientWindowTest, InteractiveInstallReloadsTheAccountsHoweverConfigureEnds) {
    struct Case {
        const char* name;
        const char* script; // nullptr: the stand-in from the build; "": none at all
        const char* message;
        const char* logged;
    } cases[] = {
        {"signals", nullptr, nullptr, nullptr},
        {"cannot start", "", "Corvessa Configure could not be started", nullptr},
        {"ends silently", "exit 0", nullptr, "Configure ended without signalling ConfigureWait"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTestHome home; // a fresh program folder and events for each case
        home.WriteFile("PVAccounts.ini", Accounts("192.0.2.1", 25));
        // The previous case's installer may still be on its way out: a file
        // that is being run cannot be written over, but it can be removed.
        fs::remove(ProgramFolder + "/Configure");
        fs::copy_file(TestBinDir() + "/Configure", ProgramFolder + "/Configure");
        Prompter.History.clear();
        auto client = Started();
        ASSERT_EQ(client->Accounts.size(), 2u);
        if (c.script && !*c.script)
            fs::remove(ProgramFolder + "/Configure");
        else if (c.script)
            ReplaceConfigure(c.script);
        // What the installer leaves: a third account.
        home.WriteFile("PVAccounts.ini",
                       Accounts("192.0.2.1", 25) + "[Third]\r\nInstalled=1\r\nSerial=3\r\n");

        client->Button2->click();

        EXPECT_EQ(client->Accounts.size(), 3u);
        EXPECT_NE(client->Accounts[2].Account, nullptr);
        EXPECT_EQ(client->cbAccounts->count(), 3);
        EXPECT_FALSE(TNamedEvent("ConfigureWait").IsSet());
        if (c.message) {
            ASSERT_FALSE(Prompter.History.empty());
            EXPECT_EQ(Prompter.LastText().rfind(c.message, 0), 0u) << Prompter.LastText();
        } else {
            EXPECT_TRUE(Prompter.History.empty());
        }
        std::string log = home.ReadFile("ErrorLog.txt");
        if (c.logged) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
    }
}

TEST_F(ClientWindowTest, QuitWhileConfigureRunsEndsTheInstallWait) {
    Home.WriteFile("PVAccounts.ini", Accounts("192.0.2.1", 25));
    auto client = Started();
    std::string pidFile = Home.File("configure.pid");
    ReplaceConfigure("echo $$ > '" + pidFile + "'\nexec sleep 60");
    QObject::connect(client.get(), &TClient::QuitRequested, qApp, &QCoreApplication::quit);

    // As in the program: the click and the quit arrive through the main loop.
    QTimer::singleShot(0, client.get(), [&] { client->bInstall->click(); });
    QTimer::singleShot(0, client.get(), [&] {
        PumpUntil([&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; }, 10000,
                  "Configure did not start");
        client->Quit1->trigger();
    });
    QApplication::exec();

    // The accounts stay closed: the shut-down follows.
    ASSERT_EQ(client->Accounts.size(), 2u);
    EXPECT_EQ(client->Accounts[0].Account, nullptr);
    std::ifstream in(pidFile);
    pid_t pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGTERM);
}

TEST_F(ClientWindowTest, PostedObjectIsFreedOnTheMainThreadUnderTheLock) {
    Home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n");
    auto client = Started();

    struct TSession : QObject {
        TClient* Client;
        QThread** FreedOn;
        bool* LockHeld;
        ~TSession() override {
            *FreedOn = QThread::currentThread();
            std::thread probe([this] {
                *LockHeld = !Client->DeferredFreeLock.try_lock();
                if (!*LockHeld)
                    Client->DeferredFreeLock.unlock();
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

    std::thread watchdog([&] { client->PostFreeObject(session); });
    watchdog.join();
    EXPECT_EQ(freedOn, nullptr);
    PumpUntil([&] { return freedOn != nullptr; }, 10000, "the object was not freed");
    EXPECT_EQ(freedOn, QThread::currentThread());
    EXPECT_TRUE(lockHeld);
}

} // namespace
