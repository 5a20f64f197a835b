/*
 * Holds the installer's logic behind both the window and the command line. It keeps the account
 * items with their check marks, a snapshot of the marks used to detect pending changes, the
 * account store and a registry view. ScanAccounts rebuilds the list from manual sections and from
 * the installer entries' OnFind callbacks, then reconciles the marks with the stored records,
 * verifying automatic installs and erasing those that fail. Clicks change marks against the
 * snapshot, and ApplyChanges turns them into OnInstall or OnUninstall calls and store writes.
 * CloseSteps, UninstallAll and RunUninstall are the closing and uninstall paths.
 */
#include "configure/uConfigureCore.h"

#include "configure/uAutoStart.h"
#include "configure/uRunningPrograms.h"
#include "platform/AppFolder.h"
#include "platform/AsciiText.h"
#include "platform/ClientQuit.h"
#include "platform/Events.h"
#include "platform/Prompter.h"
#include "platform/Pump.h"
#include "shared/uRZUtil.h"

#include <algorithm>

// viewRaw needs an exact, case-sensitive match, while the modes ignore case: "setup" gives
// rmSetup, and "viewraw" gives rmInteractive with viewRaw false. An unknown or empty argument also
// gives rmInteractive.
TRunMode ParseRunMode(const std::string& firstArgument, bool& viewRaw) {
    viewRaw = firstArgument == "VIEWRAW";
    if (SameTextAscii(firstArgument, "SETUP"))
        return TRunMode::rmSetup;
    if (SameTextAscii(firstArgument, "PORTS"))
        return TRunMode::rmPorts;
    if (SameTextAscii(firstArgument, "UNINSTALL"))
        return TRunMode::rmUninstall;
    return TRunMode::rmInteractive;
}

std::string AccountChangedText(const std::string& accountName) {
    return "  The eMail Account: " + accountName + "\r\n" +
           "has been uninstalled due to changes made in " + "your eMail program's settings." +
           "\r\n" + "  First check the settings in the email program. " +
           "Restore them to their original pre-Corvessa state. " +
           "You may then re-install the account for use " + "with Corvessa.";
}

TConfigureCore::TConfigureCore(TConfigureOptions options)
    : Options_(std::move(options)),
      Registry_(Options_.WinePrefix.empty() ? WinePrefix() : Options_.WinePrefix),
      Store_(std::make_unique<TPVAccounts>(Options_.HomeFolder)) {
    // Installers is built in the body, after every member initializer has run, and receives the
    // core itself.
    Installers = BuildInstallers(*this);
}

TConfigureCore::~TConfigureCore() = default;

TPrompter& TConfigureCore::Prompter() {
    // Without a prompter in the options, the application-wide AppPrompter is used.
    return Options_.Prompter ? *Options_.Prompter : AppPrompter();
}

void TConfigureCore::Refresh() {
    // With no view attached, as on the command line, changes only update the list.
    if (View_)
        View_->ItemsChanged();
}

int TConfigureCore::FindItem(const std::string& text) const {
    for (size_t i = 0; i < Items_.size(); ++i)
        if (SameTextAscii(Items_[i].Text, text))
            return static_cast<int>(i);
    return -1;
}

void TConfigureCore::AddListItem(const std::string& name, int entryIndex, bool checked) {
    std::string text = name;
    // A clashing name gets a numbered suffix: with "Home" listed, the next one is "Home(1)", then
    // "Home(2)". The comparison ignores case, so "HOME" also clashes with "Home".
    for (int n = 1; FindItem(text) >= 0; ++n)
        text = name + "(" + std::to_string(n) + ")";
    Items_.push_back({text, entryIndex, checked});
}

void TConfigureCore::ClearCheck(const std::string& text) {
    if (int i = FindItem(text); i >= 0) {
        Items_[i].Checked = false;
        Refresh();
    }
}

void TConfigureCore::Activate() {
    AutoStartCommand = ReadAutoStart();
    AutoStartChecked = !AutoStartCommand.empty();
    // The store is recreated so that activation rereads the account file instead of keeping
    // records held in memory.
    Store_ = std::make_unique<TPVAccounts>(Options_.HomeFolder);
    ScanAccounts();
}

