// The installer's windows, offscreen: the main window and its check list,
// the manual account dialog, the port test against the real central
// server, the running-programs dialog with real processes, and the
// questionnaire.
#include "configure/ManualSettingsDlg.h"
#include "configure/fPalvenorConfigure.h"
#include "configure/fQuestionnaire.h"
#include "configure/fRunningPrograms.h"
#include "configure/fServerComTest.h"
#include "configure/uAutoStart.h"
#include "platform/Events.h"
#include "platform/IniFile.h"
#include "platform/Prompter.h"
#include "platform/Pump.h"
#include "shared/RZEditValue.h"
#include "tests/configure/DesktopHome.h"
#include "tests/server/CentralProcess.h"
#include "tests/support/TestHome.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

// Records a non-fatal failure naming the missing object but still returns the pointer, so the test
// goes on and only a dereference of null would stop it.
template <class T = QWidget> T* Find(QWidget& parent, const char* name) {
    T* found = parent.findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
}

class ConfigureWindowTest : public ::testing::Test {
protected:
    // The scripted prompter is installed for the whole application so that any message box is
    // answered from its queue. TearDown removes it so later tests do not see this fixture's
    // prompter.
    void SetUp() override { SetAppPrompter(&Prompter); }
    void TearDown() override { SetAppPrompter(nullptr); }

    // The home folder is the test's temporary one, and ClientProgram is the exact text the
    // autostart entry is later expected to hold.
    TConfigureOptions Options() {
        TConfigureOptions options;
        options.HomeFolder = Home.Path();
        options.ClientProgram = "/opt/corvessa/CorvessaClient";
        options.Prompter = &Prompter;
        return options;
    }

    // A window, shown and through its first activation.
    std::unique_ptr<TPalvenorConfigure> Shown(TRunMode mode = TRunMode::rmInteractive) {
        auto window = std::make_unique<TPalvenorConfigure>(Options(), mode, false);
        // The hook replaces the real port test, so the window's result comes from PortTestResult
        // and no network is used.
        window->PortTestHook = [this] { return PortTestResult; };
        window->show();
        // Waits at most 10 seconds for the core to report its first activation, failing with "no
        // activation" otherwise.
        PumpUntil([&] { return window->Core().Activated; }, 10000, "no activation");
        return window;
    }

    TTestHome Home;
    TDesktopHome Desktop; // no mail program of the user is looked at
    TScriptedPrompter Prompter;
    int PortTestResult = mrOk;
};

