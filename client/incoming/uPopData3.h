#pragma once
// The POP3 filter's handler of one mail program connection: it connects the
// session engine (TPopSession) to its pair, shows the session's trace on
// the diagnostic display when the Advanced tab has its account chosen, and
// keeps the session's watchdog.
//
// A session outlives its pair: after the mail program has gone (or once
// the session has been closing for a while) its watchdog, on the module's
// thread timer, asks for it to be freed, and the client frees it on the
// main thread once no call of the socket layer into it is running.

#include "client/incoming/uPopData3Session.h"
#include "client/proxy/uEngineHandler.h"

#include <atomic>

class TThreadTimer;

class TPopData : public TEngineHandler {
    Q_OBJECT
public:
    // Watchdog: every kWatchdogTicks ticks of the module timer (1 s each).
    static constexpr int kWatchdogTicks = 5;

    TPopData(TAccount* account, const TSessionServices& services);
    ~TPopData() override;

    TPopSession& Session() const { return static_cast<TPopSession&>(Engine()); }

    void ClientData(std::string& text, bool& pass) override;
    void ServerData(std::string& text, bool& pass) override;

    // Ends the watchdog and has the client free the session. Once only;
    // main thread.
    void ScheduleDestroy();
    // One run of the watchdog, on the module timer's thread: a session
    // whose mail program has gone, or that has been closing for ten runs,
    // is scheduled for destruction.
    void Watchdog();
    // The watchdog's slot in the module timer; -1 once it is removed.
    int TimerSlot() const { return TimerSlot_; }
    // The account is going away first: the session lets go of it, and is
    // freed as soon as it can be.
    void ReleaseAccount();
    TAccount* SessionAccount() const { return Account_; }

protected:
    void PairEnded() override;

private:
    void Trace(const std::string& line);
    void RequestFree();
    void FreeWhenIdle();

    TSessionServices Services_;
    TAccount* Account_;
    std::string AccountName_;
    int TimerSlot_ = -1;
    std::atomic<bool> DestroyAsked_{false};
    bool FreePending_ = false;
    // The diagnostic display's account choice matched this session once.
    bool LogMatched_ = false;
};

// The module's thread timer: 1000 ms ticks (500 ms resolution), running
// while there are sessions to watch.
TThreadTimer& PopTimer();
// Stops it, when the client ends.
void StopPopTimer();
// The sessions of an account that is going away are freed with it; one
// that is busy lets go of the account and goes as soon as it can.
void ReleasePopSessions(TAccount* account);
// The preview window was confirmed: the account's records go to its
// ".pvw" file, and its current session ends.
void PreviewClosed(TAccount& account);
