/*
 * A fake mail provider for tests that speaks POP3 or SMTP on a local socket. Its state lives in
 * one TState, guarded by a mutex, which the test thread and the server thread share. The
 * TFakeProvider setters fill that state: the mailbox, the login, capabilities, TLS and scripted
 * replies. Start then builds a listening TTlsServer, either on the caller's thread or inside a
 * TThread, and each accepted socket becomes a TSession. A session splits the input into lines and
 * answers POP3 lines through a TPop3Core and SMTP lines itself, sending replies through a paced
 * queue. The getters copy out what was recorded, and TFakePop3Dialogue drives a TPop3Core with no
 * socket.
 */
#include "tests/support/FakeProvider.h"

#include "shared/uRZUtil.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

// Shared by the test thread and the server thread; every field except the const Protocol is read
// or written here only with Lock held.
struct TFakeProvider::TState {
    explicit TState(TFakeProtocol p) : Protocol(p) {}
    const TFakeProtocol Protocol;
    mutable std::mutex Lock;
    std::vector<TFakeMessage> Mailbox;
    std::string User, Password;
    bool Apop = false;
    bool Sasl = false;
    bool Stls = false;
    bool Pipelining = false;
    // Counts reads that contained at least one complete line, so a pipelined batch counts once.
    int InputWaits = 0;
    TFakeTls Tls = TFakeTls::None;
    std::string CertificateFile, KeyFile;
    // The APOP challenge: it is appended to the greeting and hashed together with Password in
    // Login.
    std::string Timestamp = "<4711.1234567890@fake.test>";
    TFakeReply Greeting;
    // Per upper-cased verb, a queue of replies that each override one built-in answer, taken in
    // order; the key "." holds the reply to the end of SMTP DATA.
    std::map<std::string, std::deque<TFakeReply>> Scripts;
    std::vector<std::string> Commands;
    std::string Received;
    std::vector<TFakeMail> Mails;
    std::vector<std::string> Deleted;
    // One entry per TPop3Core built for a POP3 provider, including those built by
    // TFakePop3Dialogue; it is only appended to, so stored indexes stay valid.
    std::vector<TFakePop3Connection> Pop3Log;
    // Connections counts every session ever accepted; Open counts those not yet ended.
    int Connections = 0;
    int Open = 0;
    // The port actually bound, read back after listen, so starting on port 0 reports the port the
    // system picked.
    quint16 Port = 0;
};

namespace {

using TState = TFakeProvider::TState;

// Splits "VERB rest" at the first blank.
void SplitCommand(const std::string& line, std::string& verb, std::string& rest) {
    // With no blank, substr(0, npos) takes the whole line. For example "retr 2" gives verb "RETR"
    // and rest "2", while "QUIT" gives an empty rest.
    const size_t blank = line.find(' ');
    verb = UpperCaseAscii(line.substr(0, blank));
    rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);
}

// Turns each bare LF into CRLF, leaves existing CRLF alone and makes sure the text ends in CRLF.
// For example "a\nb" becomes "a\r\nb\r\n", and empty text becomes "\r\n".
std::string NormaliseMessage(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            out += '\r';
        out += text[i];
    }
    if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0)
        out += "\r\n";
    return out;
}

// Call with state.Lock held.
void AddToMailbox(TState& state, TFakeMessage message) {
    // Normalised first, so the sizes that STAT and LIST report are counted on the CRLF form.
    message.Text = NormaliseMessage(message.Text);
    // The default id comes from the position: adding to a box that already holds two messages
    // gives "uid-3".
    if (message.Uid.empty())
        message.Uid = "uid-" + std::to_string(state.Mailbox.size() + 1);
    state.Mailbox.push_back(std::move(message));
}

// Splits on CRLF and drops the empty piece after a final CRLF: "a\r\n\r\nb\r\n" gives {"a", "",
// "b"}, and empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

// Lines as a multi-line reply body: dot-stuffed, then the final ".".
std::string Stuffed(const std::vector<std::string>& lines) {
    // For example {".x", "y"} becomes "..x\r\ny\r\n.\r\n": a leading dot is doubled so the client
    // does not take the line as the terminator.
    std::string out;
    for (const std::string& line : lines)
        out += (!line.empty() && line[0] == '.' ? "." : "") + line + "\r\n";
    return out + ".\r\n";
}

// "FROM:<a@b.test> SIZE=10" -> "<a@b.test>": the path without its parameters.
std::string MailPath(const std::string& rest) {
    // With no colon, the whole rest is taken as the path; blanks after the colon are skipped.
    const size_t colon = rest.find(':');
    std::string path = colon == std::string::npos ? rest : rest.substr(colon + 1);
    while (!path.empty() && path[0] == ' ')
        path.erase(0, 1);
    const size_t blank = path.find(' ');
    return blank == std::string::npos ? path : path.substr(0, blank);
}

// The test's script for a verb, taken once; none when there is none.
std::optional<TFakeReply> TakeScript(TState& state, const std::string& verb) {
    // Takes Lock itself, so the caller must not hold it.
    std::lock_guard<std::mutex> hold(state.Lock);
    auto it = state.Scripts.find(verb);
    if (it == state.Scripts.end() || it->second.empty())
        return std::nullopt;
    TFakeReply reply = it->second.front();
    it->second.pop_front();
    return reply;
}

void RecordCommand(TState& state, const std::string& line) {
    // One shared log across all connections, in arrival order.
    std::lock_guard<std::mutex> hold(state.Lock);
    state.Commands.push_back(line);
}

std::string FromBase64(const std::string& text) {
    return QByteArray::fromBase64(QByteArray::fromStdString(text)).toStdString();
}

