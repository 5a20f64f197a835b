/*
 * Checks the two server-problem dialogs through Qt widgets driven by synthetic key events. The
 * dialogs are the no-validate question and the stamp failure built by TooManyAdrsMessage. The
 * tests cover their exact wording, the result each key or the close box yields, a real modal
 * exec() loop, and their window flags, centring and layout at two font sizes. They also cover the
 * windowless path, where a hook answers or the default answer is written to the log. Perform shows
 * a dialog, sends the key to its focus widget and reads QDialog::result(). The modal test instead
 * queues the key with a zero-delay timer so that it arrives inside exec().
 */
#include "client/outgoing/dlgNoValidate.h"
#include "client/outgoing/dlgTooManyAdrs.h"

#include "tests/support/TestHome.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// The three ways a user can end a dialog: Enter and Escape are sent as key events, and CloseBox
// goes through QWidget::close().
enum class TAction { Enter, Escape, CloseBox };

// Used only to label failure messages; any value other than Enter or Escape reads as the close
// box.
const char* NameOf(TAction a) {
    switch (a) {
    case TAction::Enter:
        return "Enter";
    case TAction::Escape:
        return "Escape";
    default:
        return "close box";
    }
}

// A key pressed and released on the widget, as the keyboard delivers it.
void KeyClick(QWidget* widget, Qt::Key key) {
    // sendEvent delivers synchronously, so the widget has handled both press and release before
    // this returns and the test can check the result at once.
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

// Shows the dialog, does what a user would, and returns the dialog's result.
// Keys go to the widget that has the focus, as a keyboard would send them.
int Perform(QDialog& dlg, TAction action) {
    // Showing first lets the dialog hand focus to its default control, so the key reaches the
    // widget a real keyboard would reach.
    dlg.show();
    // Falls back to the dialog itself when no child holds focus, so QDialog's own Enter and Escape
    // handling still gets the key.
    QWidget* target = dlg.focusWidget() ? dlg.focusWidget() : &dlg;
    switch (action) {
    case TAction::Enter:
        KeyClick(target, Qt::Key_Return);
        break;
    case TAction::Escape:
        KeyClick(target, Qt::Key_Escape);
        break;
    case TAction::CloseBox:
        // close() stands in for the title-bar close box; the tables below show its result need not
        // match Escape's.
        dlg.close();
        break;
    }
    // Every action must end the dialog; a key that was ignored would leave it open and result()
    // would not reflect the user's choice.
    EXPECT_FALSE(dlg.isVisible()) << NameOf(action) << " left the dialog open";
    return dlg.result();
}

// Converts widget text to std::string so that EXPECT_EQ compares it with char literals and prints
// readable mismatches.
std::string Text(const QLabel* label) {
    return label->text().toStdString();
}
std::string Text(const QPushButton* button) {
    return button->text().toStdString();
}

} // namespace

// Pins every visible string for both wordings: the second label and the wait button read the same
// in either, while the caption, first and third labels and cancel button change.
TEST(NoValidateDlg, WordingsAreExact) {
    struct Case {
        TNoValidateWording wording;
        const char* caption;
        const char* message;
        const char* after;
        const char* button;
    } cases[] = {
        {TNoValidateWording::nwIncoming, "Server Not Available",
         "Unable to contact the Corvessa Server to validate your incoming mail. The server may be "
         "busy or not working.",
         "to receive mail now without validation.", "DON'T VALIDATE"},
        {TNoValidateWording::nwOutgoing, "Bypass Corvessa?",
         "Unable to contact the Corvessa Server to stamp your outgoing mail. The server may be "
         "busy or not working.",
         "to send mail now without stamps.", "DON'T STAMP"},
    };
    for (const Case& c : cases) {
        // Tags any failure with the caption so the two wordings can be told apart in the output.
        SCOPED_TRACE(c.caption);
        TNoValidateDlg dlg(c.wording);
        EXPECT_EQ(dlg.windowTitle().toStdString(), c.caption);
        EXPECT_EQ(Text(dlg.Label1), c.message);
        EXPECT_EQ(Text(dlg.Label2), "if you want to wait for the server to be available.");
        EXPECT_EQ(Text(dlg.Label3), c.after);
        EXPECT_EQ(Text(dlg.btnWait), "TRY LATER");
        EXPECT_EQ(Text(dlg.btnCancel), c.button);
    }

    // The controls keep their names, so other windows' tests can find them.
    TNoValidateDlg out(TNoValidateWording::nwOutgoing);
    // findChild searches all descendants by object name, so this fails only if a control is
    // renamed, not if it moves in the layout.
    for (const char* name : {"Label1", "Label2", "Label3", "btnWait", "btnCancel"})
        EXPECT_NE(out.findChild<QWidget*>(name), nullptr) << name;
}

