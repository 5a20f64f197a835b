// The main form's window: its tabs, controls and pop-up menu, and the moves
// of values between the controls and the settings.
#include "client/shell/fPalvenorClient.h"
#include "client/shell/fPalvenorClientControls.h"

#include "client/shell/uHelp.h"
#include "client/shell/uIconMgr.h"
#include "client/shell/uSkins.h"
#include "platform/AppException.h"
#include "platform/Prompter.h"
#include "shared/RZEditValue.h"
#include "shared/uAccountVars.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

// Key of the dynamic property that holds a help context number on the window, on each tab page and
// on the pop-up menu; the F1 shortcut reads it from the current page.
const char kHelpContextProperty[] = "helpContext";

// Makes a label whose mnemonic moves the focus to the buddy control, so each caption here is tied
// to the field it names.
QLabel* NewLabel(const QString& text, QWidget* buddy, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setBuddy(buddy);
    return label;
}

// A field for a port number or a count: wide enough for five digits and a
// little room, no wider.
void MakeNumberField(QLineEdit* edit, int digits) {
    // The width is measured in the field's own font, so it follows a skin or font change made
    // before the call.
    QFontMetrics metrics(edit->font());
    // For example, with digits 3 the width is the advance of "000" plus 24 pixels for the frame
    // and margins; the hold time uses 3 and the ports use 5.
    edit->setFixedWidth(metrics.horizontalAdvance(QString(digits, '0')) + 24);
}

// Sets the Qt object name and hands the same pointer back, so a control can be created, named and
// stored in one expression.
template <class T> T* Named(T* widget, const char* name) {
    widget->setObjectName(name);
    return widget;
}

} // namespace

// Connects a signal to a handler that takes no arguments, through GuardedSlot with the "TClient"
// tag; the handler may be a TClient member function pointer or any callable.
template <class TSender, class TSignal, class THandler>
void TClient::Wire(TSender* sender, TSignal signal, THandler handler) {
    // The variadic generic lambda accepts and drops whatever the signal carries, such as toggled's
    // bool or activated's index, which is why every handler wired here takes no parameters.
    connect(sender, signal, this, GuardedSlot("TClient", [this, handler](auto&&...) {
                // Chosen at compile time: member function pointers are called on this, and
                // anything else is called directly.
                if constexpr (std::is_member_function_pointer_v<THandler>)
                    (this->*handler)();
                else
                    handler();
            }));
}

// Builds the whole window in one pass: tabs, hidden menu button, F1 shortcut and skin manager. The
// popup menu must exist before bMenu takes it, and both tabs must exist before the diagnostic
// controls are hidden at the end.
void TClient::BuildWindow() {
    setWindowTitle("Corvessa Client");
    // A system menu and a close box, no minimise or maximise box.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    // HelpWindow is also the fallback context the F1 shortcut uses when the tab widget has no
    // current page.
    setProperty(kHelpContextProperty, TClient::HelpWindow);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    // Tab 0 is Settings and tab 1 is Advanced, in the order they are added below;
    // CurrentTabChanged receives that index.
    PageControl1 = Named(new QTabWidget(this), "PageControl1");
    layout->addWidget(PageControl1);
    TabSheet1 = BuildSettingsTab();
    PageControl1->addTab(TabSheet1, "Settings");
    TabSheet2 = BuildAdvancedTab();
    PageControl1->addTab(TabSheet2, "Advanced");
    connect(PageControl1, &QTabWidget::currentChanged, this,
            GuardedSlot("TClient", [this](int index) { CurrentTabChanged(index); }));

    BuildPopupMenu();
    // The button carries the popup menu but starts hidden; it is kept in the layout, aligned
    // right, below the tabs.
    bMenu = Named(new QPushButton("Menu", this), "bMenu");
    bMenu->setMenu(PopupMenu1);
    bMenu->hide();
    layout->addWidget(bMenu, 0, Qt::AlignRight);

    // F1 opens the help at the page the user is looking at.
    auto* help = new QShortcut(QKeySequence(Qt::Key_F1), this);
    Wire(help, &QShortcut::activated, [this] {
        // currentWidget is null only when the tab widget has no pages, which is when the window's
        // own context is used.
        QWidget* page = PageControl1->currentWidget();
        ShowHelp(page ? page->property(kHelpContextProperty).toInt() : TClient::HelpWindow);
    });

    // A skin picked in the skin manager is written into the core's settings and saved at once, so
    // the choice outlasts the session without waiting for another save.
    SkinManager_ = new TSkinManager("", this);
    connect(SkinManager_, &TSkinManager::Changed, this,
            GuardedSlot("TClient", [this](const QString& skin) {
                Core_.Settings().CurrentSkin = skin.toStdString();
                Core_.SaveSettings();
            }));

    // Runs last because it needs the widgets made by BuildAdvancedTab and the layout set at the
    // top of this method.
    ShowDiagnosticControls(false);
}

