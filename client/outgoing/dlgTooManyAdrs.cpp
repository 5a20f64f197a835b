/*
 * Builds the stamp-failure dialog: the message composed by TooManyAdrsMessage, a warning sign and
 * two buttons that end the dialog with TooManyAdrsSendNow or TooManyAdrsSendLater. The raw message
 * is kept in Message_ for Run, while the label gets a display copy whose line breaks are plain LF.
 */
#include "client/outgoing/dlgTooManyAdrs.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// A label shows a line break as LF alone; a bare CR would show as a box.
QString DisplayText(const std::string& text) {
    // Decoded as local 8-bit; CR LF pairs are replaced first so each becomes one LF rather than
    // two.
    QString s = QString::fromLocal8Bit(text.c_str());
    s.replace("\r\n", "\n");
    s.replace('\r', '\n');
    return s;
}

} // namespace

TTooManyAdrs::TTooManyAdrs(const std::string& text, bool notResponding, QWidget* parent)
    : TServerDialog(parent), Message_(TooManyAdrsMessage(text, notResponding)) {
    setObjectName("TooManyAdrs");
    setWindowTitle(kTooManyAdrsCaption);

    QLabel* icon = NewWarningIcon();

    Label1 = new QLabel(DisplayText(Message_), this);
    Label1->setObjectName("Label1");
    // The first line comes from the stamp server: never let it turn into markup.
    Label1->setTextFormat(Qt::PlainText);
    Label1->setWordWrap(true);
    Label1->setMinimumWidth(Label1->fontMetrics().averageCharWidth() * 60);

    bSendNow = new QPushButton(kSendNowButton, this);
    bSendNow->setObjectName("bSendNow");
    bQuitSendLater = new QPushButton(kSendLaterButton, this);
    bQuitSendLater->setObjectName("bQuitSendLater");
    // Quit and Send Later is the default, so Enter keeps the message.
    bQuitSendLater->setDefault(true);

    auto* top = new QHBoxLayout;
    top->setSpacing(12);
    top->addWidget(icon, 0, Qt::AlignTop);
    top->addWidget(Label1, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(bSendNow);
    buttons->addWidget(bQuitSendLater);

    auto* layout = new QVBoxLayout(this);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->setSpacing(14);
    layout->addLayout(top);
    layout->addLayout(buttons);

    connect(bSendNow, &QPushButton::clicked, this, [this] { done(TooManyAdrsSendNow); });
    connect(bQuitSendLater, &QPushButton::clicked, this, [this] { done(TooManyAdrsSendLater); });
    // The tab order starts at the default button, which also takes the focus.
    setTabOrder(bQuitSendLater, bSendNow);
    bQuitSendLater->setFocus();
}

// The close box keeps the message, as Quit and Send Later does.
void TTooManyAdrs::reject() {
    done(TooManyAdrsSendLater);
}

// Only a bare Escape sends now, by clicking that button so the same done path runs; Escape with a
// modifier, and every other key, get the base handling.
void TTooManyAdrs::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        bSendNow->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

// Run gets the message with its CR LF, not the display text; the unseen default is send later.
int ShowTooManyAdrs(QWidget* parent, const std::string& text, bool notResponding) {
    TTooManyAdrs dlg(text, notResponding, parent);
    return dlg.Run(dlg.Message(), TooManyAdrsSendLater);
}