// For either wording, Enter gives try-later, while Escape and the close box both give bypass.
TEST(NoValidateDlg, KeysAndCloseBoxGiveTheirResults) {
    struct Case {
        TNoValidateWording wording;
        TAction action;
        int result;
    } cases[] = {
        {TNoValidateWording::nwOutgoing, TAction::Enter, NoValidateTryLater},
        {TNoValidateWording::nwOutgoing, TAction::Escape, NoValidateBypass},
        {TNoValidateWording::nwOutgoing, TAction::CloseBox, NoValidateBypass},
        {TNoValidateWording::nwIncoming, TAction::Enter, NoValidateTryLater},
        {TNoValidateWording::nwIncoming, TAction::Escape, NoValidateBypass},
        {TNoValidateWording::nwIncoming, TAction::CloseBox, NoValidateBypass},
    };
    for (const Case& c : cases) {
        TNoValidateDlg dlg(c.wording);
        EXPECT_EQ(Perform(dlg, c.action), c.result) << NameOf(c.action);
    }
    TNoValidateDlg clicked(TNoValidateWording::nwOutgoing);
    clicked.show();
    // click() emits the button's signals without keys or focus, which covers the mouse path the
    // table does not.
    clicked.btnCancel->click();
    EXPECT_EQ(clicked.result(), NoValidateBypass);
}

// The text is the server's reply, a CR LF, then a fixed explanation that the second argument
// picks: false for the recipient limit, true for a server that does not answer.
TEST(TooManyAdrs, MessageIsBuiltExactly) {
    EXPECT_EQ(TooManyAdrsMessage("550 Too many recipients", false),
              "550 Too many recipients\r\n"
              "Corvessa accepts a maximum number of recipients for each message. This inludes "
              "CC: and BCC: addresses. You may send this message without a Corvessa stamp or "
              "reduce the number of recipients and send as Corvessa later.");
    EXPECT_EQ(TooManyAdrsMessage("No response from server", true),
              "No response from server\r\n"
              "The Corvessa Internet Server that generates Stamps is not responding. It may be "
              "busy or not working. You may send this message now without a Corvessa stamp or "
              "wait for the server to be available and send as Corvessa later.");

    // The label shows the same text, its CR LF as one line break; a reply
    // that looks like markup stays plain text.
    TTooManyAdrs dlg("550 <b>no</b>", false);
    EXPECT_EQ(dlg.windowTitle().toStdString(), "Failure Issuing Stamp");
    EXPECT_EQ(dlg.Message(), TooManyAdrsMessage("550 <b>no</b>", false));
    // Label1 shows the reply followed by a single LF; the 15 characters skipped from Message() are
    // the 13-character reply "550 <b>no</b>" plus its CR LF, so the rest must match byte for byte.
    EXPECT_EQ(Text(dlg.Label1), "550 <b>no</b>\n" + dlg.Message().substr(15));
    // PlainText keeps the reply's tags as literal characters; rich-text detection could otherwise
    // render them as bold.
    EXPECT_EQ(dlg.Label1->textFormat(), Qt::PlainText);
    EXPECT_EQ(Text(dlg.bSendNow), "Send Now Without Stamp");
    EXPECT_EQ(Text(dlg.bQuitSendLater), "Quit and Send Later");
}

// Here, unlike the no-validate dialog, the close box agrees with Enter (send later) rather than
// with Escape (send now), whether or not the server was responding.
TEST(TooManyAdrs, KeysAndCloseBoxGiveTheirResults) {
    struct Case {
        bool notResponding;
        TAction action;
        int result;
    } cases[] = {
        {false, TAction::Enter, TooManyAdrsSendLater},
        {false, TAction::Escape, TooManyAdrsSendNow},
        {false, TAction::CloseBox, TooManyAdrsSendLater},
        {true, TAction::Enter, TooManyAdrsSendLater},
        {true, TAction::Escape, TooManyAdrsSendNow},
        {true, TAction::CloseBox, TooManyAdrsSendLater},
    };
    for (const Case& c : cases) {
        TTooManyAdrs dlg("550 Too many recipients", c.notResponding);
        EXPECT_EQ(Perform(dlg, c.action), c.result) << NameOf(c.action);
    }
    // The reply text is irrelevant here; only the result of clicking the send-now button is
    // checked.
    TTooManyAdrs clicked("x", true);
    clicked.show();
    clicked.bSendNow->click();
    EXPECT_EQ(clicked.result(), TooManyAdrsSendNow);
}

// exec() runs its own event loop, so the key cannot be sent before the call; the zero-delay timer
// fires inside that loop, once the dialog is the active modal widget.
TEST(ServerDialogs, ModalRunReturnsTheUsersChoice) {
    // The whole modal loop: a key pressed while exec() waits ends it.
    auto pressLater = [](Qt::Key key) {
        QTimer::singleShot(0, [key] {
            QWidget* modal = QApplication::activeModalWidget();
            ASSERT_NE(modal, nullptr);
            // Uses the same focus-or-dialog choice as Perform, so the key takes the path a
            // keyboard press would.
            KeyClick(modal->focusWidget() ? modal->focusWidget() : modal, key);
        });
    };
    TNoValidateDlg nv(TNoValidateWording::nwOutgoing);
    pressLater(Qt::Key_Escape);
    EXPECT_EQ(nv.exec(), NoValidateBypass);

    TTooManyAdrs tm("550 Too many recipients", false);
    pressLater(Qt::Key_Return);
    EXPECT_EQ(tm.exec(), TooManyAdrsSendLater);
}

