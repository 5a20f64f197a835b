#include "client/outgoing/uSmtpSession.h"

#include "client/session/uClientSettings.h"
#include "platform/AppException.h"
#include "shared/uRZUtil.h"

#include <utility>

namespace {

bool StartsWithNoCase(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() && ComparePrefix(text, std::string(prefix)) == 0;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A stamp server's reply that is a stamp: one header line beginning with
// "x". A line break in it would let whoever answers in the stamp server's
// name (a datagram is easily forged) add headers or end the message and
// send commands of their own in the user's session.
bool IsStampLine(const std::string& reply) {
    if (reply.empty() || (reply[0] != 'x' && reply[0] != 'X'))
        return false;
    for (unsigned char c : reply)
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    return true;
}

} // namespace

std::string SmtpReply(const std::string& code, const std::string& message,
                      const std::string& status) {
    std::vector<std::string> lines;
    SplitLines(message, lines);
    std::erase_if(lines, [](const std::string& line) { return line.empty(); });
    if (lines.empty())
        lines.emplace_back();
    // Every line of a reply carries the enhanced code (RFC 2034).
    const std::string lead = status.empty() ? std::string() : status + " ";
    std::string reply;
    for (size_t i = 0; i < lines.size(); ++i)
        reply += code + (i + 1 < lines.size() ? "-" : " ") + lead + lines[i] + "\r\n";
    return reply;
}

std::string StampFailureReply(const std::string& problem) {
    // The problem may be the stamp server's reply, which anyone can forge
    // (a datagram): its lines each become a line of the reply, and nothing
    // else of it that a mail program could misread passes.
    std::string text = problem;
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\r' && c != '\n') || byte >= 0x7f)
            c = '?';
    }
    return SmtpReply("451",
                     "No stamp could be had for this message: " + text +
                         "\r\nIt was not sent; try again later",
                     kTemporaryStatus);
}

std::string FilteredEhloReply(const std::vector<std::string>& lines) {
    std::vector<std::string> kept;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string_view body = LineBody(lines[i]);
        // The first line names the server; the others one extension each.
        if (i > 0 && body.size() > 4) {
            const std::string_view rest = body.substr(4);
            const std::string keyword = UpperCaseAscii(std::string(rest.substr(0, rest.find(' '))));
            if (keyword == "STARTTLS" || keyword == "CHUNKING" || keyword == "BINARYMIME")
                continue;
        }
        kept.push_back(lines[i]);
    }
    if (!kept.empty() && kept.back().size() > 3 && kept.back()[3] == '-')
        kept.back()[3] = ' ';
    std::string reply;
    for (const std::string& line : kept)
        reply += line;
    return reply;
}

// ---------------------------------------------------------------------------
// TSmtpSession

// Sets the output of the input being handled, and forgets it afterwards.
class TSmtpSession::TOutputScope {
public:
    TOutputScope(TSmtpSession& session, TSessionOutput& out) : Session_(session) {
        session.Out_ = &out;
    }
    ~TOutputScope() { Session_.Out_ = nullptr; }
    TOutputScope(const TOutputScope&) = delete;
    TOutputScope& operator=(const TOutputScope&) = delete;

private:
    TSmtpSession& Session_;
};

TSmtpSession::TSmtpSession(const TSessionServices& services, TSmtpStart start)
    : Services_(services), Start_(std::move(start)),
      Traced_(services.Diagnostics && services.Diagnostics->DiagnosticsShown()) {
    Stamping_ = Start_.Kind == TSmtpStart::skAuthorized;
    if (!Stamping_)
        SmtpState_ = 3;
    // The greeting is the first reply the provider owes.
    Pending_.push_back({pkGreeting, {}});
}

// Before the provider is contacted, the session's start is settled: is the
// central server there, and does it authorize the session?
void TSmtpSession::Begin(TSessionOutput& out) {
    TOutputScope scope(*this, out);
    if (Start_.Kind != TSmtpStart::skPending) {
        out.ConnectProvider = true;
        return;
    }
    Waiting_ = wtCheck;
    WaitingId_ = ++NextRequest_;
    out.Ask(WaitingId_, rq::CheckServer{});
}

