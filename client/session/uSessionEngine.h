#pragma once
// The shape of a protocol session: a plain object that holds the state of
// one connection's dialogue and its buffers, and nothing else. Text from
// either side goes in; what to send to which side, what to show on the
// diagnostic display and whether to end the session comes out. It knows
// no sockets and no event loop, so tests drive it by feeding text, and the
// socket layer (TEngineHandler) only moves bytes.
//
// What a session needs from the rest of the client and could wait for
// (the central server, the user, the sender of challenges) it asks for in
// its output, and the answer comes back later as an input (Answer). What
// cannot wait (the whitelist, the lists, the clock) it is given when it is
// made, as small interfaces.

#include "client/session/uSessionRequests.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

enum class TPeer { MailProgram, Provider };

// What one input makes a session do, in order.
struct TSessionOutput {
    struct TSend {
        TPeer To;
        std::string Text;
    };
    std::vector<TSend> Sends;
    // Lines for the diagnostic display (already masked).
    std::vector<std::string> Trace;
    // End the session once the sends have gone out.
    bool Close = false;
    // >= 0: from now on call Tick every TickMs milliseconds (0 stops it).
    int TickMs = -1;
    // Requests to carry out (see uSessionRequests.h).
    std::vector<TSessionRequest> Requests;
    // Lines for the error log.
    std::vector<std::string> Errors;
    // Open the connection to the provider now (a session whose start must
    // be settled before the provider is contacted asks for it).
    bool ConnectProvider = false;

    void ToMailProgram(std::string text) { Send(TPeer::MailProgram, std::move(text)); }
    void ToProvider(std::string text) { Send(TPeer::Provider, std::move(text)); }
    void Send(TPeer to, std::string text) {
        if (!text.empty())
            Sends.push_back({to, std::move(text)});
    }
    void Ask(TRequestId id, TRequestBody body) { Requests.push_back({id, std::move(body)}); }
};

class TSessionEngine {
public:
    virtual ~TSessionEngine() = default;

    // The session has its connection to the mail program; the provider's
    // is opened now, unless the engine asks for it later (ConnectProvider).
    virtual void Begin(TSessionOutput& /*out*/) {}
    // A chunk as the network delivered it; the engine may keep or move it.
    virtual void FromMailProgram(std::string chunk, TSessionOutput& out) = 0;
    virtual void FromProvider(std::string chunk, TSessionOutput& out) = 0;
    // The clock tick asked for with TickMs.
    virtual void Tick(TSessionOutput& /*out*/) {}
    // The answer to a request the session asked (any time later, in any
    // order; never for a request of id 0).
    virtual void Answer(const TSessionAnswer& /*answer*/, TSessionOutput& /*out*/) {}
    // The provider has closed its connection (all it sent has come in): a
    // last word to the mail program, if any, before the session ends.
    virtual void ProviderEnded(TSessionOutput& /*out*/) {}
    // The connection has ended (either side closed); nothing more can be
    // sent. Runs once.
    virtual void Ended() {}
    // How much of what came from one side the session holds back (received,
    // not yet sent on). That side is read only while this, with what waits
    // to be sent to the other side, stays under the relay's bound; text
    // held back is let go at a later input or tick.
    virtual std::size_t HeldFrom(TPeer /*from*/) const { return 0; }
};
