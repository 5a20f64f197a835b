/*
 * A dialog whose controls mirror the state of a TRecruiterCore built in the constructor.
 * ShowSettings copies the core's Settings into the controls and TakeSettings copies them back.
 * Each show re-reads Recruit.Ini, and each closing path (closeEvent or done) goes through
 * FormClose, where the message may be saved and the settings are written. Loading_ marks the times
 * the program itself fills the memo, Modified_ records the user entering it, and Closed_ keeps the
 * closing work to one run.
 */
#include "client/responses/fRecruiter.h"

#include "platform/AppFolder.h"
#include "platform/AtomicFile.h"
#include "platform/Prompter.h"
#include "shared/RZEditValue.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {

// Button ids are the item positions starting at 0, so a checked id equals the stored integer: 0
// plain text and 1 HTML, or the TOutgoingServer values 0 to 2. The button group is returned
// through group and is owned by the box.
QGroupBox* RadioGroup(const char* name, const QString& caption,
                      const std::vector<const char*>& items, QButtonGroup*& group,
                      QWidget* parent) {
    auto* box = new QGroupBox(caption, parent);
    box->setObjectName(name);
    group = new QButtonGroup(box);
    auto* layout = new QVBoxLayout(box);
    int id = 0;
    for (const char* item : items) {
        auto* button = new QRadioButton(item, box);
        group->addButton(button, id++);
        layout->addWidget(button);
    }
    return box;
}

TRZEditValue* Edit(const char* name, QWidget* parent) {
    auto* edit = new TRZEditValue(parent);
    edit->setObjectName(name);
    // Room for a host name with its port.
    edit->setMinimumWidth(220);
    return edit;
}

// An id with no button, such as a stored Format of 5, checks nothing, so checkedId can stay -1.
void Check(QButtonGroup* group, int id) {
    if (QAbstractButton* button = group->button(id))
        button->setChecked(true);
}

} // namespace

TRecruiter::TRecruiter(std::string folder, const rRecruitContext& context, const TClock& clock,
                       TPrompter& prompter, TSecretStore& keyring, QWidget* parent)
    : QDialog(parent), Prompter_(prompter), Smtp_(std::make_unique<TCurlSmtp>()) {
    // Core_ keeps a reference to *Smtp_; Smtp_ is declared before Core_, so it is made first and
    // destroyed last.
    Core_ = std::make_unique<TRecruiterCore>(std::move(folder), clock, prompter, *Smtp_, keyring);
    Core_->Context = context;
    setObjectName("Recruiter");
    setWindowTitle("Recruiter and Challenge Sender");

    Label1 = new QLabel("Message to be sent to non-Corvessa correspondents:", this);
    Label1->setObjectName("Label1");
    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName("Memo1");
    // Lets eventFilter see the memo's focus events, which are what mark the message as edited.
    Memo1->installEventFilter(this);
    Button1 = new QPushButton("Load Message From File", this);
    Button1->setObjectName("Button1");
    rgTextFormat =
        RadioGroup("rgTextFormat", "Text Formatting", {"Plain Text", "HTML"}, Formats_, this);
    // "&&" shows as one "&" in a caption.
    rgOutGoingServer = RadioGroup(
        "rgOutGoingServer", "Outgoing Server && Authentication",
        {"No Authentication needed", "Use Automatic Configuration", "Use server specified here"},
        Servers_, this);
    gbServerToUse = new QGroupBox("Use This Server", this);
    gbServerToUse->setObjectName("gbServerToUse");
    evServerName = Edit("evServerName", gbServerToUse);
    evUserName = Edit("evUserName", gbServerToUse);
    evPassword = Edit("evPassword", gbServerToUse);
    evPassword->setEchoMode(QLineEdit::Password);
    auto* server = new QFormLayout(gbServerToUse);
    server->addRow("SMTP Host Name", evServerName);
    server->addRow("User Name", evUserName);
    server->addRow("Password", evPassword);

    auto* side = new QVBoxLayout;
    side->addWidget(Button1);
    side->addWidget(rgTextFormat);
    side->addWidget(rgOutGoingServer);
    side->addWidget(gbServerToUse);
    side->addStretch(1);
    auto* body = new QHBoxLayout;
    body->addWidget(Memo1, 1);
    body->addLayout(side);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Label1);
    layout->addLayout(body, 1);
    resize(760, 460);

    connect(Button1, &QPushButton::clicked, this, &TRecruiter::Button1Click);
    connect(Servers_, &QButtonGroup::idClicked, this, [this] { rgOutGoingServerClick(); });

    // Create: the settings, the message, and the client's stored format.
    ReadSettings();
    LoadMemo();
    // Checked after ReadSettings, so the client's stored format overrides the one read from
    // Recruit.Ini: with MsgType 0, plain text ends up checked whatever the file says.
    Check(Formats_, context.MsgType);
}

