// The client's main window, its pop-up menu and the notification icon's
// clicks, in-process with the stand-in installer from the build. The tests
// work the window through its controls, found by name, as a user would.
#include "client/shell/fPalvenorClient.h"

#include "client/proxy/uBBSocket.h"
#include "client/shell/fPalvenorClientControls.h"
#include "client/shell/uIconMgr.h"
#include "client/shell/uSkins.h"
#include "client/shell/uUpdaterStart.h"
#include "platform/AppException.h"
#include "platform/Events.h"
#include "platform/IniFile.h"
#include "platform/Pump.h"
#include "shared/RZEditValue.h"
#include "tests/shell/ClientFixture.h"
#include "tests/support/ScopedProcess.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTextBlock>
#include <QThread>
#include <QTimer>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The exact warning the prompter must record when the response option that needs good mail shown
// is picked; it is compared whole, so its CRLF breaks and quotes must match the client's text.
const char kChallengeQuestion[] = "Use of this option requires that you select\r\n"
                                  "\"Display Good Mail, Hold Bad Mail on Server\"\r\n"
                                  "under Message Handling Instructions.\r\n"
                                  "Do you wish to make this change?";

// Builds an accounts file of two sections. "Home Mail" is installed, takes its SMTP host and OLD
// SMTP port from the arguments, and has local ports of 0. "Work" is not installed and has only a
// host and a serial. Tests rely on Work lacking POP Host and eMail Address. One test finds the
// first "SMTP Port=0"; with port 25 that is Home Mail's local port line, since "OLD SMTP Port=25"
// does not contain it.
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

// The window as a user sees it: its controls, found by their names.
struct TWindow {
    // A reference, not ownership: a TWindow must not outlive the client it looks into.
    TClient& Client;

    // findChild searches the client's whole object tree by object name and returns one match. A
    // missing control throws with its name, so a renamed control fails the test with a readable
    // message instead of a null dereference.
    template <class T> T* Find(const char* name) const {
        T* found = Client.findChild<T*>(name);
        if (!found)
            throw std::runtime_error(std::string("no control named ") + name);
        return found;
    }
    TRadioGroup* Group(const char* name) const { return Find<TRadioGroup>(name); }
    QAction* Action(const char* name) const { return Find<QAction>(name); }
    QLineEdit* Edit(const char* name) const { return Find<QLineEdit>(name); }
    QLabel* Label(const char* name) const { return Find<QLabel>(name); }
    QPushButton* Button(const char* name) const { return Find<QPushButton>(name); }
    QComboBox* Accounts() const { return Find<QComboBox>("cbAccounts"); }
    QTabWidget* Tabs() const { return Find<QTabWidget>("PageControl1"); }
    QMenu* Menu() const { return Find<QMenu>("PopupMenu1"); }
    // setCurrentIndex alone emits currentIndexChanged but not activated, which is the signal of a
    // user's choice. Emitting activated afterwards reproduces a pick in which the combo already
    // shows the new account when the selection is reported.
    void ChooseAccount(int index) const {
        Accounts()->setCurrentIndex(index);
        emit Accounts()->activated(index);
    }
};

// Each test gets the fixture's home folder, program folder, prompter and helpers; tests that loop
// over cases make their own TTestHome per case.
class ClientWindowTest : public TClientFixture {
protected:
    // A desktop with a notification area, unless a test says otherwise.
    TClient::TOptions Options(bool tray = true) {
        // Copying CoreOptions into the base-class part keeps the fixture's core settings and
        // leaves the window's own options at their defaults, except the tray flag set next.
        TClient::TOptions options;
        static_cast<TClientCoreOptions&>(options) = CoreOptions();
        options.TrayAvailable = tray;
        return options;
    }

    // A client that has started (the stand-in installer signals at once).
    std::unique_ptr<TClient> Started(const std::vector<std::string>& args = {}) {
        // EXPECT rather than ASSERT, since an ASSERT cannot be used in a function that returns a
        // value; a failed start is recorded and the client is still handed back.
        auto client = std::make_unique<TClient>(Options());
        EXPECT_TRUE(client->Start(args));
        return client;
    }

    // Stands in for the installer: a shell script.
    void ReplaceConfigure(const std::string& script) {
        // Removing first means a copy that may still be running is never written over; the new
        // file simply takes the name. owner_all then makes the script executable by its owner.
        std::string path = ProgramFolder + "/Configure";
        fs::remove(path);
        std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
        fs::permissions(path, fs::perms::owner_all);
    }
};

