/*
 * Builds a fixed-size modal form where the user types a manual account's provider hosts, ports and
 * return address, and shows the two local ports the mail program must be switched to. The
 * constructor places every widget by absolute geometry and stacks the rows by advancing one shared
 * y. The two local ports are read from the store's current record once, at construction, so that
 * record must already hold them before the dialog is made. done() writes all six edits back into
 * the same record before the dialog ends, so the caller reads the answers from the store, not from
 * the dialog.
 */
#include "configure/ManualSettingsDlg.h"

#include "configure/uPVAccounts.h"
#include "shared/RZEditValue.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>

namespace {

const char kInstructions[] =
    "Create a manual Corvessa account here.\r\n"
    "1. Enter the host settings from your email program here.\r\n"
    "2. Record the SMTP-Port and POP-Port settings shown in yellow below.\r\n"
    "3. In your email program's settings change both the SMTP-Host and POP-Host to LOCALHOST\r\n"
    "4. Change the Port settings in the email program to use the SMTP and POP port numbers "
    "recorded in step 2, above.\r\n"
    "5. After uninstall, manually restore your email program's original settings.";

// The label is parented to the given widget, so Qt deletes it with that widget and callers may
// drop the returned pointer.
QLabel* AddLabel(QWidget* parent, const QString& text, int x, int y, int w, int h) {
    auto* label = new QLabel(text, parent);
    label->setGeometry(x, y, w, h);
    return label;
}

} // namespace

TManualAcct::TManualAcct(TPVAccounts& store, QWidget* parent) : QDialog(parent), Store_(store) {
    setObjectName("ManualAcct");
    setWindowTitle("Configure Manual Account");
    // Taller than the window of the time: desktop fonts on Linux need the room.
    setFixedSize(430, 480);
    // The instruction text has CRLF line ends; turning each into a single newline gives one line
    // break per numbered step.
    Label1 =
        AddLabel(this, QString::fromUtf8(kInstructions).replace("\r\n", "\n"), 10, 10, 410, 190);
    Label1->setObjectName("Label1");
    Label1->setWordWrap(true);
    QFont bold("Arial");
    bold.setPixelSize(12);
    bold.setBold(true);
    Label1->setFont(bold);
    Label1->setStyleSheet("color: navy;");

    // The first row starts 12 px below the instructions, which end at 200 (10 + 190).
    int y = 212;
    // Captures y by reference, so each call places its row at the current y and moves y down 28
    // px. The six fields fill y 212 to 380. A hint label starts 6 px right of its edit: for a
    // 50-px port edit that is x 296.
    auto field = [&](const char* name, const char* label, const char* hint, const QString& value,
                     int width) {
        AddLabel(this, label, 10, y, 230, 22);
        auto* edit = new TRZEditValue(this);
        edit->setObjectName(name);
        edit->setGeometry(240, y, width, 22);
        edit->SetTextValue(value.toStdString());
        if (hint)
            AddLabel(this, hint, 240 + width + 6, y, 120, 22);
        y += 28;
        return edit;
    };
    // Only the two port labels below read this record. The edits start from fixed values, not from
    // the record.
    const rAccountVars& rec = Store_.AcctRec;
    evAcctName = field("evAcctName", "Name for this Manual Account", nullptr, "", 180);
    evSMTPHost = field("evSMTPHost", "SMTP Host (from your email program)", nullptr, "", 180);
    evOldSMTPPort =
        field("evOldSMTPPort", "SMTP Port (from email program)", "(Usually port 25)", "25", 50);
    evPopHost = field("evPopHost", "POP Host (from your email program)", nullptr, "", 180);
    evOldPOPPort =
        field("evOldPOPPort", "POP Port (from email program)", "(Usually port 110)", "110", 50);
    evReturnAddr = field("evReturnAddr", "Your email return address", nullptr, "", 180);

    // y is 380 here, after the six fields.
    Label8 = AddLabel(this, "Record the settings below before leaving.", 10, y + 2, 410, 22);
    Label8->setObjectName("Label8");
    QFont black("Arial Black");
    black.setPixelSize(13);
    Label8->setFont(black);
    Label8->setStyleSheet("color: red;");
    y += 28;
    // Each port row is 30 px tall. After the red note, y is 408, so SMTP shows at 408 and POP at
    // 438. The DONE button (x 330, y 432) sits right of the 80-px values, which end at x 320, so
    // the two never overlap.
    auto port = [&](const char* name, const char* text, int value) {
        AddLabel(this, text, 10, y, 230, 24);
        QLabel* shown = AddLabel(this, QString::number(value), 240, y, 80, 24);
        shown->setObjectName(name);
        shown->setFont(black);
        shown->setAlignment(Qt::AlignCenter);
        shown->setStyleSheet("background: #ffffe1; color: black;");
        y += 30;
        return shown;
    };
    // The numbers are copied into the labels now; later changes to the record do not show here.
    lNewSMTP = port("lNewSMTP", "Use this SMTP Port for email program", rec.SmtpPort);
    lNewPop = port("lNewPop", "Use this POP Port for email program", rec.PopPort);

    Button1 = new QPushButton("DONE", this);
    Button1->setObjectName("Button1");
    Button1->setGeometry(330, 432, 90, 36);
    // accept() goes through done(), like closing or Escape, so the values are stored in every
    // case.
    connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
}

void TManualAcct::done(int result) {
    // All six edits get UpdateValues before any value is read from them.
    for (TRZEditValue* edit :
         {evAcctName, evSMTPHost, evOldSMTPPort, evPopHost, evOldPOPPort, evReturnAddr})
        edit->UpdateValues();
    rAccountVars& rec = Store_.AcctRec;
    rec.AccountName = evAcctName->TextValue();
    rec.SmtpHost = evSMTPHost->TextValue();
    rec.OldSmtpPort = evOldSMTPPort->IntValue();
    rec.PopHost = evPopHost->TextValue();
    rec.OldPopPort = evOldPOPPort->IntValue();
    rec.EmailAddress = evReturnAddr->TextValue();
    // The base done() runs last, so the record is already filled when exec() returns.
    // bAddManualAcctClick relies on that when it calls FinishManualAccount.
    QDialog::done(result);
}
