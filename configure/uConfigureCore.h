#pragma once
// The installer without its window: the check list of accounts and its
// pending changes, the scan that lists and re-verifies accounts, the apply
// step, the manual account, the autostart setting, the close steps and the
// uninstall run. The window (fPalvenorConfigure) shows this state and
// forwards the user's actions; the command line (--list, --install,
// --uninstall) and the hidden SETUP run use it without any window.

#include "configure/uInstallers.h"
#include "configure/uPVAccounts.h"
#include "configure/uQuestionnaire.h"
#include "configure/uRegistry.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class TRunningCheck;

// The first argument, as the installer reads it. "SETUP", "PORTS" and
// "UNINSTALL" match without regard to case; "VIEWRAW" only exactly; any
// other argument is like none.
enum class TRunMode { rmInteractive, rmSetup, rmPorts, rmUninstall };
TRunMode ParseRunMode(const std::string& firstArgument, bool& viewRaw);

// One line of the check list.
struct TCheckItem {
    std::string Text;
    int EntryIndex = 0; // the table entry that found it; 0 for manual accounts
    bool Checked = false;
};

// Texts the installer shows.
std::string AccountChangedText(const std::string& accountName);
inline constexpr char kProgramsRunningText[] =
    "Can't configure Corvessa with eMail programs running.";
inline constexpr char kUninstallFailedText[] =
    "Uninstall Failed.\r\neMail Programs must be shut down first.";
inline constexpr char kApplyQuestion[] = "Do You want to apply the changes you made?";

// What the core tells its window.
class TConfigureView {
public:
    virtual ~TConfigureView() = default;
    virtual void ItemsChanged() {}
    virtual void HideWindow() {}
};

struct TConfigureOptions {
    std::string HomeFolder;        // the program folder: PVAccounts.ini, CorvessaClient.Ini
    std::string ClientProgram;     // the client's full path, for the autostart entry
    std::string WinePrefix;        // empty: $WINEPREFIX or ~/.wine
    TPrompter* Prompter = nullptr; // nullptr: the program's prompter
    int ClientPollMs = 100;        // how often the uninstall looks for the client
};

class TConfigureCore : public TInstallerContext {
public:
    explicit TConfigureCore(TConfigureOptions options);
    ~TConfigureCore() override;

    void SetView(TConfigureView* view) { View_ = view; }
    const TConfigureOptions& Options() const { return Options_; }

    // --- TInstallerContext
    TRegistry& Registry() override { return Registry_; }
    TPVAccounts& AccountStore() override { return *Store_; }
    TPrompter& Prompter() override;
    void AddListItem(const std::string& name, int entryIndex, bool checked) override;
    void ClearCheck(const std::string& text) override;

    std::vector<TInstallers> Installers;
    bool ViewRaw = false;

    // --- the check list
    const std::vector<TCheckItem>& Items() const { return Items_; }
    int FindItem(const std::string& text) const; // letter case ignored; -1 when none
    // The user sets or clears a mark: the pending-change bookkeeping.
    void ClickCheck(int index, bool checked);
    // The mark differs from the one of the last snapshot.
    bool ItemPending(int index) const;
    bool ApplyEnabled() const { return ApplyEnabled_; }
    int Selected = -1;

    // --- the steps of the Parts
    // First activation: autostart state, account store, scan.
    void Activate();
    bool Activated = false;
    void ScanAccounts();
    static bool OldPortsValid(const rAccountVars& record);
    void ApplyChanges();
    // Applies what the mark of one item asks for (install, uninstall or
    // nothing).
    void ApplyItem(int index);
    void TakeSnapshot(int index);
    // "APPLY CHANGES": false when mail programs run (the window then
    // closes with the cancel result, after the message).
    bool DoInstall(TRunningCheck& check);

    // The manual account: a fresh record, then (after the dialog filled
    // AcctRec) its section, its item and a pending "connect". False when
    // the name was left empty.
    void BeginManualAccount();
    bool FinishManualAccount();

    // --- autostart
    std::string AutoStartCommand;
    bool AutoStartChecked = true;
    bool AutoStartChangedMark = false;
    void WriteAutoStart();

    // The close steps; cancelled: the window closes with the cancel result.
    void CloseSteps(bool cancelled, TRunningCheck& check);

    // --- the uninstall run; the result is the exit code.
    int RunUninstall(TUninstallKind kind, const std::function<void()>& showQuestionnaire,
                     TRunningCheck& check);
    bool UninstallAll(TRunningCheck& check);
    void DeleteDataFiles();

private:
    void Refresh();
    bool ApplyDiffersFromSnapshot() const;

    TConfigureOptions Options_;
    TRegistry Registry_;
    std::unique_ptr<TPVAccounts> Store_;
    std::vector<TCheckItem> Items_;
    std::vector<bool> Snapshot_;
    bool ApplyEnabled_ = false;
    TConfigureView* View_ = nullptr;
};
