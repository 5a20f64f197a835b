#pragma once
// What a protocol session may ask of the rest of the client, as small
// interfaces. The client core implements them and hands them to every
// session it makes; tests hand in their own.

#include <QPointer>
#include <string>
#include <vector>

class TClock;
class TPrompter;
class TPairData;
class TServerQuestions;
class TTrayIndicator;
struct TClientSettings;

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
};

// The diagnostic display.
class TDiagnostics {
public:
    virtual ~TDiagnostics() = default;
    // Is the display there at all? Without it, sessions trace nothing.
    virtual bool DiagnosticsShown() const = 0;
    virtual void AddDiagnosticLine(const std::string& text) = 0;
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
    // The settings as they are at the moment of reading.
    const TClientSettings* Settings = nullptr;
    // The program folder, where the lists and records are.
    std::string AppFolder;
};