// Handling 0 and 1 allow the preview; 2 to 4 do not. Where it is allowed, a first left click
// enters state 2 with the "Preview Ready" tip; otherwise the icon stays in state 0 with the item
// disabled. In every case the second click ends in state 0 showing icon 1.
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
        TWindow window{*client};
        TIconMgr* icon = client->IconMgr();
        ASSERT_NE(icon, nullptr);
        EXPECT_EQ(client->Core().PreviewAvailable(), c.available);
        QAction* preview = window.Action("SetPreview1");

        // The signal is emitted directly, so the test does not depend on a real notification area
        // delivering the click.
        emit icon->LeftClicked();
        if (c.available) {
            EXPECT_EQ(icon->State(), 2);
            EXPECT_EQ(icon->Current().Tip, "Preview Ready");
            EXPECT_EQ(preview->text(), "Preview Toggle");
            EXPECT_TRUE(preview->isEnabled());
        } else {
            EXPECT_EQ(icon->State(), 0);
            EXPECT_EQ(preview->text(), "preview off");
            EXPECT_FALSE(preview->isEnabled());
        }

        emit icon->LeftClicked();
        EXPECT_EQ(icon->State(), 0);
        EXPECT_EQ(icon->Current().Icon, 1);
    }
}

TEST_F(ClientWindowTest, PreviewClickReturnsToGoodMailAndTheMenuFollowsTheHandling) {
    Home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n[LOCAL]\r\nMsg Handling=1\r\n");
    auto client = Started();
    TWindow window{*client};
    TIconMgr* icon = client->IconMgr();
    QAction* preview = window.Action("SetPreview1");
    // Starting from good mail waiting (state 1) lets the second trigger show that leaving the
    // preview returns to that state rather than to state 0.
    icon->ShowGoodWaiting();
    preview->trigger();
    EXPECT_TRUE(icon->IsPreviewState());
    preview->trigger();
    EXPECT_EQ(icon->State(), 1);
    EXPECT_EQ(icon->Current().Tip, "Good Mail Waiting");

    // Switched off under "Display All", the item reads right again once the
    // handling allows a preview.
    window.Group("rgBadMessagehandling")->Button(4)->click();
    // Under handling 4 a left click refreshes the item to "preview off".
    emit icon->LeftClicked();
    EXPECT_EQ(preview->text(), "preview off");
    window.Group("rgBadMessagehandling")->Button(0)->click();
    // Emitting aboutToShow runs what the menu does before it opens, without showing it; this is
    // where the item's text and enabled state are read afresh from the handling.
    emit window.Menu()->aboutToShow();
    EXPECT_EQ(preview->text(), "Preview Toggle");
    EXPECT_TRUE(preview->isEnabled());
}

// Picking response option 2 under handling 3 asks the warning question. No keeps response 0,
// handling 3 and the all-mail filter. Yes takes response 2 and moves handling to 1 with the
// good-mail filter. In both cases the stored settings follow the group.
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
        // Prompter belongs to the fixture and outlives each case, so its history is cleared before
        // the count of one question is checked.
        Prompter.History.clear();
        auto client = Started();
        TWindow window{*client};
        TRadioGroup* responses = window.Group("rgResponseMsgs");
        EXPECT_EQ(client->Core().ViewFilter(), vfAll);
        // The answer is queued before the click because the question is asked and answered within
        // the click itself.
        Prompter.QueueAnswer(c.answer);
        responses->Button(2)->click();
        ASSERT_EQ(Prompter.History.size(), 1u);
        EXPECT_EQ(Prompter.History[0].text, kChallengeQuestion);
        EXPECT_EQ(Prompter.History[0].kind, TMsgKind::Warning);
        EXPECT_TRUE(Prompter.History[0].question);
        // After No, the group must show option 0 again, both as ItemIndex and as the checked
        // button, not the clicked option 2.
        EXPECT_EQ(responses->ItemIndex(), c.responseAfter);
        EXPECT_TRUE(responses->Button(c.responseAfter)->isChecked());
        EXPECT_EQ(window.Group("rgBadMessagehandling")->ItemIndex(), c.handlingAfter);
        EXPECT_EQ(client->Core().ViewFilter(), c.filterAfter);
        EXPECT_EQ(client->Core().Settings().ResponseMessages, c.responseAfter);
    }

    // Loading the settings never asks, though the choice is made then too.
    Home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n[LOCAL]\r\nMsg Handling=3\r\n"
                                         "Response Messages=2\r\n");
    Prompter.History.clear();
    // Response 2 is already paired with handling 3 here, yet no question appears: only a user's
    // click asks.
    auto client = Started();
    EXPECT_EQ(TWindow{*client}.Group("rgResponseMsgs")->ItemIndex(), 2);
    EXPECT_TRUE(Prompter.History.empty());
}

