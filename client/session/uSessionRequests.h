#pragma once
// What a protocol session asks of the rest of the client, and the answers.
//
// A session never calls anything that could wait (the central server, the
// user, the sender of challenges). It puts a request in its output instead,
// with an id of its own, and goes on; the socket layer hands the request to
// the client's request carrier, which carries it to whoever answers and,
// later, from the event loop, feeds the answer back to the session
// (TSessionEngine::Answer) with the same id. A request with id 0 wants no
// answer: it goes out and is forgotten.

#include "client/session/uAccountRecord.h"

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

using TRequestId = std::uint64_t;

// Which mail the central server could not serve: it picks the wording of
// the server-unavailable question.
enum class TNoValidateWording { nwIncoming, nwOutgoing };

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

// The requests.
namespace rq {
// Is the central server reachable (PORTTEST)? Answer: Yes.
struct CheckServer {};
// An authorization for one message or session (AUTHORIZE, paced), taken
// as the session's own. Answer: Outcome, and with it Code and StampHost;
// an authorization denied throughout is a failure ("No Authorization
// Received").
struct Authorize {};
// The stamp header line for a message. Answer: Outcome.
struct Stamp {
    std::string Code;
    std::string Recipients;
    std::string StampHost;
};
// The check of a stamp found in incoming mail for the account whose
// address is given. Answer: Outcome.
struct ValidateStamp {
    std::string Value;
    std::string AccountAddress;
};
// The server-unavailable question. Answer: Yes for going on without the
// server ("DON'T VALIDATE", "DON'T STAMP"), no for trying later. Nobody to
// ask: the default answer, no.
struct AskBypassServer {
    TNoValidateWording Wording = TNoValidateWording::nwIncoming;
};
// The stamp-failure question for a message without a stamp. Answer: Yes to
// send it now without one, no to keep it (also when nobody can be asked).
struct AskSendWithoutStamp {
    std::string Text;
    bool NotResponding = true;
};
// Challenges or recruitment messages to a POP3 session's unknown senders.
// Answer (no payload) when the batch is done, or at once when another one
// is under way (then these senders wait for a later session).
struct SendResponses {
    TResponseBatch Batch;
};
// A message for the user (forgotten).
struct ShowMessage {
    std::string Text;
};
// The preview window on a session's records (forgotten).
struct OpenPreview {
    TAccountRecord* Account = nullptr;
    TSharedMessages Records;
};
} // namespace rq

using TRequestBody = std::variant<rq::CheckServer, rq::Authorize, rq::Stamp, rq::ValidateStamp,
                                  rq::AskBypassServer, rq::AskSendWithoutStamp,
                                  rq::SendResponses, rq::ShowMessage, rq::OpenPreview>;

struct TSessionRequest {
    TRequestId Id = 0; // 0: no answer wanted
    TRequestBody Body;
};

// How a request to the central server or a stamp server ended.
struct TServerOutcome {
    enum TKind {
        okReply,      // Reply holds the server's answer
        okNoServer,   // the server's port is closed
        okNoResponse, // no answer to any attempt in time
        okFailed,     // the request could not be made
    };
    TKind Kind = okNoResponse;
    std::string Reply;
    // The words of a failure, for the user and the error log.
    std::string Why;
    bool Answered() const { return Kind == okReply; }
};

struct TSessionAnswer {
    TRequestId Id = 0;
    TServerOutcome Outcome; // CheckServer, Authorize, Stamp, ValidateStamp
    std::string Code;       // Authorize
    std::string StampHost;  // Authorize
    bool Yes = false;       // CheckServer (reachable) and the questions
    bool Unasked = false;   // the questions: nobody could be asked (Yes is the default)
};

// Carries requests out and their answers back: the client core for the
// real sessions, a test's double for the engines' tests.
class TRequestCarrier {
public:
    virtual ~TRequestCarrier() = default;
    // answer is called later, from the event loop, never inside Carry, and
    // once (not at all for a request with id 0).
    virtual void Carry(TSessionRequest request,
                       std::function<void(const TSessionAnswer&)> answer) = 0;
};
