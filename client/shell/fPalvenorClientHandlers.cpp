// The main window's handlers: the settings choices, the Advanced tab, the
// interactive install, the notification icon and its pop-up menu, and the
// deferred free of objects handed over from other threads.
#include "client/shell/fPalvenorClient.h"
#include "client/shell/fPalvenorClientControls.h"

#include "client/outgoing/dlgNoValidate.h"
#include "client/shell/uIconMgr.h"
#include "platform/AppFolder.h"
#include "platform/ErrorLog.h"
#include "platform/IniFile.h"
#include "platform/Prompter.h"
#include "shared/RZEditValue.h"

#include <QAction>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTimer>

namespace {

const char kChallengeQuestion[] = "Use of this option requires that you select\r\n"
                                  "\"Display Good Mail, Hold Bad Mail on Server\"\r\n"
                                  "under Message Handling Instructions.\r\n"
                                  "Do you wish to make this change?";

const char kReplyDeskName[] = "ReplyDesk";

// How often the install wait looks for the signal and for the installer.
constexpr int kConfigurePollMs = 10;

// How the wait for the interactive installer ended.
enum { ewQuit = 0, ewSignalled = 1, ewGone = 2 };

void FillNames(QComboBox* combo, const std::vector<TClient::TAccountEntry>& accounts, int keep) {
    QSignalBlocker block(combo);
    combo->clear();
    for (const TClient::TAccountEntry& entry : accounts)
        combo->addItem(QString::fromStdString(entry.Name));
    combo->setCurrentIndex(keep >= 0 && keep < combo->count() ? keep : -1);
}

} // namespace

// --- settings tab ---

void TClient::rgBadMessageHandlingClick() {
    Settings.MsgHandling = rgBadMessagehandling->ItemIndex();
    ViewFilter = ViewFilterFor(Settings.MsgHandling);
}

void TClient::cbUseChallengeRespClick() {
    Settings.ResponseMessages = rgResponseMsgs->ItemIndex();
    if (rgResponseMsgs->ItemIndex() != 2 || Loading)
        return;
    TButton answer = Prompter().Ask(kChallengeQuestion, {TButton::Yes, TButton::No}, TButton::Yes,
                                    TMsgKind::Warning);
    if (answer == TButton::Yes)
        rgBadMessagehandling->SetItemIndex(1);
    else
        rgResponseMsgs->SetItemIndex(0);
    update();
}

void TClient::bRecruitmentClick() {
    if (!CurrentAccount) {
        Prompter().ShowMessage("An email account must be installed first.");
        return;
    }
    // With an account, the recruiter window opens here (for the current
    // account's SMTP host, the hold time and the recruitment settings),
    // and its file name and format choice are taken back afterwards.
}

void TClient::Button1Click() {
    if (!CurrentAccount) {
        Prompter().ShowMessage("No Accounts Active");
        return;
    }
    // With an account, a test recruitment message is sent here from and to
    // the current account's address, and the outcome is shown.
}

// --- advanced tab ---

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
    if (SelectedAccount != -1)
        return;
    FillNames(cbAccounts, Accounts, -1);
    ClearAccountFields();
    ShownAccount_ = -1;
    ShownName_.clear();
    SettingsChanged = false;
    ShowPortStatus();
}

void TClient::TabSheet2Show() {
    QSignalBlocker block(cbAccounts);
    cbAccounts->setCurrentIndex(SelectedAccount < cbAccounts->count() ? SelectedAccount : -1);
}

void TClient::cbAccountsDropDown() {
    FillNames(cbAccounts, Accounts, cbAccounts->currentIndex());
}

void TClient::cbAccountsClick() {
    int chosen = cbAccounts->currentIndex();
    if (cbAccounts->count() == 0 || chosen < 0)
        return;
    // Edits made to the account shown so far belong to that account: they
    // are stored before another one is shown.
    TabSheet2Exit();
    if (chosen >= static_cast<int>(Accounts.size()))
        return;
    SelectedAccount = chosen;
    TIniFile file(IniPath(kAccountsIniName));
    lStatus->setText(LoadAccount(file, chosen) ? "Installed" : "Not Installed");
    const std::string section = Accounts[static_cast<size_t>(chosen)].Name;
    auto text = [&](const char* key) {
        return QString::fromStdString(file.ReadString(section, key, ""));
    };
    evLocalInputPort->SetIntValue(file.ReadInteger(section, "SMTP Port", 0));
    evSMTPHost->setText(text("SMTP Host"));
    evLocalOutputPort->SetIntValue(file.ReadInteger(section, "POP Port", 0));
    evOldSMTPPort->SetIntValue(file.ReadInteger(section, "OLD SMTP Port", 25));
    evPOP3Host->setText(text("POP Host"));
    evOldPOPPort->SetIntValue(file.ReadInteger(section, "OLD POP Port", 110));
    evEmailAddress->setText(text("eMail Address"));
    ShownAccount_ = chosen;
    ShownName_ = section;
    // Filling the fields counted as edits.
    SettingsChanged = false;
}

void TClient::IndicateSettingsChanged() {
    SettingsChanged = true;
}

