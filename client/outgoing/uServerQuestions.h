#pragma once
// What the mail filters ask the user when a server of the system cannot
// help, and the texts of those questions. The filters ask through
// TServerQuestions, so the core asks without any window: the main window
// answers with the real dialogs (dlgNoValidate, dlgTooManyAdrs), and a
// client without a window takes the default answers.

#include "client/session/uSessionRequests.h"

#include <string>

// Results of the two server-unavailable dialogs, as their buttons give them.
constexpr int NoValidateTryLater = 1;   // "TRY LATER"
constexpr int NoValidateBypass = 2;     // "DON'T STAMP" / "DON'T VALIDATE", Escape, close box
constexpr int TooManyAdrsSendNow = 1;   // "Send Now Without Stamp", Escape
constexpr int TooManyAdrsSendLater = 2; // "Quit and Send Later", Enter, close box

// TNoValidateWording: which mail the central server could not serve; it
// picks the wording (uSessionRequests.h).

// The texts of the server-unavailable dialog in one wording.
struct TNoValidateTexts {
    const char* Caption;
    const char* Message; // the main message
    const char* After;   // beside the button that goes on without the server
    const char* Button;  // that button
};
const TNoValidateTexts& NoValidateTexts(TNoValidateWording wording);
inline constexpr char kTryLaterButton[] = "TRY LATER";

// The stamp-failure dialog.
inline constexpr char kTooManyAdrsCaption[] = "Failure Issuing Stamp";
inline constexpr char kSendNowButton[] = "Send Now Without Stamp";
inline constexpr char kSendLaterButton[] = "Quit and Send Later";
// Its message: the given text (an exception's message or the stamp
// server's reply), CR LF, and the explanation chosen by notResponding
// (true: the server does not answer; false: too many recipients).
std::string TooManyAdrsMessage(const std::string& text, bool notResponding);

class TServerQuestions {
public:
    virtual ~TServerQuestions() = default;
    // Is there someone to answer? Without, each question takes its default
    // answer unseen, and a caller may rather decide what is safest itself.
    virtual bool CanAsk() const { return true; }
    // The server-unavailable dialog in the given wording. True when the
    // user goes on without the server ("DON'T STAMP", "DON'T VALIDATE"),
    // false to try later.
    virtual bool AskBypassServer(TNoValidateWording wording) = 0;
    // The stamp-failure dialog for a message that got no stamp. True to
    // send it now without one, false to quit so the mail program keeps it.
    virtual bool AskSendWithoutStamp(const std::string& text, bool notResponding) = 0;
};

// Nobody to ask: each question takes its default answer ("TRY LATER",
// "Quit and Send Later") and is noted, with that answer, as a box nobody
// saw (standard error and the error log).
class TUnseenServerQuestions : public TServerQuestions {
public:
    bool CanAsk() const override { return false; }
    bool AskBypassServer(TNoValidateWording wording) override;
    bool AskSendWithoutStamp(const std::string& text, bool notResponding) override;
};
