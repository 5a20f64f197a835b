/*
 * Runs the installer's window-free command line: the usage text, recognising a command, and
 * carrying out --help, --list, --install and --uninstall. RunConfigureCommand dispatches on the
 * first argument and the exact argument count. Install and uninstall go through ApplyOne, which
 * rescans the accounts, finds the item, refuses while mail programs run, and then marks and
 * applies that single item through TConfigureCore as the window would. It confirms the outcome
 * against the account store. Each path returns one of the kExit codes as the process exit code.
 */
#include "configure/uConfigureCommands.h"

#include "configure/uConfigureCore.h"
#include "configure/uRunningPrograms.h"

#include <ostream>

std::string ConfigureUsage() {
    return "Usage: Configure [SETUP | PORTS | UNINSTALL [--complete | --partial] | VIEWRAW]\n"
           "       Configure --list | --install ITEM | --uninstall ITEM | --help | --version\n"
           "\n"
           "The Corvessa installer: it points the accounts of mail programs at the client\n"
           "and back, tests the central server's ports, and uninstalls. Without an\n"
           "argument, its window opens.\n"
           "\n"
           "Options:\n"
           "  SETUP             re-check the installed accounts, without a window (the\n"
           "                    client runs this at every start)\n"
           "  PORTS             the server port test, then the window (the client runs this\n"
           "                    when there is no account file)\n"
           "  UNINSTALL         take every account out of the mail programs and remove the\n"
           "                    autostart entry; a complete uninstall also deletes the data\n"
           "                    files. Without a display it does nothing unless --complete\n"
           "                    or --partial answers its question\n"
           "  --complete        with UNINSTALL: a complete uninstall\n"
           "  --partial         with UNINSTALL: the data files stay\n"
           "  VIEWRAW           the window, whose check for running mail programs lists\n"
           "                    every process, each to be ended on its own\n"
           "  --list            print every account the window lists: \"[x] \" when it is\n"
           "                    installed, \"[ ] \" when not, then its name\n"
           "  --install ITEM    install the account ITEM, as APPLY CHANGES does\n"
           "  --uninstall ITEM  uninstall the account ITEM, as APPLY CHANGES does\n"
           "  --help            print this text and end\n"
           "  --version         print the program's version and end\n"
           "\n"
           "A mail program must not run while its accounts are changed: without a display,\n"
           "a running mail program refuses the change.\n"
           "\n"
           "Environment:\n"
           "  CORVESSA_HOME             the program folder, which holds the data files\n"
           "  CORVESSA_RUNTIME_DIR      the folder of the named events and the local socket\n"
           "  CORVESSA_NONINTERACTIVE   1: no windows or message boxes; the window's modes\n"
           "                            work unattended\n"
           "  DISPLAY, WAYLAND_DISPLAY  the display; without either nothing is shown\n"
           "  QT_QPA_PLATFORM           a Qt platform named on purpose counts as a display\n"
           "  WINEPREFIX                the Wine prefix of mail programs run under Wine\n"
           "                            (~/.wine)\n"
           "  XDG_CONFIG_HOME           the autostart entry is\n"
           "                            $XDG_CONFIG_HOME/autostart/corvessa.desktop\n"
           "  XDG_RUNTIME_DIR           the runtime folder is $XDG_RUNTIME_DIR/corvessa\n"
           "  XDG_DATA_HOME, HOME       the program folder of installed programs is\n"
           "                            $XDG_DATA_HOME/corvessa; HOME also holds the mail\n"
           "                            programs' own settings\n"
           "  TMPDIR                    where the runtime folder goes without\n"
           "                            XDG_RUNTIME_DIR\n"
           "\n"
           "See the manual page Configure(1).\n"
           "\n"
           "Exit codes:\n"
           "  0  done\n"
           "  1  UNINSTALL uninstalled the accounts; or the runtime folder cannot be used\n"
           "  2  no such account, or a wrong command line\n"
           "  3  the change was refused or failed (the reason is on standard error)\n";
}

// The rfind at position 0 is a prefix test, so any argument that starts with "--" counts, such as
// "--foo", which RunConfigureCommand then answers with the usage. Word modes like SETUP are not
// commands here.
bool IsConfigureCommand(const std::vector<std::string>& args) {
    return !args.empty() && args[0].rfind("--", 0) == 0;
}

namespace {

// One account, marked as wanted and applied like APPLY CHANGES.
int ApplyOne(TConfigureCore& core, const std::string& name, bool install, TRunningCheck& check,
             std::ostream& out, std::ostream& err) {
    // The rescan fills the same list that --list prints, so names are looked up exactly as listed.
    core.ScanAccounts();
    // FindItem compares ASCII letters without case, so "home" finds "Home".
    int index = core.FindItem(name);
    if (index < 0) {
        err << "No account \"" << name << "\" is listed (see Configure --list).\n";
        return kExitNotFound;
    }
    // The text is copied because a manual account's uninstall erases its item from the list, which
    // invalidates any reference into it.
    const std::string text = core.Items()[index].Text;
    // An account already in the wanted state succeeds without the running-program check, so
    // --install on an installed account exits 0.
    if (core.Items()[index].Checked == install) {
        out << text << (install ? " is installed.\n" : " is not installed.\n");
        return kExitDone;
    }
    // The running check comes before any change, so a refusal leaves both the settings and the
    // store untouched.
    if (!check.CheckRunningPrograms()) {
        err << kProgramsRunningText;
        if (std::string running = check.Running(); !running.empty())
            err << " Running: " << running;
        err << "\n";
        return kExitRefused;
    }
    // ClickCheck sets the mark and takes the snapshot as a click would; ApplyItem then applies
    // this one index, not the whole list.
    core.ClickCheck(index, install);
    try {
        core.ApplyItem(index);
    } catch (const std::exception& e) {
        err << e.what() << "\n";
        return kExitRefused;
    }
    TPVAccounts& store = core.AccountStore();
    // Success is judged by reading the record back, because ApplyItem returns nothing. For
    // example, an install whose adapter returned false writes no installed record, so this gives
    // exit 3. An uninstalled manual account has no section left, which counts as uninstalled.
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
    // args[0] is read without a check, so callers must pass a non-empty list, as
    // IsConfigureCommand requires.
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
    // Exactly one ITEM is accepted, so a name containing spaces must arrive as a single argument.
    if ((command == "--install" || command == "--uninstall") && args.size() == 2)
        return ApplyOne(core, args[1], command == "--install", check, out, err);
    // Any other argument list, including a known command with the wrong number of arguments,
    // prints the usage to err.
    err << ConfigureUsage();
    return kExitNotFound;
}
