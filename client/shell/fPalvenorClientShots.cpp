// Pictures of the client's windows for review: the main window on both
// tabs (also with the diagnostic display), the pop-up menu and the two
// server-unavailable dialogs, the recruiter and the challenge progress, each saved as a PNG. The
// client starts for real in a throw-away program folder (with the installer beside this tool), so
// the window shows what a user sees.
//
//   corvessa-screenshots <output folder>
#include "client/outgoing/dlgNoValidate.h"
#include "client/outgoing/dlgTooManyAdrs.h"
#include "client/responses/fChallengeProgress.h"
#include "client/responses/fRecruiter.h"
#include "client/shell/fPalvenorClient.h"
#include "client/shell/fPalvenorClientControls.h"
#include "platform/AppFolder.h"
#include "platform/Clock.h"
#include "platform/Prompter.h"
#include "platform/Pump.h"
#include "tools/screenshots/ScreenshotSession.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QTabWidget>
#include <QTcpServer>
#include <QTemporaryDir>
#include <cstdio>
#include <fstream>

namespace {

quint16 FreePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    // The client starts for real in a program folder of its own.
    TScreenshotSession shots(argc, argv);
    if (!shots.Ready())
        return 1;

    auto port = [] { return std::to_string(FreePort()); };
    shots.WriteFile("PVAccounts.ini", "[Home Mail]\r\nAccount Name=Home Mail\r\n"
                                      "Account Type=Auto\r\nInstalled=1\r\n"
                                      "OLD SMTP Port=587\r\nOLD POP Port=110\r\n"
                                      "SMTP Port=" +
                                          port() + "\r\nPOP Port=" + port() +
                                          "\r\nSMTP Host=smtp.example.org\r\n"
                                          "POP Host=pop.example.org\r\n"
                                          "eMail Address=jane.doe@example.org\r\n"
                                          "Serial=1\r\n"
                                          "[Work]\r\nAccount Name=Work\r\n"
                                          "Account Type=Manual\r\nInstalled=0\r\n"
                                          "Serial=2\r\n");
    shots.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n");

    TScriptedPrompter prompter;
    TClientOptions options;
    options.ProgramFolder = ExecutableFolder();
    options.Prompter = &prompter;
    // The window as a desktop with a notification area shows it.
    options.TrayAvailable = true;
    TClient client(options);
    if (!client.Start({})) {
        std::fprintf(stderr, "the client did not start\n");
        return 1;
    }

    // The window is driven as a user drives it: through its menu and
    // controls, found by name.
    auto action = [](TClient& c, const char* name) { c.findChild<QAction*>(name)->trigger(); };
    bool ok = true;
    action(client, "Configure1");
    ok &= shots.Save(client, "main-settings");

    action(client, "Advanced1");
    auto* accounts = client.findChild<QComboBox*>("cbAccounts");
    accounts->setCurrentIndex(0);
    emit accounts->activated(0);
    ok &= shots.Save(client, "main-advanced");
    client.hide();

    auto* menu = client.findChild<QMenu*>("PopupMenu1");
    emit menu->aboutToShow();
    menu->popup(QPoint(200, 200));
    ok &= shots.Save(*menu, "menu");
    menu->close();

    for (auto [wording, name] :
         {std::pair{TNoValidateWording::nwOutgoing, "novalidate-outgoing"},
          std::pair{TNoValidateWording::nwIncoming, "novalidate-incoming"}}) {
        TNoValidateDlg dialog(wording);
        dialog.show();
        ok &= shots.Save(dialog, name);
    }
    for (auto [notResponding, name] : {std::pair{true, "toomanyadrs-not-responding"},
                                       std::pair{false, "toomanyadrs-recipients"}}) {
        TTooManyAdrs dialog(notResponding ? "No response from the stamp server."
                                          : "550 Too many recipients (limit 25)",
                            notResponding);
        dialog.show();
        ok &= shots.Save(dialog, name);
    }

    // The recruiter dialog with a message, the server of its own chosen;
    // and the progress window of a long batch, part way (shown normal here,
    // since it starts minimized).
    shots.WriteFile("recruit-1.txt", "Hello,\n\nI filter my mail with Corvessa, which keeps "
                                     "spam out of my inbox.\nGive it a try!\n\nJane\n");
    shots.WriteFile("Recruit.Ini", "[Server]\r\nAuthenticate=2\r\n"
                                   "Name=mail.example.org:587\r\nUserName=jane.doe\r\n");
    {
        class TNoKeyring : public TSecretStore {
            TAnswer Read(const std::string&, std::string&) override { return saNoKeyring; }
            bool Write(const std::string&, const std::string&) override { return false; }
        } keyring;
        rRecruitContext context;
        context.AutoServer = "smtp.example.org";
        context.MessageFile = "recruit-1.txt";
        TRecruiter recruiter(AppFolder(), context, TClock::System(), prompter, keyring);
        recruiter.show();
        ok &= shots.Save(recruiter, "recruiter");
        recruiter.hide();
    }
    {
        TChallengeProgress progress(70);
        for (int i = 0; i < 12; ++i)
            progress.Step();
        progress.show();
        ok &= shots.Save(progress, "challenge-progress");
    }

    client.Shutdown();

    // Started to show the diagnostic display, with a few lines in it.
    TClient diagnostics(options);
    if (!diagnostics.Start({"SHOW"})) {
        std::fprintf(stderr, "the client did not start with SHOW\n");
        return 1;
    }
    diagnostics.Core().AddDiagnosticLine("Connected to: 127.0.0.1:50312");
    diagnostics.Core().AddDiagnosticLine("220 smtp.example.org ESMTP ready");
    diagnostics.Core().AddDiagnosticLine("EHLO [127.0.0.1]");
    diagnostics.findChild<QLabel*>("Label1")->setText("A1B2C3D4,100");
    action(diagnostics, "Advanced1");
    ok &= shots.Save(diagnostics, "main-advanced-diagnostics");
    diagnostics.Shutdown();
    return ok ? 0 : 1;
}
