// The updater: fetches the news and new program versions from the update
// site, installs them and starts the client again.
//
//   UpdateCorvessa [<program>;<installed version> [SILENT]]
#include "platform/AppFolder.h"
#include "platform/Events.h"
#include "platform/gui/QtPrompter.h"
#include "updater/fCorvessaUpdate.h"

#include <QApplication>
#include <clocale>
#include <iostream>

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    std::string runtimeError;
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
    if (!running.Set()) {
        std::cerr << "Corvessa Update is running already." << std::endl;
        return 1;
    }

    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);

    int rc = 0;
    {
        TCorvessaUpdate form;
        if (form.FormCreate(args)) {
            form.ShowForm();
            rc = app.exec();
        }
    }
    running.Reset();
    return rc;
}
