#pragma once
// What a protocol session may ask of the rest of the client, as small
// interfaces. The client core implements them and hands them to every
// session it makes; tests hand in their own.

#include "client/shell/uAccount.h"
#include "client/shell/uClientSettings.h"

#include <QPointer>
#include <string>
#include <vector>

class TChallengeKey;
class TClock;
class TPrompter;
class TPairData;
class TServerQuestions;
class TTrayIndicator;

// The central server and the stamp servers.
class TServerAccess {
public:
    virtual ~TServerAccess() = default;
    virtual bool CheckServer() = 0;
    // AUTHORIZE: the code-and-interval part of the reply ("" when it was
    // denied throughout); stampHost receives the stamp server named with
    // it. Raises when the central server never answered.
    virtual std::string Authorize(std::string& stampHost) = 0;
    // Takes one SMTP session's authorization from Authorize's result and
    // returns the session's code; the next AUTHORIZE is paced as the result
    // says. Raises "No Authorization Received" for an empty result.
    virtual std::string TakeSessionAuthorization(const std::string& result) = 0;
    // The stamp header line, or the refusal, from the stamp server
    // stampHost. Raises when the stamp server never answered.
    virtual std::string RequestStamp(const std::string& code, const std::string& recipients,
                                     const std::string& stampHost) = 0;
    virtual std::string ValidateStamp(const std::string& stampValue) = 0;
};

// The whitelist.
class TWhitelistAccess {
public:
    virtual ~TWhitelistAccess() = default;
    virtual bool WhitelistContains(const std::string& address) = 0;
    virtual void WhitelistAdd(const std::string& address) = 0;
    // Is the whitelist lost: its file cannot be read, or a damaged one was
    // set aside and its copy is still in the program folder? why (when
    // given) gets the reason.
    virtual bool WhitelistLost(std::string* why = nullptr) const { return false; }
};

// The diagnostic display.
class TDiagnostics {
public:
    virtual ~TDiagnostics() = default;
    // Is the display there at all? Without it, sessions trace nothing.
    virtual bool DiagnosticsShown() const = 0;
    virtual void AddDiagnosticLine(const std::string& text) = 0;
};

// Where the preview of waiting mail stands. One value for the whole client:
// while one POP3 session has armed it, every session keeps its mail
// program's commands back and reports an empty mailbox.
enum TPreviewStage { pvIdle = 0, pvArmed = 1, pvQuitSeen = 2, pvOpening = 3 };

// What the POP3 filter asks of the client beyond the other services: the
// view the settings give, the preview stage, the notification icon, the
// accounts, the captured login, the preview window, the diagnostic
// display's account choice and the release of finished sessions.
class TFilterAccess {
public:
    virtual ~TFilterAccess() = default;
    virtual TViewFilter ViewFilter() const = 0;
    virtual bool PreviewAvailable() const = 0;
    virtual TPreviewStage PreviewStage() const = 0;
    virtual void SetPreviewStage(TPreviewStage stage) = 0;

    // The notification icon.
    virtual bool IsPreviewState() const = 0;
    virtual void ShowWorking() = 0;
    virtual void ShowNormal() = 0;
    virtual void ShowGoodWaiting() = 0;
    virtual void ShowMessageTip(const std::string& text) = 0;
    // The "Preview Toggle" menu item off.
    virtual void PreviewMenuOff() = 0;

    // The login a session captured last: "<" + user + ">" + password.
    virtual void SetCapturedLogin(const std::string& login) = 0;
    // Recruitment messages cannot be sent (no message file): the
    // "Response Messages" setting goes back to "None".
    virtual void ResponseMessagesOff() = 0;
    virtual void SetCurrentAccount(TAccount* account) = 0;
    virtual TSerialArray GetAccountSerials() const = 0;
    // Opens the preview window on a session's records (the same array, which
    // stays valid for the window after the session is gone), unless one is
    // open already.
    virtual void OpenPreview(TAccount* account, const TSharedMessages& records) = 0;
    // The account chosen on the Advanced tab, whose sessions the diagnostic
    // display follows; false when none is chosen.
    virtual bool DiagnosticAccount(std::string& name) const = 0;
    // Frees a finished session on the main thread, under the deferred-free
    // lock.
    virtual void FreeObjectMessage(QObject* obj) = 0;
};

// One POP3 session's answers to the unknown senders it met, for the
// challenge and recruitment sender.
struct TResponseBatch {
    // "<" + address + ">" + subject of each sender's held message.
    std::vector<std::string> Senders;
    // The account's outgoing mail server (its port at the provider, its
    // "SMTP Security" and its "CA File", absolute), its address, serial and
    // the POP3 login captured in the session ("<" + user + ">" + password).
    std::string SmtpHost;
    int Port = 25;
    std::string SmtpSecurity;
    std::string CaFile;
    std::string OwnAddress;
    int Account = 0;
    std::string Credentials;
    // Days an answered sender stays pending.
    int HoldDays = 3;
    // The recruitment message and its format (0 plain text, 1 HTML).
    std::string MessageFile;
    int MsgType = 1;
    // Challenges (true) or recruitment messages.
    bool Challenge = false;
    // At most this many messages per account and hour; the rest wait.
    int MaxPerHour = 30;
};

// The challenge and recruitment sender: writes to the suitable senders of
// a batch (at most 50 at a time) and records each one it answered in the
// invitation list, which makes that sender pending. It may run the event
// loop while it sends; the session holds its mail program's QUIT back
// until it returns.
class TResponseSender {
public:
    virtual ~TResponseSender() = default;
    // A sender is at work already (another session's batch, or the user
    // has its window open): a new batch is not started.
    virtual bool SenderBusy() const = 0;
    virtual void SendBatch(const TResponseBatch& batch) = 0;
};

// The sessions that are alive, whatever their protocol.
class TSessionRegistry {
public:
    void Add(TPairData* session);
    // The live ones, oldest first.
    std::vector<TPairData*> Live() const;

private:
    mutable std::vector<QPointer<TPairData>> Sessions_;
};

struct TSessionServices {
    TClock* Clock = nullptr;
    TPrompter* Prompter = nullptr;
    TServerAccess* Server = nullptr;
    TWhitelistAccess* Whitelist = nullptr;
    TDiagnostics* Diagnostics = nullptr;
    TTrayIndicator* Tray = nullptr;
    // The questions to the user when a server cannot help (the window's
    // dialogs, or the default answers when there is no window).
    TServerQuestions* Questions = nullptr;
    TFilterAccess* Filter = nullptr;
    // Answers unknown senders at the end of a POP3 session.
    TResponseSender* Responses = nullptr;
    // The installation's challenge tokens, which tell an answer to a
    // challenge (none: no answer is recognised by its token).
    const TChallengeKey* Tokens = nullptr;
    // The settings as they are at the moment of reading.
    const TClientSettings* Settings = nullptr;
    // The program folder, where the lists and records are.
    std::string AppFolder;
};
