// Pictures of the installer's windows for review: the main window with
// pending changes, the port test, the manual account dialog, the
// running-programs dialog and the questionnaire, each saved as a PNG. The
// windows work on a throw-away program folder.
//
//   configure-screenshots <output folder>
#include "client/shell/uSkins.h"
#include "configure/ManualSettingsDlg.h"
#include "configure/fPalvenorConfigure.h"
#include "configure/fQuestionnaire.h"
#include "configure/fRunningPrograms.h"
#include "configure/fServerComTest.h"
#include "platform/AppFolder.h"
#include "platform/Pump.h"
#include "shared/RZEditValue.h"
#include "tools/screenshots/ScreenshotSession.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <cstdio>
#include <fstream>
#include <unistd.h>

// Writes two installed manual accounts into the throw-away home, applies Desert, then shows each
// window in turn and saves it through the screenshot session. The main window must report itself
// activated before the manual-account dialog is opened. DialogHook fills in that dialog, saves it
// and closes it, and only then is "Work" unchecked. The running-programs dialog lists two fixed
// processes set through Processes. Each Save result is ANDed into ok, so one failed picture gives
// exit code 1 while the others are still taken. Quitting on the last closed window is turned off
// so that closing dialogs does not end the run.
int main(int argc, char** argv) {
    Q_INIT_RESOURCE(corvessa);
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    TScreenshotSession shots(argc, argv);
    if (!shots.Ready())
        return 1;
    const QString home = shots.Home();
    std::ofstream(home.toStdString() + "/PVAccounts.ini")
        << "[Home Mail]\r\nAccount Name=Home Mail\r\nAccount Type=Manual\r\nInstalled=1\r\n"
           "SMTP Port=2500\r\nPOP Port=2501\r\nSerial=1\r\n"
           "[Work]\r\nAccount Name=Work\r\nAccount Type=Manual\r\nInstalled=1\r\n"
           "SMTP Port=2502\r\nPOP Port=2503\r\nSerial=2\r\n";
    TSkinManager skins;
    skins.Apply(TSkinManager::DefaultSkin);

    TConfigureOptions options;
    options.HomeFolder = home.toStdString();
    options.ClientProgram = "/opt/corvessa/CorvessaClient";
    bool ok = true;

    // The main window: a new manual account ("connect") and a cleared one
    // ("disconnect").
    TPalvenorConfigure window(options, TRunMode::rmInteractive, false);
    window.show();
    PumpUntil([&] { return window.Core().Activated; }, 10000, "no activation");
    window.DialogHook = [&](QWidget& dialog) {
        dialog.findChild<TRZEditValue*>("evAcctName")->SetTextValue("ISP (by hand)");
        dialog.findChild<TRZEditValue*>("evSMTPHost")->SetTextValue("smtp.isp.example");
        dialog.findChild<TRZEditValue*>("evPopHost")->SetTextValue("pop.isp.example");
        dialog.findChild<TRZEditValue*>("evReturnAddr")->SetTextValue("jane.doe@isp.example");
        ok &= shots.Save(dialog, "configure-manual-account");
        dialog.close();
    };
    window.bAddManualAcctClick();
    window.Core().ClickCheck(window.Core().FindItem("Work"), false);
    ok &= shots.Save(window, "configure-main-window");

    TServerComTest portTest(home.toStdString() + "/CorvessaClient.Ini", &window);
    portTest.show();
    portTest.findChild<QStatusBar*>("StatusBar1")->showMessage("localhost 2600 Try 1");
    ok &= shots.Save(portTest, "configure-port-test");
    portTest.hide();

    TRunningPrograms running(window.Core().Installers, false, &window);
    running.Processes = [] {
        return std::vector<TProcessInfo>{{101, getuid(), "thunderbird", "thunderbird", ""},
                                         {102, getuid(), "OUTLOOK.EXE", "OUTLOOK.EXE", ""}};
    };
    running.ListRunningPrograms();
    running.show();
    ok &= shots.Save(running, "configure-running-programs");
    running.hide();

    TExitQuestions questions;
    questions.findChild<QComboBox*>("cbxReason")->setCurrentIndex(6);
    questions.findChildren<QRadioButton*>()[1]->setChecked(true);
    questions.findChild<QLineEdit*>("ebEmailAdr")->setText("jane.doe@example.org");
    questions.findChild<QPlainTextEdit*>("mbComment")
        ->setPlainText("It did what it said, but I get very little spam these days.");
    questions.show();
    ok &= shots.Save(questions, "configure-questionnaire");
    return ok ? 0 : 1;
}