bool TConfigureCore::OldPortsValid(const rAccountVars& record) {
    // A record fails when either old port lies in 2500–2599 inclusive; old ports 110 and 2525 give
    // false.
    auto local = [](int port) { return port >= 2500 && port <= 2599; };
    return !local(record.OldPopPort) && !local(record.OldSmtpPort);
}

void TConfigureCore::ScanAccounts() {
    Items_.clear();
    // Clearing the snapshot makes the next click take a fresh one.
    Snapshot_.clear();
    ApplyEnabled_ = false;
    TPVAccounts& store = *Store_;
    // Manual sections are listed first, checked, with entry index 0.
    for (const std::string& section : store.ReadSections())
        if (store.ReadString(section, AccountKey::AccountType, "Auto") == "Manual")
            Items_.push_back({section, 0, true});

    Registry_.SetRootKey(TRegRoot::CurrentUser);
    std::vector<std::string> vendors;
    // Vendor subkey names are read once. A non-native entry is searched only when its Vendor is
    // among them, ignoring case, and, when RegKey is set, only when that key also exists. Native
    // entries skip the registry.
    if (Registry_.OpenKeyReadOnly("\\Software"))
        vendors = Registry_.GetKeyNames();
    Registry_.CloseKey();
    for (size_t e = 0; e < Installers.size(); ++e) {
        const TInstallers& entry = Installers[e];
        if (entry.Native) {
            entry.OnFind(static_cast<int>(e));
            continue;
        }
        auto vendor = std::find_if(vendors.begin(), vendors.end(), [&](const std::string& v) {
            return SameTextAscii(v, entry.Vendor);
        });
        if (vendor == vendors.end())
            continue;
        if (!entry.RegKey.empty() &&
            !Registry_.KeyExists("\\Software\\" + *vendor + "\\" + entry.RegKey))
            continue;
        entry.OnFind(static_cast<int>(e));
    }

    // LastSerial is recomputed as the highest serial among the records that could be read.
    store.LastSerial = 0;
    for (TCheckItem& item : Items_) {
        if (!store.ReadAccount(item.Text))
            continue;
        rAccountVars& rec = store.AcctRec;
        store.LastSerial = std::max(store.LastSerial, rec.Serial);
        // An uninstalled record unchecks its item, and an installed non-Auto record is checked
        // without verification. An installed Auto record must pass both OnVerify and
        // OldPortsValid.
        if (!rec.Installed) {
            item.Checked = false;
        } else if (rec.AccountType != "Auto") {
            item.Checked = true;
        } else {
            // The address is saved before OnVerify, which may change it in the record; only a
            // changed address is written back.
            std::string address = rec.EmailAddress;
            if (Installers[item.EntryIndex].OnVerify(rec) && OldPortsValid(rec)) {
                item.Checked = true;
                if (rec.EmailAddress != address)
                    store.WriteAccount(rec.AccountName);
            } else {
                // On a failed verification the user is told, the section is erased and the item is
                // unchecked.
                Prompter().ShowMessage(AccountChangedText(rec.AccountName));
                // The item's text names the section, also when a hand-made
                // section lacks "Account Name".
                store.EraseSection(item.Text);
                item.Checked = false;
            }
        }
    }
    Refresh();
}

