#include "client/proxy/uBBSocket.h"

#include "platform/AppException.h"
#include "shared/uRZUtil.h"

#include <QHostAddress>
#include <QHostInfo>
#include <unistd.h>

// Marks one event of a pair as running. The pair is never freed while a
// frame of it is on the stack; the outermost frame releases a pair that has
// ended meanwhile.
class TPairFrame {
public:
    explicit TPairFrame(TPairSocket* pair) : Pair_(pair) { ++pair->Busy_; }
    ~TPairFrame() {
        if (Pair_)
            Pair_->LeaveFrame();
    }
    TPairFrame(const TPairFrame&) = delete;
    TPairFrame& operator=(const TPairFrame&) = delete;

private:
    QPointer<TPairSocket> Pair_;
};

// Marks one call of the socket layer into a handler as running.
class THandlerFrame {
public:
    explicit THandlerFrame(TPairData* handler) : Handler_(handler) { ++handler->Depth_; }
    ~THandlerFrame() {
        if (Handler_ && --Handler_->Depth_ == 0 && Handler_->ReleasePending_)
            Handler_->deleteLater();
    }
    THandlerFrame(const THandlerFrame&) = delete;
    THandlerFrame& operator=(const THandlerFrame&) = delete;

private:
    QPointer<TPairData> Handler_;
};

namespace {

// Host names and addresses from the ini files may carry blanks.
QString HostText(const std::string& host) {
    return QString::fromStdString(IsNumericAddress(host) ? RemoveChars(host, " ") : TrimText(host));
}

TErrorEvent ErrorEventOf(QAbstractSocket::SocketError error, bool connecting) {
    if (error == QAbstractSocket::HostNotFoundError)
        return eeLookup;
    return connecting ? eeConnect : eeGeneral;
}

// Ends a connection after what was queued on it has gone out.
void CloseGracefully(QTcpSocket* socket) {
    if (socket->state() == QAbstractSocket::UnconnectedState)
        return;
    socket->flush();
    socket->disconnectFromHost();
}

const char* ActivationText(const QTcpSocket* slave) {
    return slave->state() != QAbstractSocket::UnconnectedState ? "SLAVE PORT ACTIVATED"
                                                               : "SLAVE PORT DEACTIVATED";
}

// Everything received on socket, read straight into the text the routes
// take (one copy per chunk).
std::string ReadAvailable(QTcpSocket* socket) {
    std::string text(static_cast<size_t>(socket->bytesAvailable()), '\0');
    const qint64 got = socket->read(text.data(), static_cast<qint64>(text.size()));
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
}

// Hands a chunk to the pair's handler; one that has gone away early
// filters nothing more, so its text is not forwarded unfiltered.
void CallHandler(TPairData* handler, void (TPairData::*data)(std::string&, bool&),
                 std::string& text, bool& pass) {
    if (!handler) {
        pass = false;
        return;
    }
    THandlerFrame frame(handler);
    (handler->*data)(text, pass);
}

} // namespace

int SocketErrorCode(QAbstractSocket::SocketError error) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return 10061;
    case QAbstractSocket::RemoteHostClosedError:
        return 10054;
    case QAbstractSocket::HostNotFoundError:
        return 11001;
    case QAbstractSocket::SocketAccessError:
        return 10013;
    case QAbstractSocket::SocketResourceError:
        return 10055;
    case QAbstractSocket::SocketTimeoutError:
        return 10060;
    case QAbstractSocket::DatagramTooLargeError:
        return 10040;
    case QAbstractSocket::NetworkError:
        return 10050;
    case QAbstractSocket::AddressInUseError:
        return 10048;
    case QAbstractSocket::SocketAddressNotAvailableError:
        return 10049;
    case QAbstractSocket::UnsupportedSocketOperationError:
        return 10045;
    case QAbstractSocket::UnfinishedSocketOperationError:
        return 10036;
    default:
        return 10022;
    }
}

// ---------------------------------------------------------------------------
// TBBSocket

TBBSocket::TBBSocket(const rSetup& setup, QObject* parent) : QTcpServer(parent), Setup_(setup) {
    Listen();
}

