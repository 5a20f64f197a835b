#pragma once
// A scripted mail provider for tests: a POP3 or an SMTP server on loopback
// that speaks the real protocol, records everything it receives, and lets a
// test control each reply exactly (its text, how it is cut into chunks, the
// pauses between them, closing the connection after it).
//
// It runs either on a thread of its own with its own event loop (so a test
// can wait for a child process while it serves) or in the thread that
// starts it, served by that thread's event loop. Every member is safe to
// call from any thread; scripts and the mailbox may be changed while it
// runs and count from the next command or connection on.

#include <QtGlobal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

enum class TFakeProtocol { Pop3, Smtp };

// How the fake provider speaks TLS: not at all, from the first byte
// (implicit, as on ports 995 and 465), or after STLS/STARTTLS.
enum class TFakeTls { None, Implicit, StartTls };

// How to answer one command (or greet, or end the DATA of a message).
struct TFakeReply {
    // The exact bytes to send instead of the built-in reply; the command then
    // has no other effect (a scripted "-ERR" to PASS leaves the login open).
    // None: the built-in reply, with its effects, paced as below.
    std::optional<std::string> Text;
    // Sizes of the leading pieces; whatever is left follows as the last one.
    std::vector<size_t> Chunks;
    int PauseMs = 20;   // between two pieces
    int DelayMs = 0;    // before the first piece
    bool Close = false; // close the connection once the reply is out
    // Only the first CutAt bytes of the reply go out, and then the
    // connection closes: a provider that drops in the middle of a reply.
    // The command has its effects all the same (a built-in QUIT cut at 0
    // has deleted what was marked; its "+OK" never arrives).
    std::optional<size_t> CutAt;

    static TFakeReply Say(std::string text) {
        TFakeReply r;
        r.Text = std::move(text);
        return r;
    }
};

// A message in the POP3 mailbox. Lone LF line ends become CRLF, and a
// missing final line end is added, so the size is that of the served text.
struct TFakeMessage {
    std::string Text;
    std::string Uid; // empty: "uid-<number>" in the order the mailbox was set
};

// A message received over SMTP.
struct TFakeMail {
    std::string From;                    // the MAIL FROM path, e.g. "<a@b.test>" (no parameters)
    std::vector<std::string> Recipients; // the RCPT TO paths
    std::string Data;                    // dot-unstuffed, CRLF line ends, without the final "."
};

// One POP3 connection as the provider saw it, for tests that check what a
// client asked for against the mailbox it was served.
struct TFakePop3Connection {
    std::vector<std::string> Commands; // its command lines, in order
    // The mailbox as the login found it: message n is Maildrop[n - 1].
    std::vector<TFakeMessage> Maildrop;
    // The index in Commands of the command whose reply a script cut short
    // (TFakeReply::CutAt); -1: none was.
    int CutCommand = -1;
    // QUIT came in the transaction state: what was marked is deleted.
    bool QuitDone = false;
    std::vector<TFakeMessage> Deleted; // what that QUIT took out of the mailbox
    bool Open = true;
};

class TFakeProvider {
public:
    enum TThreadMode { OwnThread, ThisThread };

    explicit TFakeProvider(TFakeProtocol protocol);
    ~TFakeProvider(); // stops
    TFakeProvider(const TFakeProvider&) = delete;
    TFakeProvider& operator=(const TFakeProvider&) = delete;

    // Listens on 127.0.0.1, at a port the system chooses when port is 0.
    void Start(TThreadMode mode = OwnThread, quint16 port = 0);
    // Closes the listener and every connection; waits for its thread.
    void Stop();
    quint16 Port() const;

    // --- set-up ---
    void SetMailbox(std::vector<TFakeMessage> messages);
    void AddMessage(const std::string& text, const std::string& uid = "");
    // Only this login is accepted (POP3 USER/PASS and APOP, SMTP AUTH LOGIN);
    // none set: any login is accepted.
    void SetLogin(const std::string& user, const std::string& password);
    // POP3: put an APOP timestamp in the greeting and accept APOP.
    void EnableApop(bool enable);
    // POP3: list "SASL PLAIN LOGIN" in CAPA and accept AUTH PLAIN and AUTH
    // LOGIN (RFC 5034), with or without an initial response.
    void EnableSasl(bool enable);
    // List "STLS" in CAPA (SMTP: "STARTTLS" in the EHLO reply) whatever the
    // TLS mode, even over TLS: to see whether a client asks for it, or
    // whether a proxy hides it. Without TLS the command itself is refused.
    void OfferStls(bool offer);
    // POP3: list "PIPELINING" in CAPA (RFC 2449); the provider answers
    // pipelined commands in order either way.
    void AnnouncePipelining(bool announce);
    // Speaks TLS with the certificate (chain) and key of the PEM files;
    // StartTls offers STLS/STARTTLS until the connection is encrypted. Set
    // before Start.
    void SetTls(TFakeTls mode, const std::string& certificateFile, const std::string& keyFile);
    // The greeting: a replacement text, a delay, chunks, or a close.
    void SetGreeting(const TFakeReply& reply);
    // Answers the next command with this verb ("RETR", "MAIL", ...; letter
    // case ignored) as told; several scripts for one verb are used in turn.
    // SMTP: the verb "." scripts the reply to the end of a message's DATA.
    void Script(const std::string& verb, const TFakeReply& reply);
    // Forgets the scripts that have not been used.
    void ClearScripts();

    // --- what it received ---
    // Every command line of every connection, in order, without its CRLF
    // (SMTP message text is not included; AUTH exchanges are).
    std::vector<std::string> Commands() const;
    // Every byte received, all connections in order of arrival.
    std::string Received() const;
    std::vector<TFakeMail> Mails() const;
    // POP3: uids deleted at QUIT, and those still in the mailbox.
    std::vector<std::string> DeletedUids() const;
    std::vector<std::string> MailboxUids() const;
    // POP3: the messages still in the mailbox, and the connections so far
    // in the order they came, from the one numbered from (0: the first).
    std::vector<TFakeMessage> Mailbox() const;
    std::vector<TFakePop3Connection> Pop3Connections(size_t from = 0) const;
    int Connections() const;     // accepted so far
    int OpenConnections() const; // not yet closed
    // How often a connection had answered all the commands that had come
    // in and went back to waiting for input (all connections together).
    int InputWaits() const;
    // POP3: the timestamp of the greeting when APOP is enabled, "<...>".
    std::string ApopTimestamp() const;

    struct TState;

private:
    friend class TFakePop3Dialogue;
    class TThread;
    std::shared_ptr<TState> State_;
    std::unique_ptr<TThread> Thread_;
    std::unique_ptr<class QTcpServer> Server_; // ThisThread mode
};

// One POP3 dialogue with a fake provider's mailbox, without a socket: what
// the provider answers to each command line, scripts included (their
// pacing aside). Engine tests drive one in place of the network.
class TFakePop3Dialogue {
public:
    explicit TFakePop3Dialogue(const TFakeProvider& provider);
    ~TFakePop3Dialogue();
    TFakePop3Dialogue(const TFakePop3Dialogue&) = delete;
    TFakePop3Dialogue& operator=(const TFakePop3Dialogue&) = delete;

    std::string Greeting() const;
    // Records the line (without its line end) and returns the reply; close
    // is set when the provider ends the connection after it (a reply a
    // script cuts comes back cut).
    std::string Answer(const std::string& line, bool& close);

private:
    struct TImpl;
    std::unique_ptr<TImpl> Impl_;
};