void TConfigureCore::ApplyItem(int index) {
    TPVAccounts& store = *Store_;
    TCheckItem& item = Items_[index];
    const std::string name = item.Text;
    TInstallers& entry = Installers[item.EntryIndex];
    // A checked item installs only when there is no record, or when a non-manual record is not
    // installed. An installed record is left alone, and a failed OnInstall writes nothing.
    if (item.Checked) {
        bool found = store.ReadAccount(name);
        if (!found || (!store.AcctRec.Installed && store.AcctRec.AccountType != "Manual")) {
            store.NewAccount(name);
            if (entry.OnInstall(store.AcctRec)) {
                store.AcctRec.Installed = true;
                store.WriteAccount(name);
            }
        }
        return;
    }
    // An unchecked item changes something only when its record exists and is installed.
    if (!store.ReadAccount(name) || !store.AcctRec.Installed)
        return;
    // An automatic account's section is erased only when OnUninstall succeeds, so a failed
    // uninstall keeps the record. A manual account has no mail program to change; its section and
    // list item go, and the snapshot entry at the same index is removed to keep both lists
    // aligned.
    if (store.AcctRec.AccountType != "Manual") {
        if (entry.OnUninstall(store.AcctRec))
            store.EraseSection(name);
    } else {
        store.EraseSection(name);
        Items_.erase(Items_.begin() + index);
        if (index < static_cast<int>(Snapshot_.size()))
            Snapshot_.erase(Snapshot_.begin() + index);
        Refresh();
    }
}

void TConfigureCore::ApplyChanges() {
    Registry_.SetRootKey(TRegRoot::CurrentUser);
    // The loop runs from last to first because ApplyItem may erase the item at its index, which
    // would shift the indexes still to visit.
    for (int i = static_cast<int>(Items_.size()) - 1; i >= 0; --i)
        ApplyItem(i);
    // The new snapshot makes the applied marks the baseline, so no item shows as pending
    // afterwards.
    TakeSnapshot(-1);
    ApplyEnabled_ = false;
    Refresh();
}

void TConfigureCore::TakeSnapshot(int index) {
    Snapshot_.clear();
    for (size_t i = 0; i < Items_.size(); ++i)
        Snapshot_.push_back(static_cast<int>(i) == index ? !Items_[i].Checked : Items_[i].Checked);
}

bool TConfigureCore::ItemPending(int index) const {
    // Out-of-range indexes, and every index while there is no snapshot, are not pending.
    return index >= 0 && index < static_cast<int>(Snapshot_.size()) &&
           index < static_cast<int>(Items_.size()) && Snapshot_[index] != Items_[index].Checked;
}

bool TConfigureCore::ApplyDiffersFromSnapshot() const {
    for (size_t i = 0; i < Items_.size(); ++i)
        if (ItemPending(static_cast<int>(i)))
            return true;
    return false;
}

void TConfigureCore::ClickCheck(int index, bool checked) {
    if (index < 0 || index >= static_cast<int>(Items_.size()))
        return;
    Items_[index].Checked = checked;
    Selected = index;
    // The first click records the marks as they were before it.
    if (Snapshot_.empty())
        TakeSnapshot(index);
    // Apply stays enabled only while some mark differs, so clicking an item back to its old mark
    // disables it again.
    ApplyEnabled_ = ApplyDiffersFromSnapshot();
    Refresh();
}

bool TConfigureCore::DoInstall(TRunningCheck& check) {
    // The changes are applied only when no mail program is running; otherwise the user gets a
    // message and nothing changes.
    bool passed = check.CheckRunningPrograms();
    if (passed)
        ApplyChanges();
    else
        Prompter().ShowMessage(kProgramsRunningText);
    Refresh();
    return passed;
}

void TConfigureCore::BeginManualAccount() {
    // The caller must fill in AcctRec between this call and FinishManualAccount, which reads the
    // same record.
    Store_->NewAccount("manual account name");
}

bool TConfigureCore::FinishManualAccount() {
    rAccountVars& rec = Store_->AcctRec;
    // An empty account name writes nothing and adds no item.
    if (rec.AccountName.empty())
        return false;
    rec.Installed = true;
    rec.AccountType = "Manual";
    Store_->WriteAccount(rec.AccountName);
    // The new item is a pending change: the snapshot holds it as it was
    // before (not there, so unchecked), the list shows it checked.
    Items_.push_back({rec.AccountName, 0, false});
    // The snapshot records the new item as unchecked, and the click then checks it, so it shows as
    // a pending change and enables Apply.
    TakeSnapshot(-1);
    ClickCheck(static_cast<int>(Items_.size()) - 1, true);
    return true;
}