// One POP3 dialogue over the mailbox, without a socket: the reply to each
// command line.
class TPop3Core {
public:
    // Only a POP3 provider gets a log entry; otherwise Log_ stays kNoLog and every log update in
    // this class is skipped.
    explicit TPop3Core(std::shared_ptr<TState> state) : State_(std::move(state)) {
        std::lock_guard<std::mutex> hold(State_->Lock);
        if (State_->Protocol != TFakeProtocol::Pop3)
            return;
        Log_ = State_->Pop3Log.size();
        State_->Pop3Log.emplace_back();
    }
    // Closed may also have run from the session's Ended; running it twice only sets Open to false
    // again.
    ~TPop3Core() { Closed(); }
    TPop3Core(const TPop3Core&) = delete;
    TPop3Core& operator=(const TPop3Core&) = delete;

    // The connection has ended.
    void Closed() {
        std::lock_guard<std::mutex> hold(State_->Lock);
        if (Log_ != kNoLog)
            State_->Pop3Log[Log_].Open = false;
    }

    // The reply to the last command was cut short.
    void ReplyCut() {
        std::lock_guard<std::mutex> hold(State_->Lock);
        if (Log_ != kNoLog) {
            TFakePop3Connection& log = State_->Pop3Log[Log_];
            // Marks the last recorded command as the one whose reply was cut. Answer records the
            // command before the reply is built, so this is the current command.
            log.CutCommand = static_cast<int>(log.Commands.size()) - 1;
        }
    }

    // With APOP on, the greeting carries Timestamp so the client can build its digest.
    std::string Greeting() const {
        std::lock_guard<std::mutex> hold(State_->Lock);
        return "+OK fake POP3 server ready" +
               (State_->Apop ? " " + State_->Timestamp : std::string()) + "\r\n";
    }

    // Records the line and answers it: with the test's script for its verb
    // when there is one (how then carries its pacing), else with the
    // protocol's own reply.
    std::string Answer(const std::string& line, bool& close, TFakeReply& how) {
        // Every line, including base64 AUTH continuation lines, goes to both the shared log and
        // this connection's log before it is answered.
        RecordCommand(*State_, line);
        {
            std::lock_guard<std::mutex> hold(State_->Lock);
            if (Log_ != kNoLog)
                State_->Pop3Log[Log_].Commands.push_back(line);
        }
        // Reset so that pacing from an earlier command does not carry over to this one.
        how = TFakeReply();
        // A pending AUTH exchange takes the line as-is, before any verb parsing or script lookup.
        if (AuthStep_ != asNone)
            return AuthLine(line);
        std::string verb, rest;
        SplitCommand(line, verb, rest);
        // A script without Text only supplies pacing, and the built-in handler still runs. A
        // script with Text replaces the reply entirely, so the handler's side effects are skipped,
        // such as logging in, flagging a deletion or closing on QUIT.
        if (std::optional<TFakeReply> script = TakeScript(*State_, verb)) {
            how = *script;
            if (script->Text)
                return *script->Text;
        }
        return Reply(verb, rest, close);
    }

private:
    // An empty configured User accepts any credentials. For APOP the expected password is the
    // lowercase hex MD5 of Timestamp followed by Password.
    std::string Login(const std::string& user, const std::string& password, bool apop) {
        std::lock_guard<std::mutex> hold(State_->Lock);
        bool ok = true;
        if (!State_->User.empty()) {
            const std::string expected =
                apop ? QCryptographicHash::hash(
                           QByteArray::fromStdString(State_->Timestamp + State_->Password),
                           QCryptographicHash::Md5)
                           .toHex()
                           .toStdString()
                     : State_->Password;
            ok = user == State_->User && password == expected;
        }
        if (!ok)
            return "-ERR invalid login\r\n";
        // On success the connection works on a copy of the shared mailbox, so messages that other
        // connections add or remove afterwards are not seen here.
        Box_.clear();
        for (const TFakeMessage& m : State_->Mailbox)
            Box_.push_back({m, false});
        if (Log_ != kNoLog)
            State_->Pop3Log[Log_].Maildrop = State_->Mailbox;
        LoggedIn_ = true;
        return "+OK maildrop locked and ready\r\n";
    }

    // The message numbered by text, or an error reply in error.
    int Message(const std::string& text, std::string& error) const {
        int n = 0;
        if (!ParseDecimalInt(text, 1, static_cast<int>(Box_.size()), n)) {
            error = "-ERR no such message\r\n";
            return -1;
        }
        if (Box_[static_cast<size_t>(n - 1)].Deleted) {
            error = "-ERR message " + std::to_string(n) + " already deleted\r\n";
            return -1;
        }
        return n - 1;
    }

    // The POP3 commands: the verb, the state it is served in, its reply.
    enum TPop3When { pwAlways, pwAuthorization, pwTransaction };
    using TPop3Handler = std::string (TPop3Core::*)(const std::string& rest, bool& close);
    struct TPop3Command {
        const char* Verb;
        TPop3When When;
        TPop3Handler Reply;
    };

    // A scan of the table. An authorization-only verb after login is skipped and ends as "-ERR
    // unknown command". A transaction verb before login breaks out, so "STAT" before login gets
    // "-ERR not logged in". An unknown verb gets one of those two replies, depending on LoggedIn_.
    std::string Reply(const std::string& verb, const std::string& rest, bool& close) {
        static const TPop3Command commands[] = {
            {"CAPA", pwAlways, &TPop3Core::Capa},
            {"QUIT", pwAlways, &TPop3Core::Quit},
            {"STLS", pwAuthorization, &TPop3Core::Stls},
            {"AUTH", pwAuthorization, &TPop3Core::Auth},
            {"USER", pwAuthorization, &TPop3Core::User},
            {"PASS", pwAuthorization, &TPop3Core::Pass},
            {"APOP", pwAuthorization, &TPop3Core::Apop},
            {"STAT", pwTransaction, &TPop3Core::Stat},
            {"LIST", pwTransaction, &TPop3Core::List},
            {"UIDL", pwTransaction, &TPop3Core::Uidl},
            {"RETR", pwTransaction, &TPop3Core::Retr},
            {"TOP", pwTransaction, &TPop3Core::Top},
            {"DELE", pwTransaction, &TPop3Core::Dele},
            {"RSET", pwTransaction, &TPop3Core::Rset},
            {"NOOP", pwTransaction, &TPop3Core::Noop},
        };
        for (const TPop3Command& c : commands) {
            if (verb != c.Verb || (c.When == pwAuthorization && LoggedIn_))
                continue;
            if (c.When == pwTransaction && !LoggedIn_)
                break;
            return (this->*c.Reply)(rest, close);
        }
        return LoggedIn_ ? "-ERR unknown command\r\n" : "-ERR not logged in\r\n";
    }

