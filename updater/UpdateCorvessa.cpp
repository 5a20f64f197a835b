// The updater: fetches the news and new program versions from the update
// site, installs them and starts the client again. See kUsage for the
// command line.
#include "platform/AppFolder.h"
#include "platform/Events.h"
#include "platform/gui/QtPrompter.h"
#include "shared/uRZUtil.h"
#include "updater/fCorvessaUpdate.h"

#include <QApplication>
#include <clocale>
#include <cstdio>
#include <iostream>

namespace {

// Printed on standard output for --help, and on standard error after an unknown option, with exit
// code 2.
const char kUsage[] =
    "Usage: UpdateCorvessa [PROGRAM;VERSION [SILENT]]\n"
    "       UpdateCorvessa --help | --version\n"
    "\n"
    "The Corvessa updater. Its window fetches Information.rtf (the news, and which\n"
    "update files a version needs) from the update site, then those files, each\n"
    "checked against its Ed25519 signature, installs them and starts the client\n"
    "again. The client starts it from its menu (\"Auto-Update\") and once a day with\n"
    "SILENT. When the site cannot be reached, a notice blinks for eleven seconds\n"
    "and the updater ends. A build without an update site, and without \"Update\n"
    "Site\" in Updater.ini, asks no site at all. Programs installed by a package are\n"
    "left to the package manager: the updater shows the news and fetches data\n"
    "files only.\n"
    "\n"
    "Options:\n"
    "  PROGRAM;VERSION  the installed program and its version (the client gives\n"
    "                   \"CorvessaPE;<version>\"): what the update files are chosen for\n"
    "  SILENT           a scheduled check: it runs only when \"Auto Update Days\" days\n"
    "                   have passed since the last check (never when 0), minimised\n"
    "                   and closing by itself when the screens are to be hidden\n"
    "  --help           print this text and end\n"
    "  --version        print the program's version and end\n"
    "\n"
    "Environment:\n"
    "  CORVESSA_HOME             the program folder, which holds the data files\n"
    "  CORVESSA_RUNTIME_DIR      the folder of the named events and the local socket\n"
    "  CORVESSA_NONINTERACTIVE   1: no message boxes; they go to standard error and\n"
    "                            ErrorLog.txt\n"
    "  DISPLAY, WAYLAND_DISPLAY  the display\n"
    "  QT_QPA_PLATFORM           the Qt platform\n"
    "  XDG_RUNTIME_DIR           the runtime folder is $XDG_RUNTIME_DIR/corvessa\n"
    "  XDG_DATA_HOME, HOME       the program folder of installed programs is\n"
    "                            $XDG_DATA_HOME/corvessa\n"
    "  TMPDIR                    where the runtime folder goes without XDG_RUNTIME_DIR\n"
    "  https_proxy, no_proxy     a proxy for the update site, as for curl\n"
    "\n"
    "Files: Updater.ini (\"Update Site\", \"Update Key\", the schedule) and\n"
    "Information.rtf in the program folder. See the manual page UpdateCorvessa(1).\n"
    "\n"
    "Exit codes:\n"
    "  0  the window was closed, or a scheduled check had nothing to do\n"
    "  1  another updater runs, or the runtime folder cannot be used\n"
    "  2  a wrong command line\n";

} // namespace

int main(int argc, char** argv) {
    // Takes the user's locale from the environment for the C library, before Qt starts.
    std::setlocale(LC_ALL, "");
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    // The arguments are scanned in order before anything starts, so the first of --help, --version
    // or an unknown double-dash option decides the outcome, all before Qt sees the command line.
    for (const std::string& arg : args) {
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("UpdateCorvessa %s\n", GetFileVersionText().c_str());
            return 0;
        }
        if (arg.rfind("--", 0) == 0) {
            std::fprintf(stderr, "UpdateCorvessa: unknown option %s\n%s", arg.c_str(), kUsage);
            return 2;
        }
    }

    std::string runtimeError;
    // The runtime folder, which holds the named events, must be usable before QApplication and
    // before the event below is set.
    if (!PrepareRuntimeFolder(runtimeError)) {
        std::cerr << "Corvessa Update: " << runtimeError << std::endl;
        return 1;
    }
    QApplication app(argc, argv);
    app.setApplicationName("Corvessa Update");
    InstallDesktopPrompter("Corvessa Update");

    // Set for the whole run, so the client neither starts a second updater
    // nor replaces this one's files. Its lock goes with the process, however
    // that ends.
    THeldEvent running("UpdaterRunning");
    // Set fails while another process holds the event, which is the case of a second updater; the
    // run then ends with 1.
    if (!running.Set()) {
        std::cerr << "Corvessa Update is running already." << std::endl;
        return 1;
    }

    // Without the options Qt took for itself.
    args.clear();
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);

    int rc = 0;
    {
        // FormCreate returns false for a scheduled run that is not due or has no site, and when
        // the site cannot be reached; the window is then never shown and rc stays 0.
        TCorvessaUpdate form;
        if (form.FormCreate(args)) {
            form.ShowForm();
            rc = app.exec();
        }
    }
    // The inner braces destroy the window, which writes the settings, while the event is still
    // held; the early returns above all happen before Set.
    running.Reset();
    return rc;
}