void TSmtpSession::Answer(const TSessionAnswer& answer, TSessionOutput& out) {
    TOutputScope scope(*this, out);
    if (Ended_ || answer.Id != WaitingId_ || Waiting_ == wtNothing)
        return;
    switch (Waiting_) {
    case wtCheck:
    case wtStartAuthorization:
    case wtBypass:
        StartAnswered(answer);
        break;
    default:
        StampAnswered(answer);
        break;
    }
}

void TSmtpSession::StartAnswered(const TSessionAnswer& answer) {
    const TWaiting was = Waiting_;
    Waiting_ = wtNothing;
    if (was == wtCheck) {
        // The client has told the user (once) and put "No Internet
        // Connection" on the icon.
        if (!answer.Yes) {
            Refuse(kAbandonReply);
            return;
        }
        Waiting_ = wtStartAuthorization;
        WaitingId_ = ++NextRequest_;
        Out_->Ask(WaitingId_, rq::Authorize{});
        return;
    }
    if (was == wtStartAuthorization) {
        if (answer.Outcome.Answered()) {
            Start_.Kind = TSmtpStart::skAuthorized;
            Start_.AuthCode = answer.Code;
            Start_.StampHost = answer.StampHost;
            Stamping_ = true;
            SmtpState_ = 0;
            Out_->ConnectProvider = true;
            return;
        }
        if (answer.Outcome.Kind == TServerOutcome::okFailed) {
            // Denied throughout, or a reply that is no authorization.
            Out_->Errors.push_back("TSmtpSession: " + answer.Outcome.Why);
            Refuse(SmtpReply("421", answer.Outcome.Why, kTemporaryStatus));
            return;
        }
        StampProblem_ = answer.Outcome.Why;
        Waiting_ = wtBypass;
        WaitingId_ = ++NextRequest_;
        Out_->Ask(WaitingId_, rq::AskBypassServer{TNoValidateWording::nwOutgoing});
        return;
    }
    // The server-unavailable question: without stamps, or later.
    if (answer.Yes && !answer.Unasked) {
        Start_.Kind = TSmtpStart::skBypass;
        Out_->ConnectProvider = true;
        return;
    }
    // A temporary failure: the mail program shows why and keeps the
    // message for a later try.
    Refuse(SmtpReply("421", StampProblem_, kTemporaryStatus));
}

// The session is refused before the provider was contacted: the mail
// program gets the reply, then its connection closes.
void TSmtpSession::Refuse(const std::string& reply) {
    Send(TPeer::MailProgram, reply);
    Out_->Close = true;
    Ended_ = true;
}

// What waits for the reply to DATA or for a stamp. While a stamp is on the
// way, an unfinished line waits as well (it may be one beyond the limit,
// which grows until the stamp is settled unless reading stops).
std::size_t TSmtpSession::HeldFrom(TPeer from) const {
    const TLineFramer& lines = from == TPeer::Provider ? ProviderLines_ : MailProgramLines_;
    std::size_t held = StampPending_ ? lines.Rest().size() : 0;
    if (from == TPeer::Provider)
        return held;
    for (const std::string& line : Held_)
        held += line.size();
    return held;
}

void TSmtpSession::FromMailProgram(std::string chunk, TSessionOutput& out) {
    if (Ended_)
        return;
    TOutputScope scope(*this, out);
    FeedMailProgram(chunk);
}

void TSmtpSession::FromProvider(std::string chunk, TSessionOutput& out) {
    if (Ended_)
        return;
    TOutputScope scope(*this, out);
    FeedProvider(chunk);
}

void TSmtpSession::Tick(TSessionOutput& out) {
    if (Ended_)
        return;
    TOutputScope scope(*this, out);
    if (!AwaitingData_ || Held_.empty()) {
        StopTicking();
        return;
    }
    if (++HeldTicks_ < kDataReplyTicks)
        return;
    // The provider has not answered DATA in time. The mail program took
    // silence for consent, so what it sent goes on as content, without a
    // stamp.
    AwaitingData_ = false;
    InContent_ = true;
    DataState_ = 0;
    ReleaseHeld();
}

void TSmtpSession::FeedMailProgram(std::string_view chunk) {
    Feed(chunk, MailProgramLines_, TPeer::Provider, &TSmtpSession::MailProgramLine);
}

void TSmtpSession::FeedProvider(std::string_view chunk) {
    // Once a message is held back, the provider's dialogue is over: it
    // waits inside that message until the connection ends.
    if (HeldBack_)
        return;
    Feed(chunk, ProviderLines_, TPeer::MailProgram, &TSmtpSession::ProviderLine);
}