// Lays out the mail handling choices on the left and the options and buttons on the right, then
// wires each control to the core's settings or to its click handler.
QWidget* TClient::BuildSettingsTab() {
    auto* tab = Named(new QWidget(PageControl1), "TabSheet1");
    tab->setProperty(kHelpContextProperty, TClient::HelpSettings);

    // The five handling modes appear in this order; their item index is what
    // rgBadMessageHandlingClick reads.
    rgBadMessagehandling =
        Named(new TRadioGroup("Message Handling Instructions",
                              {"Display Good mail, Automatically delete Badmail",
                               "Display Good mail, Hold Bad mail on server",
                               "Display Bad mail, Hold Good mail on server",
                               "Display All, Mark message subject lines [G], [B], [C], [Q],[W]",
                               "Display All  (no filter)"},
                              tab),
              "rgBadMessagehandling");
    rgResponseMsgs = Named(new TRadioGroup("Automatic Response Messages",
                                           {"None", "Send Message to Non-Good Mail Senders",
                                            "Use Challenge/Response with Whitelist"},
                                           tab),
                           "rgResponseMsgs");
    cbAppendToOutgoing =
        Named(new QCheckBox("Append Notice to Outgoing Mail", tab), "cbAppendToOutgoing");
    cbAddHeader =
        Named(new QCheckBox("Add Header Instead of Subject Line Marks", tab), "cbAddHeader");
    cbNoDeleteBounce =
        Named(new QCheckBox("Don't auto-delete bounce-matches", tab), "cbNoDeleteBounce");
    // The hold time in days gets a three-digit field and reports input problems through the core's
    // prompter.
    evHoldTime = Named(new TRZEditValue(tab), "evHoldTime");
    evHoldTime->SetPrompter(&Core_.Prompter());
    MakeNumberField(evHoldTime, 3);
    bRecruitment =
        Named(new QPushButton("Load or Modify Recruitment Message", tab), "bRecruitment");
    Button1 = Named(new QPushButton("Test", tab), "Button1");
    // Button2 carries the same caption and handler as bInstall on the Advanced tab, so install is
    // reachable from both pages.
    Button2 = Named(new QPushButton("Install, Reinstall, Uninstall", tab), "Button2");

    auto* left = new QVBoxLayout;
    left->addWidget(rgBadMessagehandling);
    left->addWidget(rgResponseMsgs);
    left->addStretch(1);

    auto* options = new QGroupBox(tab);
    auto* optionsLayout = new QVBoxLayout(options);
    optionsLayout->addWidget(cbAppendToOutgoing);
    optionsLayout->addWidget(cbAddHeader);
    optionsLayout->addWidget(cbNoDeleteBounce);
    auto* hold = new QHBoxLayout;
    hold->addWidget(NewLabel("Hold Bad Mail for (Days):", evHoldTime, tab));
    hold->addWidget(evHoldTime);
    hold->addStretch(1);
    optionsLayout->addLayout(hold);

    auto* recruit = new QHBoxLayout;
    recruit->addWidget(bRecruitment, 1);
    recruit->addWidget(Button1);

    auto* right = new QVBoxLayout;
    right->addWidget(options);
    right->addLayout(recruit);
    right->addStretch(1);
    right->addWidget(Button2);

    auto* layout = new QHBoxLayout(tab);
    // The stretch factors split the extra width 3 to 2 between the radio groups and the options
    // column.
    layout->addLayout(left, 3);
    layout->addLayout(right, 2);

    // Each control writes its setting the moment it changes: the settings
    // live in the core only.
    rgBadMessagehandling->OnClick = [this] {
        CallGuarded("TClient", [this] { rgBadMessageHandlingClick(); });
    };
    rgResponseMsgs->OnClick = [this] {
        CallGuarded("TClient", [this] { cbUseChallengeRespClick(); });
    };
    // toggled also fires when code sets the box, so filling the boxes from the settings writes the
    // same values back.
    Wire(cbAppendToOutgoing, &QCheckBox::toggled,
         [this] { Core_.Settings().AppendToOutgoing = cbAppendToOutgoing->isChecked(); });
    Wire(cbAddHeader, &QCheckBox::toggled,
         [this] { Core_.Settings().AddHeader = cbAddHeader->isChecked(); });
    Wire(cbNoDeleteBounce, &QCheckBox::toggled,
         [this] { Core_.Settings().NoDeleteBounce = cbNoDeleteBounce->isChecked(); });
    // The hold time is stored as the integer the field parses, on each OnChange.
    Wire(evHoldTime, &TRZEditValue::OnChange,
         [this] { Core_.Settings().Holdtime = evHoldTime->IntValue(); });
    Wire(bRecruitment, &QPushButton::clicked, &TClient::bRecruitmentClick);
    Wire(Button1, &QPushButton::clicked, &TClient::Button1Click);
    Wire(Button2, &QPushButton::clicked, &TClient::bInstallClick);
    return tab;
}

