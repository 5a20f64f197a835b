#pragma once
// The proxy sockets: a listener per account and protocol, a pair for each
// accepted connection of the mail program, the pair's outgoing connection to
// the provider, and the base class of per-connection protocol handlers.
//
// Everything here runs on the thread that created the listener (the main
// thread of the client). Routes and handlers may run the event loop
// (PumpUntil), so events of other connections - and of the same pair - can
// run nested inside them. The rules that keep that safe:
//
// - A pair counts the frames of its own events that are on the stack. When
//   either side ends, the pair is closed at once (sockets closed, handler
//   told) but its memory is released only when no frame of it is left, by a
//   deleteLater issued from the outermost frame.
// - A listener may be destroyed while one of its pairs is busy (say, inside
//   a route that pumps): such a pair is closed and detached, and frees
//   itself when its frames unwind. A listener must not be destroyed from
//   inside its own listening socket's events; no code here does that.
// - Callbacks are copied before they are called, so a route or setup field
//   replaced while it runs does not destroy the running function.
// - Objects that may vanish during a nested loop are held through QPointer
//   and checked after every call that may pump.
// - One side of a pair is read by one loop at a time: a read of that side
//   asked for while its loop is on the stack (a route that pumps) is left
//   to that loop, so chunks never overtake each other.
//
// Pairs and handlers that end are released with deleteLater. A program that
// destroys its listeners after its event loop has ended lets them go with
// QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete).
//
// Nothing here waits: sending queues what the network cannot take at once
// and the event loop sends it; closing a connection first delivers what was
// queued on it, and the mail program's connection is closed only once the
// mail program has ended its sending too (or gone quiet), so a reset never
// destroys the last reply on its way. A provider that answers and closes
// while text is still on its way to it (a refusal in the middle of a
// message) is heard: its answer reaches the mail program, and the pair
// ends. Memory stays bounded whatever the speeds: a side is read only while
// what waits to be sent to the other side (and what the handler holds back
// of it) stays under TPairSocket::kMaxQueued; reading goes on as the queue
// drains.
//
// The mail program's connection is a plain non-blocking socket of this
// layer's own rather than a QTcpSocket, because the mail program may end
// its sending (a half-close, after QUIT) and still wait for the reply:
// QTcpSocket closes the whole connection, queued replies included, as soon
// as the peer's sending ends.

#include "platform/Exceptions.h"

#include "client/proxy/uProviderTls.h"
#include "client/session/uSessionEngine.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QSslError>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QSocketNotifier;
class QTimer;

struct TAccountRecord; // the account served (the shell's TAccount); this layer only passes it on
class TBBSocket;
class TPairSocket;
class TSlaveSocket;
class TPairData;

// Where a socket error happened.
enum TErrorEvent { eeGeneral, eeSend, eeReceive, eeConnect, eeDisconnect, eeAccept, eeLookup };

// A filter of text on its way through a pair. It may replace the text;
// clearing pass (true on entry) stops this one chunk from being forwarded.
// A route sees the chunks as they arrive: no line assembly here.
using TRoute = std::function<void(std::string& text, bool& pass)>;
using TLogProc = std::function<void(const std::string& text)>;
// sender: the object whose event it is (the listener for the mail program's
// connection, the outgoing connection itself for the provider's); socket:
// the connection concerned (none for the mail program's connection, which
// is not a QTcpSocket).
using TSocketProc = std::function<void(QObject* sender, QTcpSocket* socket)>;
using TPairProc = std::function<void(TPairSocket* pair)>;
// sender and socket as above. errorCode (a WinSock-style number, see
// SocketErrorCode) may be changed by the handler; errors never go further
// than this callback either way. A peer that closes is not an error.
using TSocketErrorProc =
    std::function<void(QObject* sender, QTcpSocket* socket, TErrorEvent event, int& errorCode)>;
