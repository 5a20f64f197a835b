/*
 * Supplies the texts of the server questions and the answers of a client with no window, which
 * note each question as unseen and decline it. The two wordings share the try-later button and
 * differ in caption, message, side text and bypass button.
 */
#include "client/outgoing/uServerQuestions.h"

#include "platform/Prompter.h"

// Static locals, so the returned reference stays valid for the program's life; any value other
// than nwIncoming gets the outgoing texts.
const TNoValidateTexts& NoValidateTexts(TNoValidateWording wording) {
    static const TNoValidateTexts incoming{
        "Server Not Available",
        "Unable to contact the Corvessa Server to validate your incoming mail. The server may "
        "be busy or not working.",
        "to receive mail now without validation.", "DON'T VALIDATE"};
    static const TNoValidateTexts outgoing{
        "Bypass Corvessa?",
        "Unable to contact the Corvessa Server to stamp your outgoing mail. The server may be "
        "busy or not working.",
        "to send mail now without stamps.", "DON'T STAMP"};
    return wording == TNoValidateWording::nwIncoming ? incoming : outgoing;
}

// The explanation follows the given text after one CR LF; an empty text still leaves that leading
// CR LF.
std::string TooManyAdrsMessage(const std::string& text, bool notResponding) {
    std::string message = text + "\r\n";
    if (notResponding)
        message +=
            "The Corvessa Internet Server that generates Stamps is not responding. "
            "It may be busy or not working. You may send this message now without a Corvessa "
            "stamp or wait for the server to be available and send as Corvessa later.";
    else
        message += "Corvessa accepts a maximum number of recipients for each message. "
                   "This inludes CC: and BCC: addresses. You may send this message "
                   "without a Corvessa stamp or reduce the number of recipients and "
                   "send as Corvessa later.";
    return message;
}

// Notes the question with the try-later answer and returns false, the same as the dialog's
// default.
bool TUnseenServerQuestions::AskBypassServer(TNoValidateWording wording) {
    const TNoValidateTexts& texts = NoValidateTexts(wording);
    NoteUnseenBox(texts.Caption, texts.Message, kTryLaterButton);
    return false;
}

// False means quit and send later, the dialog's default answer.
bool TUnseenServerQuestions::AskSendWithoutStamp(const std::string& text, bool notResponding) {
    NoteUnseenBox(kTooManyAdrsCaption, TooManyAdrsMessage(text, notResponding), kSendLaterButton);
    return false;
}
