#pragma once
// The client's main window: the settings on two tabs, the diagnostic
// display, the notification icon and its pop-up menu. It shows and edits
// the state of the client core and calls its operations; the client's work
// is the core's. The window is hidden at start and only ever hidden when
// closed, unless the desktop has no notification area: then it shows at
// start and closing minimizes it.

#include "client/shell/uClientCore.h"
#include "platform/Prompter.h"

#include <QPointer>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class TAccountsCombo;
class TIconMgr;
class TPreviewAction;
class TRadioGroup;
class TRZEditValue;
class TSkinManager;

struct TClientOptions : TClientCoreOptions {
    // Opens the help at a context number; the desktop's help when none.
    std::function<void(int)> ShowHelp;
    // Whether the desktop has a notification area; none: the desktop says.
    std::optional<bool> TrayAvailable;
};

class TClient : public QWidget, private TClientView, private TServerQuestions {
    Q_OBJECT
public:
    using TOptions = TClientOptions;
    explicit TClient(TOptions options = {});
    ~TClient() override;

    TClientCore& Core() { return Core_; }
    const TClientCore& Core() const { return Core_; }

    // Start-up and the orderly end of the resident program (see the core).
    // The window shows at start when there is no notification icon to
    // reach it by, and with "SHOW".
    bool Start(const std::vector<std::string>& args);
    void Shutdown();

    // The notification icon; none before start.
    TIconMgr* IconMgr() const { return IconMgr_.get(); }
    TSkinManager* SkinManager() const { return SkinManager_; }
    // The preview window while it is open (one at a time), else null.
    TPreviewAction* PreviewAction() const;

    // Contexts of the help page: the pop-up menu, the two tabs, the window.
    static constexpr int HelpMenu = 10;
    static constexpr int HelpSettings = 60;
    static constexpr int HelpAdvanced = 70;
    static constexpr int HelpWindow = 150;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // --- what the core tells the window ---
    void ShowBusy(bool busy) override;
    void ShowVersion(const std::string& versionText) override;
    TTrayIndicator* CreateTray() override;
    void ShowDiagnosticControls(bool shown) override;
    void DiagnosticLine(const std::string& text) override;
    void SettingsLoaded() override;
    void AccountsReloaded() override;
    void PreviewAvailabilityChanged(bool available) override;
    TServerQuestions* ServerQuestions() override { return this; }
    std::unique_ptr<TBatchProgress> CreateBatchProgress(int total) override;

    // --- the questions of the mail filters, as the real dialogs ---
    // Nobody to ask without a display (or with CORVESSA_NONINTERACTIVE).
    bool CanAsk() const override;
    bool AskBypassServer(TNoValidateWording wording) override;
    bool AskSendWithoutStamp(const std::string& text, bool notResponding) override;
    bool SelectedAccountName(std::string& name) const override;
    // The preview window on a session's records, unless one is open.
    void OpenPreview(TAccount* account, const TSharedMessages& records) override;

    // --- the settings tab ---
    // "Message Handling Instructions": the view filter follows the choice.
    void rgBadMessageHandlingClick();
    // "Automatic Response Messages": challenge/response needs the good-mail
    // view, so choosing it asks to switch (not while loading the settings).
    void cbUseChallengeRespClick();
    void bRecruitmentClick();
    void Button1Click();
    // The recruiter's view of the current account and the settings.
    rRecruitContext CurrentRecruitContext() const;
    // Both install buttons.
    void bInstallClick();

    // --- the advanced tab ---
    void TabSheet2Enter();
    void TabSheet2Show();
    void cbAccountsDropDown();
    void cbAccountsClick();
    void IndicateSettingsChanged();
    void TabSheet2Exit();
    void ShowPortStatus();
    void bAuthorizeClick();
    void bClearClick();
    void bSaveClick();

    // --- the window, the icon and the pop-up menu ---
    void FormActivate();
    void ShowMainWindow();
    void TogglePreview();
    void PreviewMenuOn();
    void PreviewMenuOff();
    void PopupMenu1Popup(); // before it opens: enable its items
    void Configure1Click();
    void Advanced1Click();
    void ReplyDesk1Click();
    void SetPreview1Click();
    void AutoUpdate1Click();
    void HelpF11Click();
    void Quit1Click();

    // --- building ---
    void BuildWindow();
    QWidget* BuildSettingsTab();
    QWidget* BuildAdvancedTab();
    void BuildPopupMenu();
    // Connects a signal to a handler of this window through the program's
    // exception handler, so a failure (an ini file that cannot be written)
    // is logged inside the slot and never unwinds through Qt.
    template <class TSender, class TSignal, class THandler>
    void Wire(TSender* sender, TSignal signal, THandler handler);
    // The notification icon's clicks and menu (after the icon exists).
    void WireTrayIcon();
    void ClearAccountFields();
    // The Advanced tab's fields of the account shown.
    std::array<QLineEdit*, 7> AccountFields() const;
    // Shows an account's "SMTP Security"/"POP Security" value (an unknown
    // one as Automatic, which is how the client reads it).
    static void ShowSecurity(QComboBox* box, const std::string& value);
    void ShowHelp(int context);
    void CurrentTabChanged(int index);
    // Without a notification icon the window is the only way in: it can be
    // minimized (closing minimizes it) and it carries the pop-up menu.
    bool TrayShown() const;
    void UseWithoutTray();

    std::function<void(int)> ShowHelp_;
    std::optional<bool> TrayAvailable_;
    TClientCore Core_;
    std::unique_ptr<TIconMgr> IconMgr_;
    QPointer<TPreviewAction> PreviewAction_;
    TSkinManager* SkinManager_ = nullptr;
    // The account shown on the Advanced tab (-1 for none) and its section
    // name: pending edits belong to it, whatever the combo box shows by the
    // time they are stored.
    int SelectedAccount_ = -1;
    int ShownAccount_ = -1;
    std::string ShownName_;
    int CurrentTab_ = 0;
    bool WindowPlaced_ = false;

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
    // How the provider is reached on each side; each item's data is the
    // value stored ("" for Automatic: the key is removed).
    QComboBox* cbSMTPSecurity = nullptr;
    QComboBox* cbPOPSecurity = nullptr;
    QLineEdit* evEmailAddress = nullptr;
    QPushButton* bInstall = nullptr;
    QPlainTextEdit* Memo1 = nullptr;
    QPushButton* bAuthorize = nullptr;
    QLabel* Label1 = nullptr;
    QPushButton* bClear = nullptr;
    QPushButton* bSave = nullptr;
    // The pop-up menu on a button, when there is no notification icon.
    QPushButton* bMenu = nullptr;
    // The notification icon's pop-up menu.
    QMenu* PopupMenu1 = nullptr;
    QAction* SetPreview1 = nullptr;
    QAction* AutoUpdate1 = nullptr;
};
