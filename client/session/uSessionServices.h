#pragma once
// What a protocol session is given by the rest of the client: small
// interfaces for what answers at once (the whitelist, the view the settings
// give, the notification icon, the client's notes on its accounts), the
// settings and the program folder. Anything that could wait goes out as a
// request instead (uSessionRequests.h). The client core implements these
// and hands them to every session it makes; tests hand in their own.

#include "client/session/uAccountRecord.h"
#include "client/session/uClientSettings.h"

#include <QPointer>
#include <string>
#include <vector>

class TChallengeKey;
class TClock;
class TPairData;
class TRequestCarrier;

// The whitelist.
class TWhitelistAccess {
public:
    virtual ~TWhitelistAccess() = default;
    virtual bool WhitelistContains(const std::string& address) = 0;
    virtual void WhitelistAdd(const std::string& address) = 0;
    // The whitelist cannot be read (or a set-aside copy of it waits to be
    // restored): every correspondent would look like a stranger. why
    // (optional) says so.
    virtual bool WhitelistLost(std::string* why = nullptr) const { return false; }
};

// The diagnostic display.
class TDiagnostics {
public:
    virtual ~TDiagnostics() = default;
    // Is the display there at all? Without it, sessions trace nothing.
    virtual bool DiagnosticsShown() const = 0;
    virtual void AddDiagnosticLine(const std::string& text) = 0;
    // The account chosen on the Advanced tab, whose sessions the display
    // follows; false when none is chosen.
    virtual bool DiagnosticAccount(std::string& name) const = 0;
};

// Where the preview of waiting mail stands. One value for the whole client:
// while one POP3 session has armed it, every session keeps its mail
// program's commands back and reports an empty mailbox.
enum TPreviewStage { pvIdle = 0, pvArmed = 1, pvQuitSeen = 2, pvOpening = 3 };

// The mailbox view the settings give, and the client's one preview stage.
class TMailView {
public:
    virtual ~TMailView() = default;
    virtual TViewFilter ViewFilter() const = 0;
    virtual bool PreviewAvailable() const = 0;
    virtual TPreviewStage PreviewStage() const = 0;
    virtual void SetPreviewStage(TPreviewStage stage) = 0;
    // The "Preview Toggle" menu item off.
    virtual void PreviewMenuOff() = 0;
};

// What a session shows on the notification icon.
class TSessionTray {
public:
    virtual ~TSessionTray() = default;
    // The user asked for a preview by clicking the icon.
    virtual bool IsPreviewState() const = 0;
    virtual void ShowWorking() = 0;
    virtual void ShowNormal() = 0;
    virtual void ShowGoodWaiting() = 0;
    virtual void ShowMessageTip(const std::string& text) = 0;
};

// What sessions tell the client of its accounts, and ask of them.
class TAccountNotes {
public:
    virtual ~TAccountNotes() = default;
    // The login a session captured last: "<" + user + ">" + password.
    virtual void SetCapturedLogin(const std::string& login) = 0;
    // Recruitment messages cannot be sent (no message file): the
    // "Response Messages" setting goes back to "None".
    virtual void ResponseMessagesOff() = 0;
    virtual TSerialArray GetAccountSerials() const = 0;
};

// The POP3 handlers' host: frees a finished session on the main thread,
// under the deferred-free lock.
class TSessionHost {
public:
    virtual ~TSessionHost() = default;
    virtual void FreeObjectMessage(QObject* obj) = 0;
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
    TWhitelistAccess* Whitelist = nullptr;
    TDiagnostics* Diagnostics = nullptr;
    TMailView* View = nullptr;
    TSessionTray* Tray = nullptr;
    TAccountNotes* Notes = nullptr;
    TSessionHost* Host = nullptr;
    // Carries the session's requests out and the answers back.
    TRequestCarrier* Carrier = nullptr;
    // The installation's challenge tokens, which tell an answer to a
    // challenge (none: no answer is recognised by its token).
    const TChallengeKey* Tokens = nullptr;
    // The settings as they are at the moment of reading.
    const TClientSettings* Settings = nullptr;
    // The program folder, where the lists and records are.
    std::string AppFolder;
};