TBBSocket::~TBBSocket() {
    close();
    ClosePairs(true);
}

void TBBSocket::Listen() {
    if (isListening())
        return;
    QHostAddress address = QHostAddress::Any;
    const std::string where =
        Setup_.LocalHost.empty() ? std::string("every interface") : TrimText(Setup_.LocalHost);
    auto failure = [&](const std::string& why) {
        return ESocketError("Cannot listen on port " + std::to_string(Setup_.LocalPort) + why);
    };
    if (!Setup_.LocalHost.empty()) {
        if (IsNumericAddress(Setup_.LocalHost)) {
            if (!address.setAddress(HostText(Setup_.LocalHost)))
                throw failure(": \"" + where + "\" is not a valid address");
        } else {
            // A host name is looked up once, when the listener opens.
            const QHostInfo info = QHostInfo::fromName(HostText(Setup_.LocalHost));
            const auto addresses = info.addresses();
            if (addresses.isEmpty())
                throw failure(": host \"" + where + "\" not found");
            address = addresses.first();
            for (const QHostAddress& a : addresses)
                if (a.protocol() == QAbstractSocket::IPv4Protocol) {
                    address = a;
                    break;
                }
        }
    }
    if (Setup_.LocalPort < 0 || Setup_.LocalPort > 65535)
        throw failure(": not a port number");
    if (!listen(address, static_cast<quint16>(Setup_.LocalPort)))
        throw failure(" (" + where + "): " + errorString().toStdString());
}

void TBBSocket::SetActive(bool active) {
    if (active) {
        Listen();
        return;
    }
    close();
    ClosePairs(false);
}

std::vector<TPairSocket*> TBBSocket::Pairs() const {
    std::vector<TPairSocket*> open;
    for (TPairSocket* pair : findChildren<TPairSocket*>(Qt::FindDirectChildrenOnly))
        if (!pair->Closing())
            open.push_back(pair);
    return open;
}

void TBBSocket::ClosePairs(bool destroying) {
    for (TPairSocket* pair : findChildren<TPairSocket*>(Qt::FindDirectChildrenOnly)) {
        pair->Shutdown();
        if (!destroying)
            continue; // each releases itself through the event loop
        if (pair->Busy_ == 0) {
            delete pair;
        } else {
            // One of its events is on the stack (a route running the loop):
            // it frees itself when that returns.
            pair->Listener_ = nullptr;
            pair->setParent(nullptr);
        }
    }
}