TEST_F(ClientWindowTest, ClosingTheWindowStoresTheShownAccountAndRebuildsItsListeners) {
    // Port 0 lets the system choose a free port; the test later points the account's OLD SMTP port
    // at it.
    QTcpServer newProvider;
    ASSERT_TRUE(newProvider.listen(QHostAddress::LocalHost, 0));
    TCentralProcess central;
    UseCentral(central);
    Home.WriteFile("PVAccounts.ini", Accounts("192.0.2.1", 25));
    auto client = Started();
    TWindow window{*client};
    const TClientCore& core = client->Core();
    client->show();
    // Advanced opens the window on the accounts tab, which fills the accounts combo.
    window.Action("Advanced1")->trigger();
    ASSERT_EQ(window.Accounts()->count(), 2);
    window.ChooseAccount(0);
    EXPECT_EQ(window.Label("lStatus")->text(), "Installed");
    EXPECT_EQ(window.Edit("evSMTPHost")->text(), "192.0.2.1");
    EXPECT_FALSE(core.AccountEditsPending());
    // QPointer turns null when the listener object is deleted, which later proves the listener was
    // replaced rather than reused.
    QPointer<TBBSocket> oldListener = core.Accounts()[0].Account->SmtpListener.get();

    window.Edit("evSMTPHost")->setText("127.0.0.1");
    window.Edit("evOldSMTPPort")->setText(QString::number(newProvider.serverPort()));
    EXPECT_TRUE(core.AccountEditsPending());
    // Closing the window both stores the pending edits and rebuilds the account's listeners.
    client->close();
    EXPECT_FALSE(client->isVisible());

    TIniFile file(Home.File("PVAccounts.ini"));
    EXPECT_EQ(file.ReadString("Home Mail", "SMTP Host", ""), "127.0.0.1");
    EXPECT_EQ(file.ReadInteger("Home Mail", "Old SMTP Port", 0), newProvider.serverPort());
    // Only the edited keys change: the local SMTP port stays 0, Home Mail keeps its address, and
    // Work gains no POP Host it never had.
    EXPECT_EQ(file.ReadInteger("Home Mail", "SMTP Port", -1), 0);
    EXPECT_EQ(file.ReadString("Home Mail", "eMail Address", ""), "me@example.org");
    EXPECT_EQ(file.ReadString("Work", "SMTP Host", ""), "smtp.work.example");
    EXPECT_FALSE(file.ValueExists("Work", "POP Host"));

    // New listeners, and a connection through them reaches the new provider.
    EXPECT_TRUE(oldListener.isNull());
    TAccount* home = core.Accounts()[0].Account.get();
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(home->SmtpHost, "127.0.0.1");
    // A connection to the rebuilt listener's port reaches the server only if the listener forwards
    // to the new SMTP host and old SMTP port. PumpUntil runs events until the server sees the
    // connection or 10 seconds pass.
    QTcpSocket mailProgram;
    mailProgram.connectToHost(QHostAddress::LocalHost, home->SmtpListener->Port());
    PumpUntil([&] { return newProvider.hasPendingConnections(); }, 10000,
              "the new provider was not contacted");
}

