// The resident client: a local POP3 and SMTP proxy per installed account.
// With a display it lives in the notification area and has its window;
// without one it serves all the same, without the window.
#include "client/shell/fPalvenorClient.h"
#include "client/shell/uClientApplication.h"

#include "platform/AppFolder.h"
#include "platform/ErrorLog.h"
#include "platform/UnixSignals.h"
#include "platform/gui/QtPrompter.h"
#include "shared/uRZUtil.h"

#include <QSessionManager>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <malloc.h>

namespace {

const char kUsage[] =
    "Usage: CorvessaClient [SHOW | UPDATED]\n"
    "       CorvessaClient --help | --version\n"
    "\n"
    "The resident Corvessa client. For every account the installer has installed it\n"
    "listens on two local ports of the loopback (127.0.0.1 and ::1), one for SMTP and\n"
    "one for POP3, and relays the mail program's connections to the provider: outgoing\n"
    "mail is stamped, incoming mail filtered. At every start it runs Configure SETUP\n"
    "(Configure PORTS when there is no account file yet). Once it serves, it prints its\n"
    "ports on standard output.\n"
    "\n"
    "Options:\n"
    "  SHOW       show the window with its diagnostic display (without a display, the\n"
    "             diagnostic lines go to standard output)\n"
    "  UPDATED    started by the updater: no update check today\n"
    "  --help     print this text and end\n"
    "  --version  print the program's version and end\n"
    "\n"
    "Without a display the client serves without its window, and whatever it would\n"
    "show goes to standard error and ErrorLog.txt. Without a notification area the\n"
    "window shows at start and carries the menu.\n"
    "\n"
    "Environment:\n"
    "  CORVESSA_HOME                the program folder, which holds the data files\n"
    "  CORVESSA_RUNTIME_DIR         the folder of the named events and the local socket\n"
    "  CORVESSA_NONINTERACTIVE      1: no message boxes; they go to standard error and\n"
    "                               ErrorLog.txt, and every question takes its default\n"
    "  CORVESSA_CONNECT_TIMEOUT_MS  how long a provider may take to answer a new\n"
    "                               connection (30000)\n"
    "  DISPLAY, WAYLAND_DISPLAY     the display; without either the client has no window\n"
    "  QT_QPA_PLATFORM              a Qt platform named on purpose counts as a display\n"
    "  XDG_RUNTIME_DIR              the runtime folder is $XDG_RUNTIME_DIR/corvessa\n"
    "  XDG_DATA_HOME, HOME          the program folder of installed programs is\n"
    "                               $XDG_DATA_HOME/corvessa (~/.local/share/corvessa)\n"
    "  TMPDIR                       where the runtime folder goes without XDG_RUNTIME_DIR\n"
    "\n"
    "Files: the program folder is $CORVESSA_HOME, else the program's own folder when it\n"
    "is writable and not an installed one (/usr/bin), else ~/.local/share/corvessa.\n"
    "Named events and the local socket are in $XDG_RUNTIME_DIR/corvessa, else\n"
    "/tmp/corvessa-<uid> when that is a private folder of the user's own, else a fresh\n"
    "one beside it. See the manual page CorvessaClient(1).\n"
    "\n"
    "Exit codes:\n"
    "  0  ended as asked (Quit, SIGTERM, SIGINT, Configure or UpdateCorvessa)\n"
    "  1  an unexpected failure at start (see ErrorLog.txt)\n"
    "  2  a wrong command line\n"
    "  3  another Corvessa Client runs already\n"
    "  4  nothing to serve: no account and no passed server port test\n"
    "  5  a data file or the runtime folder cannot be used (which, and why, on\n"
    "     standard error); also when not one installed account can be served and\n"
    "     the section of one of them in PVAccounts.ini cannot be used\n"
    "  6  not one installed account can be served, each for a local port that\n"
    "     cannot be opened (in use by another program?)\n"
    "An account that cannot be served (a local port that cannot be opened, a section\n"
    "that cannot be used) stops only itself: the others are served, and standard\n"
    "error and ErrorLog.txt say which account and why. It is tried again whenever the\n"
    "accounts are read again (after an install, or an edit on the Advanced tab).\n";

// Whether a window can be shown at all. Qt's own platform choice without a
// display would end the program.
bool DisplayAvailable() {
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

// The client without its window: diagnostic lines ("SHOW") go to standard
// output; everything else has its defaults (no tray, no dialogs).
class THeadlessView : public TClientView {
public:
    void ShowDiagnosticControls(bool shown) override { Shown_ = shown; }
    void DiagnosticLine(const std::string& text) override {
        if (Shown_)
            std::fprintf(stdout, "%s\n", text.c_str());
    }

private:
    bool Shown_ = false;
};

// The resident program's life: start, serve until asked to end, the orderly
// end. Returns the exit code.
int Serve(QCoreApplication& app, TClientCore& core, const std::function<bool()>& start,
          const std::function<void()>& shutdown) {
    QObject::connect(&core, &TClientCore::QuitRequested, &app, &QCoreApplication::quit);
    InstallQuitSignals([&core] { core.RequestQuit(); });
    int rc = ceQuit;
    bool started = false;
    try {
        started = start();
        if (!started)
            rc = core.ExitCode();
    } catch (const std::exception& e) {
        rc = ceFailure;
        core.Note(std::string("The start failed: ") + e.what());
    }
    if (started) {
        std::fputs(core.ServingSummary().c_str(), stdout);
        std::fflush(stdout);
        // A quit asked for while starting (the loop was not running yet)
        // ends the program as soon as the start is over.
        if (!core.Quitting())
            app.exec();
    }
    shutdown();
    // Connections closed on the way out are released through the event
    // loop, which no longer runs.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return rc;
}

// The relay moves mail in chunks of up to 256 KiB and queues up to 1 MiB
// per direction. With the allocator's sliding defaults, each such buffer
// came from fresh pages (mapped, or the heap grown and trimmed again) and
// faulting them in cost several times the copying itself: 11-13 s of CPU
// per GiB relayed against 1-2 s with these. Freed buffers stay in the
// heap for the next chunk; what is held at most stays bounded by the relay.
void KeepRelayBuffersInTheHeap() {
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
}

} // namespace

int main(int argc, char** argv) {
    KeepRelayBuffersInTheHeap();
    // Line by line, also into a pipe or the journal (a service), so that
    // each line is there when it happens, as on a terminal.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setlocale(LC_ALL, "");
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    for (const std::string& arg : args) {
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            return ceQuit;
        }
        if (arg == "--version") {
            std::printf("CorvessaClient %s\n", GetFileVersionText().c_str());
            return ceQuit;
        }
        if (arg.rfind("--", 0) == 0) {
            std::fprintf(stderr, "CorvessaClient: unknown option %s\n%s", arg.c_str(), kUsage);
            return ceUsage;
        }
    }
    // Before Qt starts, so that it finds a runtime folder of its own.
    std::string error;
    if (!PrepareRuntimeFolder(error)) {
        std::fprintf(stderr, "Corvessa Client: %s\n", error.c_str());
        return ceFileUnusable;
    }

    if (!DisplayAvailable()) {
        // The installer and the updater it starts find no display either:
        // they run on Qt's offscreen platform, with no one to ask.
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("CORVESSA_NONINTERACTIVE", "1", 1);
        THeadlessApplication app(argc, argv);
        app.setApplicationName("Corvessa Client");
        std::fputs("Corvessa Client: no display, so it serves without its window; messages go "
                   "to standard error and ErrorLog.txt.\n",
                   stderr);
        THeadlessView view;
        TClientCore core;
        core.SetView(&view);
        return Serve(
            app, core, [&] { return core.Start(args); }, [&] { core.Shutdown(); });
    }

    TClientApplication app(argc, argv);
    app.setApplicationName("Corvessa Client");
    // The client lives in the notification area: hiding or closing its
    // window never ends it.
    app.setQuitOnLastWindowClosed(false);
    InstallDesktopPrompter("Corvessa Client");
    TClient client;
    TClientCore& core = client.Core();
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &core,
                     [&core](QSessionManager&) { core.AddDiagnosticLine("query end"); });
    return Serve(
        app, core, [&] { return client.Start(args); }, [&] { client.Shutdown(); });
}