void TBBSocket::incomingConnection(qintptr handle) {
    auto* pair = new TPairSocket(this);
    if (!pair->setSocketDescriptor(handle)) {
        delete pair;
        ::close(static_cast<int>(handle));
        return;
    }
    // The rest (OnAccept, ConnectForward, the handler, the provider) runs as
    // an event of the pair itself: those callbacks may run the event loop,
    // and nothing of the listening socket must be on the stack then, so the
    // listener can be closed from inside them.
    QMetaObject::invokeMethod(
        pair, [pair] { pair->Start(); }, Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------
// TPairSocket

TPairSocket::TPairSocket(TBBSocket* listener)
    : QTcpSocket(listener), Setup_(listener->Setup()), ServerRoute_(Setup_.ServerRoute),
      Listener_(listener) {}

TPairSocket::~TPairSocket() {
    // Normally the pair has been shut down and its frames have unwound; this
    // also covers a pair deleted outright, so no event reaches a half-gone
    // object and the handler still learns that its pair is gone.
    ReleaseAsked_ = true;
    Shutdown();
    delete Slave_;
    Slave_ = nullptr;
}

void TPairSocket::WriteLog(const std::string& text) {
    TLogProc log = Setup_.Log;
    if (!log)
        return;
    try {
        log(text);
    } catch (...) {
        // A failing diagnostic display must not break the relay.
    }
}

void TPairSocket::Start() {
    if (Closing_)
        return;
    TPairFrame frame(this);
    setSocketOption(QAbstractSocket::LowDelayOption, 1);
    setReadBufferSize(kMaxQueued);
    connect(this, &QIODevice::readyRead, this, [this] { Relay(this); });
    connect(this, &QIODevice::bytesWritten, this, [this] { Drained(this); });
    connect(this, &QAbstractSocket::stateChanged, this, &TPairSocket::LocalStateChanged);
    connect(this, &QAbstractSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError error) { SocketError(this, error); });
    if (state() != ConnectedState) {
        // The mail program left before we got to it.
        Shutdown();
        return;
    }
    // Whatever came with the connection has no provider to go to yet.
    Relay(this);

    // Each step below may run the event loop, and may refuse the session
    // with an exception, which ends the pair. False: the pair has ended.
    auto step = [this](const char* senderClass, const auto& call) {
        if (!CallGuarded(senderClass, call))
            Shutdown();
        return !Closing_;
    };
    if (TAccountProc onAccept = Setup_.OnAccept;
        onAccept && !step("TBBSocket", [&] { onAccept(Setup_.Account); }))
        return;

    // The client's session start runs before the provider is contacted; it
    // may run the event loop and ask the user, and it may refuse the session.
    QPointer<TBBSocket> listener = Listener_;
    if (TListenerProc forward = listener ? listener->ConnectForward : nullptr;
        forward && !step("TBBSocket", [&] { forward(listener, this); }))
        return;

    if (THandlerClass make = Setup_.HandlerClass) {
        TPairData* handler = nullptr;
        const bool open = step("TPairSocket", [&] { handler = make(Setup_.Account); });
        // Made while the pair ended: it still learns that its pair is gone.
        if (handler)
            AttachHandler(handler);
        if (!open)
            return;
    }

    if (TPairProc created = Setup_.OnPairCreated;
        created && !step("TPairSocket", [&] { created(this); }))
        return;
    WriteLog("Pair socket create");

    if (!Handler_)
        LocalRoute_ = Setup_.ClientRoute;
    CreateSlave();
}

void TPairSocket::AttachHandler(TPairData* handler) {
    if (Closing_) {
        // The pair ended while the handler was being made.
        handler->PairGone_ = true;
        handler->PairEnded();
        return;
    }
    Handler_ = handler;
    handler->Pair_ = this;
    handler->Connected_ = state() == ConnectedState;
    // The routes reach the handler through Handler_, which follows it if it
    // goes away early. Capturing only the pair also keeps the copy that is
    // made of a route for each chunk free of allocations.
    ServerRoute_ = [this](std::string& text, bool& pass) {
        CallHandler(Handler_, &TPairData::ServerData, text, pass);
    };
    LocalRoute_ = [this](std::string& text, bool& pass) {
        CallHandler(Handler_, &TPairData::ClientData, text, pass);
    };
}

void TPairSocket::CreateSlave() {
    Slave_ = new TSlaveSocket(this);
    SetSlaveActive(false);
    Slave_->setReadBufferSize(kMaxQueued);
    connect(Slave_, &QIODevice::readyRead, this, [this] { Relay(Slave_); });
    connect(Slave_, &QIODevice::bytesWritten, this, [this] { Drained(Slave_); });
    connect(Slave_, &QAbstractSocket::connected, this, &TPairSocket::SlaveConnectedEvent);
    connect(Slave_, &QAbstractSocket::stateChanged, this, &TPairSocket::SlaveStateChanged);
    connect(Slave_, &QAbstractSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError error) { SocketError(Slave_, error); });
    if (Setup_.ConnectAtOnce)
        SetSlaveActive(true);
    else
        WriteLog(ActivationText(Slave_));
    WriteLog(Slave_->state() == ConnectedState ? "Slave Socket Created: Open"
                                               : "Slave Socket Created: Closed");
}

void TPairSocket::SetSlaveActive(bool active) {
    if (!Slave_) {
        if (active)
            WriteLog("NO SLAVE TO START");
        return;
    }
    // Opening or closing may report errors and state changes at once.
    TPairFrame frame(this);
    if (active) {
        if (Slave_->state() == UnconnectedState && !Closing_) {
            const std::string& host =
                Setup_.RemoteAddress.empty() ? Setup_.RemoteHost : Setup_.RemoteAddress;
            Slave_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            Slave_->connectToHost(HostText(host), static_cast<quint16>(Setup_.RemotePort));
        }
    } else {
        CloseGracefully(Slave_);
    }
    WriteLog(ActivationText(Slave_));
}