void TSmtpSession::Feed(std::string_view chunk, TLineFramer& lines, TPeer to,
                        void (TSmtpSession::*onLine)(std::string_view)) {
    if (chunk.empty())
        return;
    if (Unfiltered_) {
        Send(to, chunk);
        return;
    }
    const bool fits = lines.Feed(chunk, [&](std::string_view line) {
        if (!Ended_)
            (this->*onLine)(line);
    });
    if (fits)
        return;
    // Text of a message held back never reaches the provider, however
    // long its lines: the provider would take it for the message. While a
    // message waits for its stamp, the line waits too: stepping aside now
    // would send the content on before its stamp, or before the user chose
    // to send it at all.
    if (HeldBack_)
        lines.Clear();
    else if (!StampPending_)
        RelayUnfiltered();
}

bool TSmtpSession::Overlong(const TLineFramer& lines) {
    return lines.Rest().size() > TLineFramer::kDefaultMaxLine;
}

// No SMTP line comes near the framer's limit: a peer that sends one is not
// speaking SMTP, and the filter steps aside rather than hold its text.
void TSmtpSession::RelayUnfiltered() {
    Unfiltered_ = true;
    StopTicking();
    if (Traced_)
        Out_->Trace.push_back("Line too long: the rest of this session is relayed unfiltered");
    std::string reply;
    for (const std::string& line : EhloReply_)
        reply += line;
    EhloReply_.clear();
    Send(TPeer::MailProgram, reply);
    Send(TPeer::MailProgram, ProviderLines_.TakeRest());
    for (const std::string& line : Held_)
        Send(TPeer::Provider, line);
    Held_.clear();
    Send(TPeer::Provider, MailProgramLines_.TakeRest());
}

void TSmtpSession::MailProgramLine(std::string_view line) {
    if (HeldBack_) {
        HeldBackLine(line);
    } else if (StampPending_) {
        // The message's content waits for its stamp.
        Held_.emplace_back(line);
    } else if (InContent_) {
        ContentLine(line);
    } else if (AwaitingData_) {
        Hold(line);
    } else if (AuthContinuation_) {
        // The next step of an AUTH exchange, not a command.
        AuthContinuation_ = false;
        Forward(line, pkAuth);
    } else {
        CommandLine(line);
    }
}

void TSmtpSession::CommandLine(std::string_view line) {
    const std::string command = TrimText(std::string(LineBody(line)));
    const std::string verb = UpperCaseAscii(command.substr(0, command.find(' ')));
    if (verb == "STARTTLS") {
        ReplyLocally(kStartTlsRefusal);
        return;
    }
    TPendingKind kind = pkOther;
    if (verb == "EHLO") {
        kind = pkEhlo;
    } else if (verb == "AUTH") {
        kind = pkAuth;
    } else if (SameTextAscii(command, "DATA")) {
        kind = pkData;
        StartMessage();
    } else if (StartsWithNoCase(command, "RCPT TO:")) {
        // Whoever the user writes to is a correspondent, stamp or none.
        AddRecipient(command);
    } else if (verb == "RSET" || StartsWithNoCase(command, "MAIL FROM:")) {
        // A new transaction: the stamp names the recipients of the message
        // it goes on, not those of one given up.
        Recipients_.clear();
    }
    Forward(line, kind);
}

void TSmtpSession::StartMessage() {
    AwaitingData_ = true;
    if (SmtpState_ != 0)
        return;
    SmtpState_ = 2;
    DataState_ = 1;
    Notice_.Reset();
    AppendNotice_ = Services_.Settings && Services_.Settings->AppendToOutgoing;
}

void TSmtpSession::AddRecipient(const std::string& command) {
    std::string address = TrimText(command.substr(command.find(':') + 1));
    address = TrimText(RemoveChars(address.substr(0, address.find(' ')), "<>"));
    if (address.empty())
        return;
    try {
        if (Services_.Whitelist)
            Services_.Whitelist->WhitelistAdd(address);
    } catch (...) {
        // The whitelist could not be saved: the mail goes out all the same.
        HandleApplicationException("TSmtpSession");
    }
    Recipients_ += (Recipients_.empty() ? "" : ",") + address;
}