// Builds the server row, the account selector, the send and receive port boxes, the address row
// and the diagnostic area, then wires them. Account edits only flag the settings as changed, while
// the host is written straight into the settings.
QWidget* TClient::BuildAdvancedTab() {
    auto* tab = Named(new QWidget(PageControl1), "TabSheet2");
    tab->setProperty(kHelpContextProperty, TClient::HelpAdvanced);

    // The central server.
    auto* server = new QGroupBox("Corvessa Server", tab);
    evPalvenorHost = Named(new QLineEdit(server), "evPalvenorHost");
    lPortStatus = Named(new QLabel("Ports Undetermined", server), "lPortStatus");
    auto* serverLayout = new QHBoxLayout(server);
    serverLayout->addWidget(NewLabel("Host Name", evPalvenorHost, server));
    serverLayout->addWidget(evPalvenorHost, 1);
    serverLayout->addSpacing(12);
    serverLayout->addWidget(new QLabel("Server Ports:", server));
    serverLayout->addWidget(lPortStatus);

    // The account shown.
    cbAccounts = Named(new TAccountsCombo(tab), "cbAccounts");
    // With no account chosen the combo shows this placeholder, and a minimum of 24 characters
    // keeps it from shrinking to its shortest name.
    cbAccounts->setPlaceholderText("-- select an account --");
    cbAccounts->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    cbAccounts->setMinimumContentsLength(24);
    lStatus = Named(new QLabel("None Selected", tab), "lStatus");
    auto* accountRow = new QHBoxLayout;
    accountRow->addWidget(NewLabel("Accounts", cbAccounts, tab));
    accountRow->addWidget(cbAccounts, 1);
    accountRow->addSpacing(12);
    accountRow->addWidget(lStatus);

    evLocalInputPort = Named(new TRZEditValue(tab), "evLocalInputPort");
    evSMTPHost = Named(new QLineEdit(tab), "evSMTPHost");
    evOldSMTPPort = Named(new TRZEditValue(tab), "evOldSMTPPort");
    evLocalOutputPort = Named(new TRZEditValue(tab), "evLocalOutputPort");
    evPOP3Host = Named(new QLineEdit(tab), "evPOP3Host");
    evOldPOPPort = Named(new TRZEditValue(tab), "evOldPOPPort");
    evEmailAddress = Named(new QLineEdit(tab), "evEmailAddress");
    // Each security box stores an empty string as the data of "Automatic" and the constant itself
    // as the data of the other three, so index 0 always means automatic.
    auto securityBox = [tab](const char* name) {
        auto* box = Named(new QComboBox(tab), name);
        box->addItem("Automatic", QString());
        box->addItem(kSecurityTls, QString(kSecurityTls));
        box->addItem(kSecurityStartTls, QString(kSecurityStartTls));
        box->addItem(kSecurityNone, QString(kSecurityNone));
        box->setToolTip("How Corvessa connects to the provider: TLS from the start, STARTTLS "
                        "(required), or None (unencrypted). Automatic: TLS on ports 995 and "
                        "465, otherwise STARTTLS when the provider offers it.");
        return box;
    };
    cbSMTPSecurity = securityBox("cbSMTPSecurity");
    cbPOPSecurity = securityBox("cbPOPSecurity");
    // The local ports are the installer's to choose.
    evLocalInputPort->setEnabled(false);
    evLocalOutputPort->setEnabled(false);
    // All four ports share the five-digit width and the core's prompter, including the two that
    // are disabled.
    for (TRZEditValue* port : {evLocalInputPort, evOldSMTPPort, evLocalOutputPort, evOldPOPPort}) {
        port->SetPrompter(&Core_.Prompter());
        MakeNumberField(port, 5);
    }

    // Builds one group box with three rows: the local port, the host, and the remote port with its
    // security box on the same row.
    auto portBox = [tab](const char* caption, const char* localCaption, QLineEdit* local,
                         const char* hostCaption, QLineEdit* host, const char* remoteCaption,
                         QLineEdit* remote, QComboBox* security) {
        auto* box = new QGroupBox(caption, tab);
        auto* form = new QFormLayout(box);
        form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
        form->addRow(NewLabel(localCaption, local, box), local);
        form->addRow(NewLabel(hostCaption, host, box), host);
        // The security beside the remote port it goes with.
        auto* remoteRow = new QHBoxLayout;
        remoteRow->addWidget(remote);
        remoteRow->addWidget(NewLabel("Security", security, box));
        remoteRow->addWidget(security, 1);
        form->addRow(NewLabel(remoteCaption, remote, box), remoteRow);
        return box;
    };
    auto* ports = new QHBoxLayout;
    // The SMTP box and the POP3 box sit side by side with equal shares of the width.
    ports->addWidget(portBox("Local send SMTP settings", "Local SMTP Port", evLocalInputPort,
                             "SMTP Host", evSMTPHost, "Remote SMTP Port", evOldSMTPPort,
                             cbSMTPSecurity));
    ports->addWidget(portBox("Local receive (POP3) settings", "Local POP Port", evLocalOutputPort,
                             "POP3 Host", evPOP3Host, "Remote Pop Port", evOldPOPPort,
                             cbPOPSecurity));

    bInstall = Named(new QPushButton("Install, Reinstall, Uninstall", tab), "bInstall");
    auto* addressRow = new QHBoxLayout;
    addressRow->addWidget(NewLabel("eMail Address", evEmailAddress, tab));
    addressRow->addWidget(evEmailAddress, 1);
    addressRow->addSpacing(12);
    addressRow->addWidget(bInstall);

    // The diagnostic display, shown only when the client is started to show it.
    Memo1 = Named(new QPlainTextEdit(tab), "Memo1");
    // Read-only and without wrapping, so long diagnostic lines scroll sideways.
    Memo1->setReadOnly(true);
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo1->setToolTip("Diagnostic display mainly for customer service use.");
    Memo1->setMinimumHeight(160);
    bAuthorize = Named(new QPushButton("Authorize", tab), "bAuthorize");
    Label1 = Named(new QLabel(tab), "Label1");
    Label1->setTextFormat(Qt::PlainText);
    bClear = Named(new QPushButton("Clear", tab), "bClear");
    bSave = Named(new QPushButton("Save", tab), "bSave");
    auto* diagnostics = new QHBoxLayout;
    diagnostics->addWidget(bAuthorize);
    diagnostics->addWidget(Label1, 1);
    diagnostics->addWidget(bClear);
    diagnostics->addWidget(bSave);

    auto* layout = new QVBoxLayout(tab);
    layout->addWidget(server);
    layout->addLayout(accountRow);
    layout->addLayout(ports);
    layout->addLayout(addressRow);
    layout->addWidget(Memo1, 1);
    layout->addLayout(diagnostics);

    // activated fires only for a choice the user makes, not when code changes the current index.
    Wire(cbAccounts, &QComboBox::activated, &TClient::cbAccountsClick);
    cbAccounts->OnDropDown = [this] { CallGuarded("TClient", [this] { cbAccountsDropDown(); }); };
    // Leaving the account combo and finishing an edit of the host both lead to TabSheet2Exit.
    cbAccounts->OnExit = [this] { CallGuarded("TClient", [this] { TabSheet2Exit(); }); };
    // Only what the user types counts as a change of the host; the
    // settings filling the field do not.
    Wire(evPalvenorHost, &QLineEdit::textEdited, [this] {
        Core_.Settings().Host = evPalvenorHost->text().toStdString();
        IndicateSettingsChanged();
    });
    Wire(evPalvenorHost, &QLineEdit::editingFinished, &TClient::TabSheet2Exit);
    // textChanged, unlike textEdited above, also fires when code sets the text, such as in
    // ClearAccountFields, so refilling these fields flags a change too.
    for (QLineEdit* field : AccountFields())
        Wire(field, &QLineEdit::textChanged, &TClient::IndicateSettingsChanged);
    // activated, not currentIndexChanged, so resetting the boxes to Automatic in
    // ClearAccountFields flags nothing.
    for (QComboBox* security : {cbSMTPSecurity, cbPOPSecurity})
        Wire(security, &QComboBox::activated, &TClient::IndicateSettingsChanged);
    Wire(bInstall, &QPushButton::clicked, &TClient::bInstallClick);
    Wire(bAuthorize, &QPushButton::clicked, &TClient::bAuthorizeClick);
    Wire(bClear, &QPushButton::clicked, &TClient::bClearClick);
    Wire(bSave, &QPushButton::clicked, &TClient::bSaveClick);
    return tab;
}

