#pragma once
// The table of supported mail programs. Each entry names where the
// program keeps its accounts, how it shows up among running processes, and
// the four operations (its adapter) that list, redirect, verify and restore
// its accounts. The order is the order of the scan.

#include "shared/uAccountVars.h"

#include <functional>
#include <string>
#include <vector>

class TPrompter;
class TPVAccounts;
class TRegistry;

// How the running-programs check closes a running program.
enum TCloseMode {
    cmAskToQuit = 0,   // asked to end (SIGTERM)
    cmCannotClose = 1, // the user has to close it
    cmNotListed = 2,   // not shown at all
};

// What an adapter may use of the installer: the shared registry, the
// check list, the account store and the prompter.
class TInstallerContext {
public:
    virtual ~TInstallerContext() = default;
    virtual TRegistry& Registry() = 0;
    virtual TPVAccounts& AccountStore() = 0;
    virtual TPrompter& Prompter() = 0;
    // Appends an account to the check list (made unique with "(1)", "(2)").
    virtual void AddListItem(const std::string& name, int entryIndex, bool checked) = 0;
    // Clears the check mark of the list item with this text, if any.
    virtual void ClearCheck(const std::string& text) = 0;
};

// The entries of the table, in its order.
enum TInstallerIndex {
    iiOutlookExpress,
    iiOutlook9x,
    iiOutlook200x,
    iiXpOutlook,
    iiXpbOutlook,
    iiEudora,
    iiPegasus,
    iiNetscape4,
    iiNetscape67,
    iiThunderbird,       // Thunderbird for Windows, under Wine
    iiNativeThunderbird, // Thunderbird of this desktop
    iiInstallerCount
};

struct TInstallers {
    std::string Vendor;      // key under the current user's "\Software"
    std::string RegKey;      // key below the vendor's that must exist; may be empty
    std::string ProgramName; // shown by the running-programs check
    std::string WindowClass; // the program's window class on Windows
    // The program's process names on Linux: the native program's, or the
    // Windows executable's under Wine. Compared without regard to case.
    std::vector<std::string> ProcessNames;
    TCloseMode CloseMode = cmAskToQuit;
    // The program keeps its accounts outside the Wine registry: the scan
    // asks it whatever the registry holds.
    bool Native = false;

    std::function<bool(int entryIndex)> OnFind;
    std::function<bool(rAccountVars& record)> OnInstall;
    std::function<bool(rAccountVars& record)> OnUninstall;
    std::function<bool(rAccountVars& record)> OnVerify;
};

// The entries, in order, with their adapters attached: the ten programs
// for Windows (under Wine) and Thunderbird running natively.
std::vector<TInstallers> BuildInstallers(TInstallerContext& context);

// Attaches the mail-program adapters to the table.
void AttachAdapters(std::vector<TInstallers>& installers, TInstallerContext& context);
