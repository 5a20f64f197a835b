#pragma once
// The requests the client makes of the central server and the stamp
// servers: reachability (PORTTEST), session authorization (AUTHORIZE),
// the stamp of an outgoing message (STAMP) and the check of a stamp found
// in incoming mail (VALIDATE, after the trust list has accepted its
// issuer). The main form owns one object of this class and forwards to it.

#include "client/server/uTrustCheck.h"
#include "client/server/uUDPSock.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

// Default of the "Host" setting and the host of the trust service. The
// bundled reference server runs on this machine, so a fresh install is
// served out of the box.
inline constexpr char kCentralServerDefaultHost[] = "localhost";

// The SERVER settings the requests use, read afresh for every request.
struct TServerSettings {
    std::string Host = kCentralServerDefaultHost;
    int AuthPort = 2600;
    int ForewardPort = 2601;
    int VerifyPort = 2602;
    int TrustPort = 2603;
};

// Waits of the exchanges, in milliseconds. Tests shorten them.
struct TServerTimeouts {
    int PortTestMs = 10000;  // each PORTTEST
    int RequestMs = 15000;   // each AUTHORIZE, STAMP, VALIDATE and trust question
    int RetryPauseMs = 5000; // pause after a failed AUTHORIZE or STAMP
    int WriteMs = 5000;      // wait for the socket to take a datagram
};

// The pacing counter of AUTHORIZE: set on the main thread, counted down by
// the pacing timer's thread while it is above 0. The countdown sleeps
// while the counter stands at 0; setting it above 0 calls OnStarted, which
// wakes it.
class TPacingCounter {
public:
    int load() const { return Value_.load(); }
    TPacingCounter& operator=(int value) {
        Value_.store(value);
        if (value > 0 && OnStarted)
            OnStarted();
        return *this;
    }
    bool compare_exchange_weak(int& expected, int desired) {
        return Value_.compare_exchange_weak(expected, desired);
    }
    // Set once, before the counter is first set.
    std::function<void()> OnStarted;

private:
    std::atomic<int> Value_{0};
};

class TServerRequests {
public:
    struct Hooks {
        // The tray icon: normal, or "No Internet Connection".
        std::function<void()> ShowNormal;
        std::function<void()> ShowNoConnection;
        // E-mail address of the current account (the one whose mail is
        // being checked), sent with every VALIDATE.
        std::function<std::string()> CurrentEmailAddress;
    };

    TServerRequests(std::function<TServerSettings()> settings, Hooks hooks,
                    TServerTimeouts timeouts = {});
    // Closes the sockets and saves the trust list.
    ~TServerRequests();
    TServerRequests(const TServerRequests&) = delete;
    TServerRequests& operator=(const TServerRequests&) = delete;

    // Creates the three request sockets (anew on every call), the trust
    // list (on the first call only), forgets the server state and checks
    // the server.
    void CreateServerSockets();
    void CloseServerSockets();

    // Is the central server reachable: PORTTEST answered "OK" (one retry
    // for another answer; a failure is not retried). Never throws.
    bool PortTest();
    // PortTest, kept in ServerState and shown on the tray icon.
    bool CheckServer();

    // Asks for an authorization, pacing the requests: each attempt first
    // waits (running the event loop) until PacingCounter has run down, then
    // doubles the interval. Three attempts; "DENIED" counts as no answer.
    // Returns the code-and-interval part of the reply ("" when denied
    // throughout) and sets StampHost from the rest. Raises when the server
    // never answered.
    std::string Authorize();
    // Takes an SMTP session's authorization from Authorize's result: returns
    // the session's code and sets the pacing interval of the next
    // AUTHORIZE. Raises "No Authorization Received" for an empty result and
    // EConvertError for a bad interval. The code is the session's own, not
    // kept here: two sessions open at once must never stamp with each
    // other's code.
    std::string TakeSessionAuthorization(const std::string& result);

    // The stamp header line for a message to the comma-separated
    // recipients, or the stamp server's refusal, from the stamp server
    // stampHost (the one that came with the session's authorization).
    // Raises when the stamp server never answered.
    std::string RequestStamp(const std::string& code, const std::string& recipients,
                             const std::string& stampHost);

    // Checks a stamp value ("code:host", perhaps followed by a tag in
    // parentheses) with the server that issued it: "NO" at once for an
    // untrusted issuer, else the server's reply ("OK", "CS", ...). Raises
    // when the server never answered.
    std::string ValidateStamp(const std::string& stampValue);

    // The pacing timer's tick, every 10 ms, from the timer thread.
    void TransmitTimerTimer();

    enum TServerState { ssUnknown = 0, ssReachable = 1, ssUnreachable = 2 };
    TServerState ServerState = ssUnknown;
    bool OfflineWarned = false;
    // The stamp server named by the latest AUTHORIZE reply.
    std::string StampHost;
    // Counts down on the timer thread; the only state that thread touches.
    TPacingCounter PacingCounter;
    // Interval (10 ms steps) the next AUTHORIZE sets; doubled by each one.
    int PacingBase = 0;

    TServerTimeouts Timeouts;

    // How one request goes out on a socket and its reply comes back: the
    // socket's own Request unless a test puts something in between.
    using TExchange = std::function<std::string(TPlainUDPSocket& socket, const std::string& request,
                                                int timeoutMs)>;
    TExchange Exchange;

    // Null until CreateServerSockets.
    TPlainUDPSocket* AuthSocket() const { return AuthSocket_.get(); }
    TPlainUDPSocket* StampSocket() const { return StampSocket_.get(); }
    TPlainUDPSocket* VerifySocket() const { return VerifySocket_.get(); }
    TTrustCheck* TrustList() const { return TrustList_.get(); }

private:
    std::unique_ptr<TPlainUDPSocket> NewSocket(int remotePort) const;

    std::function<TServerSettings()> Settings_;
    Hooks Hooks_;
    std::unique_ptr<TPlainUDPSocket> AuthSocket_;
    std::unique_ptr<TPlainUDPSocket> StampSocket_;
    std::unique_ptr<TPlainUDPSocket> VerifySocket_;
    std::unique_ptr<TTrustCheck> TrustList_;
};