// Edits are stored against the account that was shown when they were made, and picking another
// account stores them first.
TEST_F(ClientWindowTest, EditsBelongToTheAccountShownWhenTheyWereMade) {
    Home.WriteFile("PVAccounts.ini", Accounts("192.0.2.1", 25));
    auto client = Started();
    TWindow window{*client};
    const TClientCore& core = client->Core();
    // TabSheet2 is the tab that holds the account edits.
    window.Tabs()->setCurrentWidget(window.Find<QWidget>("TabSheet2"));
    window.ChooseAccount(0);
    window.Edit("evEmailAddress")->setText("new@example.org");
    // Each side's security beside its remote port: absent shows as
    // Automatic, and a choice is stored with the other edits.
    QComboBox* popSecurity = window.Find<QComboBox>("cbPOPSecurity");
    EXPECT_EQ(popSecurity->currentText(), "Automatic");
    EXPECT_EQ(window.Find<QComboBox>("cbSMTPSecurity")->currentText(), "Automatic");
    popSecurity->setCurrentIndex(popSecurity->findText("STARTTLS"));
    // activated is emitted after the index is set, as in ChooseAccount, so the choice counts as
    // the user's.
    emit popSecurity->activated(popSecurity->currentIndex());

    // The user picks the other account: the combo already shows it when
    // its selection is reported.
    window.ChooseAccount(1);
    EXPECT_EQ(window.Label("lStatus")->text(), "Not Installed");
    EXPECT_EQ(window.Edit("evSMTPHost")->text(), "smtp.work.example");
    // Work has no OLD SMTP Port in the file, yet its edit shows 25.
    EXPECT_EQ(window.Edit("evOldSMTPPort")->text(), "25");
    EXPECT_FALSE(core.AccountEditsPending());

    TIniFile file(Home.File("PVAccounts.ini"));
    EXPECT_EQ(file.ReadString("Home Mail", "eMail Address", ""), "new@example.org");
    // Home Mail's new address is not carried over to Work when the selection changes.
    EXPECT_FALSE(file.ValueExists("Work", "eMail Address"));
    ASSERT_NE(core.Accounts()[0].Account, nullptr);
    EXPECT_EQ(core.Accounts()[0].Account->EmailAddress, "new@example.org");
    EXPECT_EQ(file.ReadString("Home Mail", "POP Security", ""), "STARTTLS");
    // Only the side that was chosen is written; SMTP security, never touched, stays absent.
    EXPECT_FALSE(file.ValueExists("Home Mail", "SMTP Security"));
    EXPECT_EQ(core.Accounts()[0].Account->PopSecurity, "STARTTLS");

    // Leaving the tab without edits writes nothing more.
    std::string before = Home.ReadFile("PVAccounts.ini");
    window.Tabs()->setCurrentWidget(window.Find<QWidget>("TabSheet1"));
    // The whole file text is compared, so any added key or reordering would show here.
    EXPECT_EQ(Home.ReadFile("PVAccounts.ini"), before);
}

TEST_F(ClientWindowTest, AnAccountNotServedIsMarkedUntilAnEditServesIt) {
    // Holding a local port keeps the client from listening there, so Home Mail cannot be served.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    std::string accounts = Accounts("192.0.2.1", 25);
    // 11 is the length of "SMTP Port=0", so the whole value is replaced by the taken port.
    accounts.replace(accounts.find("SMTP Port=0"), 11,
                     "SMTP Port=" + std::to_string(taken.serverPort()));
    Home.WriteFile("PVAccounts.ini", accounts);
    Home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n");
    // The other account keeps the client going.
    std::ofstream(Home.File("PVAccounts.ini"), std::ios::app)
        << "[Other]\r\nInstalled=1\r\nSMTP Host=127.0.0.1\r\nSerial=3\r\n";
    auto client = Started();
    TWindow window{*client};
    window.Action("Advanced1")->trigger();
    QComboBox* list = window.Accounts();
    ASSERT_EQ(list->count(), 3);
    // The same reason text is expected in the list item's tooltip, the status label's tooltip and
    // the notification tip.
    const std::string why = "Cannot listen on port " + std::to_string(taken.serverPort());
    EXPECT_EQ(list->itemText(0), "Home Mail (not served)");
    EXPECT_NE(list->itemData(0, Qt::ToolTipRole).toString().toStdString().find(why),
              std::string::npos);
    EXPECT_EQ(list->itemText(1), "Work"); // not installed: nothing to serve
    EXPECT_EQ(list->itemText(2), "Other");
    // rfind with position 0 matches only at the start, so the tip must begin with the quoted
    // account name and the reason.
    EXPECT_EQ(client->IconMgr()->Current().Tip.rfind("\"Home Mail\" not served: " + why, 0), 0u)
        << client->IconMgr()->Current().Tip;

    window.ChooseAccount(0);
    EXPECT_EQ(window.Label("lStatus")->text(), "Installed, Not Served");
    EXPECT_NE(window.Label("lStatus")->toolTip().toStdString().find(why), std::string::npos);
    // The diagnostic display's account is the account's name, not what the
    // list shows.
    std::string name;
    // DiagnosticAccount reports through its argument and returns whether an account was given.
    ASSERT_TRUE(client->Core().DiagnosticAccount(name));
    EXPECT_EQ(name, "Home Mail");

    // An edit loads the accounts again, and that serves it.
    window.Edit("evLocalInputPort")->setText("0");
    client->close();
    const TClientCore::TAccountEntry& home = client->Core().Accounts()[0];
    EXPECT_TRUE(home.Served());
    EXPECT_TRUE(home.NotServedReason.empty());
    list->showPopup(); // the list is read afresh when it drops down
    EXPECT_EQ(list->itemText(0), "Home Mail");
    list->hidePopup();
}