// Builds the popup menu that bMenu and the tray icon both show, with one action per command and a
// key filter for F1.
void TClient::BuildPopupMenu() {
    PopupMenu1 = Named(new QMenu(this), "PopupMenu1");
    PopupMenu1->setProperty(kHelpContextProperty, TClient::HelpMenu);
    // Returns the new action so the two items whose state changes later, the preview toggle and
    // auto-update, can be kept in members.
    auto add = [this](const char* name, const char* caption, void (TClient::*handler)()) {
        QAction* action = PopupMenu1->addAction(caption);
        action->setObjectName(name);
        Wire(action, &QAction::triggered, handler);
        return action;
    };
    add("Configure1", "Configure", &TClient::Configure1Click);
    add("Advanced1", "Advanced", &TClient::Advanced1Click);
    add("ReplyDesk1", "Reply Desk", &TClient::ReplyDesk1Click);
    SetPreview1 = add("SetPreview1", "Preview Toggle", &TClient::SetPreview1Click);
    AutoUpdate1 = add("AutoUpdate1", "Auto-Update", &TClient::AutoUpdate1Click);
    add("HelpF11", "Help (Also Use F1)", &TClient::HelpF11Click);
    add("Quit1", "Quit", &TClient::Quit1Click);
    // PopupMenu1Popup runs before each showing, so it can bring those two items up to date.
    Wire(PopupMenu1, &QMenu::aboutToShow, &TClient::PopupMenu1Popup);
    // F1 inside the open menu gives the menu's help.
    PopupMenu1->installEventFilter(this);
}