bool TPairSocket::SlaveConnected() {
    if (!Slave_) {
        WriteLog("NO SLAVE TO CHECK");
        return false;
    }
    return Slave_->state() == ConnectedState;
}

void TPairSocket::SendToSlave(const std::string& text) {
    if (!Slave_) {
        WriteLog("Slave not created: Can't send to slave");
        return;
    }
    if (Slave_->state() != ConnectedState) {
        WriteLog("Slave not active: Can't send to Slave");
        return;
    }
    SendAll(Slave_, text);
}

void TPairSocket::Relay(QTcpSocket* from) {
    TPairFrame frame(this);
    const bool fromClient = from == this;
    // readyRead is not emitted again while this runs, and a route may run
    // the event loop: read again until nothing is left.
    while (!Closing_ && from->state() == ConnectedState && from->bytesAvailable() > 0 &&
           !Backlogged(from)) {
        std::string text = ReadAvailable(from);
        if (text.empty())
            break;
        try {
            bool pass = true;
            TRoute route = fromClient ? LocalRoute_ : ServerRoute_;
            if (route)
                route(text, pass);
            // Text from the mail program that arrives before the provider's
            // connection is up has nowhere to go: SendAll drops it.
            if (pass && !Closing_)
                SendAll(fromClient ? static_cast<QTcpSocket*>(Slave_) : this, text);
        } catch (...) {
            // The mail program's side swallows every failure; the
            // provider's side reports them.
            if (!fromClient)
                HandleApplicationException("TSlaveSocket");
        }
    }
}

bool TPairSocket::Backlogged(const QTcpSocket* from) const {
    const QTcpSocket* to = from == this ? static_cast<const QTcpSocket*>(Slave_) : this;
    return to && to->state() == ConnectedState && to->bytesToWrite() > kMaxQueued;
}

void TPairSocket::Drained(QTcpSocket* to) {
    QTcpSocket* from = to == this ? static_cast<QTcpSocket*>(Slave_) : this;
    if (from && !Backlogged(from) && from->bytesAvailable() > 0)
        Relay(from);
}

void TPairSocket::SlaveConnectedEvent() {
    TPairFrame frame(this);
    if (Closing_)
        return;
    WriteLog("HostConnect");
    // The provider's first text may be here already; anything later comes
    // through readyRead as it arrives, so there is no need to wait for it.
    Relay(Slave_);
    if (Closing_)
        return;
    if (TSocketProc onConnect = Setup_.OnSlaveConnect)
        CallGuarded("TSlaveSocket", [&] { onConnect(Slave_, Slave_); });
}

void TPairSocket::SlaveStateChanged(QAbstractSocket::SocketState state) {
    // Qt reports the connected state before the connected signal.
    if (state == ConnectedState)
        SlaveWasConnected_ = true;
    // A connection that never came up leaves the mail program's side open:
    // the error has been reported, and the mail program closes when it likes.
    if (state != UnconnectedState || !SlaveWasConnected_ || Closing_)
        return;
    TPairFrame frame(this);
    // The provider has closed: what it sent last and nobody has read yet
    // is dropped, and the mail program's side is closed after what was
    // already forwarded has gone out.
    Slave_->readAll();
    CloseGracefully(this);
}

void TPairSocket::LocalStateChanged(QAbstractSocket::SocketState state) {
    if (Handler_)
        Handler_->Connected_ = state == ConnectedState;
    if (state != UnconnectedState || Closing_)
        return;
    TPairFrame frame(this);
    QPointer<TBBSocket> listener = Listener_;
    if (TListenerProc forward = listener ? listener->DisconnectForward : nullptr)
        CallGuarded("TBBSocket", [&] { forward(listener, this); });
    Shutdown();
}