TEST_F(ClientWindowTest, SettingsWrittenByTheWindowFollowItsControls) {
    // A settings file with a leading comment, keys the window does not own and an unknown skin, to
    // check what the window writes and what it keeps.
    Home.WriteFile("CorvessaClient.Ini", "; kept\r\n"
                                         "[SERVER]\r\nTheirs=1\r\nAuthPort=80\r\n"
                                         "[PTEST]\r\nFlag=1\r\n"
                                         "[LOCAL]\r\nOther=x\r\nHoldtime=5\r\n"
                                         "Current Skin=Missing\r\n");
    auto client = Started();
    TWindow window{*client};
    // The port status comes from SERVER's AuthPort, 80 here.
    EXPECT_EQ(window.Label("lPortStatus")->text(), "Using UDP Port 80");
    EXPECT_EQ(window.Edit("evHoldTime")->text(), "5");

    // As a user types: each edit reaches the settings as it is made.
    QTest::keyClicks(window.Edit("evPalvenorHost"), ".org");
    window.Group("rgBadMessagehandling")->Button(4)->click();
    window.Find<QCheckBox>("cbAppendToOutgoing")->setChecked(false);
    window.Group("rgResponseMsgs")->Button(1)->click();
    window.Edit("evHoldTime")->setText("7");
    window.Find<QCheckBox>("cbAddHeader")->setChecked(true);
    window.Find<QCheckBox>("cbNoDeleteBounce")->setChecked(true);
    client->show();
    client->close();

    TIniFile ini(Home.File("CorvessaClient.Ini"));
    // Sections keep their order and existing keys keep theirs; keys the window adds follow them in
    // the order it writes them.
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"SERVER", "PTEST", "LOCAL"}));
    EXPECT_EQ(ini.ReadSection("SERVER"),
              (std::vector<std::string>{"Theirs", "AuthPort", "Host", "ForewardPort", "Verify Port",
                                        "Trust Port"}));
    EXPECT_EQ(ini.ReadSection("LOCAL"),
              (std::vector<std::string>{"Other", "Holdtime", "Current Skin", "Msg Handling",
                                        "AppendToOutgoing", "Response Messages", "AddHeader",
                                        "NoDeleteBounce", "Recruitment Message File",
                                        "RecruitMsgType", "Challenges Per Hour"}));
    struct Key {
        const char* section;
        const char* key;
        const char* value;
    } keys[] = {
        {"SERVER", "Host", "localhost.org"},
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
    // rfind at 0: the file must still begin with the comment line.
    EXPECT_EQ(Home.ReadFile("CorvessaClient.Ini").rfind("; kept\r\n", 0), 0u);
    // The settings keep "Missing" while the skin manager reports the built-in "Desert" in use.
    EXPECT_EQ(client->SkinManager()->CurrentSkin(), "Desert");
}

// Handling 9 shows as 4, the last option, and response -4 shows as -1, with no option checked.
TEST_F(ClientWindowTest, ChoiceOutOfRangeIsShownClamped) {
    Home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n[LOCAL]\r\nMsg Handling=9\r\n"
                                         "Response Messages=-4\r\n");
    auto client = Started();
    TWindow window{*client};
    EXPECT_EQ(window.Group("rgBadMessagehandling")->ItemIndex(), 4);
    EXPECT_EQ(window.Group("rgResponseMsgs")->ItemIndex(), -1);
}

// Applying a skin writes it to the settings at once, not when the window closes.
TEST_F(ClientWindowTest, ChangeOfSkinSavesTheSettings) {
    Home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n");
    // A Skins folder holding Night.qss makes "Night" a skin that Apply can find.
    fs::create_directories(Home.File("Skins"));
    Home.WriteFile("Skins/Night.qss", "QWidget { background-color: #202020; }\n");
    auto client = Started();
    EXPECT_EQ(client->SkinManager()->CurrentSkin(), "Desert");
    client->SkinManager()->Apply("Night");
    TIniFile ini(Home.File("CorvessaClient.Ini"));
    EXPECT_EQ(ini.ReadString("LOCAL", "Current Skin", ""), "Night");
    EXPECT_EQ(client->Core().Settings().CurrentSkin, "Night");
    client->SkinManager()->Apply("Desert");
    EXPECT_EQ(ini.ReadString("LOCAL", "Current Skin", ""), "Desert");
}

