#include "configure/uConfigureCommands.h"

#include "configure/uConfigureCore.h"
#include "configure/uRunningPrograms.h"

#include <ostream>

std::string ConfigureUsage() {
    return "Usage: Configure [SETUP | PORTS | UNINSTALL [--complete | --partial] | VIEWRAW]\n"
           "       Configure --list | --install ITEM | --uninstall ITEM | --help\n"
           "\n"
           "Without an argument, the installer's window opens. The client starts it with\n"
           "SETUP (re-check the installed accounts, no window) and PORTS (server port test,\n"
           "then the window). UNINSTALL takes every account out of the mail programs; a\n"
           "complete uninstall also deletes the data files. Without a display, UNINSTALL\n"
           "does nothing unless --complete or --partial gives the answer to its question.\n"
           "\n"
           "  --list            print every account the window lists: \"[x] \" when it is\n"
           "                    installed, \"[ ] \" when not, then its name\n"
           "  --install ITEM    install the account ITEM, as APPLY CHANGES does\n"
           "  --uninstall ITEM  uninstall the account ITEM, as APPLY CHANGES does\n"
           "\n"
           "A mail program must not run while its accounts are changed: without a display,\n"
           "a running mail program refuses the change.\n"
           "\n"
           "Exit codes: 0 done; 2 no such account (or a wrong command line); 3 the change\n"
           "was refused or failed (the reason is on standard error). UNINSTALL exits with 1\n"
           "when the accounts were uninstalled, else 0.\n";
}

bool IsConfigureCommand(const std::vector<std::string>& args) {
    return !args.empty() && args[0].rfind("--", 0) == 0;
}

namespace {

// One account, marked as wanted and applied like APPLY CHANGES.
int ApplyOne(TConfigureCore& core, const std::string& name, bool install, TRunningCheck& check,
             std::ostream& out, std::ostream& err) {
    core.ScanAccounts();
    int index = core.FindItem(name);
    if (index < 0) {
        err << "No account \"" << name << "\" is listed (see Configure --list).\n";
        return kExitNotFound;
    }
    const std::string text = core.Items()[index].Text;
    if (core.Items()[index].Checked == install) {
        out << text << (install ? " is installed.\n" : " is not installed.\n");
        return kExitDone;
    }
    if (!check.CheckRunningPrograms()) {
        err << kProgramsRunningText;
        if (std::string running = check.Running(); !running.empty())
            err << " Running: " << running;
        err << "\n";
        return kExitRefused;
    }
    core.ClickCheck(index, install);
    try {
        core.ApplyItem(index);
    } catch (const std::exception& e) {
        err << e.what() << "\n";
        return kExitRefused;
    }
    TPVAccounts& store = core.AccountStore();
    bool installed = store.ReadAccount(text) && store.AcctRec.Installed;
    if (installed != install) {
        err << text << " could not be " << (install ? "installed" : "uninstalled")
            << ": its mail program's settings could not be changed.\n";
        return kExitRefused;
    }
    out << text << (install ? " installed.\n" : " uninstalled.\n");
    return kExitDone;
}

} // namespace

int RunConfigureCommand(TConfigureCore& core, const std::vector<std::string>& args,
                        TRunningCheck& check, std::ostream& out, std::ostream& err) {
    const std::string& command = args[0];
    if (command == "--help" && args.size() == 1) {
        out << ConfigureUsage();
        return kExitDone;
    }
    if (command == "--list" && args.size() == 1) {
        core.ScanAccounts();
        for (const TCheckItem& item : core.Items())
            out << (item.Checked ? "[x] " : "[ ] ") << item.Text << "\n";
        return kExitDone;
    }
    if ((command == "--install" || command == "--uninstall") && args.size() == 2)
        return ApplyOne(core, args[1], command == "--install", check, out, err);
    err << ConfigureUsage();
    return kExitNotFound;
}