void TPairSocket::SocketError(QTcpSocket* socket, QAbstractSocket::SocketError error) {
    // A peer that closes is not an error; the state change handles it.
    if (error == QAbstractSocket::RemoteHostClosedError)
        return;
    TPairFrame frame(this);
    TSocketErrorProc onError = Setup_.OnError;
    if (!onError)
        return;
    const bool isSlave = socket != this;
    QObject* sender = isSlave ? static_cast<QObject*>(socket)
                              : (Listener_ ? static_cast<QObject*>(Listener_.data()) : this);
    int code = SocketErrorCode(error);
    CallGuarded(isSlave ? "TSlaveSocket" : "TBBSocket", [&] {
        onError(sender, socket, ErrorEventOf(error, isSlave && !SlaveWasConnected_), code);
    });
    // Whatever the handler left in code, the error goes no further.
}

void TPairSocket::Shutdown() {
    if (Closing_)
        return;
    Closing_ = true;
    TPairFrame frame(this);
    QPointer<TPairData> handler = Handler_;
    Handler_ = nullptr;
    if (handler) {
        handler->PairGone_ = true;
        handler->Connected_ = false;
        handler->Pair_ = nullptr;
    }
    if (Slave_) {
        QObject::disconnect(Slave_, nullptr, this, nullptr);
        CloseGracefully(Slave_);
    }
    QObject::disconnect(this, nullptr, this, nullptr);
    CloseGracefully(this);
    if (handler)
        CallGuarded("TPairSocket", [&] { handler->PairEnded(); });
}

void TPairSocket::LeaveFrame() {
    if (--Busy_ == 0 && Closing_ && !ReleaseAsked_) {
        ReleaseAsked_ = true;
        deleteLater();
    }
}

// ---------------------------------------------------------------------------
// TSlaveSocket

TSlaveSocket::TSlaveSocket(TPairSocket* pair) : QTcpSocket(pair), Pair(pair) {}

// ---------------------------------------------------------------------------
// TPairData

TPairData::TPairData(TAccount* account) : Account_(account) {}

TPairData::~TPairData() = default;

void TPairData::ClientData(std::string& /*text*/, bool& /*pass*/) {}

void TPairData::ServerData(std::string& /*text*/, bool& /*pass*/) {}

void TPairData::SendToServer(const std::string& text) {
    if (Pair_ && !PairGone_)
        Pair_->SendToSlave(text);
}

void TPairData::SendToClient(const std::string& text) {
    if (Pair_ && !PairGone_)
        SendAll(Pair_, text);
}

void TPairData::PairEnded() {
    ReleaseWhenIdle();
}

void TPairData::ReleaseWhenIdle() {
    ReleasePending_ = true;
    if (Depth_ == 0)
        deleteLater();
}

// ---------------------------------------------------------------------------

void SendAll(QTcpSocket* connection, const std::string& text) {
    if (!connection || connection->state() != QAbstractSocket::ConnectedState)
        return;
    // The whole text goes, NUL bytes included: cutting a chunk at a NUL
    // would lose the rest of a message, and with it perhaps the line that
    // ends a reply, leaving the mail program waiting for ever.
    const qint64 size = static_cast<qint64>(text.size());
    if (size == 0)
        return;
    try {
        qint64 done = 0;
        while (done < size) {
            // The socket queues what the network cannot take yet and sends
            // it from the event loop, so a short count means a failure.
            const qint64 sent = connection->write(text.data() + done, size - done);
            if (sent <= 0)
                return;
            done += sent;
        }
        // Give it to the network now rather than at the next loop round; a
        // failure found here is reported through the socket's signals.
        connection->flush();
    } catch (...) {
    }
}

void CloseWithReply(TPairSocket* pair, const std::string& text) {
    if (!pair || pair->state() != QAbstractSocket::ConnectedState)
        return;
    QPointer<TPairSocket> guard(pair);
    if (!text.empty()) {
        pair->write(text.data(), static_cast<qint64>(text.size()));
        pair->flush();
    }
    // A graceful close sends what is queued before it closes, so the reply
    // reaches the mail program without a pause here.
    if (TSlaveSocket* slave = guard ? guard->Slave() : nullptr;
        slave && slave->state() == QAbstractSocket::ConnectedState) {
        slave->flush();
        slave->disconnectFromHost();
    }
    if (guard && guard->state() != QAbstractSocket::UnconnectedState)
        guard->disconnectFromHost();
}