// Runs once without and once with the updater file in the program folder; only the file's
// existence counts, since its content is not a program.
TEST_F(ClientWindowTest, MenuItemsAndAutoUpdateFollowTheUpdater) {
    for (bool present : {false, true}) {
        SCOPED_TRACE(present);
        TTestHome home; // a fresh program folder and events for each case
        home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n");
        fs::remove(ProgramFolder + "/UpdateCorvessa");
        if (present)
            std::ofstream(ProgramFolder + "/UpdateCorvessa") << "not a program";
        auto client = Started();
        TWindow window{*client};
        TClientCore& core = client->Core();

        // The menu's items are part of the window: seven of them, in this order, in both cases.
        std::vector<std::string> captions;
        for (QAction* action : window.Menu()->actions())
            captions.push_back(action->text().toStdString());
        EXPECT_EQ(captions,
                  (std::vector<std::string>{"Configure", "Advanced", "Reply Desk", "Preview Toggle",
                                            "Auto-Update", "Help (Also Use F1)", "Quit"}));
        // The enabled state of Auto-Update is set as the menu is about to show.
        emit window.Menu()->aboutToShow();
        EXPECT_EQ(window.Action("AutoUpdate1")->isEnabled(), present);

        // The window's activation lets the daily check run again.
        core.Updater().SetDailyCheckAllowed(!present);
        QEvent activate(QEvent::WindowActivate);
        // sendEvent delivers the event synchronously, so the flag can be checked right after.
        QApplication::sendEvent(client.get(), &activate);
        EXPECT_EQ(core.Updater().DailyCheckAllowed(), present);
        if (present) {
            // Triggering Auto-Update queues the version tag as the updater's arguments and blocks
            // the daily check again.
            window.Action("AutoUpdate1")->trigger();
            EXPECT_EQ(core.Updater().PendingArgs(), core.VersionTag());
            EXPECT_FALSE(core.Updater().DailyCheckAllowed());
        }
    }
}

// With a notification area the window starts hidden; Advanced shows it on TabSheet2 and Configure
// on TabSheet1.
TEST_F(ClientWindowTest, MenuShowsTheWindowOnItsTabsAndQuitAsksToEnd) {
    Home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n[SERVER]\r\nAuthPort=80\r\n");
    auto client = Started();
    TWindow window{*client};
    EXPECT_FALSE(client->isVisible());
    // The title carries the core's version text as "(v.<version>)".
    EXPECT_EQ(client->windowTitle().toStdString(),
              "Corvessa Client (v." + client->Core().VersionText() + ")");
    window.Action("Advanced1")->trigger();
    EXPECT_TRUE(client->isVisible());
    EXPECT_EQ(window.Tabs()->currentWidget()->objectName(), "TabSheet2");
    EXPECT_EQ(window.Label("lPortStatus")->text(), "Using UDP Port 80");
    // Before Quit, closing only hides the window, so a menu item can show it again.
    client->close();
    EXPECT_FALSE(client->isVisible());
    window.Action("Configure1")->trigger();
    EXPECT_TRUE(client->isVisible());
    EXPECT_EQ(window.Tabs()->currentWidget()->objectName(), "TabSheet1");

    int quits = 0;
    // Quit asks the core through QuitRequested; the connection counts how often that happens.
    QObject::connect(&client->Core(), &TClientCore::QuitRequested, [&] { ++quits; });
    window.Action("Quit1")->trigger();
    EXPECT_EQ(quits, 1);
    // A quitting client's window closes for real.
    client->close();
    EXPECT_FALSE(client->isVisible());
}