    std::string Capa(const std::string&, bool&) {
        std::lock_guard<std::mutex> hold(State_->Lock);
        // STLS is listed when OfferStls forces it, or in STARTTLS mode until the session has been
        // encrypted; after the handshake it drops out unless forced.
        const bool stls = State_->Stls || (State_->Tls == TFakeTls::StartTls && !Encrypted);
        return std::string("+OK capability list follows\r\nUSER\r\nUIDL\r\nTOP\r\n") +
               (stls ? "STLS\r\n" : "") + (State_->Sasl ? "SASL PLAIN LOGIN\r\n" : "") +
               (State_->Pipelining ? "PIPELINING\r\n" : "") + ".\r\n";
    }

    std::string Stls(const std::string&, bool&) {
        std::lock_guard<std::mutex> hold(State_->Lock);
        // The command works only in STARTTLS mode on a still-plain connection. StartTls tells the
        // session to begin the handshake after this reply has been queued.
        if (State_->Tls != TFakeTls::StartTls || Encrypted)
            return "-ERR TLS is not available here\r\n";
        StartTls = true;
        return "+OK begin TLS negotiation\r\n";
    }

public:
    // Set by the session: the connection is encrypted. Set here: STLS was
    // answered, the handshake follows the reply.
    bool Encrypted = false;
    bool StartTls = false;

private:
    bool SaslEnabled() const {
        std::lock_guard<std::mutex> hold(State_->Lock);
        return State_->Sasl;
    }

    // AUTH PLAIN and AUTH LOGIN, with or without an initial response.
    std::string Auth(const std::string& rest, bool&) {
        if (!SaslEnabled())
            return "-ERR AUTH not supported\r\n";
        std::string mechanism, initial;
        SplitCommand(rest, mechanism, initial);
        if (mechanism.empty())
            return "+OK\r\nPLAIN\r\nLOGIN\r\n.\r\n";
        if (mechanism == "PLAIN") {
            AuthStep_ = asPlain;
            return initial.empty() ? "+ \r\n" : AuthLine(initial);
        }
        if (mechanism == "LOGIN") {
            AuthStep_ = asLoginUser;
            return initial.empty() ? "+ VXNlcm5hbWU6\r\n" : AuthLine(initial);
        }
        return "-ERR unsupported mechanism\r\n";
    }

    std::string AuthLine(const std::string& line) {
        const TAuthStep step = AuthStep_;
        // The step is cleared up front, so any reply ends the exchange unless the LOGIN user step
        // arms it again.
        AuthStep_ = asNone;
        if (line == "*")
            return "-ERR authentication cancelled\r\n";
        const std::string value = FromBase64(line);
        switch (step) {
        case asPlain: {
            // PLAIN is authzid NUL user NUL password, and the authzid is ignored. For "\0bob\0pw",
            // first is 0 and second is 4, so the user is "bob" and the password is "pw".
            const size_t first = value.find('\0');
            const size_t second = first == std::string::npos ? first : value.find('\0', first + 1);
            if (second == std::string::npos)
                return "-ERR malformed PLAIN response\r\n";
            return Login(value.substr(first + 1, second - first - 1), value.substr(second + 1),
                         false);
        }
        case asLoginUser:
            User_ = value;
            AuthStep_ = asLoginPassword;
            return "+ UGFzc3dvcmQ6\r\n";
        case asLoginPassword:
            return Login(User_, value, false);
        case asNone:
            break;
        }
        return "-ERR unexpected\r\n";
    }

    std::string Quit(const std::string&, bool& close) {
        // Before login nothing in the maildrop is touched; the connection just closes.
        close = true;
        if (!LoggedIn_)
            return "+OK fake POP3 server signing off\r\n";
        std::lock_guard<std::mutex> hold(State_->Lock);
        TFakePop3Connection* log = Log_ != kNoLog ? &State_->Pop3Log[Log_] : nullptr;
        if (log)
            log->QuitDone = true;
        // count and Deleted include every flagged message, even one that another connection has
        // already removed. With two flagged and one already gone, the reply says 2, both ids are
        // recorded and one message is erased.
        int count = 0;
        for (const TBoxed& b : Box_) {
            if (!b.Deleted)
                continue;
            ++count;
            State_->Deleted.push_back(b.Message.Uid);
            // Only this very message goes: another one may carry the same
            // unique id (a provider may list an id twice, or give a new
            // message the id of one that is gone).
            auto it = std::find_if(State_->Mailbox.begin(), State_->Mailbox.end(),
                                   [&](const TFakeMessage& m) {
                                       return m.Uid == b.Message.Uid && m.Text == b.Message.Text;
                                   });
            if (it == State_->Mailbox.end())
                continue; // another connection deleted it meanwhile
            if (log)
                log->Deleted.push_back(*it);
            State_->Mailbox.erase(it);
        }
        return "+OK fake POP3 server signing off (" + std::to_string(count) +
               " messages deleted)\r\n";
    }

    std::string User(const std::string& rest, bool&) {
        // The name is not checked here; the check happens at PASS. An empty name leaves User_
        // empty, so PASS answers "USER first".
        User_ = rest;
        return "+OK " + rest + " is welcome here\r\n";
    }

