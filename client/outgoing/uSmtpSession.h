#pragma once
// The filter on the mail program's SMTP sessions. Before a session reaches
// the provider, SmtpSessionStart checks the central server and obtains the
// session's authorization. Then the session's engine, TSmtpSession, follows
// the dialogue: it enters every envelope recipient into the whitelist, asks
// the stamp server for a stamp when the message content starts, puts the
// stamp line in front of the message, and appends the recruitment notice
// when the user wants it. Every message of a session is stamped and
// whitelists its recipients: a mail program that sends its whole outbox in
// one session leaves no correspondent unknown. Each message after the first
// takes a fresh authorization (paced as every AUTHORIZE is).
//
// Each connection has an engine of its own, so two mail programs sending at
// once never share recipients, codes or stamps. The engine works on whole
// lines, whatever chunks the network delivers, and follows the replies
// command by command, so pipelined commands (RFC 2920) and commands in any
// letter case are treated alike.
//
// Nothing may bypass the stamp: the engine removes CHUNKING and BINARYMIME
// from the provider's EHLO reply (a message sent with BDAT would carry
// none), and STARTTLS too, answering the mail program's STARTTLS itself
// (a session encrypted end to end could not be stamped).
//
// Whatever keeps a message from going out stamped now is a temporary
// failure to the mail program (4xx), never a refusal for good: a 5xx would
// make it bounce or drop a message the user only wants sent later.

#include "client/outgoing/uSmtpNotice.h"
#include "client/proxy/uDiagnostics.h"
#include "client/session/uSessionEngine.h"
#include "client/session/uSessionServices.h"
#include "shared/uLineFramer.h"

#include <deque>
#include <string>
#include <string_view>
#include <vector>

// The reply that ends a session before its greeting (the central server
// cannot be reached), or one that cannot go on after a message was held
// back; the mail program keeps its mail and tries again later.
inline constexpr char kAbandonReply[] = "421 4.3.0 Palvenor Client Disconnected\r\n";
// The enhanced status of every temporary refusal of the filter's own.
inline constexpr char kTemporaryStatus[] = "4.3.0";
// After a message was held back, the session answers the mail program
// itself: these for RSET and NOOP, and for QUIT.
inline constexpr char kLocalOkReply[] = "250 2.0.0 Ok\r\n";
inline constexpr char kLocalQuitReply[] = "221 2.0.0 Palvenor Client Disconnected\r\n";
// The reply to the mail program's STARTTLS.
inline constexpr char kStartTlsRefusal[] = "454 4.7.0 TLS not available\r\n";
// Shown once while the central server cannot be reached.
inline constexpr char kOfflineMessage[] =
    "Internet Connection to Corvessa Server not currently available. This is probably "
    "temporary.\r\nCheck your internet connection then try again.";

// How an SMTP session begins.
struct TSmtpStart {
    enum TKind {
        skPending,    // the session settles it itself before the provider is
                      // contacted: the central server checked, an
                      // authorization asked for (the user asked to go on
                      // without the server when none answers)
        skAuthorized, // stamped with AuthCode by StampHost
        skBypass,     // the user chose to send without stamps: relayed as it is
    };
    TKind Kind = skPending;
    std::string AuthCode;
    std::string StampHost;
};

// A message of one or more lines as an SMTP reply with the given code and,
// when one is given, the enhanced status code (RFC 3463) on every line.
std::string SmtpReply(const std::string& code, const std::string& message,
                      const std::string& status = std::string());

// The reply to the end of a message that got no stamp and is held back
// ("451 4.3.0 ..."); problem says what failed (the stamp server's reply or
// the failure of the request).
std::string StampFailureReply(const std::string& problem);

// The provider's EHLO reply (its lines, each with its line end) without
// the extensions that would let a message bypass the filter; the last line
// that is left keeps the final form ("250 ").
std::string FilteredEhloReply(const std::vector<std::string>& lines);

class TSmtpSession : public TSessionEngine {
public:
    // start: settled by the session (the default), or given (a test's
    // authorized or bypassed session).
    explicit TSmtpSession(const TSessionServices& services, TSmtpStart start = TSmtpStart());

    void Begin(TSessionOutput& out) override;
    void FromMailProgram(std::string chunk, TSessionOutput& out) override;
    std::size_t HeldFrom(TPeer from) const override;
    void FromProvider(std::string chunk, TSessionOutput& out) override;
    void Tick(TSessionOutput& out) override;
    void Answer(const TSessionAnswer& answer, TSessionOutput& out) override;
    void Ended() override { Ended_ = true; }