TEST_F(ClientWindowTest, WithoutANotificationAreaTheWindowIsAlwaysWithinReach) {
    Home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n");
    // Options(false) builds a client with no notification area.
    auto client = std::make_unique<TClient>(Options(false));
    ASSERT_TRUE(client->Start({}));
    TWindow window{*client};
    EXPECT_TRUE(client->isVisible());
    EXPECT_TRUE(client->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    // The pop-up menu is on a button of the window.
    QPushButton* menu = window.Button("bMenu");
    EXPECT_TRUE(menu->isVisible());
    // The button opens the same QMenu that is found as PopupMenu1.
    EXPECT_EQ(menu->menu(), window.Menu());
    // Closing minimizes it: it stays on the taskbar.
    client->close();
    // Without a notification area, close minimizes instead of hiding.
    EXPECT_TRUE(client->isVisible());
    EXPECT_TRUE(client->isMinimized());
    // Each client is destroyed before the next is built, so only one runs at a time.
    client.reset();

    // With a notification area it starts hidden, unless "SHOW" asks for it.
    auto hidden = std::make_unique<TClient>(Options());
    ASSERT_TRUE(hidden->Start({}));
    EXPECT_FALSE(hidden->isVisible());
    // The menu button stays hidden when a notification area exists.
    EXPECT_FALSE(TWindow{*hidden}.Button("bMenu")->isVisible());
    hidden.reset();
    auto shown = std::make_unique<TClient>(Options());
    // "SHOW" among the start arguments makes the window start visible.
    ASSERT_TRUE(shown->Start({"SHOW"}));
    EXPECT_TRUE(shown->isVisible());
}

TEST_F(ClientWindowTest, HelpOpensAtTheContextOfWhatIsShown) {
    Home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n");
    std::vector<int> contexts;
    TClient::TOptions options = Options();
    // ShowHelp is replaced so the context numbers are recorded instead of help opening.
    options.ShowHelp = [&](int context) { contexts.push_back(context); };
    TClient client(options);
    ASSERT_TRUE(client.Start({}));
    TWindow window{client};

    window.Action("HelpF11")->trigger();
    QKeyEvent f1(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
    QApplication::sendEvent(window.Menu(), &f1);
    // The Help item and F1 on the menu each ask once, in that order.
    EXPECT_EQ(contexts, (std::vector<int>{150, 10}));
}

TEST_F(ClientWindowTest, RecruitmentButtonsWithoutAnAccount) {
    Home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n");
    auto client = Started();
    TWindow window{*client};
    // No accounts file is written, so no current account exists.
    ASSERT_EQ(client->Core().CurrentAccount(), nullptr);
    window.Button("bRecruitment")->click();
    EXPECT_EQ(Prompter.LastText(), "An email account must be installed first.");
    window.Button("Button1")->click();
    EXPECT_EQ(Prompter.LastText(), "No Accounts Active");
}

// Button2 runs Configure and reloads the accounts in each case: when Configure signals, when it
// cannot start, and when it ends without signalling.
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
        // Each case starts from the Configure built with the tests; the case then removes it or
        // replaces it.
        fs::copy_file(TestBinDir() + "/Configure", ProgramFolder + "/Configure");
        Prompter.History.clear();
        auto client = Started();
        TWindow window{*client};
        const TClientCore& core = client->Core();
        ASSERT_EQ(core.Accounts().size(), 2u);
        // An empty script removes Configure so it cannot start; a non-empty one replaces it with a
        // shell script.
        if (c.script && !*c.script)
            fs::remove(ProgramFolder + "/Configure");
        else if (c.script)
            ReplaceConfigure(c.script);
        // What the installer leaves: a third account.
        home.WriteFile("PVAccounts.ini",
                       Accounts("192.0.2.1", 25) + "[Third]\r\nInstalled=1\r\nSerial=3\r\n");

        // The assertions follow the click directly, so the click must return only once Configure
        // has ended or failed.
        window.Button("Button2")->click();

        EXPECT_EQ(core.Accounts().size(), 3u);
        EXPECT_NE(core.Accounts()[2].Account, nullptr);
        EXPECT_EQ(window.Accounts()->count(), 3);
        // After the install the ConfigureWait event is left unset, whichever way Configure ended.
        EXPECT_FALSE(TNamedEvent("ConfigureWait").IsSet());
        if (c.message) {
            ASSERT_FALSE(Prompter.History.empty());
            // Only the start of the message is compared, since the rest may carry detail.
            EXPECT_EQ(Prompter.LastText().rfind(c.message, 0), 0u) << Prompter.LastText();
        } else {
            EXPECT_TRUE(Prompter.History.empty());
        }
        std::string log = home.ReadFile("ErrorLog.txt");
        // The log is checked only for the case that names a logged line.
        if (c.logged) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
    }
}