    std::string Pass(const std::string& rest, bool&) {
        if (User_.empty())
            return "-ERR USER first\r\n";
        return Login(User_, rest, false);
    }

    std::string Apop(const std::string& rest, bool&) {
        bool apop;
        {
            std::lock_guard<std::mutex> hold(State_->Lock);
            apop = State_->Apop;
        }
        // "APOP name digest" is split at the first blank, and the digest is everything after it.
        const size_t blank = rest.find(' ');
        if (!apop || blank == std::string::npos)
            return "-ERR APOP not supported\r\n";
        return Login(rest.substr(0, blank), rest.substr(blank + 1), true);
    }

    // STAT, LIST and UIDL: one message, or the whole listing.
    std::string Listing(const std::string& verb, const std::string& rest) {
        std::string error;
        // With an argument, the number is echoed exactly as the client sent it.
        if (!rest.empty()) {
            const int i = Message(rest, error);
            if (i < 0)
                return error;
            const TFakeMessage& m = Box_[static_cast<size_t>(i)].Message;
            return "+OK " + rest + " " + (verb == "UIDL" ? m.Uid : std::to_string(m.Text.size())) +
                   "\r\n";
        }
        // Flagged messages are left out, but the rest keep their original numbers. With sizes 10,
        // 20 and 30 and message 2 flagged, STAT gives "+OK 2 40" and LIST lists "1 10" and "3 30".
        size_t count = 0, octets = 0;
        std::vector<std::string> lines;
        for (size_t i = 0; i < Box_.size(); ++i) {
            if (Box_[i].Deleted)
                continue;
            ++count;
            octets += Box_[i].Message.Text.size();
            lines.push_back(std::to_string(i + 1) + " " +
                            (verb == "UIDL" ? Box_[i].Message.Uid
                                            : std::to_string(Box_[i].Message.Text.size())));
        }
        if (verb == "STAT")
            return "+OK " + std::to_string(count) + " " + std::to_string(octets) + "\r\n";
        const std::string head = verb == "UIDL" ? "+OK unique-id listing follows\r\n"
                                                : "+OK " + std::to_string(count) + " messages (" +
                                                      std::to_string(octets) + " octets)\r\n";
        return head + Stuffed(lines);
    }
    std::string Stat(const std::string& rest, bool&) { return Listing("STAT", rest); }
    std::string List(const std::string& rest, bool&) { return Listing("LIST", rest); }
    std::string Uidl(const std::string& rest, bool&) { return Listing("UIDL", rest); }

    std::string Retr(const std::string& rest, bool&) {
        std::string error;
        const int i = Message(rest, error);
        if (i < 0)
            return error;
        const std::string& text = Box_[static_cast<size_t>(i)].Message.Text;
        // The octet count is the size of the normalised text; the body is re-split into lines and
        // dot-stuffed.
        return "+OK " + std::to_string(text.size()) + " octets\r\n" + Stuffed(Lines(text));
    }

    std::string Top(const std::string& rest, bool&) {
        std::string error, arg1, arg2;
        SplitCommand(rest, arg1, arg2);
        const int i = Message(arg1, error);
        if (i < 0)
            return error;
        // For example, with "H: v\r\n\r\nb1\r\nb2\r\n" and a count of 1, the reply holds "H: v",
        // the blank line and "b1". A message with no blank line is all header, so no body line
        // follows.
        int bodyLines = 0;
        if (!ParseDecimalInt(arg2, 0, INT_MAX, bodyLines))
            return "-ERR TOP needs a message number and a line count\r\n";
        const std::vector<std::string> all = Lines(Box_[static_cast<size_t>(i)].Message.Text);
        std::vector<std::string> top;
        size_t k = 0;
        for (; k < all.size(); ++k) {
            top.push_back(all[k]);
            if (all[k].empty())
                break;
        }
        for (size_t b = k + 1; b < all.size() && static_cast<int>(b - k - 1) < bodyLines; ++b)
            top.push_back(all[b]);
        return "+OK top of message follows\r\n" + Stuffed(top);
    }

    std::string Dele(const std::string& rest, bool&) {
        std::string error;
        const int i = Message(rest, error);
        if (i < 0)
            return error;
        // Only flagged here; QUIT removes the message from the shared mailbox, and RSET unflags
        // it.
        Box_[static_cast<size_t>(i)].Deleted = true;
        return "+OK message " + rest + " deleted\r\n";
    }

    std::string Rset(const std::string&, bool&) {
        for (TBoxed& b : Box_)
            b.Deleted = false;
        return "+OK\r\n";
    }

    std::string Noop(const std::string&, bool&) { return "+OK\r\n"; }

    // A copy of a message taken at login, plus this connection's deletion flag.
    struct TBoxed {
        TFakeMessage Message;
        bool Deleted;
    };
    enum TAuthStep { asNone, asPlain, asLoginUser, asLoginPassword };

    static constexpr size_t kNoLog = static_cast<size_t>(-1);
    std::shared_ptr<TState> State_;
    size_t Log_ = kNoLog; // this connection's entry in State_->Pop3Log
    std::string User_;
    bool LoggedIn_ = false;
    std::vector<TBoxed> Box_;
    TAuthStep AuthStep_ = asNone;
};

// One connection: reads lines, answers them through a paced output queue.
class TSession : public QObject {
public:
    // Pop3_ is built from the member State_, which works because State_ is declared before Pop3_;
    // reordering them would pass Pop3_ an empty pointer. The socket becomes a child, so it is
    // deleted along with the session.
    TSession(QTcpSocket* socket, std::shared_ptr<TState> state, QObject* parent)
        : QObject(parent), Socket_(socket), State_(std::move(state)), Pop3_(State_) {
        Socket_->setParent(this);
        connect(Socket_, &QIODevice::readyRead, this, [this] { OnRead(); });
        connect(Socket_, &QAbstractSocket::disconnected, this, [this] { Ended(); });
        TFakeReply greeting;
        {
            std::lock_guard<std::mutex> hold(State_->Lock);
            ++State_->Connections;
            ++State_->Open;
            // The greeting script is not consumed: every connection uses the same one, both for
            // pacing and for any replacement text.
            greeting = State_->Greeting;
        }
        Queue(greeting, State_->Protocol == TFakeProtocol::Pop3
                            ? Pop3_.Greeting()
                            : "220 fake.test ESMTP fake provider ready\r\n");
    }

