// The resident client: a local POP3 and SMTP proxy per installed account.
#include "client/shell/fPalvenorClient.h"
#include "client/shell/uClientApplication.h"

#include "platform/UnixSignals.h"
#include "platform/gui/QtPrompter.h"

#include <clocale>

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    TClientApplication app(argc, argv);
    app.setApplicationName("Corvessa Client");
    // The client lives in the notification area: hiding or closing its
    // window never ends it.
    app.setQuitOnLastWindowClosed(false);
    InstallDesktopPrompter("Corvessa Client");

    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);

    TClient client;
    TClientCore& core = client.Core();
    QObject::connect(&core, &TClientCore::QuitRequested, &app, &QApplication::quit);
    InstallQuitSignals([&core] { core.RequestQuit(); });
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &core,
                     [&core](QSessionManager&) { core.AddDiagnosticLine("query end"); });

    int rc = 0;
    // A quit asked for while starting (the loop was not running yet) ends
    // the program as soon as the start is over.
    if (client.Start(args) && !core.Quitting())
        rc = app.exec();
    client.Shutdown();
    // Connections closed on the way out are released through the event
    // loop, which no longer runs.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return rc;
}
