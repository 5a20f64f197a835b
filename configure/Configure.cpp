// The installer: finds the accounts of the mail programs, points chosen
// ones at the client, tests the central server's ports and carries out the
// uninstall. See ConfigureUsage() for the command line.
#include "client/shell/uSkins.h"
#include "configure/fPalvenorConfigure.h"
#include "configure/fQuestionnaire.h"
#include "configure/fRunningPrograms.h"
#include "configure/uConfigureCommands.h"
#include "configure/uServerComTest.h"
#include "platform/AppException.h"
#include "platform/AppFolder.h"
#include "platform/Events.h"
#include "platform/IniFile.h"
#include "platform/Prompter.h"
#include "platform/gui/QtPrompter.h"
#include "shared/uRZUtil.h"

#include <QApplication>
#include <QDir>
#include <clocale>
#include <iostream>
#include <memory>

namespace {

TConfigureOptions Options() {
    TConfigureOptions options;
    options.HomeFolder = AppFolder();
    options.ClientProgram = SiblingProgram("CorvessaClient");
    return options;
}

// The hidden re-check the client runs at every start: the scan (which
// verifies the installed accounts), then the close steps. No window.
void RunSetup(TConfigureCore& core, TRunningCheck& check) {
    core.Activate();
    core.ScanAccounts();
    core.CloseSteps(false, check);
}

// What the window's modes do when nobody can see a window: the scan, the
// port test for PORTS (unless one passed before), then the close steps.
int RunUnattended(TConfigureCore& core, TRunMode mode, TRunningCheck& check) {
    core.Activate();
    if (mode == TRunMode::rmPorts) {
        core.AutoStartChangedMark = true;
        core.AutoStartChecked = true;
        // A test that passed before is kept: unattended, a passing fault of
        // the network would otherwise end a client without telling anyone.
        const std::string settings = JoinPath(core.Options().HomeFolder, "CorvessaClient.Ini");
        TPortTest test(settings);
        if (!TIniFile(settings).ReadBool("PTEST", "Flag", false) &&
            !test.RunPortTest(core.Prompter())) {
            TNamedEvent("ConfigReady").Set();
            return 0;
        }
    }
    core.CloseSteps(false, check);
    return 0;
}

int RunUninstall(TConfigureCore& core, const std::vector<std::string>& args, bool attended,
                 TRunningCheck& check) {
    core.Activate();
    TUninstallKind kind;
    if (args.size() > 1 && args[1] == "--complete")
        kind = TUninstallKind::ukComplete;
    else if (args.size() > 1 && args[1] == "--partial")
        kind = TUninstallKind::ukPartial;
    else
        kind = AskUninstallKind(core.Prompter());
    auto questionnaire = [&] {
        if (!attended)
            return;
        TExitQuestions dialog;
        dialog.exec();
    };
    return core.RunUninstall(kind, questionnaire, check);
}

void ApplyClientSkin(const std::string& homeFolder) {
    TIniFile settings(JoinPath(homeFolder, "CorvessaClient.Ini"));
    static TSkinManager skins;
    skins.Apply(settings.ReadString("LOCAL", "Current Skin", TSkinManager::DefaultSkin));
}

} // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    std::vector<std::string> args(argv + 1, argv + argc);
    const std::string first = args.empty() ? "" : args[0];
    const bool command = IsConfigureCommand(args);
    if (command && first == "--help") {
        std::cout << ConfigureUsage();
        return 0;
    }
    if (command && first == "--version" && args.size() == 1) {
        std::cout << "Configure " << GetFileVersionText() << "\n";
        return 0;
    }

    std::string runtimeError;
    if (!PrepareRuntimeFolder(runtimeError)) {
        std::cerr << "Corvessa Configure: " << runtimeError << std::endl;
        return 1;
    }

    // Without a display there is no window to show: the modes that would
    // show one do their work unattended, and every box goes to standard
    // error and the error log.
    const bool attended = !IsNonInteractive();
    std::unique_ptr<QCoreApplication> app;
    if (attended) {
        Q_INIT_RESOURCE(corvessa);
        app = std::make_unique<QApplication>(argc, argv);
        app->setApplicationName("Corvessa Configure");
        InstallDesktopPrompter("Corvessa Configure");
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    SetApplicationExceptionHandler([](const std::string&, const std::exception& e) {
        AppPrompter().ShowMessage(e.what(), TMsgKind::Error);
    });

    TNamedEvent configReady("ConfigReady"); // opened, or created: it is a file
    bool viewRaw = false;
    const TRunMode mode = ParseRunMode(first, viewRaw);
    const TConfigureOptions options = Options();
    QDir::setCurrent(QString::fromStdString(options.HomeFolder));

    int rc = 0;
    if (command || !attended || mode == TRunMode::rmSetup || mode == TRunMode::rmUninstall) {
        TConfigureCore core(options);
        core.ViewRaw = viewRaw;
        std::unique_ptr<TRunningCheck> check;
        if (attended)
            check = std::make_unique<TRunningProgramsCheck>(core.Installers, viewRaw, nullptr);
        else
            check = std::make_unique<TUnattendedRunningCheck>(core.Installers, viewRaw);
        if (command)
            return RunConfigureCommand(core, args, *check, std::cout, std::cerr);
        CallGuarded("Configure", [&] {
            if (attended)
                ApplyClientSkin(options.HomeFolder);
            if (mode == TRunMode::rmSetup)
                RunSetup(core, *check);
            else if (mode == TRunMode::rmUninstall)
                rc = RunUninstall(core, args, attended, *check);
            else
                rc = RunUnattended(core, mode, *check);
        });
        if (mode != TRunMode::rmUninstall)
            configReady.Set(); // even after a failure: the client waits for it
    } else {
        ApplyClientSkin(options.HomeFolder);
        TPalvenorConfigure window(options, mode, viewRaw);
        QObject::connect(&window, &TPalvenorConfigure::EndRequested, app.get(),
                         &QCoreApplication::quit, Qt::QueuedConnection);
        window.show();
        app->exec();
        window.hide();
    }
    // The window is gone: the client's interactive install may go on.
    TNamedEvent("ConfigureWait").Set();
    return rc;
}
