// Pictures of the updater for review: the window with the news (manual and
// scheduled), the window during a download, the blinking notice in both
// colours and the whole screen with both, each saved as a PNG. The window
// runs in a throw-away program folder; a local listener stands in for the
// update site, since the start-up only needs to reach it.
//
//   corvessa-updater-screenshots <output folder>
#include "platform/Prompter.h"
#include "platform/Pump.h"
#include "tools/screenshots/ScreenshotSession.h"
#include "updater/fCorvessaUpdate.h"
#include "updater/uHints.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QTcpServer>
#include <QTemporaryDir>
#include <cstdio>
#include <fstream>

namespace {

// News as a word processor would write them.
const char kInformation[] =
    "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}"
    "{\\colortbl;\\red0\\green0\\blue0;\\red192\\green0\\blue0;}"
    "{\\*\\generator Writer;}\\pard\\f0\\fs20 "
    "CorvessaPE;1.0.0.2;CorvessaClient.eee\\par\\par "
    "{\\b Corvessa 1.0.0.2 is out}\\par "
    "This release scans large mailboxes faster and sends fewer challenges to mailing "
    "lists.\\par\\par "
    "{\\cf2 Please note:} the central server moves on 1 February; the client follows by "
    "itself.\\par\\par "
    "Caf\\'e9 prices stay at 5 \\u8364\\'80 a year \\u8212\\'97 thank you for using "
    "Corvessa!\\par }";

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    TScreenshotSession shots(argc, argv);
    if (!shots.Ready())
        return 1;
    const QString home = shots.Home();

    QTcpServer site;
    site.listen(QHostAddress::LocalHost, 0);
    shots.WriteFile("Information.rtf", kInformation);
    shots.WriteFile("Updater.ini",
                    "[Main]\r\nUpdate Site=http://127.0.0.1:" + std::to_string(site.serverPort()) +
                        "/\r\nLast Checked=2026-11-20\r\nLast Version=1.0.0.1\r\n"
                        "Auto Update Days=7\r\n");

    TScriptedPrompter prompter;
    TUpdaterOptions options;
    options.AppFolder = home.toStdString();
    options.ProgramFolder = home.toStdString();
    options.Prompter = &prompter;
    bool ok = true;

    {
        TCorvessaUpdate form(options);
        if (!form.FormCreate({"CorvessaPE;1.0.0.1"})) {
            std::fprintf(stderr, "the updater did not start\n");
            return 1;
        }
        form.ShowForm();
        ok &= shots.Save(form, "updater-news");

        // A download under way: the bar stands where the buttons were.
        form.Silent = false;
        form.StatusText1->setText("Retrieving File: CorvessaClient.eee Please be patient");
        form.ShowProgress(0);
        form.ProgressBar1->setRange(0, 1000);
        form.ProgressBar1->setValue(420);
        ok &= shots.Save(form, "updater-download");
        form.ShowProgress(1);
        form.hide();
    }

    {
        // A scheduled run that waits for the user, with the notice of a
        // hidden run beside it on the screen.
        TCorvessaUpdate form(options);
        if (!form.FormCreate({"CorvessaPE;1.0.0.1", "SILENT"})) {
            std::fprintf(stderr, "the scheduled run was not due\n");
            return 1;
        }
        form.ShowForm();
        form.move(120, 90);
        ok &= shots.Save(form, "updater-scheduled");

        TBigHint hint("Updating Corvessa from Internet", 8, 100);
        ok &= shots.Save(*hint.Window(), "hint-yellow");
        ok &= shots.SaveScreen("screen-scheduled-with-hint");
        for (int i = 0; i < 101; ++i)
            hint.Blink();
        ok &= shots.Save(*hint.Window(), "hint-white");
        form.hide();
    }

    TBigHint offline("INTERNET CONNECTION not available for Corvessa update.", 10, 0);
    ok &= shots.Save(*offline.Window(), "hint-no-connection");
    offline.Blink();
    ok &= shots.Save(*offline.Window(), "hint-no-connection-blink");
    return ok ? 0 : 1;
}
