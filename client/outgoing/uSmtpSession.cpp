#include "client/outgoing/uSmtpSession.h"

#include "client/outgoing/uServerQuestions.h"
#include "client/shell/uClientSettings.h"
#include "platform/AppException.h"
#include "platform/Prompter.h"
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

TServerQuestions& QuestionsOf(const TSessionServices& services) {
    static TUnseenServerQuestions unseen;
    return services.Questions ? *services.Questions : unseen;
}

} // namespace

TSmtpStart SmtpSessionStart(const TSessionServices& services, bool& offlineWarned) {
    TSmtpStart start;
    TServerAccess* server = services.Server;
    if (!server || !server->CheckServer()) {
        if (!offlineWarned) {
            // Noted first: sessions that start while the message is shown
            // do not show it again.
            offlineWarned = true;
            TPrompter& prompter = services.Prompter ? *services.Prompter : AppPrompter();
            prompter.ShowMessage(kOfflineMessage);
        }
        // The failed check has put "No Internet Connection" on the icon.
        start.Reply = kAbandonReply;
        return start;
    }
    offlineWarned = false;

    std::string result;
    try {
        result = server->Authorize(start.StampHost);
    } catch (const std::exception& e) {
        if (QuestionsOf(services).AskBypassServer(TNoValidateWording::nwOutgoing)) {
            start.Kind = TSmtpStart::skBypass;
            return start;
        }
        // A temporary failure: the mail program shows why and keeps the
        // message for a later try.
        start.Reply = SmtpReply("421", e.what(), kTemporaryStatus);
        return start;
    }
    start.AuthCode = server->TakeSessionAuthorization(result);
    start.Kind = TSmtpStart::skAuthorized;
    return start;
}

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

TSmtpSession::TSmtpSession(const TSessionServices& services, TSmtpStart start)
    : Services_(services), Start_(std::move(start)),
      Traced_(services.Diagnostics && services.Diagnostics->DiagnosticsShown()) {
    Stamping_ = Start_.Kind == TSmtpStart::skAuthorized;
    if (!Stamping_)
        SmtpState_ = 3;
    // The greeting is the first reply the provider owes.
    Pending_.push_back({pkGreeting, {}});
}

template <class TStep> void TSmtpSession::Run(TSessionOutput& out, TStep&& step) {
    struct TBusy {
        TSmtpSession& Session;
        ~TBusy() {
            Session.Busy_ = false;
            Session.Out_ = nullptr;
        }
    } busy{*this};
    Busy_ = true;
    Out_ = &out;
    step();
    while (!Ended_ && (!LaterFromMailProgram_.empty() || !LaterFromProvider_.empty())) {
        const std::string fromMailProgram = std::exchange(LaterFromMailProgram_, {});
        FeedMailProgram(fromMailProgram);
        const std::string fromProvider = std::exchange(LaterFromProvider_, {});
        if (!Ended_)
            FeedProvider(fromProvider);
    }
}

// What waits for the reply to DATA, or for a question or a request to the
// central server to end.
std::size_t TSmtpSession::HeldFrom(TPeer from) const {
    if (from == TPeer::Provider)
        return LaterFromProvider_.size();
    std::size_t held = LaterFromMailProgram_.size();
    for (const std::string& line : Held_)
        held += line.size();
    return held;
}

void TSmtpSession::FromMailProgram(std::string chunk, TSessionOutput& out) {
    Input(chunk, LaterFromMailProgram_, &TSmtpSession::FeedMailProgram, out);
}

void TSmtpSession::FromProvider(std::string chunk, TSessionOutput& out) {
    Input(chunk, LaterFromProvider_, &TSmtpSession::FeedProvider, out);
}

void TSmtpSession::Input(const std::string& chunk, std::string& later,
                         void (TSmtpSession::*feed)(std::string_view), TSessionOutput& out) {
    if (Ended_)
        return;
    if (Busy_) {
        later += chunk;
        return;
    }
    Run(out, [&] { (this->*feed)(chunk); });
}

void TSmtpSession::Tick(TSessionOutput& out) {
    if (Ended_ || Busy_)
        return;
    Run(out, [&] {
        if (!AwaitingData_ || Held_.empty()) {
            StopTicking();
            return;
        }
        if (++HeldTicks_ < kDataReplyTicks)
            return;
        // The provider has not answered DATA in time. The mail program
        // took silence for consent, so what it sent goes on as content,
        // without a stamp.
        AwaitingData_ = false;
        InContent_ = true;
        DataState_ = 0;
        ReleaseHeld();
    });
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
    // long its lines: the provider would take it for the message.
    if (HeldBack_)
        lines.Clear();
    else
        RelayUnfiltered();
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
        if (!PutStamp()) {
            // The line is the first of a message held back.
            if (HeldBack_)
                HeldBackLine(line);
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

// False when the message is held back or the session has ended.
bool TSmtpSession::PutStamp() {
    if (Recipients_.empty())
        return true;
    std::string problem;
    bool notResponding = true;
    // A code stamps one message: the next takes a fresh one.
    if (!CodeUsed_ || TakeFreshAuthorization(problem)) {
        CodeUsed_ = true;
        try {
            if (!Services_.Server)
                throw ECorvessa("No stamp server");
            const std::string reply =
                Services_.Server->RequestStamp(Start_.AuthCode, Recipients_, Start_.StampHost);
            if (IsStampLine(reply)) {
                Send(TPeer::Provider, reply + "\r\n");
                return true;
            }
            problem = reply;
            notResponding = !reply.starts_with("550");
        } catch (const std::exception& e) {
            problem = e.what();
        }
    }
    // The mail program may have gone while the stamp server was asked.
    if (Ended_)
        return false;
    if (QuestionsOf(Services_).AskSendWithoutStamp(problem, notResponding)) {
        // This message goes without; the next is stamped again.
        SmtpState_ = 3;
        return !Ended_;
    }
    if (!Ended_)
        Abandon(problem);
    return false;
}

// The authorization of a message after the first. False (problem says why)
// when none can be had: the message then goes the way of one the stamp
// server did not answer for.
bool TSmtpSession::TakeFreshAuthorization(std::string& problem) {
    try {
        if (!Services_.Server)
            throw ECorvessa("No stamp server");
        const std::string result = Services_.Server->Authorize(Start_.StampHost);
        Start_.AuthCode = Services_.Server->TakeSessionAuthorization(result);
        return true;
    } catch (const std::exception& e) {
        problem = e.what();
        return false;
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
