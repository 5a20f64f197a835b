#pragma once
#include "client/shell/uAccount.h"
#include "client/shell/uClientSettings.h"
#include "platform/Events.h"

#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QAction;
class QCheckBox;
class QElapsedTimer;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTimer;
class TAccountsCombo;
class TRadioGroup;
class TRZEditValue;
class TSkinManager;
class TClientQuitServer;
class TClock;
class TIniFile;
class TPairSocket;
class TBBSocket;
class TPrompter;
class TServerRequests;
class TThreadTimer;
class TWhitelist;
class TIconMgr;

struct TClientOptions {
    // Where the sibling programs (Configure, UpdateCorvessa) are; beside
    // the client's own executable unless a test says otherwise.
    std::string ProgramFolder;
    TClock* Clock = nullptr;       // the system clock when none
    TPrompter* Prompter = nullptr; // the program's prompter when none
    // Opens the help at a context number; the desktop's help when none.
    std::function<void(int)> ShowHelp;
};

// The client's main form. It owns the accounts and their listeners, the
// settings, and the start-up and shut-down of the resident program. The
// window itself is hidden at start and only ever hidden when closed.
class TClient : public QWidget {
    Q_OBJECT
public:
    using TOptions = TClientOptions;
    explicit TClient(TOptions options = {});
    ~TClient() override;

    // Start-up of the resident program. False when the program is to end
    // at once (a second instance, or no accounts and no passed port test).
    bool Start(const std::vector<std::string>& args);
    // The orderly end: listeners closed, settings and lists saved, the
    // single-instance state released. Runs once; the destructor calls it too.
    void Shutdown();

    // --- settings ---
    void LoadSettings();
    void SaveSettings();

    // --- accounts ---
    struct TAccountEntry {
        std::string Name;
        std::unique_ptr<TAccount> Account; // none for a section not installed
    };
    void LoadAccounts();
    void ReloadAccounts();
    void CloseAccounts();
    bool LoadAccount(const TIniFile& accountFile, int index);
    void SetCurrentAccount(TAccount* account) { CurrentAccount = account; }
    std::string CurrentEmailAddress() const;
    std::string CurrentSmtpHost() const;
    TSerialArray GetAccountSerials() const;

    // --- the central server (forwarded to the request object) ---
    bool CheckServer();
    std::string Authorize();
    std::string RequestStamp(const std::string& code, const std::string& recipients);
    std::string ValidateStamp(const std::string& stampValue);
    TServerRequests* Server() const { return Server_.get(); }

    // --- whitelist ---
    void WhitelistLoad();
    void WhitelistAdd(const std::string& address);
    bool WhitelistContains(const std::string& address);
    TWhitelist* Whitelist() const { return Whitelist_.get(); }

    // --- SMTP routes (relayed unchanged, shown on the diagnostic display) ---
    void SmtpClientData(std::string& text, bool& pass);
    void SmtpServerData(std::string& text, bool& pass);

    // --- error log and diagnostics ---
    void AddDiagnosticLine(const std::string& text);
    void SlaveSocketError(int errorCode);
    void PopSessionStart(TPairSocket* pair);
    void bClearClick();
    void bSaveClick();

    // --- updater ---
    void RunUpdater(const std::string& args);
    void IdleHandler();

    // --- the window's handlers ---
    // "Message Handling Instructions": the view filter follows the choice.
    void rgBadMessageHandlingClick();
    // "Automatic Response Messages": challenge/response needs the good-mail
    // view, so choosing it asks to switch (not while loading the settings).
    void cbUseChallengeRespClick();
    // The Advanced tab: refresh, selection, edit tracking and storing.
    void TabSheet2Enter();
    void TabSheet2Show();
    void cbAccountsDropDown();
    void cbAccountsClick();
    void IndicateSettingsChanged();
    void TabSheet2Exit();
    void ShowPortStatus();
    void bAuthorizeClick();
    // Both install buttons: Configure runs interactively while the accounts
    // are closed, then they are loaded again.
    void bInstallClick();
    void bRecruitmentClick();
    void Button1Click();
    void FormActivate();