    ~TSession() override {
        // Cut first, so that nothing the socket emits while it is torn down reaches this
        // half-destroyed session. Open is decremented here only if Ended has not already done it.
        QObject::disconnect(Socket_, nullptr, this, nullptr);
        if (!Ended_) {
            std::lock_guard<std::mutex> hold(State_->Lock);
            --State_->Open;
        }
    }

private:
    // One piece of output: the wait before it is written, and whether the connection closes after
    // it.
    struct TOut {
        std::string Bytes;
        int DelayMs = 0;
        bool Close = false;
    };

    // Guarded so that the decrement and Closed happen once; deleteLater defers the deletion
    // because this runs inside the socket's signal.
    void Ended() {
        if (Ended_)
            return;
        Ended_ = true;
        {
            std::lock_guard<std::mutex> hold(State_->Lock);
            --State_->Open;
        }
        Pop3_.Closed();
        deleteLater();
    }

    void Queue(const TFakeReply& how, const std::string& builtIn) {
        // Once a closing reply is queued, later replies are dropped.
        if (Closing_)
            return;
        std::string text = how.Text ? *how.Text : builtIn;
        TFakeReply paced = how;
        // A cut keeps at most CutAt bytes and always closes. For example, with CutAt 5 the reply
        // "+OK 3 octets\r\n" becomes "+OK 3", and the connection then disconnects.
        if (how.CutAt) {
            text.resize(std::min(*how.CutAt, text.size()));
            paced.Close = true;
        }
        Pace(paced, text);
    }

    // The first piece waits DelayMs and each later one PauseMs, and whatever the Chunks do not
    // cover goes in one final piece. For 10 bytes with Chunks {4, 4}, Delay 100 and Pause 50, the
    // pieces are 4 bytes after 100 ms, 4 after 50 ms and 2 after 50 ms.
    void Pace(const TFakeReply& how, const std::string& text) {
        size_t pos = 0;
        bool first = true;
        for (size_t size : how.Chunks) {
            if (pos >= text.size())
                break;
            const size_t take = std::min(size, text.size() - pos);
            Out_.push_back({text.substr(pos, take), first ? how.DelayMs : how.PauseMs, false});
            pos += take;
            first = false;
        }
        // An empty text still queues one empty piece, so an empty scripted reply can still delay
        // and close.
        if (pos < text.size() || first)
            Out_.push_back({text.substr(pos), first ? how.DelayMs : how.PauseMs, false});
        if (how.Close) {
            Out_.back().Close = true;
            Closing_ = true;
        }
        Pump();
    }

    void Pump() {
        // Waiting_ allows only one timer at a time. The delay is zeroed before the timer is
        // started, so the same entry is written as soon as Pump resumes.
        while (!Waiting_ && !Out_.empty()) {
            TOut& next = Out_.front();
            if (next.DelayMs > 0) {
                const int delay = next.DelayMs;
                next.DelayMs = 0;
                Waiting_ = true;
                QTimer::singleShot(delay, this, [this] {
                    Waiting_ = false;
                    Pump();
                });
                return;
            }
            const TOut out = next;
            Out_.pop_front();
            if (!out.Bytes.empty()) {
                Socket_->write(out.Bytes.data(), static_cast<qint64>(out.Bytes.size()));
                Socket_->flush();
            }
            if (out.Close) {
                // Anything queued after a closing piece is discarded.
                Out_.clear();
                Socket_->disconnectFromHost();
                return;
            }
        }
    }

    void OnRead() {
        // The raw input, CR and LF included, is logged before any parsing.
        const QByteArray data = Socket_->readAll();
        {
            std::lock_guard<std::mutex> hold(State_->Lock);
            State_->Received.append(data.constData(), static_cast<size_t>(data.size()));
        }
        Buffer_.append(data.constData(), static_cast<size_t>(data.size()));
        size_t end;
        bool answered = false;
        // Lines end at LF, and a trailing CR is dropped. After a closing reply is queued, the
        // remaining input stays unparsed. For example "STAT\r\nLIST\r\n" arriving in one read
        // answers both lines and adds one to InputWaits.
        while (!Closing_ && (end = Buffer_.find('\n')) != std::string::npos) {
            answered = true;
            std::string line = Buffer_.substr(0, end);
            Buffer_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (State_->Protocol == TFakeProtocol::Pop3)
                Pop3Line(line);
            else
                SmtpLine(line);
        }
        // Everything that had come in is answered: the provider waits for
        // more. A client that pipelines makes it wait once per batch.
        if (answered) {
            std::lock_guard<std::mutex> hold(State_->Lock);
            ++State_->InputWaits;
        }
    }

    void Pop3Line(const std::string& line) {
        bool close = false;
        TFakeReply how;
        const std::string text = Pop3_.Answer(line, close, how);
        // QUIT's own close and a script's Close both close the connection.
        how.Close = how.Close || close;
        if (how.CutAt)
            Pop3_.ReplyCut();
        Queue(how, text);
        // The handshake starts only after the STLS reply has been queued.
        if (Pop3_.StartTls) {
            Pop3_.StartTls = false;
            StartEncryption();
        }
    }