TEST_F(ConfigureWindowTest, ManualAccountBecomesAPendingConnect) {
    // A pre-written installed manual account holds SMTP port 2500; with it present, the dialog is
    // expected to offer 2502 and 2503.
    Home.WriteFile("PVAccounts.ini", "[Taken]\r\nSMTP Port=2500\r\nAccount Type=Manual\r\n"
                                     "Installed=1\r\n");
    auto window = Shown();
    EXPECT_EQ(window->windowTitle(), "Corvessa Configuration");
    EXPECT_EQ(Find<QLabel>(*window, "Label2")->text().split('\n').size(), 4);
    auto* list = Find<QListWidget>(*window, "CheckListBox1");
    auto* apply = Find<QPushButton>(*window, "bDoInstall");
    ASSERT_EQ(list->count(), 1);
    EXPECT_EQ(list->item(0)->checkState(), Qt::Checked);
    EXPECT_FALSE(apply->isEnabled());
    EXPECT_FALSE(Find(*window, "Button1")->isVisible()); // "Hidden", only with VIEWRAW

    // The dialog shows the new pair; its close box stores like DONE.
    window->DialogHook = [](QWidget& dialog) {
        EXPECT_EQ(dialog.windowTitle(), "Configure Manual Account");
        EXPECT_EQ(Find<QLabel>(dialog, "lNewSMTP")->text(), "2502");
        EXPECT_EQ(Find<QLabel>(dialog, "lNewPop")->text(), "2503");
        EXPECT_EQ(Find<QLineEdit>(dialog, "evOldSMTPPort")->text(), "25");
        Find<TRZEditValue>(dialog, "evAcctName")->SetTextValue("My ISP");
        Find<TRZEditValue>(dialog, "evPopHost")->SetTextValue("pop.isp.example");
        Find<TRZEditValue>(dialog, "evOldPOPPort")->SetTextValue("995");
        dialog.close();
    };
    Find<QPushButton>(*window, "bAddManualAcct")->click();
    TIniFile ini(Home.File("PVAccounts.ini"));
    EXPECT_EQ(ini.ReadString("My ISP", "Account Type", ""), "Manual");
    EXPECT_TRUE(ini.ReadBool("My ISP", "Installed", false));
    EXPECT_EQ(ini.ReadInteger("My ISP", "SMTP Port", 0), 2502);
    EXPECT_EQ(ini.ReadInteger("My ISP", "OLD POP Port", 0), 995);
    EXPECT_EQ(ini.ReadString("My ISP", "POP Host", ""), "pop.isp.example");
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->currentRow(), 1);
    EXPECT_TRUE(apply->isEnabled());

    // The pending item carries the red "connect" mark at its right end.
    QImage picture = list->viewport()->grab().toImage();
    QRect row = list->visualItemRect(list->item(1));
    QColor mark = picture.pixelColor(row.right() - 3, row.center().y());
    EXPECT_EQ(mark, QColor(Qt::red));
    QColor plain =
        picture.pixelColor(row.right() - 3, list->visualItemRect(list->item(0)).center().y());
    EXPECT_NE(plain, QColor(Qt::red));

    // Clearing the mark toggles it back: nothing pending any more.
    list->item(1)->setCheckState(Qt::Unchecked);
    EXPECT_FALSE(apply->isEnabled());
    list->item(1)->setCheckState(Qt::Checked);
    EXPECT_TRUE(apply->isEnabled());
    apply->click();
    EXPECT_FALSE(apply->isEnabled());
    EXPECT_TRUE(ini.SectionExists("My ISP"));

    // EXIT runs the close steps.
    TNamedEvent("ConfigReady").Reset();
    Find<QPushButton>(*window, "Button2")->click();
    EXPECT_TRUE(TNamedEvent("ConfigReady").IsSet());
    EXPECT_EQ(ReadAutoStart(), ""); // the box was not touched
}

TEST_F(ConfigureWindowTest, PortsModeEndsAtOnceWhenTheTestFails) {
    // A failing port test in PORTS mode must make the window request its own end without any
    // click.
    PortTestResult = mrCancel;
    TNamedEvent("ConfigReady").Reset();
    auto window = std::make_unique<TPalvenorConfigure>(Options(), TRunMode::rmPorts, false);
    bool ended = false;
    // EndRequested is caught here because in PORTS mode the window ends by itself and the test
    // only pumps until this signal.
    QObject::connect(window.get(), &TPalvenorConfigure::EndRequested, [&] { ended = true; });
    window->PortTestHook = [this] { return PortTestResult; };
    window->show();
    PumpUntil([&] { return ended; }, 10000, "PORTS did not end");
    EXPECT_TRUE(TNamedEvent("ConfigReady").IsSet());
    window->close(); // the program ends without the close steps
    EXPECT_EQ(ReadAutoStart(), "");

    // Passed: the box is on, and EXIT writes the entry.
    PortTestResult = mrOk;
    // Shown pumps until activation, by which time the passed port test has switched the autostart
    // box on; closing then writes the client program path.
    window = Shown(TRunMode::rmPorts);
    EXPECT_TRUE(Find<QCheckBox>(*window, "cbAutoStart")->isChecked());
    window->close();
    EXPECT_EQ(ReadAutoStart(), "/opt/corvessa/CorvessaClient");
}