TEST_F(ClientWindowTest, QuitWhileConfigureRunsEndsTheInstallWait) {
    Home.WriteFile("PVAccounts.ini", Accounts("192.0.2.1", 25));
    auto client = Started();
    TWindow window{*client};
    // The script writes its shell's pid to this file. exec keeps that pid for sleep, so the guard
    // watches the process that runs for 60 seconds.
    const std::string pidFile = Home.File("configure.pid");
    TPidFileGuard configure(pidFile);
    ReplaceConfigure("echo $$ > '" + pidFile + "'\nexec sleep 60");
    // Quitting ends QApplication::exec below, which is how the test gets control back.
    QObject::connect(&client->Core(), &TClientCore::QuitRequested, qApp, &QCoreApplication::quit);

    // As in the program: the click and the quit arrive through the main loop.
    QTimer::singleShot(0, client.get(), [&] { window.Button("bInstall")->click(); });
    QTimer::singleShot(0, client.get(), [&] {
        PumpUntil([&] { return configure.Pid() > 0; }, 10000, "Configure did not start");
        window.Action("Quit1")->trigger();
    });
    QApplication::exec();

    // The accounts stay closed: the shut-down follows.
    ASSERT_EQ(client->Core().Accounts().size(), 2u);
    EXPECT_EQ(client->Core().Accounts()[0].Account, nullptr);
}

TEST_F(ClientWindowTest, DiagnosticDisplayOnlyWithShowAndBounded) {
    Home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n");
    {
        auto client = Started();
        // Without SHOW the memo is hidden and the line leaves no trace in it.
        client->Core().AddDiagnosticLine("not kept");
        auto* memo = TWindow{*client}.Find<QPlainTextEdit>("Memo1");
        EXPECT_TRUE(memo->isHidden());
        EXPECT_TRUE(memo->document()->isEmpty());
    }
    auto client = Started({"SHOW"});
    auto* memo = TWindow{*client}.Find<QPlainTextEdit>("Memo1");
    EXPECT_FALSE(memo->isHidden());
    TClientCore& core = client->Core();
    // One call with two CRLF-ended lines makes two blocks; the trailing break adds none.
    core.AddDiagnosticLine("two\r\nlines\r\n");
    EXPECT_EQ(memo->document()->blockCount(), 2);
    // i from 2 to 5000 adds 4999 lines, so 2 + 4999 = 5001 blocks, the most the memo holds.
    for (int i = 2; i < 5001; ++i)
        core.AddDiagnosticLine("line");
    EXPECT_EQ(memo->document()->blockCount(), 5001);
    // A 5002nd line would exceed that limit, so the memo is cleared and holds only this line.
    core.AddDiagnosticLine("the 5002nd");
    EXPECT_EQ(memo->document()->blockCount(), 1);
    EXPECT_EQ(memo->toPlainText().toStdString(), "the 5002nd");

    // A long text shows its start and its size; a UTF-8 character at the
    // cut is kept whole or left out, never split.
    std::string longText = std::string(4095, 'x') + "\xC3\xA9" + std::string(100000, 'y');
    core.AddDiagnosticLine(longText);
    EXPECT_EQ(memo->document()->lastBlock().text().toStdString(),
              std::string(4095, 'x') + "\xE2\x80\xA6 (104097 bytes)");
    // Long lines fill the display as many short ones do: it is cleared
    // before it holds much more than a megabyte of text.
    for (int i = 0; i < 600; ++i) {
        core.AddDiagnosticLine(longText);
        ASSERT_LT(memo->document()->characterCount(), (1 << 20) + 5000);
    }
}

// A failure inside a window's handler (here: the settings file cannot be
// written) is logged by the program's handler inside the slot; the window
// goes on.
TEST_F(ClientWindowTest, AFailingHandlerIsLoggedAndTheWindowGoesOn) {
    // Making the settings file read-only makes the save inside Apply fail. The handler receives
    // exactly one report, naming TClient as sender, and the skin change itself still stands.
    Home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n");
    auto client = Started();
    std::vector<std::string> reported;
    // The handler collects each failure as "sender: message".
    SetApplicationExceptionHandler([&](const std::string& sender, const std::exception& e) {
        reported.push_back(sender + ": " + e.what());
    });
    fs::permissions(Home.File("CorvessaClient.Ini"), fs::perms::owner_read);
    fs::create_directories(Home.File("Skins"));
    Home.WriteFile("Skins/Night.qss", "QWidget { }\n");
    client->SkinManager()->Apply("Night");
    // The handler is cleared and the permissions restored before any ASSERT, so a failing check
    // cannot leave them in place for later tests.
    SetApplicationExceptionHandler(nullptr);
    fs::permissions(Home.File("CorvessaClient.Ini"), fs::perms::owner_all);
    ASSERT_EQ(reported.size(), 1u);
    // rfind at 0: the report must begin with the sender "TClient".
    EXPECT_EQ(reported[0].rfind("TClient: ", 0), 0u) << reported[0];
    EXPECT_EQ(client->SkinManager()->CurrentSkin(), "Night");
}

} // namespace