void TSmtpSession::ProviderLine(std::string_view line) {
    const std::string_view body = LineBody(line);
    const bool isReply = body.size() >= 3 && IsDigit(body[0]) && IsDigit(body[1]) &&
                         IsDigit(body[2]) && (body.size() == 3 || body[3] == ' ' || body[3] == '-');
    if (!isReply || Pending_.empty()) {
        Send(TPeer::MailProgram, line);
        return;
    }
    const bool last = body.size() == 3 || body[3] == ' ';
    const TPendingKind kind = Pending_.front().Kind;
    if (kind == pkEhlo) {
        EhloReply_.emplace_back(line);
        if (last) {
            Send(TPeer::MailProgram, FilteredEhloReply(EhloReply_));
            EhloReply_.clear();
        }
    } else {
        Send(TPeer::MailProgram, line);
    }
    if (!last)
        return;
    Pending_.pop_front();
    if (kind == pkAuth)
        AuthContinuation_ = body.starts_with("334");
    FlushLocalReplies();
    if (kind == pkData)
        DataReply(body.starts_with("354"));
}

void TSmtpSession::DataReply(bool accepted) {
    // Once the wait has run out, the content went on already.
    if (!AwaitingData_)
        return;
    AwaitingData_ = false;
    if (accepted) {
        InContent_ = true;
        if (DataState_ == 1)
            DataState_ = 2;
    } else if (DataState_ == 1) {
        // The provider refused the message; its envelope is still open.
        DataState_ = 0;
        SmtpState_ = 0;
    }
    // Lines held back were content if the provider accepted DATA, and
    // are commands to it otherwise, just as it will read them.
    ReleaseHeld();
}

void TSmtpSession::ContentLine(std::string_view line) {
    if (DataState_ == 2) {
        DataState_ = 0;
        if (!Recipients_.empty()) {
            // The first line waits with the rest for the stamp.
            StampPending_ = true;
            Held_.emplace_back(line);
            RequestStamp();
            return;
        }
    }
    if (SmtpState_ == 2 && AppendNotice_ && !Notice_.Done())
        Send(TPeer::Provider, Notice_.Line(line));
    else
        Send(TPeer::Provider, line);
    if (LineBody(line) != ".")
        return;
    InContent_ = false;
    // The provider owes the reply to the end of the message.
    Pending_.push_back({pkOther, {}});
    // The next message is stamped again (unless the session goes without).
    SmtpState_ = Stamping_ ? 0 : 3;
    Recipients_.clear();
}

// Asks for the message's stamp; a code stamps one message, so each after
// the first asks for an authorization of its own first.
void TSmtpSession::RequestStamp() {
    WaitingId_ = ++NextRequest_;
    if (CodeUsed_) {
        Waiting_ = wtAuthorization;
        Out_->Ask(WaitingId_, rq::Authorize{});
        return;
    }
    CodeUsed_ = true;
    Waiting_ = wtStamp;
    Out_->Ask(WaitingId_, rq::Stamp{Start_.AuthCode, Recipients_, Start_.StampHost});
}

void TSmtpSession::StampAnswered(const TSessionAnswer& answer) {
    const TWaiting was = Waiting_;
    Waiting_ = wtNothing;
    switch (was) {
    case wtAuthorization:
        if (!answer.Outcome.Answered()) {
            // None to be had: the way of a stamp the server did not
            // answer for.
            NoStamp(answer.Outcome.Why, true);
            return;
        }
        Start_.AuthCode = answer.Code;
        if (!answer.StampHost.empty())
            Start_.StampHost = answer.StampHost;
        Waiting_ = wtStamp;
        WaitingId_ = ++NextRequest_;
        Out_->Ask(WaitingId_, rq::Stamp{Start_.AuthCode, Recipients_, Start_.StampHost});
        return;
    case wtStamp:
        if (!answer.Outcome.Answered()) {
            NoStamp(answer.Outcome.Why, true);
        } else if (IsStampLine(answer.Outcome.Reply)) {
            Send(TPeer::Provider, answer.Outcome.Reply + "\r\n");
            StampSettled();
        } else {
            NoStamp(answer.Outcome.Reply, !answer.Outcome.Reply.starts_with("550"));
        }
        return;
    case wtSendWithoutStamp:
        if (answer.Yes && !answer.Unasked) {
            // This message goes without; the next is stamped again.
            SmtpState_ = 3;
            StampSettled();
        } else {
            Abandon(StampProblem_);
            StampSettled();
        }
        return;
    default:
        return;
    }
}