    // After the reply to STLS/STARTTLS: the rest is TLS. Plain text that
    // came after the command is dropped, as a server must.
    void StartEncryption() {
        // Only TTlsServer hands out QSslSocket, and only when a TLS mode is set; a plain socket
        // leaves the session unencrypted and keeps the buffered input.
        auto* tls = qobject_cast<QSslSocket*>(Socket_);
        if (!tls)
            return;
        // Setting both flags makes CAPA and EHLO stop offering STARTTLS on this connection.
        Buffer_.clear();
        Pop3_.Encrypted = true;
        Encrypted_ = true;
        tls->startServerEncryption();
    }

    bool OffersStartTls() const {
        std::lock_guard<std::mutex> hold(State_->Lock);
        // Uses the same rule as the POP3 CAPA reply.
        return State_->Stls || (State_->Tls == TFakeTls::StartTls && !Encrypted_);
    }

    // --- SMTP ---

    std::string SmtpReply(const std::string& verb, const std::string& rest, bool& close) {
        // EHLO echoes the client's argument and advertises only AUTH LOGIN.
        if (verb == "EHLO")
            return "250-fake.test greets " + rest + "\r\n250-AUTH LOGIN\r\n250-8BITMIME\r\n" +
                   (OffersStartTls() ? "250-STARTTLS\r\n" : "") + "250 SIZE 10485760\r\n";
        if (verb == "STARTTLS") {
            std::lock_guard<std::mutex> hold(State_->Lock);
            if (State_->Tls != TFakeTls::StartTls || Encrypted_)
                return "454 4.7.0 TLS not available\r\n";
            StartTlsAsked_ = true;
            return "220 2.0.0 Ready to start TLS\r\n";
        }
        if (verb == "HELO")
            return "250 fake.test\r\n";
        if (verb == "MAIL") {
            // Each MAIL starts a fresh envelope and drops any earlier recipients.
            Mail_ = TFakeMail();
            Mail_.From = MailPath(rest);
            HaveFrom_ = true;
            return "250 2.1.0 Ok\r\n";
        }
        if (verb == "RCPT") {
            if (!HaveFrom_)
                return "503 5.5.1 Error: need MAIL command\r\n";
            Mail_.Recipients.push_back(MailPath(rest));
            return "250 2.1.5 Ok\r\n";
        }
        if (verb == "DATA") {
            if (Mail_.Recipients.empty())
                return "503 5.5.1 Error: need RCPT command\r\n";
            InData_ = true;
            return "354 End data with <CR><LF>.<CR><LF>\r\n";
        }
        if (verb == "RSET") {
            Mail_ = TFakeMail();
            HaveFrom_ = false;
            return "250 2.0.0 Ok\r\n";
        }
        if (verb == "NOOP")
            return "250 2.0.0 Ok\r\n";
        if (verb == "QUIT") {
            close = true;
            return "221 2.0.0 Bye\r\n";
        }
        // Only LOGIN is accepted. With no initial response, step 1 waits for the user; with one,
        // it goes straight to step 2 for the password.
        if (verb == "AUTH") {
            std::string mechanism, initial;
            SplitCommand(rest, mechanism, initial);
            if (mechanism != "LOGIN")
                return "504 5.5.4 Unrecognized authentication type\r\n";
            if (initial.empty()) {
                AuthStep_ = 1;
                return "334 VXNlcm5hbWU6\r\n";
            }
            AuthUser_ = FromBase64(initial);
            AuthStep_ = 2;
            return "334 UGFzc3dvcmQ6\r\n";
        }
        return "502 5.5.2 Error: command not recognized\r\n";
    }

    std::string AuthLine(const std::string& line) {
        // There is no cancel handling here. An empty configured User accepts any credentials, and
        // any reply except the user step ends the exchange.
        const std::string value = FromBase64(line);
        if (AuthStep_ == 1) {
            AuthUser_ = value;
            AuthStep_ = 2;
            return "334 UGFzc3dvcmQ6\r\n";
        }
        AuthStep_ = 0;
        std::lock_guard<std::mutex> hold(State_->Lock);
        if (!State_->User.empty() && (AuthUser_ != State_->User || value != State_->Password))
            return "535 5.7.8 Error: authentication failed\r\n";
        return "235 2.7.0 Authentication successful\r\n";
    }

    void SmtpLine(const std::string& line) {
        // DATA lines are not added to Commands; a leading dot is removed, and a line holding only
        // "." ends the mail.
        if (InData_) {
            if (line != ".") {
                Mail_.Data += (!line.empty() && line[0] == '.' ? line.substr(1) : line) + "\r\n";
                return;
            }
            InData_ = false;
            {
                std::lock_guard<std::mutex> hold(State_->Lock);
                State_->Mails.push_back(Mail_);
            }
            Mail_ = TFakeMail();
            HaveFrom_ = false;
            // The reply to the end of DATA is scripted under the key ".", since no verb line
            // carries it.
            std::optional<TFakeReply> script = TakeScript(*State_, ".");
            Queue(script ? *script : TFakeReply(), "250 2.0.0 Ok: queued\r\n");
            return;
        }
        // Lines are recorded before an AUTH continuation is handled, so base64 credentials appear
        // in Commands too.
        RecordCommand(*State_, line);
        if (AuthStep_ != 0) {
            Queue(TFakeReply(), AuthLine(line));
            return;
        }
        std::string verb, rest;
        SplitCommand(line, verb, rest);
        std::optional<TFakeReply> script = TakeScript(*State_, verb);
        // A script with Text replaces the reply, and SmtpReply does not run, so scripted MAIL or
        // RCPT lines leave the envelope unchanged.
        if (script && script->Text) {
            Queue(*script, std::string());
            return;
        }
        TFakeReply how = script ? *script : TFakeReply();
        bool close = false;
        const std::string text = SmtpReply(verb, rest, close);
        how.Close = how.Close || close;
        Queue(how, text);
        // The 220 reply is queued before the handshake starts, and the envelope is reset because
        // the session starts over under TLS.
        if (StartTlsAsked_) {
            // A new session starts over TLS.
            StartTlsAsked_ = false;
            Mail_ = TFakeMail();
            HaveFrom_ = false;
            StartEncryption();
        }
    }

