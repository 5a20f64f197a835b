// Pictures of the client's windows for review: the main window on both
// tabs (also with the diagnostic display), the pop-up menu and the two
// server-unavailable dialogs, each saved as a PNG. The client starts for real in a throw-away
// program folder (with the installer beside this tool), so the window shows what a user sees.
//
//   corvessa-screenshots <output folder>
#include "client/outgoing/dlgNoValidate.h"
#include "client/outgoing/dlgTooManyAdrs.h"
#include "client/shell/fPalvenorClient.h"
#include "client/shell/fPalvenorClientControls.h"
#include "platform/AppFolder.h"
#include "platform/Prompter.h"
#include "platform/Pump.h"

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

void WriteText(const QString& path, const std::string& text) {
    std::ofstream(path.toStdString(), std::ios::binary) << text;
}

bool Save(QWidget& widget, const QDir& folder, const char* name) {
    PumpFor(200);
    QString path = folder.filePath(QString::fromLatin1(name) + ".png");
    bool ok = widget.grab().save(path, "PNG");
    std::fprintf(ok ? stdout : stderr, "%s %s\n", ok ? "wrote" : "cannot write",
                 path.toLocal8Bit().constData());
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    QDir out(QDir::current().absoluteFilePath(argc > 1 ? argv[1] : "screenshots"));
    if (!out.mkpath(".")) {
        std::fprintf(stderr, "cannot create %s\n", out.path().toLocal8Bit().constData());
        return 1;
    }

    // A program folder and named events of its own, so a client the user
    // runs is neither disturbed nor in the way.
    QTemporaryDir temp;
    QString home = temp.filePath("home");
    QDir().mkpath(home);
    qputenv("CORVESSA_HOME", home.toLocal8Bit());
    qputenv("CORVESSA_RUNTIME_DIR", temp.filePath("run").toLocal8Bit());

    auto port = [] { return std::to_string(FreePort()); };
    WriteText(home + "/PVAccounts.ini", "[Home Mail]\r\nAccount Name=Home Mail\r\n"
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
    WriteText(home + "/CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n");

    TScriptedPrompter prompter;
    TClientOptions options;
    options.ProgramFolder = ExecutableFolder();
    options.Prompter = &prompter;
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
    ok &= Save(client, out, "main-settings");

    action(client, "Advanced1");
    auto* accounts = client.findChild<QComboBox*>("cbAccounts");
    accounts->setCurrentIndex(0);
    emit accounts->activated(0);
    ok &= Save(client, out, "main-advanced");
    client.hide();

    auto* menu = client.findChild<QMenu*>("PopupMenu1");
    emit menu->aboutToShow();
    menu->popup(QPoint(200, 200));
    ok &= Save(*menu, out, "menu");
    menu->close();

    for (auto [wording, name] :
         {std::pair{TNoValidateWording::nwOutgoing, "novalidate-outgoing"},
          std::pair{TNoValidateWording::nwIncoming, "novalidate-incoming"}}) {
        TNoValidateDlg dialog(wording);
        dialog.show();
        ok &= Save(dialog, out, name);
    }
    for (auto [notResponding, name] : {std::pair{true, "toomanyadrs-not-responding"},
                                       std::pair{false, "toomanyadrs-recipients"}}) {
        TTooManyAdrs dialog(notResponding ? "No response from the stamp server."
                                          : "550 Too many recipients (limit 25)",
                            notResponding);
        dialog.show();
        ok &= Save(dialog, out, name);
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
    ok &= Save(diagnostics, out, "main-advanced-diagnostics");
    diagnostics.Shutdown();
    return ok ? 0 : 1;
}