using TAccountProc = std::function<void(TAccountRecord* account)>;
// The handler "class": makes one handler per pair. Use TPairData::Class<T>().
using THandlerClass = std::function<TPairData*(TAccountRecord* account)>;
using TListenerProc = std::function<void(TBBSocket* listener, TPairSocket* pair)>;
// A protocol's error reply to the mail program, made from the reason
// ("cannot reach pop.example.org:110: connection refused"), line end
// included.
using TErrorReplyProc = std::function<std::string(const std::string& reason)>;
// The provider's connection came up (failure empty) or could not be made
// or secured; where is "host:port", failure the whole reason as the mail
// program is told it ("cannot reach pop.example.org:110: connection
// refused", "no secure connection to pop.example.org:995: ...").
using TProviderStatusProc =
    std::function<void(const std::string& where, const std::string& failure)>;
// The provider's connection goes on unencrypted because the provider does
// not offer TLS and the account does not require it; why says so.
using TUnencryptedProc = std::function<void(const std::string& where, const std::string& why)>;

// A listener that cannot listen (port in use, bad local address).
class ESocketError : public ECorvessa {
public:
    using ECorvessa::ECorvessa;
    const char* ClassName() const noexcept override { return "ESocketError"; }
};

// The settings of one listener, copied into the listener and again into
// every pair it accepts. Neither changes its copy: what a pair does is
// read from here, once.
struct rSetup {
    std::int32_t LocalPort = 0; // 0: the system chooses (see TBBSocket::Port)
    // Empty: every interface. Otherwise one or more entries separated by
    // commas, each listened on: digits, dots and blanks, or an IPv6 address,
    // is an address; anything else a host name, looked up when the listener
    // opens (every address it has). An address the system does not have
    // (::1 without IPv6) is left out as long as another one is listened on.
    std::string LocalHost;
    bool ConnectAtOnce = false; // open the outgoing connection as the pair is made
    std::string RemoteHost;     // provider's host name (empty when RemoteAddress is used)
    std::string RemoteAddress;  // provider's numeric address (empty when RemoteHost is used)
    std::int32_t RemotePort = 0;
    TRoute ServerRoute;         // text from the provider, when there is no handler
    TRoute ClientRoute;         // text from the mail program, when there is no handler
    TLogProc Log;               // diagnostic texts of each pair
    TSocketProc OnSlaveConnect; // the outgoing connection is established
    TPairProc OnPairCreated;
    TSocketErrorProc OnError; // errors of both connections of a pair
    TAccountRecord* Account = nullptr;
    TAccountProc OnAccept;      // each accepted connection, before anything else of it runs
    THandlerClass HandlerClass; // when set, one handler per pair serves both routes
    // Tells the mail program, in its own protocol, why its connection is
    // not served: the provider cannot be reached, or no connection can be
    // opened. The connection closes after it. None: it closes without a
    // word.
    TErrorReplyProc ErrorReply;
    // Each attempt to reach the provider, as it ends.
    TProviderStatusProc OnProviderStatus;
    // How the provider's connection is secured. Whatever the mode, a
    // certificate is verified (the system's trust store and Tls.CaFile,
    // the host name checked) and nothing of the mail program reaches the
    // provider before the connection is as secure as asked; a failure ends
    // the pair with the ErrorReply and OnProviderStatus.
    rProviderTls Tls;
    // Each connection that goes on unencrypted in tmStartTlsIfOffered.
    TUnencryptedProc OnUnencrypted;
    // How long the provider may take to answer (the look-up, the connect
    // and its first text, the greeting); then it counts as unreachable.
    int ConnectTimeoutMs = 30000;
    // Once the mail program has ended its sending with a request the
    // provider has not answered yet, how long the pair goes on waiting for
    // more from the provider (each chunk from it or to it starts the wait
    // anew) before it closes; when the provider spoke last, at most a
    // second. The provider closing ends it at once.
    int HalfCloseWaitMs = 10000;
};

// A listening socket of one account and protocol. Listens from its
// construction on; destroying it closes every open pair.
//
// When the process runs out of descriptors, accepting pauses for a moment
// (the listener would otherwise be woken at once, again and again, by the
// connection it cannot take), the error log says so once, and the
// connections that wait meanwhile are refused with the protocol's error
// reply rather than left hanging.
class TBBSocket : public QTcpServer {
    Q_OBJECT
public:
    // Raises ESocketError with a readable text when it cannot listen.
    explicit TBBSocket(const rSetup& setup, QObject* parent = nullptr);
    ~TBBSocket() override;