// No stamp for the message: the user chooses between sending it now
// without one and keeping it for later.
void TSmtpSession::NoStamp(const std::string& problem, bool notResponding) {
    StampProblem_ = problem;
    Waiting_ = wtSendWithoutStamp;
    WaitingId_ = ++NextRequest_;
    Out_->Ask(WaitingId_, rq::AskSendWithoutStamp{problem, notResponding});
}

// The stamp is there, or the message goes without, or it is held back:
// its content goes on.
void TSmtpSession::StampSettled() {
    StampPending_ = false;
    ReleaseHeld();
    // A line beyond the limit came while the stamp was on the way: the
    // message it belongs to is settled, so now the filter steps aside (or
    // drops it, for a message held back).
    if (Ended_ || Unfiltered_)
        return;
    if (HeldBack_) {
        if (Overlong(MailProgramLines_))
            MailProgramLines_.Clear();
    } else if (Overlong(MailProgramLines_) || Overlong(ProviderLines_)) {
        RelayUnfiltered();
    }
}

// "Quit and Send Later": the message stays with the mail program. Nothing
// of it has reached the provider, and nothing will: the mail program sends
// its message to the end and is then told, with a temporary code, that it
// was not sent. Were it told at once, or its connection closed, while it
// still sends, it might never read why (a close with unread text turns
// into a reset).
void TSmtpSession::Abandon(const std::string& problem) {
    HeldBack_ = true;
    HeldBackReply_ = StampFailureReply(problem);
    SmtpState_ = 3;
    // The provider owes nothing more: it waits for the message's end.
    Pending_.clear();
    StopTicking();
}

void TSmtpSession::HeldBackLine(std::string_view line) {
    if (InContent_) {
        if (LineBody(line) == ".") {
            InContent_ = false;
            Send(TPeer::MailProgram, HeldBackReply_);
        }
        return;
    }
    // The mail program may tidy up (smtplib sends RSET after a failed
    // message) and quit; anything else would need the provider, which is
    // still inside the held message, so the session ends there.
    const std::string command = TrimText(std::string(LineBody(line)));
    const std::string verb = UpperCaseAscii(command.substr(0, command.find(' ')));
    if (verb == "RSET" || verb == "NOOP") {
        Send(TPeer::MailProgram, kLocalOkReply);
        return;
    }
    Send(TPeer::MailProgram, verb == "QUIT" ? kLocalQuitReply : kAbandonReply);
    Out_->Close = true;
    Ended_ = true;
}

void TSmtpSession::Forward(std::string_view line, TPendingKind kind) {
    Send(TPeer::Provider, line);
    Pending_.push_back({kind, {}});
}

// A reply of the filter's own goes after those the provider still owes
// for earlier commands, so the mail program gets its replies in order.
void TSmtpSession::ReplyLocally(const std::string& reply) {
    Pending_.push_back({pkLocal, reply});
    FlushLocalReplies();
}

void TSmtpSession::FlushLocalReplies() {
    while (!Pending_.empty() && Pending_.front().Kind == pkLocal) {
        Send(TPeer::MailProgram, Pending_.front().Reply);
        Pending_.pop_front();
    }
}

void TSmtpSession::Hold(std::string_view line) {
    Held_.emplace_back(line);
    if (!Ticking_) {
        Ticking_ = true;
        HeldTicks_ = 0;
        Out_->TickMs = kTickMs;
    }
}

void TSmtpSession::ReleaseHeld() {
    StopTicking();
    const std::vector<std::string> held = std::exchange(Held_, {});
    for (const std::string& line : held) {
        if (Ended_)
            break;
        MailProgramLine(line);
    }
}

void TSmtpSession::StopTicking() {
    if (!Ticking_)
        return;
    Ticking_ = false;
    Out_->TickMs = 0;
}

void TSmtpSession::Send(TPeer to, std::string_view text) {
    if (text.empty())
        return;
    if (Traced_) {
        if (to == TPeer::Provider)
            Masker_.FromMailProgram(text, Out_->Trace);
        else
            Masker_.FromProvider(text, Out_->Trace);
    }
    std::vector<TSessionOutput::TSend>& sends = Out_->Sends;
    if (!sends.empty() && sends.back().To == to)
        sends.back().Text.append(text);
    else
        sends.push_back({to, std::string(text)});
}
