// Pictures of the client's windows for review: the main window on both
// tabs (also with the diagnostic display), the pop-up menu, the two
// server-unavailable dialogs, the recruiter, the challenge progress and the preview window, each
// saved as a PNG. The client starts for real in a throw-away program folder (with the installer
// beside this tool), so the window shows what a user sees.
//
//   corvessa-screenshots <output folder>
#include "client/outgoing/dlgNoValidate.h"
#include "client/outgoing/dlgTooManyAdrs.h"
#include "client/responses/fChallengeProgress.h"
#include "client/responses/fRecruiter.h"
#include "client/shell/fPalvenorClient.h"
#include "client/shell/fPalvenorClientControls.h"
#include "client/shell/fPreviewAction.h"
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
#include <QTableWidget>
#include <QTcpServer>
#include <QTemporaryDir>
#include <cstdio>
#include <fstream>

namespace {

rMessage Held(const char* sender, const char* uid, const char* subject, char cls, int size,
              int displayNumber = 0, bool deleteFlag = false, bool seen = true) {
    rMessage r;
    r.Sender = sender;
    r.UniqueId = uid;
    r.Subject = subject;
    r.Class = cls;
    r.Size = size;
    r.DisplayNumber = displayNumber;
    r.DeleteFlag = deleteFlag;
    r.Seen = seen;
    return r;
}

// What a scan of a mailbox leaves: mail of several classes, some seen in
// an earlier preview, one marked for deletion, subjects as they come
// (encoded ones too).
TSharedMessages HeldMail() {
    return std::make_shared<TDynamicMessageArray>(TDynamicMessageArray{
        Held("anna.berg@example.org", "1a2b", "Minutes of Tuesday's meeting", 'G', 4210, 1),
        Held("newsletter@shop.example", "1a2c", "Your weekly offers", 'C', 38120, 2),
        Held("tom@example.net", "1a2d", "=?utf-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?=", 'A', 2890, 0, false,
             false),
        Held("winner@lottery.example", "1a2e", "You have WON!!!", 'B', 15320, 0, true),
        Held("mailer-daemon@mx.example.net", "1a2f", "Undelivered Mail Returned to Sender", 'I',
             5120, 0, true),
        Held("carl@example.com", "1a30", "Re: holiday photos", 'P', 912000),
        Held("bob@example.org", "1a31", "=?utf-8?Q?Caf=C3=A9_tomorrow=3F?=", 'W', 1800, 0, false,
             false),
        Held("unknown@bulk.example", "1a32", "Cheap watches", 'B', 6400, 0, false, false),
    });
}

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

    // The preview window as a session opens it, with a message marked for
    // deletion chosen (the unseen rows stay yellow).
    TAccount* home = client.Core().Accounts()[0].Account.get();
    client.Core().OpenPreview(home, HeldMail());
    if (TPreviewAction* preview = client.PreviewAction()) {
        auto* list = preview->findChild<QTableWidget*>("lvMessageList");
        list->selectRow(3);
        ok &= shots.Save(*preview, "preview");
        preview->close();
    } else {
        std::fprintf(stderr, "the preview window did not open\n");
        ok = false;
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
