/*
 * Builds the server-unavailable dialogs on Qt: a shared modal base that centres itself and answers
 * through a process-wide hook or, where nobody can see it, with its default, and the wait-or-go-on
 * dialog built on it. Run is the single way in: a set hook takes precedence, then the
 * non-interactive check, and only then the modal event loop. The button handlers and reject all
 * end through done, so exec yields NoValidateTryLater or NoValidateBypass. ShowNoValidateDlg and
 * AskBypassServer wrap construction and Run for callers.
 */
#include "client/outgoing/dlgNoValidate.h"

#include "platform/Prompter.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <algorithm>

namespace {

// A function-local static, so the hook exists at first use whatever the order of static
// initialisation; it starts empty, which counts as no hook.
TServerAnswerHook& AnswerHook() {
    static TServerAnswerHook hook;
    return hook;
}

QLabel* WrappedLabel(const char* name, const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    // Texts may carry a server's reply: never let them turn into markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

} // namespace

// Moving an empty function in clears the hook, and Run falls back to its own choices again.
void SetServerAnswerHook(TServerAnswerHook hook) {
    AnswerHook() = std::move(hook);
}

bool ServerAnswerHookSet() {
    return static_cast<bool>(AnswerHook());
}

// Falls back to the primary screen when the window has none yet; with no screen at all the
// position is left unchanged.
void CentreOnScreen(QWidget& window) {
    QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QRect area = screen->availableGeometry();
    QRect frame = window.frameGeometry();
    frame.moveCenter(area.center());
    window.move(frame.topLeft());
}

TServerDialog::TServerDialog(QWidget* parent) : QDialog(parent) {
    // A fixed dialog border: title and close box, no minimise or maximise.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setModal(true);
    setSizeGripEnabled(false);
}

QLabel* TServerDialog::NewWarningIcon() {
    auto* icon = new QLabel(this);
    int iconSize = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(style()
                        ->standardIcon(QStyle::SP_MessageBoxWarning, nullptr, this)
                        .pixmap(iconSize, iconSize));
    icon->setAlignment(Qt::AlignTop);
    return icon;
}

// Centring on every show, after the base handler, places the dialog by its current size each time
// it appears.
void TServerDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    CentreOnScreen(*this);
}

// The caption handed to the hook or the log is the window title at the time of the call.
int TServerDialog::Run(const std::string& message, int defaultResult) {
    TServerQuestion question{windowTitle().toStdString(), message, defaultResult};
    if (AnswerHook())
        return AnswerHook()(question);
    // Without a viewer, the logged answer is the caption of a default button when there is one,
    // else the number itself; the value returned is always defaultResult, whatever that button
    // would give.
    if (IsNonInteractive()) {
        std::string answer = std::to_string(defaultResult);
        for (QPushButton* button : findChildren<QPushButton*>())
            if (button->isDefault())
                answer = button->text().toStdString();
        NoteUnseenBox(question.Caption, message, answer);
        return defaultResult;
    }
    // Returns whatever done was given by a button handler or by reject.
    return exec();
}

TNoValidateDlg::TNoValidateDlg(TNoValidateWording wording, QWidget* parent)
    : TServerDialog(parent) {
    const TNoValidateTexts& w = NoValidateTexts(wording);
    setObjectName("NoValidateDlg");
    setWindowTitle(QString::fromLatin1(w.Caption));

    QLabel* icon = NewWarningIcon();

    // Only this middle text is the same for both wordings.
    Label1 = WrappedLabel("Label1", QString::fromLatin1(w.Message), this);
    Label2 = WrappedLabel("Label2", "if you want to wait for the server to be available.", this);
    Label3 = WrappedLabel("Label3", QString::fromLatin1(w.After), this);
    // Wide enough that the message wraps into a few even lines, and the
    // texts beside the buttons stay on one line, at any font.
    Label1->setMinimumWidth(Label1->fontMetrics().averageCharWidth() * 52);
    // Each side label gets its own text width plus 4 pixels, so word wrap never breaks it.
    for (QLabel* label : {Label2, Label3})
        label->setMinimumWidth(label->fontMetrics().horizontalAdvance(label->text()) + 4);

    btnWait = new QPushButton(kTryLaterButton, this);
    btnWait->setObjectName("btnWait");
    // The wait button is the default, so Enter tries later.
    btnWait->setDefault(true);
    btnCancel = new QPushButton(QString::fromLatin1(w.Button), this);
    btnCancel->setObjectName("btnCancel");
    // Both buttons as wide as the wider caption, so the texts beside them line up.
    int buttonWidth = std::max(btnWait->sizeHint().width(), btnCancel->sizeHint().width());
    btnWait->setFixedWidth(buttonWidth);
    btnCancel->setFixedWidth(buttonWidth);

    auto* grid = new QGridLayout(this);
    // SetFixedSize makes the dialog take the layout's size hint and stops resizing.
    grid->setSizeConstraint(QLayout::SetFixedSize);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(10);
    grid->addWidget(icon, 0, 0, Qt::AlignTop);
    grid->addWidget(Label1, 0, 1, 1, 2);
    // Row 1 stays empty as a 4-pixel gap between the message and the buttons.
    grid->setRowMinimumHeight(1, 4);
    grid->addWidget(btnWait, 2, 1);
    grid->addWidget(Label2, 2, 2, Qt::AlignVCenter);
    grid->addWidget(btnCancel, 3, 1);
    grid->addWidget(Label3, 3, 2, Qt::AlignVCenter);
    // Only the side-text column takes extra width.
    grid->setColumnStretch(2, 1);

    connect(btnWait, &QPushButton::clicked, this, [this] { done(NoValidateTryLater); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { done(NoValidateBypass); });
    setTabOrder(btnWait, btnCancel);
    btnWait->setFocus();
}

// Escape and the close box come through here, so they give NoValidateBypass rather than
// QDialog::Rejected (0).
void TNoValidateDlg::reject() {
    done(NoValidateBypass);
}

// The message given to the hook or the log is Label1's text, the wording's main message; the
// default answer is try later.
int ShowNoValidateDlg(QWidget* parent, TNoValidateWording wording) {
    TNoValidateDlg dlg(wording, parent);
    return dlg.Run(dlg.Label1->text().toStdString(), NoValidateTryLater);
}

// Only a bypass answer gives true; try later, including the unseen default, gives false.
bool AskBypassServer(QWidget* parent) {
    return ShowNoValidateDlg(parent, TNoValidateWording::nwOutgoing) == NoValidateBypass;
}