TEST_F(ConfigureWindowTest, PortTestAgainstTheCentralServer) {
    TCentralProcess central;
    // A second central server, started with these arguments, provides the AuthPort used as the
    // fallback in the port-80 case.
    TCentralProcess single({"--single-port", "0"});
    // Used wherever a port should give no answer.
    const int closed = ClosedUdpPort();
    const std::string settings = Home.File("CorvessaClient.Ini");
    struct Case {
        const char* name;
        std::vector<int> ports;
        int fallback;
        int result;
        const char* message;
        int authPort;
    } cases[] = {
        {"all answer",
         {central.AuthPort, central.ForewardPort, central.VerifyPort, central.TrustPort},
         closed,
         mrOk,
         kPortsOkNormal,
         2600},
        {"port 80 only",
         {central.AuthPort, closed, closed, closed},
         single.AuthPort,
         mrOk,
         kPortsOk80,
         80},
        {"nothing answers",
         {closed, closed, closed, closed},
         closed,
         mrCancel,
         "Communication test failed.",
         2605},
    };
    // Each case rewrites the settings file so one case's writes cannot carry into the next. The
    // skin in LOCAL checks that other sections survive. The expected AuthPort is 2600 after a
    // normal pass, 80 after the fallback, and the file's 2605 stays after a failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Home.WriteFile("CorvessaClient.Ini", "[SERVER]\r\nHost=127.0.0.1\r\nAuthPort=2605\r\n"
                                             "[LOCAL]\r\nCurrent Skin=Desert\r\n");
        TServerComTest dialog(settings);
        EXPECT_EQ(dialog.windowTitle(), "Test Server Communication");
        dialog.Test().NormalPorts = c.ports;
        dialog.Test().FallbackPort = c.fallback;
        std::vector<std::string> status;
        // The dialog's own status handler is kept and called, so the dialog still shows each line
        // while the test records it.
        auto show = dialog.Test().OnStatus;
        dialog.Test().OnStatus = [&](const std::string& s) {
            status.push_back(s);
            show(s);
        };
        dialog.bTestPortsClick();
        EXPECT_EQ(dialog.ModalResult(), c.result);
        // rfind with position 0 tests that the prompter's last text starts with the case's
        // message.
        EXPECT_EQ(Prompter.LastText().rfind(c.message, 0), 0u) << Prompter.LastText();
        TIniFile ini(settings);
        // The default is the opposite of the expected value, so the check passes only if Flag was
        // actually written, as true on a pass and false on a failure.
        EXPECT_EQ(ini.ReadBool("PTEST", "Flag", c.result != mrOk), c.result == mrOk);
        EXPECT_EQ(ini.ReadInteger("SERVER", "AuthPort", 0), c.authPort);
        EXPECT_EQ(ini.ReadString("LOCAL", "Current Skin", ""), "Desert");
        ASSERT_FALSE(status.empty());
        EXPECT_EQ(status[0], "127.0.0.1 " + std::to_string(c.ports[0]) + " Try 1");
        if (c.result == mrCancel) { // three tries on the first port, three on the fallback
            EXPECT_EQ(status.size(), 6u);
        }
    }
    // Abandoned: nothing written.
    Home.WriteFile("CorvessaClient.Ini", "");
    TServerComTest dialog(settings);
    // Abandoning ends with mrIgnore and leaves the empty file as it was.
    Find<QPushButton>(dialog, "bAbandon")->click();
    EXPECT_EQ(dialog.ModalResult(), mrIgnore);
    EXPECT_EQ(Home.ReadFile("CorvessaClient.Ini"), "");
}