    // --- preview and the notification icon ---
    bool PreviewAvailable() const;
    void PreviewMenuOn();
    void PreviewMenuOff();
    void ShowMainWindow();
    void TogglePreview();

    // Contexts of the help page: the pop-up menu, the two tabs, the window.
    static constexpr int HelpMenu = 10;
    static constexpr int HelpSettings = 60;
    static constexpr int HelpAdvanced = 70;
    static constexpr int HelpWindow = 150;

    // --- the pop-up menu ---
    void PopupMenu1Popup(); // before it opens: enable its items
    void Configure1Click();
    void Advanced1Click();
    void ReplyDesk1Click();
    void SetPreview1Click();
    void AutoUpdate1Click();
    void HelpF11Click();
    void Quit1Click();

    // --- deferred free ---
    // Frees obj on the main thread under DeferredFreeLock. Callable from
    // any thread: the POP3 watchdog hands its finished sessions over here,
    // since an object must not be freed while one of its handlers may
    // still be on the main thread's stack.
    void PostFreeObject(QObject* obj);
    void FreeObjectMessage(QObject* obj);
    std::recursive_mutex DeferredFreeLock;

    // --- state ---
    std::string AppFolder;
    std::string VersionText;
    std::string VersionTag;
    std::vector<TAccountEntry> Accounts;
    TAccount* CurrentAccount = nullptr;
    TClientSettings Settings;
    TViewFilter ViewFilter = vfGood;
    std::string CapturedLogin;
    bool SettingsChanged = false;
    bool Loading = false;
    int SelectedAccount = -1;
    bool NoAccounts = true;
    bool InstanceOwner = false;
    int LastUpdateDay = 0;
    bool UpdaterAvailable = false;
    bool AutoUpdateAllowed = false;
    std::string PendingUpdaterArgs;
    // Started with "SHOW": the diagnostic display is kept.
    bool DiagnosticsShown = false;

    // Named events shared with the installer and the updater.
    TNamedEvent PalvenorRunning{"PalvenorRunning"};
    TNamedEvent ConfigReady{"ConfigReady"};
    // Set by a running updater, which also holds its lock: one that crashed
    // does not count as running.
    THeldEvent UpdaterRunning{"UpdaterRunning"};

    // --- controls ---
    QTabWidget* PageControl1 = nullptr;
    // "Settings"
    QWidget* TabSheet1 = nullptr;
    TRadioGroup* rgBadMessagehandling = nullptr;
    QCheckBox* cbAppendToOutgoing = nullptr;
    TRadioGroup* rgResponseMsgs = nullptr;
    TRZEditValue* evHoldTime = nullptr;
    QPushButton* bRecruitment = nullptr;
    QPushButton* Button1 = nullptr;
    QPushButton* Button2 = nullptr;
    QCheckBox* cbAddHeader = nullptr;
    QCheckBox* cbNoDeleteBounce = nullptr;
    // "Advanced"
    QWidget* TabSheet2 = nullptr;
    QLineEdit* evPalvenorHost = nullptr;
    QLabel* lPortStatus = nullptr;
    TAccountsCombo* cbAccounts = nullptr;
    QLabel* lStatus = nullptr;
    TRZEditValue* evLocalInputPort = nullptr;
    QLineEdit* evSMTPHost = nullptr;
    TRZEditValue* evOldSMTPPort = nullptr;
    TRZEditValue* evLocalOutputPort = nullptr;
    QLineEdit* evPOP3Host = nullptr;
    TRZEditValue* evOldPOPPort = nullptr;
    QLineEdit* evEmailAddress = nullptr;
    QPushButton* bInstall = nullptr;
    QPlainTextEdit* Memo1 = nullptr;
    QPushButton* bAuthorize = nullptr;
    QLabel* Label1 = nullptr;
    QPushButton* bClear = nullptr;
    QPushButton* bSave = nullptr;
    // The notification icon's pop-up menu.
    QMenu* PopupMenu1 = nullptr;
    QAction* Configure1 = nullptr;
    QAction* Advanced1 = nullptr;
    QAction* ReplyDesk1 = nullptr;
    QAction* SetPreview1 = nullptr;
    QAction* AutoUpdate1 = nullptr;
    QAction* HelpF11 = nullptr;
    QAction* Quit1 = nullptr;

