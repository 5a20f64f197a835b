#pragma once
#include "client/outgoing/uServerQuestions.h"

#include <QDialog>
#include <functional>
#include <string>

class QLabel;
class QPushButton;

// What a server-unavailable dialog would ask. A program that nobody can see
// must not hang on a dialog, and tests of the mail filters script the
// answer, so both go through here instead of a window.
struct TServerQuestion {
    std::string Caption;
    std::string Message;
    int DefaultResult;
};
using TServerAnswerHook = std::function<int(const TServerQuestion&)>;

// While a hook is set, it answers every server-unavailable dialog instead
// of the user. An empty hook restores the dialogs.
void SetServerAnswerHook(TServerAnswerHook hook);
// A hook is set: the dialogs are answered even where nobody could see them.
bool ServerAnswerHookSet();

// Puts the window in the middle of its screen's free area.
void CentreOnScreen(QWidget& window);

// What the server-unavailable dialogs share: a fixed border, on top,
// modal, centred on the screen whenever shown, with the warning sign.
class TServerDialog : public QDialog {
    Q_OBJECT
public:
    explicit TServerDialog(QWidget* parent);

    // Runs the dialog modally, or asks the hook, or (nobody can see it)
    // takes defaultResult and says so in the error log. The caption is the
    // window title.
    int Run(const std::string& message, int defaultResult);

protected:
    void showEvent(QShowEvent* event) override;
    // The warning sign, at the size message boxes give it.
    QLabel* NewWarningIcon();
};

// Asks whether to wait for the central server or to go on without it.
class TNoValidateDlg : public TServerDialog {
    Q_OBJECT
public:
    explicit TNoValidateDlg(TNoValidateWording wording, QWidget* parent = nullptr);

    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QPushButton* btnWait;
    QPushButton* btnCancel;

public slots:
    // Escape and the title bar's close box both mean "go on without it".
    void reject() override;
};

// The outgoing wording, shown modally over parent; true when the user
// chose "DON'T STAMP".
bool AskBypassServer(QWidget* parent);

// Shows the dialog modally and returns NoValidateTryLater or NoValidateBypass.
int ShowNoValidateDlg(QWidget* parent, TNoValidateWording wording);