void TConfigureCore::WriteAutoStart() {
    // The autostart entry is touched only when AutoStartChangedMark is set.
    if (!AutoStartChangedMark)
        return;
    const std::string command = Options_.ClientProgram;
    try {
        // An existing entry is removed when unchecked, and rewritten when checked but starting
        // another program. A matching entry is left as it is, and a missing one is written when
        // checked.
        if (!AutoStartCommand.empty()) {
            if (!AutoStartChecked)
                RemoveAutoStart();
            else if (AutoStartCommand != command)
                WriteAutoStartEntry(command);
        } else if (AutoStartChecked) {
            WriteAutoStartEntry(command);
        }
    } catch (const ECorvessa& e) {
        // A write error is shown to the user and not passed on, so the closing steps continue.
        Prompter().ShowMessage(e.what(), TMsgKind::Error);
    }
}

void TConfigureCore::CloseSteps(bool cancelled, TRunningCheck& check) {
    // The client waits for this whatever happens here.
    struct TSignal {
        // The event is set from a destructor, so it fires on every way out, including an exception
        // from the steps below.
        ~TSignal() { TNamedEvent("ConfigReady").Set(); }
    } signal;
    WriteAutoStart();
    // The apply question is asked only when changes are pending and the dialog was not cancelled,
    // with Yes as the default.
    if (ApplyEnabled_ && !cancelled &&
        Prompter().Ask(kApplyQuestion, {TButton::Yes, TButton::No}, TButton::Yes) == TButton::Yes)
        DoInstall(check);
    // The store file is updated last, after any apply.
    Store_->UpdateFile();
}

bool TConfigureCore::UninstallAll(TRunningCheck& check) {
    ScanAccounts();
    if (View_)
        View_->HideWindow();
    // A running mail program stops the whole uninstall before anything is changed.
    if (!check.CheckRunningPrograms()) {
        Prompter().ShowMessage(kUninstallFailedText);
        return false;
    }
    if (ClientWindowExists()) {
        // There is no timeout: the loop pumps messages every ClientPollMs until the client's
        // window is gone.
        PostQuitToClient();
        // As long as it takes: the client saves its files on the way out,
        // and they must not be deleted under it.
        while (ClientWindowExists())
            PumpFor(Options_.ClientPollMs);
    }
    // Both marks are set so that a later WriteAutoStart does not write the entry back.
    AutoStartChecked = false;
    AutoStartChangedMark = true;
    if (!AutoStartCommand.empty())
        RemoveAutoStart();
    // Clearing every mark makes ApplyChanges uninstall each installed account and erase each
    // manual one.
    for (TCheckItem& item : Items_)
        item.Checked = false;
    ApplyChanges();
    return true;
}

void TConfigureCore::DeleteDataFiles() {
    // The data files of all three programs, and what the updater leaves.
    // Programs on Linux carry no ".exe".
    // "Updatecorvessa*": the updater whatever the letter case of its name.
    static const char* const patterns[] = {"*.ini",          "*.pvw", "*.log",
                                           "*.lst",          "*.txt", "*.vmg",
                                           "*.PV",           "*.eee", "corvessa??Update",
                                           "Updatecorvessa*"};
    for (const char* pattern : patterns)
        ShellDeletePath(JoinPath(Options_.HomeFolder, pattern));
}

int TConfigureCore::RunUninstall(TUninstallKind kind,
                                 const std::function<void()>& showQuestionnaire,
                                 TRunningCheck& check) {
    // The return value is 1 only when the accounts were uninstalled; an abandon or a refusal gives
    // 0.
    if (kind == TUninstallKind::ukAbandon)
        return 0;
    // The questionnaire comes before the uninstall, so it is shown even when the uninstall is then
    // refused.
    if (kind == TUninstallKind::ukComplete && showQuestionnaire)
        showQuestionnaire();
    if (!UninstallAll(check))
        return 0;
    // The data files are deleted only after a successful uninstall, by which point the client has
    // exited.
    if (kind == TUninstallKind::ukComplete)
        DeleteDataFiles();
    return 1;
}
