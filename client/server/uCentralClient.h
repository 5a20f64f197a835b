#pragma once
// The client's requests to the central server and the stamp servers,
// asynchronous: every request goes out at once and its outcome comes back
// later, from the event loop, to a callback. Many requests are in flight at
// a time; nothing here waits, sleeps or runs a nested event loop, so a
// server that never answers costs the one who asked its time-outs and
// nobody else anything.
//
// One connected UDP socket per server address and port (connected, so that
// a closed port is reported at once by the network, ECONNREFUSED), serving
// every request to that destination. Each request datagram is
// "<number> <text>" and its reply "<number> <reply>", the numbers counting
// up per socket; a reply is matched to its request by the number (of any
// attempt of a request still waiting; a reply with a number nobody waits
// for is dropped). Each request has its own time-outs and retries:
//   PORTTEST   two attempts at most (again only for a reply other than
//              "OK"; a failure is not retried); reachable iff "OK".
//   AUTHORIZE  three attempts; before each, the pacing wait; "DENIED"
//              counts as no answer; a failed attempt is followed by the
//              retry pause. Result: the code-and-interval part ("" when
//              denied throughout) and the stamp server's host.
//   STAMP      three attempts, the retry pause after a failed one.
//   VALIDATE   the trust check first (the trust list; a host not listed is
//              asked of the trust service); three attempts, one after the
//              other without pause.
// The per-attempt time-out and the pause are TServerTimeouts (15 s and 5 s
// by default; tests shorten them). An empty
// reply ("<number> " alone) fails that attempt at once.
//
// Pacing of AUTHORIZE: TakeSessionAuthorization(result) sets the interval
// the next AUTHORIZE waits (N tenths of a second from the reply); each
// attempt then doubles it. The wait is a deadline on the steady clock, kept
// by an event-loop timer: no thread.

#include "client/server/uServerSettings.h"
#include "client/server/uTrustCheck.h"

#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// How a request ended.
struct TCentralOutcome {
    enum TKind {
        okReply,      // Reply holds the server's answer
        okNoServer,   // the server's port is closed (the network said so)
        okNoResponse, // no answer to any attempt in time
        okFailed,     // the request could not be sent (no address, socket error)
    };
    TKind Kind = okNoResponse;
    std::string Reply;
    // The words of a failure, as the user and the error log are told them:
    // "Server Not responding to Authorization Request\r\n" + cause,
    // "No response to Stamp Request\r\n" + cause, "Corvessa Server Not
    // responding to Validation Request", with the cause "Server
    // Unavailable" or "No Response from Server\r\nOn:" + request text.
    std::string Why;
    bool Answered() const { return Kind == okReply; }
};

class TCentralClient : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        // The tray icon after a server check: normal, or "No Internet
        // Connection" (only when the state changes, or on every failure).
        std::function<void()> ShowNormal;
        std::function<void()> ShowNoConnection;
    };

    // settings are read afresh for every request. The trust list lives in
    // the program folder ("Trust.PV"), asked of the trust service on the
    // "Host" setting's address and "Trust Port".
    TCentralClient(std::function<TServerSettings()> settings, Hooks hooks,
                   TServerTimeouts timeouts = {}, QObject* parent = nullptr);
    // Every request still waiting is dropped (its callback never runs); the
    // trust list is saved.
    ~TCentralClient() override;

    using TRequestId = std::uint64_t;
    // Every callback runs later, from the event loop, never inside the call
    // that started the request, exactly once unless Cancel came first.

    // PORTTEST; keeps ServerState, and sets the tray when the state changes
    // (and on every failure).
    TRequestId CheckServer(std::function<void(bool reachable)> done);
    // AUTHORIZE, paced. Reply: the code-and-interval part of the reply
    // ("" when denied throughout); stampHost: the rest (the stamp server).
    TRequestId
    Authorize(std::function<void(const TCentralOutcome&, const std::string& stampHost)> done);
    // The session's code from Authorize's reply; sets the pacing interval of
    // the next AUTHORIZE. Raises "No Authorization Received" for an empty
    // reply and EConvertError for a bad interval. (No request: at once.)
    std::string TakeSessionAuthorization(const std::string& reply);
    // STAMP code:recipients to stampHost's "ForewardPort".
    TRequestId Stamp(const std::string& code, const std::string& recipients,
                     const std::string& stampHost,
                     std::function<void(const TCentralOutcome&)> done);
    // VALIDATE of a stamp value ("code:host", perhaps followed by a tag) for
    // the account whose address is given: Reply "NO" without a request for
    // an issuer the trust service refused; okNoResponse (or okNoServer) when
    // the trust service could not be asked about an unlisted issuer.
    TRequestId Validate(const std::string& stampValue, const std::string& accountAddress,
                        std::function<void(const TCentralOutcome&)> done);
    // The callback of a request that has not ended never runs; no further
    // attempt of it goes out.
    void Cancel(TRequestId id);

    enum TServerState { ssUnknown = 0, ssReachable = 1, ssUnreachable = 2 };
    TServerState ServerState() const;
    // Requests started and not yet ended (for tests and the bench).
    std::size_t InFlight() const;
    TTrustCheck& TrustList();
    const TServerTimeouts& Timeouts() const;

private:
    class TImpl;
    std::unique_ptr<TImpl> Impl_;
};
