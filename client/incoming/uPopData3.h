#pragma once
// The POP3 filter's handler of one mail program connection: it connects the
// session engine (TPopSession) to its pair, shows the session's trace on
// the diagnostic display when the Advanced tab has its account chosen, and
// keeps the session's watchdog.
//
// A session outlives its pair: after the mail program has gone (or once
// the session has been closing for a while) its watchdog, an event-loop
// timer, asks for it to be freed, and the client frees it once no call of
// the socket layer into it is running.

#include "client/incoming/uPopData3Session.h"
#include "client/proxy/uEngineHandler.h"

class QTimer;

class TPopData : public TEngineHandler {
    Q_OBJECT
public:
    // Watchdog: every kWatchdogMs.
    static constexpr int kWatchdogMs = 5000;

    TPopData(TAccountRecord* account, const TSessionServices& services);
    ~TPopData() override;

    TPopSession& Session() const { return static_cast<TPopSession&>(Engine()); }

    void ClientData(std::string& text, bool& pass) override;
    void ServerData(std::string& text, bool& pass) override;

    // Ends the watchdog and has the client free the session. Once only.
    void ScheduleDestroy();
    // One run of the watchdog: a session whose mail program has gone, or
    // that has been closing for ten runs, is scheduled for destruction.
    void Watchdog();
    // The watchdog is running.
    bool Watching() const;
    // The account is going away first: the session lets go of it, and is
    // freed as soon as it can be.
    void ReleaseAccount();
    TAccountRecord* SessionAccount() const { return Account_; }

protected:
    void PairEnded() override;

private:
    void Trace(const std::string& line);
    void RequestFree();
    void FreeWhenIdle();

    TSessionServices Services_;
    TAccountRecord* Account_;
    std::string AccountName_;
    QTimer* Watchdog_ = nullptr;
    bool DestroyAsked_ = false;
    bool FreePending_ = false;
    // The diagnostic display's account choice matched this session once.
    bool LogMatched_ = false;
};

// The sessions of an account that is going away are freed with it; one
// that is busy lets go of the account and goes as soon as it can.
void ReleasePopSessions(TAccountRecord* account);
// The preview window was confirmed: the account's records go to its
// ".pvw" file, and its current session ends.
void PreviewClosed(TAccountRecord& account);