// Needs IconMgr_ to be set and the popup menu built, so it is called only after BuildWindow.
void TClient::WireTrayIcon() {
    Wire(IconMgr_.get(), &TIconMgr::LeftClicked, &TClient::TogglePreview);
    Wire(IconMgr_.get(), &TIconMgr::DoubleClicked, &TClient::ShowMainWindow);
    IconMgr_->SetContextMenu(PopupMenu1);
}

// Receives the events of the objects this form filters; only an F1 press inside the popup menu is
// handled here.
bool TClient::eventFilter(QObject* watched, QEvent* event) {
    if (watched == PopupMenu1 && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_F1) {
        // The menu is closed before the help is shown so it does not stay open over the help
        // window.
        PopupMenu1->close();
        ShowHelp(TClient::HelpMenu);
        // Returning true consumes the key, so the menu never sees F1; every other event goes on to
        // the base class.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// An installed ShowHelp_ callback takes precedence; without one the context is passed to
// ShowHelpContext.
void TClient::ShowHelp(int context) {
    if (ShowHelp_)
        ShowHelp_(context);
    else
        ShowHelpContext(context);
}

// Shows or hides the five diagnostic controls together and resizes the window to fit.
void TClient::ShowDiagnosticControls(bool show) {
    for (QWidget* w : {static_cast<QWidget*>(Memo1), static_cast<QWidget*>(bAuthorize),
                       static_cast<QWidget*>(Label1), static_cast<QWidget*>(bClear),
                       static_cast<QWidget*>(bSave)})
        w->setVisible(show);
    // Without the display the window takes just the room its controls
    // need; with it, the display grows with the window.
    layout()->setSizeConstraint(show ? QLayout::SetDefaultConstraint : QLayout::SetFixedSize);
    // Those pinned limits remain after the constraint goes back to the default, so they are lifted
    // by hand when the display is shown.
    if (show) {
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    }
    adjustSize();
}

// The seven text fields of one account, ports included, in the order of the port boxes followed by
// the address; used both to wire and to clear them.
std::array<QLineEdit*, 7> TClient::AccountFields() const {
    return {evLocalInputPort, evSMTPHost,   evOldSMTPPort, evLocalOutputPort,
            evPOP3Host,       evOldPOPPort, evEmailAddress};
}

// Resets the account area to how it looks with no account chosen: empty fields, Automatic security
// and the "None Selected" status with no tooltip.
void TClient::ClearAccountFields() {
    for (QLineEdit* field : AccountFields())
        field->clear();
    for (QComboBox* security : {cbSMTPSecurity, cbPOPSecurity})
        security->setCurrentIndex(0);
    lStatus->setText("None Selected");
    lStatus->setToolTip(QString());
}