// Every check runs at the default font (0 leaves it unchanged) and at 20 points, with a reply long
// enough to make the stamp dialog's label wrap.
TEST(ServerDialogs, OnTopFixedCentredAndNothingClipped) {
    // Saved so the enlarged font does not leak into later tests; it is restored after the loop.
    QFont oldFont = QApplication::font();
    for (int pointSize : {0, 20}) {
        if (pointSize) {
            QFont big = oldFont;
            big.setPointSize(pointSize);
            QApplication::setFont(big);
        }
        TNoValidateDlg nv(TNoValidateWording::nwIncoming);
        TTooManyAdrs tm("554 5.7.1 The stamp server refused this message because its list of "
                        "recipients is longer than allowed",
                        false);
        for (QDialog* dlg : {static_cast<QDialog*>(&nv), static_cast<QDialog*>(&tm)}) {
            dlg->show();
            EXPECT_TRUE(dlg->isModal());
            EXPECT_TRUE(dlg->windowFlags() & Qt::WindowStaysOnTopHint);
            EXPECT_FALSE(dlg->windowFlags() &
                         (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
            // Equal minimum and maximum sizes leave the user nothing to resize.
            EXPECT_EQ(dlg->minimumSize(), dlg->maximumSize()) << "the border must be fixed";

            QRect screen = dlg->screen()->availableGeometry();
            // Measures how far the frame's centre is from the centre of the usable screen area; a
            // Manhattan length of up to 2, e.g. an offset of (1,1), allows for rounding with odd
            // sizes.
            QPoint offset = dlg->frameGeometry().center() - screen.center();
            EXPECT_LE(offset.manhattanLength(), 2) << dlg->objectName().toStdString();

            for (QLabel* label : dlg->findChildren<QLabel*>()) {
                // Labels without text are skipped, since only text can be clipped.
                if (label->text().isEmpty())
                    continue;
                std::string what = dlg->objectName().toStdString() + "." +
                                   label->objectName().toStdString() + " at " +
                                   std::to_string(pointSize) + "pt";
                // A label must lie wholly inside the dialog and be at least as tall as its wrapped
                // text needs at its current width, or lines are cut off.
                EXPECT_TRUE(dlg->rect().contains(label->geometry())) << what;
                EXPECT_GE(label->height(), label->heightForWidth(label->width())) << what;
            }
            // A button narrower than its size hint would truncate its caption.
            for (QPushButton* button : dlg->findChildren<QPushButton*>())
                EXPECT_GE(button->width(), button->sizeHint().width())
                    << button->objectName().toStdString();
            dlg->close();
        }
    }
    // Puts back the font saved before the loop.
    QApplication::setFont(oldFont);
}

TEST(ServerDialogs, AnswerWithoutAWindow) {
    // Gives the run its own home directory; the error log is read from it below.
    TTestHome home;
    // Nobody can see the offscreen screen: the default answer, noted in the log.
    EXPECT_FALSE(AskBypassServer(nullptr));
    // With no window and no hook, AskBypassServer returns false and ShowTooManyAdrs returns
    // send-later, each writing the caption and message to ErrorLog.txt.
    EXPECT_EQ(ShowTooManyAdrs(nullptr, "550 Too many recipients", false), TooManyAdrsSendLater);
    std::string log = home.ReadFile("ErrorLog.txt");
    EXPECT_NE(log.find("Bypass Corvessa?: Unable to contact the Corvessa Server to stamp"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Failure Issuing Stamp: 550 Too many recipients"), std::string::npos);

    // A hook answers instead, and sees what the user would have been asked.
    std::vector<TServerQuestion> asked;
    // The hook answers 2 to every question; the checks below show this reads as bypass for the
    // no-validate questions and as send-later for the stamp failure.
    SetServerAnswerHook([&](const TServerQuestion& q) {
        asked.push_back(q);
        return 2;
    });
    EXPECT_TRUE(AskBypassServer(nullptr));
    EXPECT_EQ(ShowNoValidateDlg(nullptr, TNoValidateWording::nwIncoming), NoValidateBypass);
    EXPECT_EQ(ShowTooManyAdrs(nullptr, "No response", true), TooManyAdrsSendLater);
    // Cleared so that later tests go back to the windowless default.
    SetServerAnswerHook(nullptr);

    // One record per call, in call order; DefaultResult is the answer used when nobody answers,
    // which is try-later for the bypass question.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].Caption, "Bypass Corvessa?");
    EXPECT_EQ(asked[0].DefaultResult, NoValidateTryLater);
    EXPECT_EQ(asked[1].Caption, "Server Not Available");
    EXPECT_EQ(asked[2].Message, TooManyAdrsMessage("No response", true));
    EXPECT_EQ(asked[2].DefaultResult, TooManyAdrsSendLater);
}