    QTcpSocket* Socket_;
    std::shared_ptr<TState> State_;
    std::string Buffer_;
    std::deque<TOut> Out_;
    bool Waiting_ = false;
    bool Closing_ = false;
    bool Ended_ = false;
    TPop3Core Pop3_;
    bool Encrypted_ = false;
    bool StartTlsAsked_ = false;
    // SMTP
    TFakeMail Mail_;
    bool HaveFrom_ = false;
    bool InData_ = false;
    int AuthStep_ = 0;
    std::string AuthUser_;
};

// Hands on QSslSocket connections, encrypted at once for implicit TLS.
class TTlsServer : public QTcpServer {
public:
    explicit TTlsServer(std::shared_ptr<TState> state) : State_(std::move(state)) {}

protected:
    // The mode and file names are read for each connection, so SetTls affects later connections
    // only. With no TLS, the base class makes a plain QTcpSocket. A descriptor that cannot be
    // adopted drops the connection.
    void incomingConnection(qintptr handle) override {
        TFakeTls mode;
        std::string certificateFile, keyFile;
        {
            std::lock_guard<std::mutex> hold(State_->Lock);
            mode = State_->Tls;
            certificateFile = State_->CertificateFile;
            keyFile = State_->KeyFile;
        }
        if (mode == TFakeTls::None) {
            QTcpServer::incomingConnection(handle);
            return;
        }
        auto* socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(handle)) {
            delete socket;
            return;
        }
        const QList<QSslCertificate> chain =
            QSslCertificate::fromPath(QString::fromStdString(certificateFile), QSsl::Pem,
                                      QSslCertificate::PatternSyntax::FixedString);
        socket->setLocalCertificateChain(chain);
        // The key is tried as EC first and then as RSA. If the file cannot be opened, no key is
        // set.
        QFile key(QString::fromStdString(keyFile));
        if (key.open(QIODevice::ReadOnly)) {
            const QByteArray pem = key.readAll();
            QSslKey parsed(pem, QSsl::Ec);
            if (parsed.isNull())
                parsed = QSslKey(pem, QSsl::Rsa);
            socket->setPrivateKey(parsed);
        }
        // Implicit TLS starts the handshake at once; in STARTTLS mode the socket stays plain until
        // the command arrives.
        if (mode == TFakeTls::Implicit)
            socket->startServerEncryption();
        addPendingConnection(socket);
    }

private:
    std::shared_ptr<TState> State_;
};

// Listens on localhost only and aborts the process through qFatal if it cannot. The server belongs
// to the calling thread, so that thread's event loop must run for connections to be served.
std::unique_ptr<QTcpServer> MakeServer(const std::shared_ptr<TState>& state, quint16 port) {
    auto server = std::make_unique<TTlsServer>(state);
    if (!server->listen(QHostAddress::LocalHost, port))
        qFatal("fake provider cannot listen: %s", qPrintable(server->errorString()));
    QTcpServer* s = server.get();
    QObject::connect(s, &QTcpServer::newConnection, s, [s, state] {
        while (QTcpSocket* socket = s->nextPendingConnection())
            new TSession(socket, state, s);
    });
    std::lock_guard<std::mutex> hold(state->Lock);
    // The bound port is stored after listen, so a request for port 0 reports the real port.
    state->Port = s->serverPort();
    return server;
}

} // namespace

class TFakeProvider::TThread : public QThread {
public:
    TThread(std::shared_ptr<TState> state, quint16 port) : State_(std::move(state)), Port_(port) {}

    // Blocks until run has created the listening server, so Port() is valid as soon as this
    // returns; the predicate also covers a notify that fires before the wait begins.
    void StartAndWait() {
        start();
        std::unique_lock<std::mutex> hold(ReadyLock_);
        ReadyCond_.wait(hold, [this] { return Ready_; });
    }

protected:
    // The server is created and destroyed inside run, so it and its sessions live on this thread
    // and are torn down here after quit ends exec.
    void run() override {
        std::unique_ptr<QTcpServer> server = MakeServer(State_, Port_);
        {
            std::lock_guard<std::mutex> hold(ReadyLock_);
            Ready_ = true;
        }
        ReadyCond_.notify_all();
        exec();
        server.reset();
    }

private:
    std::shared_ptr<TState> State_;
    quint16 Port_;
    std::mutex ReadyLock_;
    std::condition_variable ReadyCond_;
    bool Ready_ = false;
};

TFakeProvider::TFakeProvider(TFakeProtocol protocol) : State_(std::make_shared<TState>(protocol)) {}

TFakeProvider::~TFakeProvider() {
    Stop();
}

// Any running server is stopped first. In OwnThread mode connections are served on a new thread;
// otherwise the caller's event loop must serve them.
void TFakeProvider::Start(TThreadMode mode, quint16 port) {
    Stop();
    if (mode == OwnThread) {
        Thread_ = std::make_unique<TThread>(State_, port);
        Thread_->StartAndWait();
    } else {
        Server_ = MakeServer(State_, port);
    }
}

// quit and wait come before reset, so the server is destroyed on its own thread first. State_ is
// kept, so recorded data survives Stop and a later Start.
void TFakeProvider::Stop() {
    if (Thread_) {
        Thread_->quit();
        Thread_->wait();
        Thread_.reset();
    }
    Server_.reset();
}

quint16 TFakeProvider::Port() const {
    std::lock_guard<std::mutex> hold(State_->Lock);
    return State_->Port;
}

// Replaces the shared mailbox, and default ids restart at "uid-1". Sessions already logged in keep
// their own copy.
void TFakeProvider::SetMailbox(std::vector<TFakeMessage> messages) {
    std::lock_guard<std::mutex> hold(State_->Lock);
    State_->Mailbox.clear();
    for (TFakeMessage& m : messages)
        AddToMailbox(*State_, std::move(m));
}