    const rSetup& Setup() const { return Setup_; }
    // Runs for each accepted connection after OnAccept and before the
    // provider is contacted or a handler exists. It may run the event loop
    // and show dialogs; an exception leaving it closes the connection (the
    // silent abort quietly, anything else is also handed to the program's
    // exception handler).
    TListenerProc ConnectForward;
    // Runs when a pair has ended (either side closed it, or the session was
    // refused), but not when the listener itself is closed.
    TListenerProc DisconnectForward;

    bool Active() const { return isListening(); }
    // false: stop listening and close every open pair; true: listen again
    // (raises ESocketError).
    void SetActive(bool active);
    // The port actually listened on (LocalPort, or the system's choice for 0).
    quint16 Port() const { return serverPort(); }
    // Every address listened on, the first one's (serverAddress()) first.
    std::vector<QHostAddress> Addresses() const;
    // The pairs that are open (not yet closing), oldest first.
    std::vector<TPairSocket*> Pairs() const;

    // How long accepting pauses after the system refused a connection.
    static constexpr int kAcceptPauseMs = 250;
    // A failure to accept after this long without one is logged again.
    static constexpr int kAcceptQuietMs = 60000;

protected:
    void incomingConnection(qintptr handle) override;

private:
    void Listen();
    void StopListening();
    void Accept(qintptr handle);
    void AcceptFailed(QTcpServer* server);
    void RefuseWaiting(QTcpServer* server);
    void ResumeAccepting();
    void ClosePairs(bool destroying);

    const rSetup Setup_;
    // Listening sockets for the addresses after the first one (children).
    std::vector<QTcpServer*> Further_;
    QTimer* AcceptPause_ = nullptr;
    QElapsedTimer LastAcceptFailure_;
};

// The accepted local connection of the mail program, and the pair it
// makes with its outgoing connection to the provider (owned). Made and
// freed by its listener only.
class TPairSocket : public QObject {
    Q_OBJECT
public:
    ~TPairSocket() override;

    // At most this much waits to be sent to a side (with what the handler
    // holds back of the other side's text) while the other side is still
    // read.
    static constexpr qint64 kMaxQueued = 1024 * 1024;
    // One read takes at most this much.
    static constexpr qint64 kChunk = 256 * 1024;

    // The listener's settings as they were when this pair was accepted.
    const rSetup& Setup() const { return Setup_; }
    // The outgoing connection (owned); none until the pair is set up.
    TSlaveSocket* Slave() const { return Slave_; }
    // The pair's handler (not owned); none without a HandlerClass, and none
    // once the pair has ended.
    TPairData* Handler() const { return Handler_; }

    // The listener that accepted this pair; none once it has been destroyed.
    TBBSocket* Listener() const { return Listener_; }
    // Opens (a look-up and connect, asynchronous) or closes the outgoing
    // connection and logs the resulting state.
    void SetSlaveActive(bool active);
    // Is the outgoing connection connected? Logs when there is none.
    bool SlaveConnected();
    // Sends to the provider, or logs why it cannot (the text is lost then).
    void SendToSlave(const std::string& text);
    // Sends to the mail program; what its connection cannot take at once
    // waits here. Nothing once that connection is closed or closing.
    void SendToMailProgram(const std::string& text);
    void SendToMailProgram(std::string&& text);
    // Ends the pair: both connections close once what was queued on them
    // has gone out, and the handler learns that its pair is gone.
    void Close();
    // The pair has ended: its connections are closed or closing and it will
    // be freed as soon as none of its events is running.
    bool Closing() const { return Closing_; }
    void WriteLog(const std::string& text);
    // Reading that paused for the bound is tried again. A handler that has
    // let go of text it held back calls this.
    void ReadAgain();