TEST_F(ConfigureWindowTest, RunningProgramsAreStoppedOrTheCheckFails) {
    auto window = Shown();
    const auto& table = window->Core().Installers;
    const std::string folder = Home.Path();
    // Copies /bin/sleep under a mail program's name so the check finds a process with that name;
    // "60" keeps it alive long enough for the test.
    auto start = [&](const char* name, QProcess& p) {
        std::filesystem::copy_file("/bin/sleep", folder + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
        p.start(QString::fromStdString(folder + "/" + name), {"60"});
        ASSERT_TRUE(p.waitForStarted());
    };
    // The check is built from the activated window's installer table, so the program names it
    // looks for are the window's own.
    TRunningProgramsCheck check(table, false, window.get());
    check.PauseMs = 5000;
    EXPECT_TRUE(check.CheckRunningPrograms()); // nothing runs: no dialog

    QProcess thunderbird;
    start("thunderbird", thunderbird);
    std::vector<std::string> listed;
    check.OnShow = [&](TRunningPrograms& dialog) {
        for (const TRunningItem& item : dialog.Items())
            listed.push_back(item.Text);
        // Choosing to come back later makes the check fail and leaves the program running.
        Find<QPushButton>(dialog, "Button2")->click(); // "Quit and Come Back Later"
    };
    EXPECT_FALSE(check.CheckRunningPrograms());
    EXPECT_EQ(listed, std::vector<std::string>{"Mozilla: Thunderbird"});
    EXPECT_EQ(thunderbird.state(), QProcess::Running);

    check.OnShow = [&](TRunningPrograms& dialog) {
        Find<QPushButton>(dialog, "Button1")->click(); // "Stop Programs Now"
    };
    EXPECT_TRUE(check.CheckRunningPrograms());
    // A true result is not enough on its own: the copied program must actually have ended within
    // 10 seconds.
    PumpUntil([&] { return thunderbird.state() == QProcess::NotRunning; }, 10000,
              "the stopped program runs on");

    // Outlook has to be closed by hand; it does not go, so the check fails.
    QProcess outlook;
    start("outlook.exe", outlook);
    // A much shorter PauseMs for the case where the program is never stopped, so the check returns
    // false.
    check.PauseMs = 100;
    EXPECT_FALSE(check.CheckRunningPrograms());
    EXPECT_EQ(Prompter.LastText(),
              "Microsoft: Outlook 9x can't be shut down automatically. \r\nYou must close it "
              "manually before installing/uninstalling Corvessa.\r\nYou can do that now if you "
              "wish.");
    // The outlook copy is never stopped by the check, so the test ends it itself.
    outlook.kill();
    outlook.waitForFinished();
}

TEST_F(ConfigureWindowTest, QuestionnaireSendsTheAnswersAndRetries) {
    TExitQuestions dialog;
    std::vector<std::string> opened;
    // OpenUrl fails while failures is above zero: the first call sees 1 and returns false, the
    // second sees 0 and returns true, so exactly one retry is needed.
    int failures = 1;
    dialog.OpenUrl = [&](const std::string& address) {
        opened.push_back(address);
        return failures-- <= 0;
    };
    // With nothing chosen, the reason and type are -1 and the e-mail and comment fields are empty.
    EXPECT_EQ(dialog.Query(), "?R=-1&T=-1&E=&C=");
    Find<QComboBox>(dialog, "cbxReason")->setCurrentIndex(5);
    // The radio buttons are taken in findChildren order; index 2 appears as T=2 in the query.
    dialog.findChildren<QRadioButton*>()[2]->setChecked(true);
    Find<QLineEdit>(dialog, "ebEmailAdr")->setText("me@example.org");
    // Encoding is traced in the expected address: spaces become "+", "&" becomes %26, the newline
    // goes out as CR LF (%0D%0A) and "%" becomes %25.
    Find<QPlainTextEdit>(dialog, "mbComment")->setPlainText("a & b\n100%");
    // The queued Ok answers the retry box shown after the first failed send.
    Prompter.QueueAnswer(TButton::Ok); // retry once
    Find<QPushButton>(dialog, "bSendit")->click();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1], "https://www.corvessa.example/executables/answers.exe/exit"
                         "?R=5&T=2&E=me@example.org&C=a+%26+b%0D%0A100%25");
    EXPECT_EQ(Prompter.LastText(), kConnectRetryText);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);

    // Cancel in the retry box skips sending.
    TExitQuestions skipped;
    // Every send fails here, so the retry box appears at once and the queued Cancel ends the
    // dialog rejected.
    skipped.OpenUrl = [](const std::string&) { return false; };
    Prompter.QueueAnswer(TButton::Cancel);
    Find<QPushButton>(skipped, "bSendit")->click();
    EXPECT_EQ(skipped.result(), QDialog::Rejected);
}

} // namespace