    TClock& Clock() const { return *Clock_; }
    TPrompter& Prompter() const { return *Prompter_; }
    const std::string& ProgramFolder() const { return Options_.ProgramFolder; }
    TIconMgr* IconMgr() const { return IconMgr_.get(); }
    TThreadTimer* PacingTimer() const { return PacingTimer_.get(); }
    TSkinManager* SkinManager() const { return SkinManager_; }
    // The account whose fields the Advanced tab shows; -1 for none.
    int ShownAccount() const { return ShownAccount_; }

    // Asks the program to end as "Quit" does (the menu, a sibling program,
    // a signal): emits QuitRequested, and the window no longer refuses to
    // close.
    void RequestQuit();
    bool Quitting() const { return Quitting_; }

signals:
    // Emitted when a sibling program or a signal asks the client to quit.
    void QuitRequested();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildWindow();
    QWidget* BuildSettingsTab();
    QWidget* BuildAdvancedTab();
    void BuildPopupMenu();
    // The notification icon's clicks and menu (after the icon exists).
    void WireTrayIcon();
    void ShowDiagnosticControls(bool show);
    void SettingsToControls();
    void ControlsToSettings();
    void ClearAccountFields();
    // The Advanced tab's fields of the account shown.
    std::array<QLineEdit*, 7> AccountFields() const;
    void ShowHelp(int context);
    void CurrentTabChanged(int index);
    // Starts Configure with the argument and waits for "ConfigReady".
    void RunConfigure(const std::string& argument);
    // Starts Configure (with the argument, unless it is empty) in the
    // program folder. When it cannot be started, that is logged and told
    // to the user, the message ending with goingOn, and the result is false.
    bool StartConfigure(const std::string& argument, const std::string& goingOn, qint64& pid);
    // Whether a started Configure has ended without signalling: its process
    // has been gone for a grace period, since it signals just before it
    // exits. goneSince belongs to the caller's wait; it starts once the
    // process is first seen gone.
    static bool ConfigureEndedSilently(qint64 pid, QElapsedTimer& goneSince);
    void PrepareUpdater();
    void StartUpdaterMessage();
    void CreateListeners(TAccount* account);
    std::string IniPath(const char* name) const;

    TOptions Options_;
    TClock* Clock_;
    TPrompter* Prompter_;
    std::unique_ptr<TSingleInstanceLock> InstanceLock_;
    std::unique_ptr<TIconMgr> IconMgr_;
    std::unique_ptr<TServerRequests> Server_;
    std::unique_ptr<TThreadTimer> PacingTimer_;
    std::unique_ptr<TWhitelist> Whitelist_;
    TClientQuitServer* QuitServer_ = nullptr;
    QTimer* IdleTimer_ = nullptr;
    bool SettingsLoaded_ = false;
    bool ShutDown_ = false;
    bool Quitting_ = false;
    // The last reply of an SMTP server asked for an AUTH continuation, so
    // the mail program's next line is a secret.
    bool SmtpAuthPending_ = false;
    TSkinManager* SkinManager_ = nullptr;
    // The account shown on the Advanced tab and its section name: pending
    // edits belong to it, whatever the combo box shows by the time they
    // are stored.
    int ShownAccount_ = -1;
    std::string ShownName_;
    int CurrentTab_ = 0;
    bool InstallRunning_ = false;
    bool WindowPlaced_ = false;
};