    // --- the mail program's connection ---
    // ConnectedState while it is open (also once the mail program has
    // ended its sending), ClosingState while the pair has ended and what
    // was queued goes out, UnconnectedState once closed.
    QAbstractSocket::SocketState state() const;
    QHostAddress peerAddress() const { return PeerAddress_; }
    quint16 peerPort() const { return PeerPort_; }
    // What the mail program has sent that is not read yet.
    qint64 bytesAvailable() const;
    // Everything read from the mail program so far.
    qint64 ReadFromMailProgram() const { return ReadFromMailProgram_; }
    // The mail program has ended its sending (a half-close or a close).
    bool MailProgramEnded() const { return Ended_[sMailProgram]; }
    // What waits to be sent to either side.
    qint64 QueuedToMailProgram() const { return OutBytes_; }
    qint64 QueuedToProvider() const;

private:
    friend class TBBSocket;
    friend class TPairFrame;
    enum TSide { sMailProgram = 0, sProvider = 1 };
    enum TEnd { enGraceful, enAbort, enListenerGone };

    TPairSocket(TBBSocket* listener, qintptr descriptor);

    void Start();
    void AttachHandler(TPairData* handler);
    void CreateSlave();
    // Forwards what has arrived on from through that side's route to the
    // other side, while the bound allows.
    void Relay(TSide from);
    // One chunk of from, at most size bytes, into buffer: its size, 0 when
    // nothing waits, -1 when from has ended its sending.
    qint64 ReadChunk(TSide from, char* buffer, qint64 size);
    // What waits to be sent on of from's text (and what the handler holds
    // back of it). Reading from pauses at the bound and goes on once that
    // has halved, so a draining queue does not wake it for every chunk.
    qint64 Waiting(TSide from) const;
    bool Pressed(TSide from) const { return Waiting(from) >= kMaxQueued; }
    bool Relieved(TSide from) const { return Waiting(from) < kMaxQueued / 2; }
    // movable: the text may be taken over when it has to wait.
    void SendToMailProgram(const std::string& text, std::string* movable);
    void ScheduleResume();
    void Resume();
    void InputEnded(TSide side);
    void UpdateReadNotifier();
    // What the mail program's connection takes now of size bytes at data:
    // their count, or -1 when it has failed (the pair then ends).
    qint64 SendNow(const char* data, size_t size);
    void WriteOut();
    // Ends our sending to the mail program and closes its connection; with
    // Lingering_, only once the mail program has ended its sending too.
    void CloseLocal();
    // What the mail program sends once the pair has ended is read and
    // dropped (Lingering_): false once it has ended its sending or its
    // connection has failed.
    bool DiscardUnread();
    void Linger();
    // To the provider's connection (dropped while it is not connected).
    void SendToProvider(const std::string& text);
    // The provider has sent text that Qt has not taken in from the network.
    bool ProviderTextUnread() const;
    void WriteDeferred();
    // A write met the provider's reset: what it said before is still read
    // and relayed, then the pair ends as when the provider closes.
    void ProviderReset();
    void MailProgramFailed(int error, TErrorEvent event);
    void SlaveConnectedEvent();
    void SlaveStateChanged(QAbstractSocket::SocketState state);
    void SlaveError(QAbstractSocket::SocketError error);
    // The provider could not be reached (error, in words reason): reported,
    // the mail program told, the pair ended.
    void ProviderUnreachable(QAbstractSocket::SocketError error, const std::string& reason);
    // The connection could not be secured as asked (why in words): the same.
    void ProviderInsecure(const std::string& why);
    // failure: the whole reason ("cannot reach ...").
    void ProviderFailed(QAbstractSocket::SocketError error, const std::string& failure);
    // Trust and verification of the provider's certificate; false (and the
    // pair ended) when the account's CA File cannot be used.
    bool ConfigureTls();
    // The provider's text while the STLS/STARTTLS dialogue runs.
    void Upgrade();
    void SlaveEncrypted();
    void SlaveSslErrors(const QList<QSslError>& errors);
    // The connection to the provider is as secure as asked after an
    // upgrade dialogue: what the handler sent meanwhile goes out, the
    // provider's greeting (and what followed it) is handed on as if it had
    // just arrived, and the mail program is read again.
    void ProviderReady(std::string greeting);
    // One chunk from a side through its route to the other side.
    void PassOn(TSide from, std::string& text);
    // The provider's first text has come: it counts as reached.
    void ProviderAnswered();
    std::string ProviderWhere() const;
    void ReportError(QObject* sender, QTcpSocket* socket, TErrorEvent event, int code);
    void RestartHalfCloseWait();
    // Ends the pair (runs once): tells the handler, closes the provider's
    // connection and the mail program's, gracefully (queued text goes out
    // first) or at once, and frees the pair when nothing of it is left.
    void Shutdown(TEnd how);
    void ReleaseWhenDone();
    void LeaveFrame();