    // 0: envelope (recipients are collected); 2: a message is being sent;
    // 3: pass-through (stamping was bypassed for the session, or this
    // message goes without a stamp).
    int SmtpState() const { return SmtpState_; }
    // 0: nothing pending; 1: "DATA" sent, waiting for "354"; 2: the stamp
    // is due with the first line of content.
    int DataState() const { return DataState_; }
    // The envelope recipients as written, comma-separated.
    const std::string& Recipients() const { return Recipients_; }

    // Content the mail program sends before the provider has answered its
    // DATA waits this many ticks for the answer, then goes on unstamped.
    static constexpr int kTickMs = 500;
    static constexpr int kDataReplyTicks = 40;

private:
    // What each reply the provider still owes belongs to, in order; a
    // reply the filter gives itself waits its turn among them.
    enum TPendingKind { pkGreeting, pkEhlo, pkAuth, pkData, pkOther, pkLocal };
    struct TPending {
        TPendingKind Kind;
        std::string Reply; // pkLocal
    };

    class TOutputScope;
    void FeedMailProgram(std::string_view chunk);
    void FeedProvider(std::string_view chunk);
    // Whole lines of the chunk to onLine; to: where text goes once the
    // session is relayed unfiltered.
    void Feed(std::string_view chunk, TLineFramer& lines, TPeer to,
              void (TSmtpSession::*onLine)(std::string_view));
    void MailProgramLine(std::string_view line);
    void CommandLine(std::string_view line);
    void ContentLine(std::string_view line);
    void ProviderLine(std::string_view line);
    void DataReply(bool accepted);
    void StartMessage();
    void AddRecipient(const std::string& command);
    void StartAnswered(const TSessionAnswer& answer);
    void Refuse(const std::string& reply);
    void RequestStamp();
    void StampAnswered(const TSessionAnswer& answer);
    void NoStamp(const std::string& problem, bool notResponding);
    void StampSettled();
    void Abandon(const std::string& problem);
    void HeldBackLine(std::string_view line);
    void Forward(std::string_view line, TPendingKind kind);
    void ReplyLocally(const std::string& reply);
    void FlushLocalReplies();
    void Hold(std::string_view line);
    void ReleaseHeld();
    void StopTicking();
    void RelayUnfiltered();
    static bool Overlong(const TLineFramer& lines);
    void Send(TPeer to, std::string_view text);

    TSessionServices Services_;
    TSmtpStart Start_;
    bool Traced_;
    TTraceMasker Masker_;
    TLineFramer MailProgramLines_;
    TLineFramer ProviderLines_;

    int SmtpState_ = 0;
    int DataState_ = 0;
    // The session stamps its messages (it was authorized, not bypassed);
    // the session's authorization code has gone on a STAMP already.
    bool Stamping_ = false;
    bool CodeUsed_ = false;
    std::string Recipients_;
    bool AppendNotice_ = false;
    TNoticeScanner Notice_;

    std::deque<TPending> Pending_;
    std::vector<std::string> EhloReply_;
    // The provider asked for the next line of an AUTH exchange.
    bool AuthContinuation_ = false;
    // DATA has gone to the provider and its reply is not here yet.
    bool AwaitingData_ = false;
    // The mail program is sending message content (until its ".").
    bool InContent_ = false;
    // Lines sent before the reply to DATA, held until it comes.
    std::vector<std::string> Held_;
    int HeldTicks_ = 0;
    bool Ticking_ = false;
    // A line beyond any limit: the rest of the session is relayed as it is.
    bool Unfiltered_ = false;
    // The message got no stamp and the user keeps it for later: its
    // content goes nowhere, and at its end the mail program gets
    // HeldBackReply_. The provider, left inside the message, is told
    // nothing more and drops it when the connection ends; the session
    // answers the mail program itself until then.
    bool HeldBack_ = false;
    std::string HeldBackReply_;
    bool Ended_ = false;

    TSessionOutput* Out_ = nullptr;
    // The requests out, by what they are for; 0: none.
    TRequestId NextRequest_ = 0;
    enum TWaiting {
        wtNothing,
        wtCheck,
        wtStartAuthorization,
        wtBypass,
        wtAuthorization,
        wtStamp,
        wtSendWithoutStamp
    };
    TWaiting Waiting_ = wtNothing;
    TRequestId WaitingId_ = 0;
    // The message's content waits for its stamp (held in Held_); the
    // problem of a stamp that could not be had, while the user is asked.
    bool StampPending_ = false;
    std::string StampProblem_;
};
