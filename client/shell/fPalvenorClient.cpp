// The main window's handlers: what the core tells it, the settings
// choices, the Advanced tab, the notification icon and its pop-up menu,
// and the diagnostic display.
#include "client/shell/fPalvenorClient.h"

#include "client/shell/fPalvenorClientControls.h"
#include "client/shell/fPreviewAction.h"
#include "client/shell/uUpdaterStart.h"

#include "client/outgoing/dlgNoValidate.h"
#include "client/outgoing/dlgTooManyAdrs.h"
#include "client/proxy/uDiagnostics.h"
#include "client/proxy/uProviderTls.h"
#include "client/responses/fChallengeProgress.h"
#include "client/responses/fRecruiter.h"
#include "client/shell/uIconMgr.h"
#include "client/shell/uSkins.h"
#include "platform/AppException.h"
#include "platform/AppFolder.h"
#include "platform/AtomicFile.h"
#include "platform/ErrorLog.h"
#include "platform/IniFile.h"
#include "platform/Prompter.h"
#include "shared/RZEditValue.h"
#include "shared/uAccountVars.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTextBlock>

namespace {

const char kChallengeQuestion[] = "Use of this option requires that you select\r\n"
                                  "\"Display Good Mail, Hold Bad Mail on Server\"\r\n"
                                  "under Message Handling Instructions.\r\n"
                                  "Do you wish to make this change?";

const char kReplyDeskName[] = "ReplyDesk";

// The display is cleared when a line is added to more than this many
// lines, or to more than this many characters (a few long lines hold as
// much as many short ones).
constexpr int kMaxDiagnosticLines = 5000;
constexpr int kMaxDiagnosticChars = 1 << 20;

// What the Advanced tab shows beside an installed account that is not
// served.
const char kNotServed[] = " (not served)";

// The account names, each as its item's data; an installed account that
// is not served says so in its item, with the reason as the item's tip.
void FillNames(QComboBox* combo, const std::vector<TClientCore::TAccountEntry>& accounts,
               int keep) {
    QSignalBlocker block(combo);
    combo->clear();
    for (const TClientCore::TAccountEntry& entry : accounts) {
        const QString name = QString::fromStdString(entry.Name);
        if (!entry.Account || entry.Served()) {
            combo->addItem(name, name);
            continue;
        }
        combo->addItem(name + kNotServed, name);
        combo->setItemData(combo->count() - 1, QString::fromStdString(entry.NotServedReason),
                           Qt::ToolTipRole);
    }
    combo->setCurrentIndex(keep >= 0 && keep < combo->count() ? keep : -1);
}

} // namespace

TClient::TClient(TOptions options)
    : QWidget(nullptr), ShowHelp_(std::move(options.ShowHelp)),
      TrayAvailable_(options.TrayAvailable), Core_(std::move(options)) {
    setObjectName("Client");
    BuildWindow();
    Core_.SetView(this);
}

TClient::~TClient() {
    Shutdown();
}

bool TClient::Start(const std::vector<std::string>& args) {
    if (!Core_.Start(args))
        return false;
    if (!TrayShown() || Core_.DiagnosticsShown())
        ShowMainWindow();
    return true;
}

bool TClient::TrayShown() const {
    return IconMgr_ && IconMgr_->HasTrayIcon();
}

void TClient::UseWithoutTray() {
    setWindowFlag(Qt::WindowMinimizeButtonHint, true);
    bMenu->show();
}

void TClient::Shutdown() {
    // A preview window still open at the end is not a confirmation: its
    // records go nowhere.
    delete PreviewAction_;
    Core_.Shutdown();
    // The icon goes last: the core no longer shows anything on it.
    IconMgr_.reset();
}

// --- what the core tells the window ---

