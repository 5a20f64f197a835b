#pragma once
// The resident client without its window: the accounts and their
// listeners, the settings, the central server's requests and the trust
// list, the whitelist, the live sessions and the start of the updater. It
// links no widgets; the main window (TClient) shows and edits its state and
// calls its operations, and the client can serve with no window at all.

#include "client/outgoing/uServerQuestions.h"
#include "client/outgoing/uSmtpSession.h"
#include "client/responses/fRecruiterCore.h"
#include "client/session/uClientSettings.h"
#include "client/session/uSessionServices.h"
#include "client/shell/uAccount.h"
#include "client/shell/uIconState.h"
#include "platform/Events.h"

#include <QObject>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QElapsedTimer;
class QTimer;
class TClientQuitServer;
class TClock;
class TIniFile;
class TPairSocket;
class TPrompter;
class TRecruiterSender;
class TChallengeKey;
class TCentralClient;
class TSessionBroker;
class TUpdaterStart;
class TWhitelist;
struct rAccountVars;

// How the resident program ends: the exit status of CorvessaClient.
enum TClientExit {
    ceQuit = 0,           // it was asked to end (Quit, SIGTERM, a sibling program)
    ceFailure = 1,        // an unexpected failure at start
    ceUsage = 2,          // a wrong command line
    ceAlreadyRunning = 3, // another client serves already
    ceNothingToServe = 4, // no account and no passed server port test
    // A data file or the runtime folder cannot be used; or no installed
    // account can be served, and a section that cannot be used is among
    // the reasons.
    ceFileUnusable = 5,
    // No installed account can be served, each for a local port that
    // cannot be opened.
    cePortUnavailable = 6,
};

struct TClientCoreOptions {
    // Where the sibling programs (Configure, UpdateCorvessa) are; beside
    // the client's own executable unless a test says otherwise.
    std::string ProgramFolder;
    TClock* Clock = nullptr;       // the system clock when none
    TPrompter* Prompter = nullptr; // the program's prompter when none
};

// What the core tells the window, at the moments the window has its part.
// Every step is optional: without a window nothing is shown.
class TClientView {
public:
    virtual ~TClientView() = default;
    // Start-up and other long steps: the busy cursor on and off.
    virtual void ShowBusy(bool /*busy*/) {}
    // The program's version is known (the caption shows it).
    virtual void ShowVersion(const std::string& /*versionText*/) {}
    // The notification icon, made once the client knows it is the only one
    // running. None: the core keeps the icon's state itself.
    virtual TTrayIndicator* CreateTray() { return nullptr; }
    // Whether the diagnostic display and its buttons are there ("SHOW").
    virtual void ShowDiagnosticControls(bool /*shown*/) {}
    // A line for the diagnostic display (only while it is shown).
    virtual void DiagnosticLine(const std::string& /*text*/) {}
    // The settings were read: the controls follow them.
    virtual void SettingsLoaded() {}
    // The account list was read again: the Advanced tab starts afresh.
    virtual void AccountsReloaded() {}
    // Whether a preview of waiting mail is available now.
    virtual void PreviewAvailabilityChanged(bool /*available*/) {}
    // What asks the user when a server cannot help (the dialogs). None:
    // every such question takes its default answer, noted in the log.
    virtual TServerQuestions* ServerQuestions() { return nullptr; }
    // The account chosen on the Advanced tab; false when none is.
    virtual bool SelectedAccountName(std::string& /*name*/) const { return false; }
    // A POP3 session asks for the preview window on these records.
    virtual void OpenPreview(TAccount* /*account*/, const TSharedMessages& /*records*/) {}
    // A long batch of challenges asks for its progress window.
    virtual std::unique_ptr<TBatchProgress> CreateBatchProgress(int /*total*/) { return nullptr; }
};