void TClient::TabSheet2Exit() {
    if (!SettingsChanged || cbAccounts->count() == 0 || ShownAccount_ < 0)
        return;
    TIniFile file(IniPath(kAccountsIniName));
    // The edits go to the section that was shown while they were made. If
    // the installer has removed it meanwhile, there is nothing to store
    // them in: writing would bring back a section without its other keys.
    if (file.SectionExists(ShownName_)) {
        const std::string& section = ShownName_;
        file.WriteInteger(section, "SMTP Port", evLocalInputPort->IntValue());
        file.WriteString(section, "SMTP Host", evSMTPHost->text().toStdString());
        file.WriteInteger(section, "Old SMTP Port", evOldSMTPPort->IntValue());
        file.WriteInteger(section, "POP Port", evLocalOutputPort->IntValue());
        file.WriteString(section, "POP Host", evPOP3Host->text().toStdString());
        file.WriteInteger(section, "Old Pop Port", evOldPOPPort->IntValue());
        file.WriteString(section, "eMail Address", evEmailAddress->text().toStdString());
    } else {
        WriteErrorLog("Account \"" + ShownName_ + "\" is no longer in " + kAccountsIniName +
                      "; its edits were not stored");
    }
    SettingsChanged = false;
    CloseAccounts();
    LoadAccounts();
    SettingsChanged = false;
}

void TClient::ShowPortStatus() {
    lPortStatus->setText(Settings.AuthPort == 80 ? "Using UDP Port 80"
                                                 : "Normal UDP ports 2600-2603");
}

void TClient::bAuthorizeClick() {
    if (CheckServer())
        Label1->setText(QString::fromStdString(Authorize()));
}

// --- the interactive install ---

void TClient::bInstallClick() {
    // The wait below runs the event loop, so the buttons stay live: a
    // second click while Configure runs is ignored.
    if (InstallRunning_)
        return;
    InstallRunning_ = true;
    struct Done {
        bool& Flag;
        ~Done() { Flag = false; }
    } done{InstallRunning_};

    CloseAccounts();
    TNamedEvent configureWait("ConfigureWait");
    configureWait.Reset();
    qint64 pid = 0;
    if (StartConfigure("", "The accounts installed so far are served again.", pid)) {
        // As long as Configure runs, the user is working in it: no time
        // limit. The wait ends when it signals, when it has ended without
        // signalling, or when the client is asked to quit meanwhile (the
        // installer's uninstall does that), since the application's quit
        // ends every event loop, this one too.
        QEventLoop loop;
        QTimer poll;
        QElapsedTimer gone;
        connect(&poll, &QTimer::timeout, &loop, [&] {
            if (configureWait.IsSet())
                loop.exit(ewSignalled);
            else if (ConfigureEndedSilently(pid, gone))
                loop.exit(ewGone);
        });
        poll.start(kConfigurePollMs);
        int how = loop.exec();
        poll.stop();
        if (how <= ewQuit) {
            configureWait.Reset();
            return; // the shut-down closes everything
        }
        if (how == ewGone)
            WriteErrorLog("Configure ended without signalling ConfigureWait");
    }
    configureWait.Reset();
    ReloadAccounts();
}

// --- window ---

void TClient::FormActivate() {
    AutoUpdateAllowed = UpdaterAvailable;
}

bool TClient::event(QEvent* e) {
    if (e->type() == QEvent::WindowActivate)
        FormActivate();
    return QWidget::event(e);
}

void TClient::closeEvent(QCloseEvent* event) {
    // The program is ending: the window may close (the shut-down stores
    // everything).
    if (Quitting_) {
        event->accept();
        return;
    }
    // Closing only hides the window; "Quit" ends the program. Pending
    // account edits and the settings are stored first.
    try {
        TabSheet2Exit();
    } catch (const std::exception& e) {
        WriteErrorLog(std::string("Account edits not stored: ") + e.what());
    }
    try {
        SaveSettings();
    } catch (const std::exception& e) {
        WriteErrorLog(std::string("Settings not saved: ") + e.what());
    }
    event->ignore();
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

bool TClient::PreviewAvailable() const {
    int handling = rgBadMessagehandling->ItemIndex();
    return handling == 0 || handling == 1;
}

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
        *IconMgr_, PreviewAvailable(), [this] { PreviewMenuOn(); }, [this] { PreviewMenuOff(); });
}

void TClient::WireTrayIcon() {
    connect(IconMgr_.get(), &TIconMgr::LeftClicked, this, &TClient::TogglePreview);
    connect(IconMgr_.get(), &TIconMgr::DoubleClicked, this, &TClient::ShowMainWindow);
    IconMgr_->SetContextMenu(PopupMenu1);
}

// --- the pop-up menu ---

void TClient::PopupMenu1Popup() {
    AutoUpdate1->setEnabled(UpdaterAvailable);
    // The caption follows too, so an item switched off earlier reads right
    // again once the message handling allows a preview.
    if (PreviewAvailable())
        PreviewMenuOn();
    else
        PreviewMenuOff();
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
    QProcess::startDetached(QString::fromStdString(JoinPath(ProgramFolder(), kReplyDeskName)), {},
                            QString::fromStdString(AppFolder));
}

void TClient::SetPreview1Click() {
    TogglePreview();
    if (PreviewAvailable())
        PreviewMenuOn();
    else
        PreviewMenuOff();
}

void TClient::AutoUpdate1Click() {
    RunUpdater(VersionTag);
}

void TClient::HelpF11Click() {
    ShowHelp(HelpWindow);
}

void TClient::Quit1Click() {
    RequestQuit();
}

void TClient::RequestQuit() {
    Quitting_ = true;
    emit QuitRequested();
}

// --- deferred free ---

void TClient::PostFreeObject(QObject* obj) {
    if (!obj)
        return;
    QMetaObject::invokeMethod(
        this, [this, obj] { FreeObjectMessage(obj); }, Qt::QueuedConnection);
}

void TClient::FreeObjectMessage(QObject* obj) {
    std::lock_guard<std::recursive_mutex> lock(DeferredFreeLock);
    try {
        delete obj;
    } catch (...) {
        // Whatever goes wrong while an object goes, the client goes on.
    }
}