// An empty uid gets a positional default from AddToMailbox.
void TFakeProvider::AddMessage(const std::string& text, const std::string& uid) {
    std::lock_guard<std::mutex> hold(State_->Lock);
    AddToMailbox(*State_, {text, uid});
}

// An empty user turns off the credential check in both POP3 and SMTP.
void TFakeProvider::SetLogin(const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> hold(State_->Lock);
    State_->User = user;
    State_->Password = password;
}

void TFakeProvider::EnableApop(bool enable) {
    std::lock_guard<std::mutex> hold(State_->Lock);
    State_->Apop = enable;
}

void TFakeProvider::EnableSasl(bool enable) {
    std::lock_guard<std::mutex> hold(State_->Lock);
    State_->Sasl = enable;
}

void TFakeProvider::AnnouncePipelining(bool announce) {
    std::lock_guard<std::mutex> hold(State_->Lock);
    State_->Pipelining = announce;
}

int TFakeProvider::InputWaits() const {
    std::lock_guard<std::mutex> hold(State_->Lock);
    return State_->InputWaits;
}

// Forces STLS and STARTTLS to be advertised even where the command itself is refused.
void TFakeProvider::OfferStls(bool offer) {
    std::lock_guard<std::mutex> hold(State_->Lock);
    State_->Stls = offer;
}

void TFakeProvider::SetTls(TFakeTls mode, const std::string& certificateFile,
                           const std::string& keyFile) {
    std::lock_guard<std::mutex> hold(State_->Lock);
    State_->Tls = mode;
    State_->CertificateFile = certificateFile;
    State_->KeyFile = keyFile;
}

// Read when each session is built; a Text replaces the built-in greeting for every later
// connection.
void TFakeProvider::SetGreeting(const TFakeReply& reply) {
    std::lock_guard<std::mutex> hold(State_->Lock);
    State_->Greeting = reply;
}

void TFakeProvider::Script(const std::string& verb, const TFakeReply& reply) {
    std::lock_guard<std::mutex> hold(State_->Lock);
    // The verb is upper-cased to match SplitCommand. Script("retr", A) followed by Script("RETR",
    // B) answers the first RETR with A, the second with B and the third with the built-in reply.
    State_->Scripts[UpperCaseAscii(verb)].push_back(reply);
}

void TFakeProvider::ClearScripts() {
    std::lock_guard<std::mutex> hold(State_->Lock);
    State_->Scripts.clear();
}

std::vector<std::string> TFakeProvider::Commands() const {
    std::lock_guard<std::mutex> hold(State_->Lock);
    return State_->Commands;
}

std::string TFakeProvider::Received() const {
    std::lock_guard<std::mutex> hold(State_->Lock);
    return State_->Received;
}

std::vector<TFakeMail> TFakeProvider::Mails() const {
    std::lock_guard<std::mutex> hold(State_->Lock);
    return State_->Mails;
}

std::vector<std::string> TFakeProvider::DeletedUids() const {
    std::lock_guard<std::mutex> hold(State_->Lock);
    return State_->Deleted;
}

// The ids in the shared mailbox, in its current order, after any deletions at QUIT.
std::vector<std::string> TFakeProvider::MailboxUids() const {
    std::lock_guard<std::mutex> hold(State_->Lock);
    std::vector<std::string> uids;
    for (const TFakeMessage& m : State_->Mailbox)
        uids.push_back(m.Uid);
    return uids;
}

std::vector<TFakeMessage> TFakeProvider::Mailbox() const {
    std::lock_guard<std::mutex> hold(State_->Lock);
    return State_->Mailbox;
}

// Entries from index from onward; a from at or past the end gives none. With three logged
// connections, from 1 returns the last two.
std::vector<TFakePop3Connection> TFakeProvider::Pop3Connections(size_t from) const {
    std::lock_guard<std::mutex> hold(State_->Lock);
    if (from >= State_->Pop3Log.size())
        return {};
    return {State_->Pop3Log.begin() + static_cast<std::ptrdiff_t>(from), State_->Pop3Log.end()};
}

int TFakeProvider::Connections() const {
    std::lock_guard<std::mutex> hold(State_->Lock);
    return State_->Connections;
}

int TFakeProvider::OpenConnections() const {
    std::lock_guard<std::mutex> hold(State_->Lock);
    return State_->Open;
}

// Lets a test compute the APOP digest the server expects.
std::string TFakeProvider::ApopTimestamp() const {
    std::lock_guard<std::mutex> hold(State_->Lock);
    return State_->Timestamp;
}

struct TFakePop3Dialogue::TImpl {
    explicit TImpl(std::shared_ptr<TState> state) : Core(std::move(state)) {}
    TPop3Core Core;
};

// Shares the provider's state, so a POP3 provider gets a new Pop3Log entry and the dialogue sees
// and changes the same mailbox.
TFakePop3Dialogue::TFakePop3Dialogue(const TFakeProvider& provider)
    : Impl_(std::make_unique<TImpl>(provider.State_)) {}

TFakePop3Dialogue::~TFakePop3Dialogue() = default;

std::string TFakePop3Dialogue::Greeting() const {
    return Impl_->Core.Greeting();
}

// Without a socket, only CutAt is applied from a script's pacing; delays, chunks and the Close
// flag have no effect here. A cut reply is logged as cut and always reports close.
std::string TFakePop3Dialogue::Answer(const std::string& line, bool& close) {
    TFakeReply how;
    close = false;
    std::string reply = Impl_->Core.Answer(line, close, how);
    if (how.CutAt) {
        Impl_->Core.ReplyCut();
        reply.resize(std::min(*how.CutAt, reply.size()));
        close = true;
    }
    return reply;
}