TRecruiter::~TRecruiter() = default;

int TRecruiter::TextFormat() const {
    // -1 when no format button is checked.
    return Formats_->checkedId();
}

void TRecruiter::LoadMemo() {
    // While Loading_ is true, Memo1Change does not count the program's own filling of the memo as
    // an edit by the user.
    Loading_ = true;
    try {
        Core_->LoadMessage();
        Memo1->setPlainText(QString::fromStdString(Core_->MessageText));
    } catch (const EFOpenError&) {
        // No message yet: the user writes one here.
        Memo1->clear();
    }
    Loading_ = false;
}

void TRecruiter::ReadSettings() {
    Loading_ = true;
    Core_->ReadSettings();
    ShowSettings();
    Loading_ = false;
}

void TRecruiter::ShowSettings() {
    const rRecruitSettings& s = Core_->Settings;
    Check(Formats_, s.Format);
    Check(Servers_, s.Authenticate);
    evServerName->SetTextValue(s.ServerName);
    evUserName->SetTextValue(s.UserName);
    evPassword->SetTextValue(s.Password);
}

void TRecruiter::TakeSettings() {
    rRecruitSettings& s = Core_->Settings;
    // A group with nothing checked stores -1 here.
    s.Format = Formats_->checkedId();
    s.Authenticate = Servers_->checkedId();
    s.ServerName = evServerName->text().toStdString();
    s.UserName = evUserName->text().toStdString();
    s.Password = evPassword->text().toStdString();
}

// Write errors are shown rather than thrown, so the closing that calls this still completes.
void TRecruiter::WriteSettings() {
    TakeSettings();
    try {
        Core_->WriteSettings();
    } catch (const ECorvessa& e) {
        Prompter_.ShowMessage(e.what(), TMsgKind::Error);
    }
}

void TRecruiter::UpdateServerBox() {
    // The host, user and password fields matter only for choice 2, so the box is hidden for the
    // other choices.
    gbServerToUse->setVisible(Servers_->checkedId() == osSpecified);
}

void TRecruiter::FormActivate() {
    // Runs on every show, so the controls show the file's current values rather than those left
    // over from an earlier show.
    ReadSettings();
    UpdateServerBox();
    Button1->setFocus();
}

void TRecruiter::Button1Click() {
    const QString chosen = QFileDialog::getOpenFileName(this, "Load Message From File");
    // Empty when the user cancels the file dialog; the message file then stays as it was.
    if (chosen.isEmpty())
        return;
    Core_->Settings.MessageFile = chosen.toStdString();
    LoadMemo();
}

void TRecruiter::Memo1Change() {
    if (!Loading_)
        Modified_ = true;
}

void TRecruiter::rgOutGoingServerClick() {
    UpdateServerBox();
}

void TRecruiter::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    FormActivate();
}

bool TRecruiter::eventFilter(QObject* watched, QEvent* event) {
    // Entering the message counts as editing it, unless the focus came
    // there by itself (the window opening).
    if (watched == Memo1 && event->type() == QEvent::FocusIn &&
        static_cast<QFocusEvent*>(event)->reason() != Qt::ActiveWindowFocusReason &&
        static_cast<QFocusEvent*>(event)->reason() != Qt::OtherFocusReason)
        Memo1Change();
    return QDialog::eventFilter(watched, event);
}

void TRecruiter::FormClose() {
    // Both closeEvent and done call this, and closing the window can also reach done, so Closed_
    // keeps the question and the settings write to a single run.
    if (Closed_)
        return;
    Closed_ = true;
    if (Modified_ &&
        Prompter_.Ask("Save Changes?", {TButton::Yes, TButton::No}, TButton::Yes) == TButton::Yes) {
        const std::string path = PathInFolder(Core_->Folder(), Core_->Settings.MessageFile);
        std::string why;
        // Modified_ is cleared only when the write succeeds; after a failure the error is shown,
        // and the settings below are written anyway.
        if (WriteFileAtomically(path, Memo1->toPlainText().toStdString(), &why))
            Modified_ = false;
        else
            Prompter_.ShowMessage("file write error on: " + path + "\r\n" + why, TMsgKind::Error);
    }
    // Runs whether or not the message was saved, so the server choice and the fields are always
    // kept.
    WriteSettings();
}

void TRecruiter::closeEvent(QCloseEvent* event) {
    FormClose();
    QDialog::closeEvent(event);
}

void TRecruiter::done(int result) {
    FormClose();
    QDialog::done(result);
}