void TClient::ShowBusy(bool busy) {
    if (busy)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

void TClient::ShowVersion(const std::string& versionText) {
    setWindowTitle(QString::fromStdString("Corvessa Client (v." + versionText + ")"));
}

TTrayIndicator* TClient::CreateTray() {
    IconMgr_ = std::make_unique<TIconMgr>(this, nullptr, TrayAvailable_);
    WireTrayIcon();
    if (!TrayShown())
        UseWithoutTray();
    return IconMgr_.get();
}

void TClient::DiagnosticLine(const std::string& text) {
    const QTextDocument* document = Memo1->document();
    int lines = document->isEmpty() ? 0 : document->blockCount();
    if (lines > kMaxDiagnosticLines || document->characterCount() > kMaxDiagnosticChars)
        Memo1->clear();
    std::string line = DisplayLineBreaks(text);
    // The memo adds its own break after the line.
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    Memo1->appendPlainText(QString::fromLocal8Bit(line.data(), static_cast<int>(line.size())));
}

// Nobody to ask without a display (or with CORVESSA_NONINTERACTIVE), unless
// a test scripts the answers.
bool TClient::CanAsk() const {
    return ServerAnswerHookSet() || !IsNonInteractive();
}

// The dialogs have no parent: the window is hidden most of the time, and
// they stay on top of every window by themselves.
bool TClient::AskBypassServer(TNoValidateWording wording) {
    return ShowNoValidateDlg(nullptr, wording) == NoValidateBypass;
}

bool TClient::AskSendWithoutStamp(const std::string& text, bool notResponding) {
    return ShowTooManyAdrs(nullptr, text, notResponding) == TooManyAdrsSendNow;
}

void TClient::SettingsLoaded() {
    const TClientSettings& s = Core_.Settings();
    evPalvenorHost->setText(QString::fromStdString(s.Host));
    rgBadMessagehandling->SetItemIndex(s.MsgHandling);
    cbAppendToOutgoing->setChecked(s.AppendToOutgoing);
    rgResponseMsgs->SetItemIndex(s.ResponseMessages);
    evHoldTime->SetIntValue(s.Holdtime);
    cbAddHeader->setChecked(s.AddHeader);
    cbNoDeleteBounce->setChecked(s.NoDeleteBounce);
    // The skin named in the settings is kept even when this folder lacks it
    // (the updater reads the name too); the built-in one shows meanwhile.
    SkinManager_->Apply(s.CurrentSkin);
    ShowPortStatus();
}

void TClient::AccountsReloaded() {
    // An install may have removed or reordered sections: the Advanced tab
    // starts afresh unless the account it shows is still where it was.
    const auto& accounts = Core_.Accounts();
    if (SelectedAccount_ >= static_cast<int>(accounts.size()) ||
        (SelectedAccount_ >= 0 &&
         accounts[static_cast<size_t>(SelectedAccount_)].Name != ShownName_))
        SelectedAccount_ = -1;
    TabSheet2Enter();
}

void TClient::PreviewAvailabilityChanged(bool available) {
    if (available)
        PreviewMenuOn();
    else
        PreviewMenuOff();
}

bool TClient::SelectedAccountName(std::string& name) const {
    if (cbAccounts->currentIndex() < 0)
        return false;
    name = cbAccounts->currentData().toString().toStdString();
    return true;
}

TPreviewAction* TClient::PreviewAction() const {
    return PreviewAction_;
}

void TClient::OpenPreview(TAccount* account, const TSharedMessages& records) {
    if (PreviewAction_ || !account)
        return;
    // The accounts may be loaded anew while the window is open (the
    // Advanced tab, an install): it finds its account by name when it
    // closes, and hands nothing back when the account has gone.
    const std::string name = account->Name;
    auto findAccount = [this, name]() -> TAccount* {
        for (const TClientCore::TAccountEntry& entry : Core_.Accounts())
            if (entry.Account && entry.Account->Name == name)
                return entry.Account.get();
        return nullptr;
    };
    PreviewAction_ = new TPreviewAction(records, Core_.Settings().ResponseMessages, name,
                                        findAccount, account->Session);
    // Once it has closed another may open, although it is freed later.
    connect(PreviewAction_, &TPreviewAction::Closed, this, [this] { PreviewAction_ = nullptr; });
    PreviewAction_->ShowCentred();
}

// --- the settings tab ---

void TClient::rgBadMessageHandlingClick() {
    Core_.Settings().MsgHandling = rgBadMessagehandling->ItemIndex();
}

void TClient::cbUseChallengeRespClick() {
    Core_.Settings().ResponseMessages = rgResponseMsgs->ItemIndex();
    if (rgResponseMsgs->ItemIndex() != rmChallenge || Core_.Loading())
        return;
    TButton answer = Core_.Prompter().Ask(kChallengeQuestion, {TButton::Yes, TButton::No},
                                          TButton::Yes, TMsgKind::Warning);
    if (answer == TButton::Yes)
        rgBadMessagehandling->SetItemIndex(mhHoldBad);
    else
        rgResponseMsgs->SetItemIndex(rmNone);
    update();
}

rRecruitContext TClient::CurrentRecruitContext() const {
    rRecruitContext context;
    const TAccount* account = Core_.CurrentAccount();
    const TClientSettings& s = Core_.Settings();
    context.AutoServer = Core_.CurrentSmtpHost();
    // The provider's own SMTP port, as the sessions' batches use it.
    context.ServerPort = account && account->OldSmtpPort > 0 ? account->OldSmtpPort : 25;
    if (account) {
        context.SmtpSecurity = account->SmtpSecurity;
        context.CaFile = account->CaFilePath(Core_.AppFolder());
    }
    context.HoldDays = s.Holdtime;
    context.MessageFile = s.RecruitFile;
    context.MsgType = s.RecruitMsgType;
    return context;
}

std::unique_ptr<TBatchProgress> TClient::CreateBatchProgress(int total) {
    return NewChallengeProgress(total);
}

void TClient::bRecruitmentClick() {
    if (!Core_.CurrentAccount()) {
        Core_.Prompter().ShowMessage("An email account must be installed first.");
        return;
    }
    TRecruiterSender& sender = Core_.Recruiter();
    // One recruiter at a time: a batch that is sending keeps it.
    if (sender.SenderBusy()) {
        Core_.Prompter().ShowMessage(RecruitTexts::kBusy);
        return;
    }
    sender.SetDialogOpen(true);
    struct TClosed {
        TRecruiterSender& Sender;
        ~TClosed() { Sender.SetDialogOpen(false); }
    } closed{sender};
    TRecruiter recruiter(Core_.AppFolder(), CurrentRecruitContext(), Core_.Clock(),
                         Core_.Prompter(), sender.Keyring());
    recruiter.exec();
    Core_.Settings().RecruitFile = recruiter.MessageFile();
    Core_.Settings().RecruitMsgType = recruiter.TextFormat();
}

void TClient::Button1Click() {
    if (!Core_.CurrentAccount()) {
        Core_.Prompter().ShowMessage("No Accounts Active");
        return;
    }
    Core_.Prompter().ShowMessage(Core_.Recruiter().SendTest(
        CurrentRecruitContext(), Core_.CapturedLogin(), Core_.CurrentEmailAddress()));
}

void TClient::bInstallClick() {
    Core_.InstallInteractively();
}

// --- the advanced tab ---

void TClient::CurrentTabChanged(int index) {
    if (CurrentTab_ == PageControl1->indexOf(TabSheet2) && index != CurrentTab_)
        TabSheet2Exit();
    CurrentTab_ = index;
    if (PageControl1->widget(index) == TabSheet2) {
        TabSheet2Enter();
        TabSheet2Show();
    }
}

void TClient::TabSheet2Enter() {
    if (SelectedAccount_ != -1)
        return;
    FillNames(cbAccounts, Core_.Accounts(), -1);
    ClearAccountFields();
    ShownAccount_ = -1;
    ShownName_.clear();
    Core_.SetAccountEditsPending(false);
    ShowPortStatus();
}

void TClient::TabSheet2Show() {
    QSignalBlocker block(cbAccounts);
    cbAccounts->setCurrentIndex(SelectedAccount_ < cbAccounts->count() ? SelectedAccount_ : -1);
}

void TClient::cbAccountsDropDown() {
    FillNames(cbAccounts, Core_.Accounts(), cbAccounts->currentIndex());
}

void TClient::cbAccountsClick() {
    const int chosen = cbAccounts->currentIndex();
    if (cbAccounts->count() == 0 || chosen < 0)
        return;
    // Edits made to the account shown so far belong to that account: they
    // are stored before another one is shown.
    TabSheet2Exit();
    if (chosen >= static_cast<int>(Core_.Accounts().size()))
        return;
    SelectedAccount_ = chosen;
    TIniFile file(JoinPath(Core_.AppFolder(), kAccountsIniName));
    const bool installed = Core_.LoadAccount(file, chosen);
    const TClientCore::TAccountEntry& entry = Core_.Accounts()[static_cast<size_t>(chosen)];
    const bool served = !installed || entry.Served();
    lStatus->setText(!installed ? "Not Installed" : served ? "Installed" : "Installed, Not Served");
    lStatus->setToolTip(served ? QString() : QString::fromStdString(entry.NotServedReason));
    const rAccountVars section = Core_.AccountSection(chosen);
    evLocalInputPort->SetIntValue(section.SmtpPort);
    evSMTPHost->setText(QString::fromStdString(section.SmtpHost));
    evLocalOutputPort->SetIntValue(section.PopPort);
    evOldSMTPPort->SetIntValue(section.OldSmtpPort);
    evPOP3Host->setText(QString::fromStdString(section.PopHost));
    evOldPOPPort->SetIntValue(section.OldPopPort);
    ShowSecurity(cbSMTPSecurity, section.SmtpSecurity);
    ShowSecurity(cbPOPSecurity, section.PopSecurity);
    evEmailAddress->setText(QString::fromStdString(section.EmailAddress));
    ShownAccount_ = chosen;
    ShownName_ = Core_.Accounts()[static_cast<size_t>(chosen)].Name;
    // Filling the fields counted as edits.
    Core_.SetAccountEditsPending(false);
}

void TClient::ShowSecurity(QComboBox* box, const std::string& value) {
    // The port plays no part here: an absent value is Automatic.
    const std::string shown = ProviderSecurityText(ProviderTlsMode(value, 0));
    box->setCurrentIndex(std::max(0, box->findData(QString::fromStdString(shown))));
}

void TClient::IndicateSettingsChanged() {
    Core_.SetAccountEditsPending(true);
}

void TClient::TabSheet2Exit() {
    if (!Core_.AccountEditsPending() || cbAccounts->count() == 0 || ShownAccount_ < 0)
        return;
    rAccountVars edits;
    edits.SmtpPort = evLocalInputPort->IntValue();
    edits.SmtpHost = evSMTPHost->text().toStdString();
    edits.OldSmtpPort = evOldSMTPPort->IntValue();
    edits.PopPort = evLocalOutputPort->IntValue();
    edits.PopHost = evPOP3Host->text().toStdString();
    edits.OldPopPort = evOldPOPPort->IntValue();
    edits.SmtpSecurity = cbSMTPSecurity->currentData().toString().toStdString();
    edits.PopSecurity = cbPOPSecurity->currentData().toString().toStdString();
    edits.EmailAddress = evEmailAddress->text().toStdString();
    Core_.StoreAccountEdits(ShownName_, edits);
}

void TClient::ShowPortStatus() {
    lPortStatus->setText(Core_.Settings().AuthPort == 80 ? "Using UDP Port 80"
                                                         : "Normal UDP ports 2600-2603");
}

void TClient::bAuthorizeClick() {
    QPointer<QLabel> label(Label1);
    Core_.AuthorizeForDisplay([label](const std::string& reply) {
        if (label)
            label->setText(QString::fromStdString(reply));
    });
}

void TClient::bClearClick() {
    Memo1->clear();
}

void TClient::bSaveClick() {
    std::string name = Core_.Prompter().AskSaveFileName("Save", "Diagnostics.txt");
    if (name.empty())
        return;
    std::string text;
    for (QTextBlock b = Memo1->document()->begin(); b.isValid(); b = b.next())
        text += b.text().toLocal8Bit().toStdString() + "\r\n";
    std::string why;
    if (!WriteFileAtomically(name, text, &why))
        Core_.Prompter().ShowMessage("Cannot save " + name + ": " + why, TMsgKind::Error);
}

// --- the window ---

void TClient::FormActivate() {
    Core_.Updater().AllowDailyCheck();
}

bool TClient::event(QEvent* e) {
    if (e->type() == QEvent::WindowActivate)
        FormActivate();
    return QWidget::event(e);
}

void TClient::closeEvent(QCloseEvent* event) {
    // The program is ending: the window may close (the shut-down stores
    // everything).
    if (Core_.Quitting()) {
        event->accept();
        return;
    }
    // Closing only hides the window (without a notification icon to bring
    // it back, it is minimized); "Quit" ends the program. Pending
    // account edits and the settings are stored first; a failure of either
    // is logged and the window hides all the same.
    CallGuarded("TClient", [this] { TabSheet2Exit(); });
    CallGuarded("TClient", [this] { Core_.SaveSettings(); });
    event->ignore();
    if (IconMgr_ && !TrayShown())
        showMinimized();
    else
        hide();
}

void TClient::ShowMainWindow() {
    if (!WindowPlaced_) {
        adjustSize();
        CentreOnScreen(*this);
        WindowPlaced_ = true;
    }
    showNormal();
    raise();
    activateWindow();
}

// --- preview and the notification icon ---

void TClient::PreviewMenuOn() {
    SetPreview1->setText("Preview Toggle");
    SetPreview1->setEnabled(true);
}

void TClient::PreviewMenuOff() {
    SetPreview1->setText("preview off");
    SetPreview1->setEnabled(false);
}

void TClient::TogglePreview() {
    if (!IconMgr_)
        return;
    ::TogglePreview(
        *IconMgr_, Core_.PreviewAvailable(), [this] { PreviewMenuOn(); },
        [this] { PreviewMenuOff(); });
}

// --- the pop-up menu ---

void TClient::PopupMenu1Popup() {
    AutoUpdate1->setEnabled(Core_.Updater().Available());
    // The caption follows too, so an item switched off earlier reads right
    // again once the message handling allows a preview.
    PreviewAvailabilityChanged(Core_.PreviewAvailable());
}

void TClient::Configure1Click() {
    PageControl1->setCurrentWidget(TabSheet1);
    ShowMainWindow();
}

void TClient::Advanced1Click() {
    PageControl1->setCurrentWidget(TabSheet2);
    TabSheet2Enter();
    ShowMainWindow();
}

void TClient::ReplyDesk1Click() {
    // An outside program; a failed start is not reported.
    QProcess::startDetached(QString::fromStdString(JoinPath(Core_.ProgramFolder(), kReplyDeskName)),
                            {}, QString::fromStdString(Core_.AppFolder()));
}

void TClient::SetPreview1Click() {
    TogglePreview();
    PreviewAvailabilityChanged(Core_.PreviewAvailable());
}

void TClient::AutoUpdate1Click() {
    Core_.Updater().Run(Core_.VersionTag());
}

void TClient::HelpF11Click() {
    ShowHelp(HelpWindow);
}

void TClient::Quit1Click() {
    Core_.RequestQuit();
}