    const rSetup Setup_;
    // Text from the mail program goes through LocalRoute_: the handler's
    // ClientData, else Setup_.ClientRoute. Each pair has its own, so two
    // connections open at once on one listener never share a route or its
    // state. Text from the provider goes through ServerRoute_ likewise.
    TRoute LocalRoute_;
    TRoute ServerRoute_;
    TSlaveSocket* Slave_ = nullptr;
    QPointer<TPairData> Handler_;
    QPointer<TBBSocket> Listener_;
    int Busy_ = 0;
    bool Closing_ = false;
    bool ReleaseAsked_ = false;
    bool SlaveWasConnected_ = false;
    bool Unreachable_ = false;
    bool Answered_ = false;
    bool Started_ = false;
    // The STLS/STARTTLS dialogue and the handshake after it run: the mail
    // program is not read, and what the handler sends to the provider
    // waits in HeldForProvider_.
    bool Upgrading_ = false;
    std::unique_ptr<TStartTlsDialogue> Dialogue_;
    std::string Greeting_;
    std::string HeldForProvider_;
    // The handshake with the provider has succeeded.
    bool Encrypted_ = false;
    // Why the provider's certificate did not verify, when it did not.
    std::string CertificateErrors_;

    // The mail program's connection.
    int Fd_ = -1;
    QSocketNotifier* ReadNotifier_ = nullptr;
    QSocketNotifier* WriteNotifier_ = nullptr;
    QHostAddress PeerAddress_;
    quint16 PeerPort_ = 0;
    std::deque<std::string> Out_; // to the mail program, oldest first
    size_t OutSent_ = 0;          // of Out_.front()
    qint64 OutBytes_ = 0;
    qint64 ReadFromMailProgram_ = 0;

    // Per side: its sending has ended; its reading waits for the bound;
    // a loop reads it; text read from it was sent back to it (a handler
    // answering on the same side), so its own queue bounds it too.
    bool Ended_[2] = {false, false};
    bool EndHandled_[2] = {false, false};
    bool Paused_[2] = {false, false};
    bool Reading_[2] = {false, false};
    bool FeedsItself_[2] = {false, false};
    int RelayingFrom_ = -1;
    bool ResumePosted_ = false;
    // The last text read came from the mail program (not the provider).
    bool LastFromMailProgram_ = false;
    // The provider's connection was reset under a write; nothing more is
    // sent to it.
    bool ProviderReset_ = false;
    // TLS: text for the provider that waits until Qt has taken in what the
    // provider sent (see SendToProvider), and how often it waited.
    std::string Deferred_;
    int DeferredTries_ = 0;
    // The pair has ended and the mail program has not yet ended its
    // sending: its text is read and dropped until it does.
    bool Lingering_ = false;
    int HalfCloseWaitMs_ = 0;

    QTimer* ConnectTimer_ = nullptr;
    QTimer* HalfCloseTimer_ = nullptr;
    QTimer* DrainTimer_ = nullptr;
    QTimer* LingerTimer_ = nullptr;
    QTimer* DeferTimer_ = nullptr;
};

// The outgoing connection to the provider's server; plain until its pair
// makes it encrypted.
class TSlaveSocket : public QSslSocket {
    Q_OBJECT
public:
    explicit TSlaveSocket(TPairSocket* pair);
    TPairSocket* Pair;
};

