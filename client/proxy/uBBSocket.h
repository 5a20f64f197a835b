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
//
// Pairs and handlers that end are released with deleteLater. A program that
// destroys its listeners after its event loop has ended lets them go with
// QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete).
//
// Nothing here waits: sending queues what the network cannot take at once
// and the event loop sends it; closing a connection first delivers what was
// queued on it.

#include "platform/Exceptions.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TAccount; // the client shell's account; this layer only passes it on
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
// the connection concerned.
using TSocketProc = std::function<void(QObject* sender, QTcpSocket* socket)>;
using TPairProc = std::function<void(TPairSocket* pair)>;
// sender and socket as above. errorCode (a WinSock-style number, see
// SocketErrorCode) may be changed by the handler; errors never go further
// than this callback either way. A peer that closes is not an error.
using TSocketErrorProc =
    std::function<void(QObject* sender, QTcpSocket* socket, TErrorEvent event, int& errorCode)>;
using TAccountProc = std::function<void(TAccount* account)>;
// The handler "class": makes one handler per pair. Use TPairData::Class<T>().
using THandlerClass = std::function<TPairData*(TAccount* account)>;
using TListenerProc = std::function<void(TBBSocket* listener, TPairSocket* pair)>;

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
    // Empty: every interface; digits, dots and blanks: an address;
    // anything else: a host name, looked up when the listener opens.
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
    TAccount* Account = nullptr;
    TAccountProc OnAccept;      // each accepted connection, before anything else of it runs
    THandlerClass HandlerClass; // when set, one handler per pair serves both routes
};

// A listening socket of one account and protocol. Listens from its
// construction on; destroying it closes every open pair.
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
    // Runs when a pair's local connection has ended (either side closed it),
    // but not when the listener itself is closed.
    TListenerProc DisconnectForward;

    bool Active() const { return isListening(); }
    // false: stop listening and close every open pair; true: listen again
    // (raises ESocketError).
    void SetActive(bool active);
    // The port actually listened on (LocalPort, or the system's choice for 0).
    quint16 Port() const { return serverPort(); }
    // The pairs that are open (not yet closing), oldest first.
    std::vector<TPairSocket*> Pairs() const;

protected:
    void incomingConnection(qintptr handle) override;

private:
    void Listen();
    void ClosePairs(bool destroying);

    const rSetup Setup_;
};

// The accepted local connection of the mail program. Owns its outgoing
// connection; made and freed by its listener only.
class TPairSocket : public QTcpSocket {
    Q_OBJECT
public:
    // What one side may hold queued for its peer, and what each side
    // buffers of what it receives, before the pair stops reading from the
    // other side. A provider that sends faster than the mail program reads
    // (a large message) is then slowed by TCP rather than held in memory.
    static constexpr qint64 kMaxQueued = 256 * 1024;

    ~TPairSocket() override;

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
    // The pair has ended: its connections are closed or closing and it will
    // be freed as soon as none of its events is running.
    bool Closing() const { return Closing_; }
    void WriteLog(const std::string& text);

private:
    friend class TBBSocket;
    friend class TPairFrame;
    explicit TPairSocket(TBBSocket* listener);

    void Start();
    void AttachHandler(TPairData* handler);
    void CreateSlave();
    // Forwards what has arrived on from (this pair or its Slave) through
    // that side's route to the other side.
    void Relay(QTcpSocket* from);
    // The side that text from from goes to has more queued than its peer
    // has taken: from is not read until that has gone out.
    bool Backlogged(const QTcpSocket* from) const;
    // to has sent some of its queue: the other side may be read again.
    void Drained(QTcpSocket* to);
    void SlaveConnectedEvent();
    void SlaveStateChanged(QAbstractSocket::SocketState state);
    void LocalStateChanged(QAbstractSocket::SocketState state);
    void SocketError(QTcpSocket* socket, QAbstractSocket::SocketError error);
    // Closes both connections, tells the handler, and frees the pair once
    // no frame of it is on the stack. Runs once.
    void Shutdown();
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
};

// The outgoing connection to the provider's server.
class TSlaveSocket : public QTcpSocket {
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
    explicit TPairData(TAccount* account);
    ~TPairData() override;

    // The account whose listener accepted the pair (none in a test without
    // accounts).
    TAccount* Account() const { return Account_; }

    // Text from the mail program / from the provider; the base leaves text
    // and pass as they are, so everything is forwarded.
    virtual void ClientData(std::string& text, bool& pass);
    virtual void ServerData(std::string& text, bool& pass);

    // Sends to the provider through the pair's outgoing connection (logs
    // when it cannot), or to the mail program. Nothing once the pair is gone.
    void SendToServer(const std::string& text);
    void SendToClient(const std::string& text);
    // The mail program's connection is still connected. Safe from any thread.
    bool ClientConnected() const { return Connected_.load(); }
    // A call from the socket layer into this handler is on the stack.
    bool Busy() const { return Depth_ > 0; }

    // The pair this handler serves; none once the pair has ended.
    TPairSocket* Pair() const { return Pair_; }
    // The pair has ended. Safe from any thread.
    bool PairGone() const { return PairGone_.load(); }

    template <class T> static THandlerClass Class() {
        return [](TAccount* account) -> TPairData* { return new T(account); };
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
    TAccount* const Account_;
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
// (if not empty), closes the outgoing connection if it is connected, then
// closes the local connection. Both closes deliver what was sent first.
void CloseWithReply(TPairSocket* pair, const std::string& text);

// The WinSock-style number shown for a socket error ("SOCKET ERROR 10061").
int SocketErrorCode(QAbstractSocket::SocketError error);
