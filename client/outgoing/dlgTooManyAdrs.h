#pragma once
#include "client/outgoing/dlgNoValidate.h"

#include <string>

class QLabel;
class QPushButton;

// Asks what to do with a message that got no stamp: send it now without
// one (result 1) or quit so the mail program keeps it (result 2).
class TTooManyAdrs : public TServerDialog {
    Q_OBJECT
public:
    TTooManyAdrs(const std::string& text, bool notResponding, QWidget* parent = nullptr);

    // The message exactly as built, with its CR LF.
    const std::string& Message() const { return Message_; }

    QLabel* Label1;
    QPushButton* bSendNow;
    QPushButton* bQuitSendLater;

public slots:
    // The title bar's close box keeps the message for later, like
    // "Quit and Send Later". (Escape is the cancel button, "Send Now".)
    void reject() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::string Message_;
};

// Shows the dialog modally; TooManyAdrsSendNow or TooManyAdrsSendLater.
int ShowTooManyAdrs(QWidget* parent, const std::string& text, bool notResponding);