// Base of the per-connection protocol handlers. The base relays everything.
//
// Lifetime: a handler is made per pair (HandlerClass) and is not owned by
// it; it outlives its pair. The socket layer counts its calls into the
// handler (ClientData, ServerData) that are on the stack: these may run the
// event loop, so they nest. When the pair ends, the layer sets PairGone,
// clears Pair and calls PairEnded() once. The base PairEnded() releases the
// handler (deleteLater) as soon as none of those calls is on the stack. A
// handler that has other owners or callers (timers, windows) overrides
// PairEnded() and frees itself its own way, and must not free itself while
// Busy() holds. Code that keeps a handler across a pump holds a
// QPointer<TPairData> to it.
class TPairData : public QObject {
    Q_OBJECT
public:
    explicit TPairData(TAccountRecord* account);
    ~TPairData() override;

    // The account whose listener accepted the pair (none in a test without
    // accounts).
    TAccountRecord* Account() const { return Account_; }

    // Text from the mail program / from the provider; the base leaves text
    // and pass as they are, so everything is forwarded.
    virtual void ClientData(std::string& text, bool& pass);
    virtual void ServerData(std::string& text, bool& pass);
    // The provider has closed its connection after all it sent has been
    // handed in; the pair ends when this returns. A handler may still send
    // a last word to the mail program (a command it owes an answer).
    virtual void ServerEnded() {}
    // The pair has started: the handler is attached and the provider's
    // connection made (or left to the handler to open, see rSetup
    // ConnectAtOnce and TPairSocket::SetSlaveActive).
    virtual void PairStarted() {}

    // Sends to the provider through the pair's outgoing connection (logs
    // when it cannot), or to the mail program. Nothing once the pair is gone.
    void SendToServer(const std::string& text);
    void SendToClient(const std::string& text);
    void SendToClient(std::string&& text);
    // How much text from one side the handler holds back (received, not
    // yet sent on). It counts against the bound of that side's reading, so
    // a handler that holds text back makes the pair stop reading rather
    // than hold without limit; one that lets go of it calls
    // Pair()->ReadAgain(). The base holds nothing.
    virtual std::size_t HeldFrom(TPeer /*from*/) const { return 0; }
    // The mail program's connection is still connected. Safe from any thread.
    bool ClientConnected() const { return Connected_.load(); }
    // A call from the socket layer into this handler is on the stack.
    bool Busy() const { return Depth_ > 0; }

    // The pair this handler serves; none once the pair has ended.
    TPairSocket* Pair() const { return Pair_; }
    // The pair has ended. Safe from any thread.
    bool PairGone() const { return PairGone_.load(); }

    template <class T> static THandlerClass Class() {
        return [](TAccountRecord* account) -> TPairData* { return new T(account); };
    }

protected:
    // Called once, after PairGone is set and Pair cleared.
    virtual void PairEnded();
    // Frees the handler as soon as no call of the socket layer into it is
    // on the stack.
    void ReleaseWhenIdle();

private:
    friend class TPairSocket;
    friend class THandlerFrame;
    TAccountRecord* const Account_;
    TPairSocket* Pair_ = nullptr;
    std::atomic<bool> PairGone_{false};
    int Depth_ = 0;
    bool ReleasePending_ = false;
    std::atomic<bool> Connected_{false};
};

// Sends the whole text on a connection. Nothing happens when the connection
// is absent or not connected, or the text is empty. NUL bytes are sent like
// any other byte. Whatever the socket cannot take at once is queued and
// sent as the event loop runs; nothing here blocks. Failures end the
// attempt silently.
void SendAll(QTcpSocket* connection, const std::string& text);

// Ends a session: when the local connection is connected, sends text there
// (if not empty), then closes the outgoing connection and the local one.
// Both closes deliver what was sent first.
void CloseWithReply(TPairSocket* pair, const std::string& text);

// The WinSock-style number shown for a socket error ("SOCKET ERROR 10061").
int SocketErrorCode(QAbstractSocket::SocketError error);