class TClientCore : public QObject,
                    public TWhitelistAccess,
                    public TDiagnostics,
                    public TSessionHost {
    Q_OBJECT
public:
    explicit TClientCore(TClientCoreOptions options = {});
    ~TClientCore() override;

    // The window, or none. Set it before Start.
    void SetView(TClientView* view) { View_ = view; }

    // Start-up of the resident program. False when the program is to end
    // at once: ExitCode and Refusal then say why. An account that cannot be
    // served does not end it while another one is served. The reason is shown as the
    // Parts of the program show it (a box for a second instance, the error
    // log otherwise) and on standard error.
    bool Start(const std::vector<std::string>& args);
    TClientExit ExitCode() const { return ExitCode_; }
    const std::string& Refusal() const { return Refusal_; }
    // Where the client serves, for a person at a terminal: each served
    // account's local ports and provider, and the central server; or, with
    // no account installed, how to add one.
    std::string ServingSummary() const;
    // The orderly end: listeners closed, settings and lists saved, the
    // single-instance state released. Runs once; the destructor calls it too.
    void Shutdown();

    // Asks the program to end as "Quit" does (the menu, a sibling program,
    // a signal): emits QuitRequested.
    void RequestQuit();
    bool Quitting() const { return Quitting_; }

    // --- settings ---
    void LoadSettings();
    void SaveSettings();
    // The settings, once: the window's controls edit them here.
    TClientSettings& Settings() { return Settings_; }
    const TClientSettings& Settings() const { return Settings_; }
    // Edits of the account fields on the Advanced tab are pending.
    bool AccountEditsPending() const { return AccountEditsPending_; }
    void SetAccountEditsPending(bool pending) { AccountEditsPending_ = pending; }
    // The settings are being read (choosing challenge/response asks no
    // question then).
    bool Loading() const { return Loading_; }
    TViewFilter ViewFilter() const { return ViewFilterFor(Settings_.MsgHandling); }
    bool PreviewAvailable() const { return PreviewAvailableFor(Settings_.MsgHandling); }

    // --- accounts ---
    // Why an installed account is not served.
    enum TNotServed {
        nsServed = 0,
        nsSectionUnusable, // its section names what cannot be served
        nsPortUnavailable, // a local port of it cannot be opened
    };
    struct TAccountEntry {
        std::string Name;
        // None for a section not installed. An installed account that is
        // not served keeps its account (without listeners): its serial
        // still counts, so no session takes its list entries for those of
        // an account that has gone.
        std::unique_ptr<TAccount> Account;
        TNotServed NotServed = nsServed;
        // Why it is not served ("Cannot listen on port 2501 ..."); the
        // error log has it after "Cannot serve the account "NAME": ".
        std::string NotServedReason;
        // Both its listeners are open.
        bool Served() const { return Account && Account->SmtpListener && Account->PopListener; }
    };
    const std::vector<TAccountEntry>& Accounts() const { return Accounts_; }
    void LoadAccounts();
    void ReloadAccounts();
    void CloseAccounts();
    bool LoadAccount(const TIniFile& accountFile, int index);
    // The section of entry index as the file holds it now.
    rAccountVars AccountSection(int index) const;
    // Stores edits of the Advanced tab in section and serves the accounts
    // anew. A section the installer has removed meanwhile gets nothing.
    void StoreAccountEdits(const std::string& section, const rAccountVars& edits);
    // The interactive install: Configure runs while the accounts are
    // closed, then they are loaded again. Runs the event loop meanwhile.
    void InstallInteractively();
    // The account whose connection was accepted last.
    TAccount* CurrentAccount() const { return CurrentAccount_; }
    std::string CurrentEmailAddress() const;
    std::string CurrentSmtpHost() const;
    TSerialArray GetAccountSerials() const;
    // True when no account file (or an empty one) was found at start.
    bool NoAccounts() const { return NoAccounts_; }

    // --- the central server ---
    // Its requests, each answered later; null before Start.
    TCentralClient* Central() const { return Central_.get(); }
    // The window's "Authorize" button: the server checked, then an
    // authorization asked for; shown gets the reply (not when the server
    // does not answer the check).
    void AuthorizeForDisplay(std::function<void(const std::string& reply)> shown);

    // --- whitelist ---
    void WhitelistLoad();
    void WhitelistAdd(const std::string& address) override;
    bool WhitelistContains(const std::string& address) override;
    bool WhitelistLost(std::string* why = nullptr) const override;

    // --- error log and diagnostics ---
    bool DiagnosticsShown() const override { return DiagnosticsShown_; }
    void AddDiagnosticLine(const std::string& text) override;
    void SlaveSocketError(int errorCode);
    void PopSessionStart(TPairSocket* pair);
    // A connection of a listener ("Home Mail (POP3)") reached its provider
    // at where (failure empty) or could not (failure: why, whole): the error
    // log and the icon say so once, until a connection succeeds again or
    // fails for another reason.
    void ProviderStatus(const std::string& connection, const std::string& where,
                        const std::string& failure);
    // A connection of a listener goes on unencrypted: the error log says so
    // once per run.
    void ProviderUnencrypted(const std::string& connection, const std::string& where,
                             const std::string& why);

    // --- sessions ---
    // The POP3 login the POP3 filter captured last; empty until then.
    const std::string& CapturedLogin() const;
    void ResponseMessagesOff();
    TPreviewStage PreviewStage() const;
    bool DiagnosticAccount(std::string& name) const override;
    const TSessionRegistry& Sessions() const { return Sessions_; }
    // What each new session is given, and what carries its requests.
    TSessionServices SessionServices();
    TSessionBroker& Broker() const { return *Broker_; }
    // The one challenge and recruitment sender (the sessions' batches, the
    // recruiter dialog, the test message).
    TRecruiterSender& Recruiter();
    // Frees obj on the main thread under DeferredFreeLock. Callable from
    // any thread: the POP3 watchdog hands its finished sessions over here,
    // since an object must not be freed while one of its handlers may
    // still be on the main thread's stack.
    void PostFreeObject(QObject* obj);
    void FreeObjectMessage(QObject* obj) override;
    std::recursive_mutex& DeferredFreeLock() { return DeferredFreeLock_; }

    // --- the notification icon ---
    TTrayIndicator& Tray() const { return *Tray_; }
    bool IsPreviewState() const;

    // --- updater ---
    TUpdaterStart& Updater() const { return *Updater_; }

    // --- identity ---
    const std::string& AppFolder() const { return AppFolder_; }
    const std::string& VersionText() const { return VersionText_; }
    const std::string& VersionTag() const { return VersionTag_; }
    const std::string& ProgramFolder() const { return Options_.ProgramFolder; }
    TClock& Clock() const { return *Clock_; }
    TPrompter& Prompter() const { return *Prompter_; }

    // Tells the user something that went wrong but lets the client go on:
    // the error log and standard error.
    void Note(const std::string& text);

    // The client has said to the installer and the updater that it runs.
    bool RunningSignalled() const { return PalvenorRunning_.IsSet(); }

signals:
    // A sibling program, a signal or the menu asks the client to quit.
    void QuitRequested();

private:
    // The steps of Start, in order.
    void EnterProgramFolder();
    void DetermineVersion();
    bool ClaimSingleInstance();
    void CreateTray();
    bool CheckAccountFile();
    // What makes the account file unusable: it cannot be read, or it is
    // not empty and yet holds no section. Empty when it is fine.
    static std::string AccountFileProblem(const TIniFile& file);
    // Ends the start: the program exits with code after the text has been
    // shown (a box when boxed, else the error log) and put on standard
    // error. Returns false.
    bool Refuse(TClientExit code, const std::string& text, bool boxed = false);
    void RunConfigure(const std::string& argument);
    bool HasSomethingToServe() const;
    // What in the section of account makes it unusable; empty when nothing.
    std::string SectionProblem(const TAccount& account) const;
    // The entry is not served, and why: the error log, standard error and
    // (once per load, in ReportNotServed) the icon say so.
    void NotServe(TAccountEntry& entry, TNotServed kind, const std::string& why);
    void ReportNotServed();
    // After a load at start: when accounts are installed but not one of
    // them is served, the start ends (false) with the exit code of what
    // stopped them.
    bool ServesSomeAccount();
    void StartCentralClient();
    void LoadChallengeTokens();
    void ShowPreviewAvailability();

    // Starts Configure (with the argument, unless it is empty) in the
    // program folder. When it cannot be started, that is logged and told
    // to the user, the message ending with goingOn, and the result is false.
    bool StartConfigure(const std::string& argument, const std::string& goingOn, qint64& pid);
    // Whether a started Configure has ended without signalling: its process
    // has been gone for a grace period, since it signals just before it
    // exits. goneSince belongs to the caller's wait; it starts once the
    // process is first seen gone.
    static bool ConfigureEndedSilently(qint64 pid, QElapsedTimer& goneSince);
    void CreateListeners(TAccount* account);
    std::string IniPath(const char* name) const;

    TClientCoreOptions Options_;
    TClock* Clock_;
    TPrompter* Prompter_;
    TClientView NoView_;
    TClientView* View_ = &NoView_;
    // The icon's state when no window gives a tray of its own.
    TTrayIndicator OwnTray_;
    TTrayIndicator* Tray_ = &OwnTray_;

    std::string AppFolder_;
    std::string VersionText_;
    std::string VersionTag_;
    bool NoAccounts_ = true;
    bool InstanceOwner_ = false;
    bool DiagnosticsShown_ = false;
    bool Loading_ = false;
    bool SettingsLoaded_ = false;
    bool ShutDown_ = false;
    bool Quitting_ = false;
    bool InstallRunning_ = false;
    bool Starting_ = false;
    TClientExit ExitCode_ = ceQuit;
    std::string Refusal_;
    // Why the latest load of the accounts served nothing of the file: it
    // could not be used. (An account that cannot be served says so in its
    // entry.)
    std::string AccountsUnusable_;

    std::vector<TAccountEntry> Accounts_;
    TAccount* CurrentAccount_ = nullptr;
    // The listeners whose provider could not be reached last time, and why.
    std::map<std::string, std::string> Unreachable_;
    // The listeners whose provider connection was said to be unencrypted.
    std::set<std::string> Unencrypted_;
    TSessionRegistry Sessions_;

    std::unique_ptr<TSingleInstanceLock> InstanceLock_;
    std::unique_ptr<TCentralClient> Central_;
    std::unique_ptr<TSessionBroker> Broker_;
    // Made on first use, also by a question about it.
    mutable std::unique_ptr<TWhitelist> Whitelist_;
    // Answers the unknown senders of POP3 sessions.
    std::unique_ptr<TRecruiterSender> Responses_;
    // The challenges' tokens, from the installation's secret.
    std::unique_ptr<TChallengeKey> ChallengeKey_;
    TClientQuitServer* QuitServer_ = nullptr;
    TUpdaterStart* Updater_ = nullptr;
    TClientSettings Settings_;
    bool AccountEditsPending_ = false;
    std::recursive_mutex DeferredFreeLock_;
    // Named events shared with the installer and the updater.
    TNamedEvent PalvenorRunning_{"PalvenorRunning"};
    TNamedEvent ConfigReady_{"ConfigReady"};
};
