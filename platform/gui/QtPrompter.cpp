/*
 * Shows the program's messages, questions and save-file choices as modal Qt dialogs, and installs
 * either this prompter or a non-interactive one as the program's prompter. Three local helpers
 * translate between the program's message kinds and buttons and Qt's icons and standard buttons.
 * The Do methods build a box with them and block in exec until the user answers.
 */
#include "platform/gui/QtPrompter.h"

#include "platform/ErrorLog.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <memory>

namespace {

// Any kind without a case of its own shows the information icon.
QMessageBox::Icon IconOf(TMsgKind kind) {
    switch (kind) {
    case TMsgKind::Warning:
        return QMessageBox::Warning;
    case TMsgKind::Error:
        return QMessageBox::Critical;
    case TMsgKind::Confirmation:
        return QMessageBox::Question;
    default:
        return QMessageBox::Information;
    }
}

// A program button with no Qt counterpart becomes NoButton.
QMessageBox::StandardButton StandardOf(TButton b) {
    switch (b) {
    case TButton::Ok:
        return QMessageBox::Ok;
    case TButton::Cancel:
        return QMessageBox::Cancel;
    case TButton::Yes:
        return QMessageBox::Yes;
    case TButton::No:
        return QMessageBox::No;
    default:
        return QMessageBox::NoButton;
    }
}

// exec returns the standard button that was pressed, and any value without a case here reads as
// Cancel.
TButton ButtonOf(int standard) {
    switch (standard) {
    case QMessageBox::Ok:
        return TButton::Ok;
    case QMessageBox::Cancel:
        return TButton::Cancel;
    case QMessageBox::Yes:
        return TButton::Yes;
    case QMessageBox::No:
        return TButton::No;
    default:
        return TButton::Cancel;
    }
}

} // namespace

void TQtPrompter::DoShowMessage(const std::string& text, TMsgKind kind,
                                const std::string& caption) {
    QMessageBox box(IconOf(kind), QString::fromStdString(caption.empty() ? Title_ : caption),
                    QString::fromLocal8Bit(text.c_str()), QMessageBox::Ok);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.exec();
}

TButton TQtPrompter::DoAsk(const std::string& text, const std::vector<TButton>& buttons,
                           TButton defaultButton, TMsgKind kind, const std::string& caption) {
    QMessageBox box(IconOf(kind), QString::fromStdString(caption.empty() ? Title_ : caption),
                    QString::fromLocal8Bit(text.c_str()));
    for (TButton b : buttons)
        box.addButton(StandardOf(b));
    box.setDefaultButton(StandardOf(defaultButton));
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    return ButtonOf(box.exec());
}

std::string TQtPrompter::DoAskSaveFileName(const std::string& caption,
                                           const std::string& suggestedName) {
    QString name = QFileDialog::getSaveFileName(nullptr, QString::fromStdString(caption),
                                                QString::fromStdString(suggestedName));
    // A cancelled dialog gives an empty QString, so the caller receives an empty name.
    return name.toStdString();
}

void InstallDesktopPrompter(const std::string& title) {
    // The static keeps the prompter alive after return, since only its raw pointer is registered.
    // A second call replaces it and frees the first.
    static std::unique_ptr<TPrompter> prompter;
    if (IsNonInteractive())
        prompter = std::make_unique<TNonInteractivePrompter>();
    else
        prompter = std::make_unique<TQtPrompter>(title);
    SetAppPrompter(prompter.get());
    // The error log beeps, and it may be written from any thread; the beep
    // itself belongs to the main thread (at once there, queued from others).
    SetBeepHandler([] { QMetaObject::invokeMethod(qApp, [] { QApplication::beep(); }); });
}
