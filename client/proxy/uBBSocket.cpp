#include "client/proxy/uBBSocket.h"

#include "platform/AppException.h"
#include "platform/AsciiText.h"
#include "platform/ErrorLog.h"
#include "platform/ScopedFlag.h"
#include "shared/uRZUtil.h"

#include <QHostInfo>
#include <QSocketNotifier>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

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

// Chunks read from the mail program in one go before other connections
// get their turn; the descriptor stays readable, so the rest follows.
constexpr int kBurst = 4;
// A pair that has ended waits this long at most for what it queued to go
// out (a mail program that stops reading must not keep it for ever).
constexpr int kDrainMs = 30000;
// Connections refused in one go when the process is out of descriptors.
constexpr int kMaxRefusals = 64;
// After the mail program has ended its sending with the provider speaking
// last, how long a pause in the provider's answer ends the pair.
constexpr int kAnswerRestWaitMs = 1000;
// Once the pair has ended, how long the mail program may stay quiet before
// its connection is closed without waiting for the end of its sending.
constexpr int kLingerMs = 2000;
// How long text for a TLS provider waits at a time for Qt to take in what
// the provider sent, and how often at most.
constexpr int kDeferMs = 1;
constexpr int kDeferTries = 20;

// Host names and addresses from the ini files may carry blanks.
QString HostText(const std::string& host) {
    return QString::fromStdString(IsNumericAddress(host) ? RemoveChars(host, " ") : TrimText(host));
}

TErrorEvent ErrorEventOf(QAbstractSocket::SocketError error, bool connecting) {
    if (error == QAbstractSocket::HostNotFoundError)
        return eeLookup;
    return connecting ? eeConnect : eeGeneral;
}

const char* ActivationText(const QTcpSocket* slave) {
    return slave->state() != QAbstractSocket::UnconnectedState ? "SLAVE PORT ACTIVATED"
                                                               : "SLAVE PORT DEACTIVATED";
}

// The one read buffer: a chunk is read straight into it and handed to the
// route as it is. A relay takes it for as long as it reads (a relay nested
// inside a route finds it taken and uses one of its own) and gives it back
// after, unless a route kept the text.
class TChunkBuffer {
public:
    TChunkBuffer() : Text(std::move(Spare())) {}
    ~TChunkBuffer() {
        if (Text.capacity() > Spare().capacity())
            Spare() = std::move(Text);
    }
    TChunkBuffer(const TChunkBuffer&) = delete;
    TChunkBuffer& operator=(const TChunkBuffer&) = delete;
    std::string Text;

private:
    static std::string& Spare() {
        thread_local std::string spare;
        return spare;
    }
};

// Qt's sentences continue ours: "... : the certificate has expired".
std::string LowerFirst(std::string text) {
    if (!text.empty())
        text[0] = LowerCaseAscii(text.substr(0, 1))[0];
    return text;
}

// "connection refused": why the provider could not be reached, as the
// mail program and the error log are told.
std::string UnreachableReason(QAbstractSocket::SocketError error, const QString& text) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return "connection refused";
    case QAbstractSocket::HostNotFoundError:
        return "host not found";
    case QAbstractSocket::SocketTimeoutError:
        return "no answer";
    default:
        break;
    }
    const std::string reason = TrimText(text.toStdString());
    return reason.empty() ? "connection failed" : LowerFirst(reason);
}

std::string Duration(int ms) {
    if (ms % 1000 == 0)
        return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

// The WinSock-style number shown for a failure on the mail program's
// connection.
int ErrnoCode(int error) {
    switch (error) {
    case ETIMEDOUT:
        return 10060;
    case ENOBUFS:
    case ENOMEM:
        return 10055;
    case ENETDOWN:
    case ENETUNREACH:
        return 10050;
    case EHOSTUNREACH:
        return 10065;
    default:
        return 10053;
    }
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

// Every address of a listener's LocalHost, in order, each once.
template <class TFailure>
std::vector<QHostAddress> ListenAddresses(const std::string& localHost, const TFailure& failure) {
    std::vector<QHostAddress> addresses;
    auto add = [&](const QHostAddress& a) {
        if (std::find(addresses.begin(), addresses.end(), a) == addresses.end())
            addresses.push_back(a);
    };
    size_t from = 0;
    while (from <= localHost.size()) {
        size_t comma = localHost.find(',', from);
        if (comma == std::string::npos)
            comma = localHost.size();
        const std::string entry = TrimText(localHost.substr(from, comma - from));
        from = comma + 1;
        if (entry.empty())
            continue;
        QHostAddress address;
        if (IsNumericAddress(entry)) {
            if (!address.setAddress(HostText(entry)))
                throw failure(": \"" + entry + "\" is not a valid address");
            add(address);
        } else if (address.setAddress(QString::fromStdString(entry))) {
            add(address); // an IPv6 address
        } else {
            // A host name is looked up once, when the listener opens; its
            // IPv4 addresses come first.
            const QList<QHostAddress> found = QHostInfo::fromName(HostText(entry)).addresses();
            if (found.isEmpty())
                throw failure(": host \"" + entry + "\" not found");
            for (bool v4 : {true, false})
                for (const QHostAddress& a : found)
                    if ((a.protocol() == QAbstractSocket::IPv4Protocol) == v4)
                        add(a);
        }
    }
    if (addresses.empty())
        addresses.push_back(QHostAddress(QHostAddress::Any));
    return addresses;
}

// Listens on a further address of a TBBSocket and hands what it accepts
// to it.
class TFurtherListener : public QTcpServer {
public:
    TFurtherListener(QObject* parent, std::function<void(qintptr)> accept)
        : QTcpServer(parent), Accept_(std::move(accept)) {}

protected:
    void incomingConnection(qintptr handle) override { Accept_(handle); }

private:
    std::function<void(qintptr)> Accept_;
};

// A descriptor kept in reserve: when the process has no other one left, it
// is let go for a moment to accept a waiting connection and refuse it with
// a word, rather than leave it hanging.
int& ReserveDescriptor() {
    static int fd = -1;
    return fd;
}

void KeepReserve() {
    int& fd = ReserveDescriptor();
    if (fd < 0)
        fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Runs work with the reserve descriptor let go, and takes it back after.
template <class TWork> void WithReserve(const TWork& work) {
    int& fd = ReserveDescriptor();
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    work();
    KeepReserve();
}

// What the mail program is told when the process has no descriptor left
// for its connection.
const char kTooManyConnections[] = "too many connections are open; try again later";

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
    KeepReserve();
    connect(this, &QTcpServer::acceptError, this, [this] { AcceptFailed(this); });
    Listen();
}

TBBSocket::~TBBSocket() {
    StopListening();
    ClosePairs(true);
}

void TBBSocket::Listen() {
    if (isListening())
        return;
    auto failure = [&](const std::string& why) {
        return ESocketError("Cannot listen on port " + std::to_string(Setup_.LocalPort) + why);
    };
    if (Setup_.LocalPort < 0 || Setup_.LocalPort > 65535)
        throw failure(": not a port number");
    const std::vector<QHostAddress> addresses = ListenAddresses(Setup_.LocalHost, failure);
    // Every address gets the same port. When the system chooses it, the
    // one it chose for the first address may be taken on a further one:
    // then the choice is made again.
    for (int attempt = 1;; ++attempt) {
        quint16 port = static_cast<quint16>(Setup_.LocalPort);
        bool again = false;
        std::string missing;
        for (const QHostAddress& address : addresses) {
            QTcpServer* server = this;
            if (isListening())
                server = new TFurtherListener(this, [this](qintptr handle) { Accept(handle); });
            if (server->listen(address, port)) {
                port = server->serverPort();
                if (server != this) {
                    Further_.push_back(server);
                    connect(server, &QTcpServer::acceptError, this,
                            [this, server] { AcceptFailed(server); });
                }
                continue;
            }
            const QAbstractSocket::SocketError error = server->serverError();
            const std::string why = " (" + address.toString().toStdString() +
                                    "): " + server->errorString().toStdString();
            if (server != this)
                delete server;
            // An address the system does not have (IPv6 switched off) is
            // left out.
            if (error == QAbstractSocket::SocketAddressNotAvailableError ||
                error == QAbstractSocket::UnsupportedSocketOperationError) {
                missing = why;
                continue;
            }
            const bool chosenPortTaken = error == QAbstractSocket::AddressInUseError &&
                                         Setup_.LocalPort == 0 && isListening();
            StopListening();
            if (chosenPortTaken && attempt < 5) {
                again = true;
                break;
            }
            throw failure(why);
        }
        if (again)
            continue;
        if (!isListening())
            throw failure(missing);
        return;
    }
}

void TBBSocket::StopListening() {
    close();
    for (QTcpServer* server : Further_)
        delete server;
    Further_.clear();
    if (AcceptPause_)
        AcceptPause_->stop();
}

void TBBSocket::SetActive(bool active) {
    if (active) {
        Listen();
        return;
    }
    StopListening();
    ClosePairs(false);
}

std::vector<QHostAddress> TBBSocket::Addresses() const {
    std::vector<QHostAddress> addresses;
    if (isListening())
        addresses.push_back(serverAddress());
    for (const QTcpServer* server : Further_)
        addresses.push_back(server->serverAddress());
    return addresses;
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
        pair->Shutdown(TPairSocket::enListenerGone);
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
    Accept(handle);
}

void TBBSocket::Accept(qintptr handle) {
    auto* pair = new TPairSocket(this, handle);
    // The rest (OnAccept, ConnectForward, the handler, the provider) runs as
    // an event of the pair itself: those callbacks may run the event loop,
    // and nothing of the listening socket must be on the stack then, so the
    // listener can be closed from inside them.
    QMetaObject::invokeMethod(
        pair, [pair] { pair->Start(); }, Qt::QueuedConnection);
}

void TBBSocket::AcceptFailed(QTcpServer* server) {
    // The connection that could not be taken keeps the listening socket
    // readable: without a pause the event loop would wake for it at once,
    // again and again.
    server->pauseAccepting();
    // Said once for a run of failures (the log would fill, and each entry
    // beeps); a failure after a quiet spell starts a new run.
    if (!LastAcceptFailure_.isValid() || LastAcceptFailure_.elapsed() > kAcceptQuietMs) {
        const std::string text =
            "Port " + std::to_string(Port()) + ": cannot accept connections (" +
            server->errorString().toStdString() + "); they are refused until others close";
        // Writing the log takes a descriptor too.
        WithReserve([&] { WriteErrorLog(text); });
    }
    LastAcceptFailure_.start();
    if (server->serverError() == QAbstractSocket::SocketResourceError)
        RefuseWaiting(server);
    if (!AcceptPause_) {
        AcceptPause_ = new QTimer(this);
        AcceptPause_->setSingleShot(true);
        connect(AcceptPause_, &QTimer::timeout, this, &TBBSocket::ResumeAccepting);
    }
    AcceptPause_->start(kAcceptPauseMs);
}

void TBBSocket::RefuseWaiting(QTcpServer* server) {
    std::string reply;
    if (TErrorReplyProc make = Setup_.ErrorReply)
        CallGuarded("TBBSocket", [&] { reply = make(kTooManyConnections); });
    for (int i = 0; i < kMaxRefusals; ++i) {
        int fd = -1;
        WithReserve([&] {
            fd = ::accept4(static_cast<int>(server->socketDescriptor()), nullptr, nullptr,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            // A best effort: the connection is new, so the reply fits.
            if (!reply.empty())
                ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
        });
        if (fd < 0)
            return;
    }
}

void TBBSocket::ResumeAccepting() {
    if (isListening())
        resumeAccepting();
    for (QTcpServer* server : Further_)
        server->resumeAccepting();
}

// ---------------------------------------------------------------------------
// TPairSocket

TPairSocket::TPairSocket(TBBSocket* listener, qintptr descriptor)
    : QObject(listener), Setup_(listener->Setup()), ServerRoute_(Setup_.ServerRoute),
      Listener_(listener), Fd_(static_cast<int>(descriptor)) {
    ::fcntl(Fd_, F_SETFL, ::fcntl(Fd_, F_GETFL) | O_NONBLOCK);
    ::fcntl(Fd_, F_SETFD, FD_CLOEXEC);
    const int one = 1;
    ::setsockopt(Fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(Fd_, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        PeerAddress_.setAddress(reinterpret_cast<const sockaddr*>(&peer));
        PeerPort_ = ntohs(peer.ss_family == AF_INET6
                              ? reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port
                              : reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
    }
    // Reading starts with the pair (Start); writing whenever text waits.
    ReadNotifier_ = new QSocketNotifier(Fd_, QSocketNotifier::Read, this);
    ReadNotifier_->setEnabled(false);
    connect(ReadNotifier_, &QSocketNotifier::activated, this, [this] {
        if (Lingering_)
            Linger();
        else
            Relay(sMailProgram);
    });
    WriteNotifier_ = new QSocketNotifier(Fd_, QSocketNotifier::Write, this);
    WriteNotifier_->setEnabled(false);
    connect(WriteNotifier_, &QSocketNotifier::activated, this, [this] { WriteOut(); });
}

TPairSocket::~TPairSocket() {
    // Normally the pair has been shut down and its frames have unwound; this
    // also covers a pair deleted outright, so no event reaches a half-gone
    // object and the handler still learns that its pair is gone.
    ReleaseAsked_ = true;
    Shutdown(enListenerGone);
    Out_.clear();
    OutBytes_ = 0;
    Lingering_ = false;
    CloseLocal();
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

QAbstractSocket::SocketState TPairSocket::state() const {
    if (Fd_ < 0)
        return QAbstractSocket::UnconnectedState;
    return Closing_ ? QAbstractSocket::ClosingState : QAbstractSocket::ConnectedState;
}

qint64 TPairSocket::bytesAvailable() const {
    int waiting = 0;
    if (Fd_ < 0 || ::ioctl(Fd_, FIONREAD, &waiting) != 0)
        return 0;
    return waiting;
}

qint64 TPairSocket::QueuedToProvider() const {
    return (Slave_ ? Slave_->bytesToWrite() : 0) + static_cast<qint64>(Deferred_.size());
}

void TPairSocket::Start() {
    if (Closing_)
        return;
    TPairFrame frame(this);
    Started_ = true;
    // Whatever came with the connection waits for its handler.
    Relay(sMailProgram);
    if (Closing_)
        return;

    // Each step below may run the event loop, and may refuse the session
    // with an exception, which ends the pair. False: the pair has ended.
    auto step = [this](const char* senderClass, const auto& call) {
        if (!CallGuarded(senderClass, call))
            Shutdown(enGraceful);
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
    if (Handler_ && !Closing_) {
        THandlerFrame handling(Handler_);
        Handler_->PairStarted();
    }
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
    handler->Connected_ = Fd_ >= 0;
    // What the mail program sent meanwhile is the handler's now.
    if (Paused_[sMailProgram])
        ScheduleResume();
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
    connect(Slave_, &QIODevice::readyRead, this, [this] { Relay(sProvider); });
    connect(Slave_, &QIODevice::bytesWritten, this, [this] {
        if (Paused_[sMailProgram] && Relieved(sMailProgram))
            ScheduleResume();
    });
    connect(Slave_, &QAbstractSocket::connected, this, &TPairSocket::SlaveConnectedEvent);
    connect(Slave_, &QAbstractSocket::stateChanged, this, &TPairSocket::SlaveStateChanged);
    connect(Slave_, &QAbstractSocket::errorOccurred, this, &TPairSocket::SlaveError);
    connect(Slave_, &QSslSocket::sslErrors, this, &TPairSocket::SlaveSslErrors);
    connect(Slave_, &QSslSocket::encrypted, this, &TPairSocket::SlaveEncrypted);
    if (Setup_.ConnectAtOnce)
        SetSlaveActive(true);
    else
        WriteLog(ActivationText(Slave_));
    if (Slave_)
        WriteLog(Slave_->state() == QAbstractSocket::ConnectedState
                     ? "Slave Socket Created: Open"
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
        if (Slave_->state() == QAbstractSocket::UnconnectedState && !Closing_) {
            const std::string& host =
                Setup_.RemoteAddress.empty() ? Setup_.RemoteHost : Setup_.RemoteAddress;
            if (Setup_.ConnectTimeoutMs > 0) {
                if (!ConnectTimer_) {
                    ConnectTimer_ = new QTimer(this);
                    ConnectTimer_->setSingleShot(true);
                    connect(ConnectTimer_, &QTimer::timeout, this, [this] {
                        ProviderUnreachable(QAbstractSocket::SocketTimeoutError,
                                            "no answer within " +
                                                Duration(Setup_.ConnectTimeoutMs));
                    });
                }
                ConnectTimer_->start(Setup_.ConnectTimeoutMs);
            }
            if (!ConfigureTls())
                return;
            // Unbuffered: the relay reads straight from the network, only
            // as far as the bound allows (a side that is not read makes its
            // peer wait instead of filling memory), and what it sends goes
            // straight out when nothing waits before it. Qt buffers only
            // what the network does not take at once. Qt's TLS socket
            // unbuffered misses the provider's close, so it is buffered,
            // with its buffer bounded to a chunk.
            const TTlsMode tls = Setup_.Tls.Mode;
            QIODevice::OpenMode mode = QIODevice::ReadWrite | QIODevice::Unbuffered;
            if (tls != tmPlain) {
                mode = QIODevice::ReadWrite;
                Slave_->setReadBufferSize(kChunk);
            }
            const auto port = static_cast<quint16>(Setup_.RemotePort);
            if (tls == tmImplicit) {
                Slave_->connectToHostEncrypted(HostText(host), port, mode);
            } else {
                if (tls == tmStartTls || tls == tmStartTlsIfOffered) {
                    Upgrading_ = true;
                    UpdateReadNotifier();
                    Dialogue_ = std::make_unique<TStartTlsDialogue>(
                        Setup_.Tls.Protocol, tls == tmStartTls, Setup_.Tls.HeloName);
                }
                Slave_->connectToHost(HostText(host), port, mode);
            }
        }
    } else if (Slave_->state() != QAbstractSocket::UnconnectedState) {
        Slave_->flush();
        Slave_->disconnectFromHost();
    }
    WriteLog(ActivationText(Slave_));
}

bool TPairSocket::SlaveConnected() {
    if (!Slave_) {
        WriteLog("NO SLAVE TO CHECK");
        return false;
    }
    return Slave_->state() == QAbstractSocket::ConnectedState;
}

void TPairSocket::SendToSlave(const std::string& text) {
    if (!Slave_) {
        WriteLog("Slave not created: Can't send to slave");
        return;
    }
    if (Upgrading_ && !Closing_) {
        // Goes out once the connection is secure, after the greeting.
        HeldForProvider_ += text;
        return;
    }
    if (Slave_->state() != QAbstractSocket::ConnectedState) {
        WriteLog("Slave not active: Can't send to Slave");
        return;
    }
    if (RelayingFrom_ == sProvider)
        FeedsItself_[sProvider] = true;
    SendToProvider(text);
    RestartHalfCloseWait();
}

// A provider may answer before it has read all it was sent, and close: a
// refusal in the middle of a message. What it said must reach the mail
// program, and a write that meets its reset must not lose it.
//
// A plain connection is written here rather than through Qt: Qt's
// unbuffered socket closes its descriptor when a write meets a reset and
// says nothing of it (no error signal, no state change), so the pair would
// wait on a provider that is gone, and what the provider said just before
// it closed would go with the descriptor. Written here, the reset is seen
// and that text is still read.
//
// Qt's TLS socket reads the network only from the event loop, and aborts
// its connection, unread text and all, when a write meets a reset. So while
// the provider has sent text that it has not taken in yet, what goes to the
// provider waits for the event loop to take that text in first.
void TPairSocket::SendToProvider(const std::string& text) {
    if (!Slave_ || ProviderReset_ || text.empty())
        return;
    if (Setup_.Tls.Mode != tmPlain) {
        if (Deferred_.empty() && !ProviderTextUnread()) {
            SendAll(Slave_, text);
            return;
        }
        Deferred_ += text;
        if (!DeferTimer_) {
            DeferTimer_ = new QTimer(this);
            DeferTimer_->setSingleShot(true);
            connect(DeferTimer_, &QTimer::timeout, this, &TPairSocket::WriteDeferred);
        }
        if (!DeferTimer_->isActive()) {
            DeferredTries_ = 0;
            DeferTimer_->start(kDeferMs);
        }
        return;
    }
    // Straight to the network when Qt holds nothing before the text.
    size_t done = 0;
    const int fd = Slave_->state() == QAbstractSocket::ConnectedState && Slave_->bytesToWrite() == 0
                       ? static_cast<int>(Slave_->socketDescriptor())
                       : -1;
    while (fd >= 0 && done < text.size()) {
        const ssize_t sent =
            ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            done += static_cast<size_t>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EPIPE || errno == ECONNRESET)) {
            ProviderReset();
            return;
        } else {
            break; // the network takes no more now: Qt queues the rest
        }
    }
    if (done == 0)
        SendAll(Slave_, text);
    else if (done < text.size())
        SendAll(Slave_, text.substr(done));
}

bool TPairSocket::ProviderTextUnread() const {
    int waiting = 0;
    const auto fd = static_cast<int>(Slave_->socketDescriptor());
    return fd >= 0 && ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

void TPairSocket::WriteDeferred() {
    if (Closing_ || !Slave_) {
        Deferred_.clear();
        return;
    }
    // Qt takes the provider's text in as soon as the event loop gets to
    // it, unless the pair has stopped reading the provider for the bound:
    // then the wait is short, and the text goes all the same.
    if (ProviderTextUnread() && ++DeferredTries_ < kDeferTries) {
        DeferTimer_->start(kDeferMs);
        return;
    }
    TPairFrame frame(this);
    SendAll(Slave_, std::exchange(Deferred_, std::string()));
    ReadAgain();
}

void TPairSocket::ProviderReset() {
    ProviderReset_ = true;
    WriteLog("The provider reset the connection");
    // From the event loop: this may run deep inside a handler's call. The
    // read finds the provider's last text, then its end, and the pair ends.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!Closing_)
                Relay(sProvider);
        },
        Qt::QueuedConnection);
}

void TPairSocket::SendToMailProgram(const std::string& text) {
    SendToMailProgram(text, nullptr);
}

void TPairSocket::SendToMailProgram(std::string&& text) {
    SendToMailProgram(text, &text);
}

void TPairSocket::SendToMailProgram(const std::string& text, std::string* movable) {
    if (text.empty() || Fd_ < 0 || Closing_)
        return;
    if (RelayingFrom_ == sMailProgram)
        FeedsItself_[sMailProgram] = true;
    size_t done = 0;
    // Straight to the network when nothing waits before it: a reader that
    // keeps up never costs a copy.
    while (Out_.empty() && done < text.size()) {
        const qint64 sent = SendNow(text.data() + done, text.size() - done);
        if (sent < 0)
            return;
        if (sent == 0)
            break;
        done += static_cast<size_t>(sent);
    }
    if (done == text.size())
        return;
    // What the network did not take waits: the text itself when it may be
    // taken over, else a copy of its rest.
    OutBytes_ += static_cast<qint64>(text.size() - done);
    if (movable) {
        if (Out_.empty())
            OutSent_ = done;
        Out_.push_back(std::move(*movable));
    } else {
        Out_.push_back(text.substr(done));
    }
    WriteNotifier_->setEnabled(true);
}

qint64 TPairSocket::SendNow(const char* data, size_t size) {
    for (;;) {
        const ssize_t sent = ::send(Fd_, data, size, MSG_NOSIGNAL);
        if (sent >= 0)
            return sent;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        if (errno != EINTR) {
            MailProgramFailed(errno, eeSend);
            return -1;
        }
    }
}

void TPairSocket::WriteOut() {
    TPairFrame frame(this);
    bool progress = false;
    while (!Out_.empty() && Fd_ >= 0) {
        const std::string& front = Out_.front();
        const qint64 sent = SendNow(front.data() + OutSent_, front.size() - OutSent_);
        if (sent < 0)
            return;
        if (sent == 0)
            break;
        progress = true;
        OutSent_ += static_cast<size_t>(sent);
        OutBytes_ -= sent;
        if (OutSent_ < front.size())
            break; // the network takes no more now
        Out_.pop_front();
        OutSent_ = 0;
    }
    if (Fd_ >= 0)
        WriteNotifier_->setEnabled(!Out_.empty());
    if (progress && Paused_[sProvider] && Relieved(sProvider))
        ScheduleResume();
    if (Out_.empty() && Closing_)
        CloseLocal();
}

void TPairSocket::Close() {
    Shutdown(enGraceful);
}

void TPairSocket::ReadAgain() {
    if (Paused_[sMailProgram] || Paused_[sProvider])
        ScheduleResume();
}

void TPairSocket::Relay(TSide from) {
    // A read of this side is already on the stack (a route that runs the
    // event loop): it goes on with whatever has arrived once the route
    // returns, so chunks keep their order.
    if (Reading_[from])
        return;
    if (Upgrading_) {
        // The mail program waits until the provider's connection is
        // secure; the provider's text goes to the upgrade dialogue.
        if (from == sProvider && Dialogue_)
            Upgrade();
        return;
    }
    TPairFrame frame(this);
    Reading_[from] = true;
    const bool fromClient = from == sMailProgram;
    TChunkBuffer chunk;
    std::string& text = chunk.Text;
    int chunks = 0;
    bool ended = false;
    while (!Closing_) {
        // Text from the mail program stays in its connection until there is
        // somewhere for it to go: a handler, which keeps it until the
        // provider has greeted, or the provider's connection. A mail
        // program that speaks before the greeting is answered after it.
        if (fromClient && !Handler_ && !SlaveWasConnected_) {
            Paused_[from] = true;
            break;
        }
        if (Pressed(from)) {
            Paused_[from] = true;
            break;
        }
        Paused_[from] = false;
        if (fromClient && ++chunks > kBurst)
            break;
        // Only what has grown is filled, and the buffer keeps its size.
        // Qt's TLS socket hands out what it has decrypted so far, often far
        // less than a chunk: the text grows only to that, so it is not
        // filled anew for nothing at every read.
        qint64 size = kChunk;
        if (!fromClient && Slave_ && Setup_.Tls.Mode != tmPlain)
            size = std::clamp<qint64>(Slave_->bytesAvailable(), 1, kChunk);
        text.resize(static_cast<size_t>(size));
        const qint64 got = ReadChunk(from, text.data(), size);
        if (got == 0)
            break;
        if (got < 0) {
            ended = true;
            break;
        }
        text.resize(static_cast<size_t>(got));
        LastFromMailProgram_ = fromClient;
        if (fromClient) {
            ReadFromMailProgram_ += got;
        } else {
            if (!Answered_)
                ProviderAnswered();
            RestartHalfCloseWait();
        }
        PassOn(from, text);
    }
    Reading_[from] = false;
    if (ended)
        Ended_[from] = true;
    UpdateReadNotifier();
    if (Ended_[from])
        InputEnded(from);
    // What the handler held back of the other side may have gone out.
    if (Paused_[1 - from])
        ScheduleResume();
}

void TPairSocket::PassOn(TSide from, std::string& text) {
    const bool fromClient = from == sMailProgram;
    try {
        bool pass = true;
        TRoute route = fromClient ? LocalRoute_ : ServerRoute_;
        if (route) {
            struct TRelaying {
                int& Current;
                int Outer;
                ~TRelaying() { Current = Outer; }
            } relaying{RelayingFrom_, RelayingFrom_};
            RelayingFrom_ = from;
            route(text, pass);
        }
        // Text from the mail program that arrives before the provider's
        // connection is up has nowhere to go: SendAll drops it.
        if (pass && !Closing_) {
            if (fromClient) {
                SendToProvider(text);
                RestartHalfCloseWait();
            } else {
                SendToMailProgram(text);
            }
        }
    } catch (...) {
        // The mail program's side swallows every failure; the provider's
        // side reports them.
        if (!fromClient)
            HandleApplicationException("TSlaveSocket");
    }
}

qint64 TPairSocket::ReadChunk(TSide from, char* buffer, qint64 size) {
    if (from == sProvider) {
        if (!Slave_ || !SlaveWasConnected_)
            return 0;
        const qint64 got = Slave_->read(buffer, size);
        if (got > 0)
            return got;
        // The provider has ended its sending (Qt then closes the connection)
        // or the connection failed.
        return got < 0 || Slave_->state() == QAbstractSocket::UnconnectedState ? -1 : 0;
    }
    if (Fd_ < 0)
        return 0;
    if (Ended_[sMailProgram])
        return -1;
    for (;;) {
        const ssize_t got = ::recv(Fd_, buffer, static_cast<size_t>(size), 0);
        if (got > 0)
            return got;
        if (got == 0)
            return -1;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            MailProgramFailed(errno, eeReceive);
        return 0;
    }
}

qint64 TPairSocket::Waiting(TSide from) const {
    const qint64 toOther = from == sMailProgram ? QueuedToProvider() : OutBytes_;
    qint64 waiting = toOther;
    if (FeedsItself_[from])
        waiting = std::max(waiting, from == sMailProgram ? OutBytes_ : QueuedToProvider());
    if (TPairData* handler = Handler_)
        waiting += static_cast<qint64>(
            handler->HeldFrom(from == sMailProgram ? TPeer::MailProgram : TPeer::Provider));
    return waiting;
}

void TPairSocket::ScheduleResume() {
    if (ResumePosted_ || Closing_)
        return;
    ResumePosted_ = true;
    // Later, from the event loop: the call that let the queue drain may be
    // deep inside a relay of the other side.
    QMetaObject::invokeMethod(
        this,
        [this] {
            ResumePosted_ = false;
            Resume();
        },
        Qt::QueuedConnection);
}

void TPairSocket::Resume() {
    if (Closing_)
        return;
    TPairFrame frame(this);
    for (TSide side : {sProvider, sMailProgram})
        if (Paused_[side] && Relieved(side) && !Closing_)
            Relay(side);
    UpdateReadNotifier();
}

void TPairSocket::UpdateReadNotifier() {
    if (Fd_ >= 0)
        ReadNotifier_->setEnabled(Lingering_ || (Started_ && !Closing_ && !Upgrading_ &&
                                                 !Ended_[sMailProgram] && !Paused_[sMailProgram]));
}

void TPairSocket::InputEnded(TSide side) {
    if (EndHandled_[side] || Closing_)
        return;
    EndHandled_[side] = true;
    TPairFrame frame(this);
    // A provider that closes before it says anything is as good as
    // unreachable, and the mail program is told so.
    if (side == sProvider && !Answered_) {
        ProviderUnreachable(QAbstractSocket::RemoteHostClosedError,
                            "closed the connection without answering");
        if (Closing_)
            return;
    }
    if (side == sProvider && Handler_) {
        THandlerFrame handling(Handler_);
        Handler_->ServerEnded();
        if (Closing_)
            return;
    }
    // The provider has ended: what it sent has been relayed, and the pair
    // ends once that has gone out.
    if (side == sProvider || !SlaveWasConnected_ || Ended_[sProvider]) {
        Shutdown(enGraceful);
        return;
    }
    // The mail program has ended its sending, perhaps only that (a
    // half-close after QUIT): the provider's reply still reaches it. When
    // the provider spoke last, what is left is at most the rest of that
    // answer: the wait is short, so a mail program that simply left does
    // not keep the provider's session (and its mailbox lock) for long.
    HalfCloseWaitMs_ = LastFromMailProgram_ ? Setup_.HalfCloseWaitMs
                                            : std::min(Setup_.HalfCloseWaitMs, kAnswerRestWaitMs);
    RestartHalfCloseWait();
}

void TPairSocket::RestartHalfCloseWait() {
    if (!Ended_[sMailProgram] || Closing_)
        return;
    if (!HalfCloseTimer_) {
        HalfCloseTimer_ = new QTimer(this);
        HalfCloseTimer_->setSingleShot(true);
        connect(HalfCloseTimer_, &QTimer::timeout, this, [this] { Shutdown(enGraceful); });
    }
    HalfCloseTimer_->start(std::max(0, HalfCloseWaitMs_));
}

void TPairSocket::MailProgramFailed(int error, TErrorEvent event) {
    TPairFrame frame(this);
    // A mail program that has gone away is not an error.
    if (error != ECONNRESET && error != EPIPE) {
        QObject* sender = Listener_ ? static_cast<QObject*>(Listener_.data()) : this;
        ReportError(sender, nullptr, event, ErrnoCode(error));
    }
    // Nothing more can reach it.
    Out_.clear();
    OutBytes_ = 0;
    OutSent_ = 0;
    Ended_[sMailProgram] = true;
    EndHandled_[sMailProgram] = true;
    Shutdown(enAbort);
    Lingering_ = false;
    CloseLocal();
}

void TPairSocket::CloseLocal() {
    if (Fd_ < 0)
        return;
    WriteNotifier_->setEnabled(false);
    // The end of our sending goes out after what was sent before it. A
    // close with text of the mail program unread would be turned into a
    // reset, which can destroy our last reply on its way or before the mail
    // program reads it (one that sends a message reads the reply only at
    // the message's end). So its text is read and dropped until it ends
    // its sending too; one that goes quiet is not waited for long.
    ::shutdown(Fd_, SHUT_WR);
    if (Lingering_ && DiscardUnread()) {
        ReadNotifier_->setEnabled(true);
        if (!LingerTimer_) {
            LingerTimer_ = new QTimer(this);
            LingerTimer_->setSingleShot(true);
            connect(LingerTimer_, &QTimer::timeout, this, [this] {
                Lingering_ = false;
                CloseLocal();
            });
        }
        LingerTimer_->start(kLingerMs);
        return;
    }
    Lingering_ = false;
    ReadNotifier_->setEnabled(false);
    ::close(Fd_);
    Fd_ = -1;
    for (QTimer* timer : {DrainTimer_, LingerTimer_})
        if (timer)
            timer->stop();
    ReleaseWhenDone();
}

bool TPairSocket::DiscardUnread() {
    char unread[16384];
    for (int i = 0; i < 64; ++i) {
        const ssize_t got = ::recv(Fd_, unread, sizeof unread, MSG_DONTWAIT);
        if (got > 0)
            continue;
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        Lingering_ = false;
        return false;
    }
    return true;
}

void TPairSocket::Linger() {
    TPairFrame frame(this);
    if (Fd_ < 0)
        return;
    if (DiscardUnread()) {
        if (LingerTimer_ && LingerTimer_->isActive())
            LingerTimer_->start(kLingerMs);
        return;
    }
    // The mail program has ended its sending.
    ReadNotifier_->setEnabled(false);
    if (Out_.empty())
        CloseLocal();
}

void TPairSocket::SlaveConnectedEvent() {
    TPairFrame frame(this);
    if (Closing_)
        return;
    WriteLog("HostConnect");
    // No Nagle delay toward the provider: a pipelined scan would otherwise
    // wait for delayed acknowledgements between its windows. Qt sets the
    // option only on a socket that exists, so here, not before connecting.
    Slave_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // The provider's first text may be here already; anything later comes
    // through readyRead as it arrives, so there is no need to wait for it.
    Relay(sProvider);
    if (Closing_)
        return;
    // The mail program's text that waited for somewhere to go.
    if (Paused_[sMailProgram])
        ScheduleResume();
    if (TSocketProc onConnect = Setup_.OnSlaveConnect)
        CallGuarded("TSlaveSocket", [&] { onConnect(Slave_, Slave_); });
}

void TPairSocket::SlaveStateChanged(QAbstractSocket::SocketState state) {
    // Qt reports the connected state before the connected signal.
    if (state == QAbstractSocket::ConnectedState)
        SlaveWasConnected_ = true;
    if (state != QAbstractSocket::UnconnectedState || Closing_)
        return;
    TPairFrame frame(this);
    if (!SlaveWasConnected_) {
        // The TLS socket tells its state before its error: the error, just
        // after, says why.
        if (Slave_->error() == QAbstractSocket::UnknownSocketError) {
            QMetaObject::invokeMethod(
                this,
                [this] {
                    ProviderUnreachable(Slave_->error(),
                                        UnreachableReason(Slave_->error(), Slave_->errorString()));
                },
                Qt::QueuedConnection);
            return;
        }
        ProviderUnreachable(Slave_->error(),
                            UnreachableReason(Slave_->error(), Slave_->errorString()));
        return;
    }
    // Closed in the middle of a handshake (a failed one says why itself).
    const bool handshaking =
        (Upgrading_ && !Dialogue_) || (Setup_.Tls.Mode == tmImplicit && !Encrypted_);
    if (handshaking) {
        ProviderInsecure("the provider closed the connection during the TLS handshake");
        return;
    }
    // The provider has closed: what it sent before is still relayed, then
    // the pair ends.
    Relay(sProvider);
}

void TPairSocket::SlaveError(QAbstractSocket::SocketError error) {
    // A peer that closes is not an error; the state change handles it.
    if (error == QAbstractSocket::RemoteHostClosedError || Closing_)
        return;
    TPairFrame frame(this);
    const bool tlsFailure = error == QAbstractSocket::SslHandshakeFailedError ||
                            error == QAbstractSocket::SslInternalError ||
                            error == QAbstractSocket::SslInvalidUserDataError;
    if (tlsFailure && !Encrypted_) {
        ReportError(Slave_, Slave_, eeConnect, SocketErrorCode(error));
        if (!CertificateErrors_.empty())
            ProviderInsecure("the certificate does not verify: " + CertificateErrors_);
        else
            ProviderInsecure("the TLS handshake failed: " +
                             LowerFirst(TrimText(Slave_->errorString().toStdString())));
        return;
    }
    if (!SlaveWasConnected_) {
        ProviderUnreachable(error, UnreachableReason(error, Slave_->errorString()));
        return;
    }
    ReportError(Slave_, Slave_, ErrorEventOf(error, false), SocketErrorCode(error));
}

std::string TPairSocket::ProviderWhere() const {
    const std::string& host =
        Setup_.RemoteAddress.empty() ? Setup_.RemoteHost : Setup_.RemoteAddress;
    return HostText(host).toStdString() + ":" + std::to_string(Setup_.RemotePort);
}

void TPairSocket::ProviderUnreachable(QAbstractSocket::SocketError error,
                                      const std::string& reason) {
    if (Closing_ || Unreachable_ || !Slave_)
        return;
    ReportError(Slave_, Slave_, ErrorEventOf(error, true), SocketErrorCode(error));
    ProviderFailed(error, "cannot reach " + ProviderWhere() + ": " + reason);
}

void TPairSocket::ProviderInsecure(const std::string& why) {
    ProviderFailed(QAbstractSocket::SslHandshakeFailedError,
                   "no secure connection to " + ProviderWhere() + ": " + why);
}

void TPairSocket::ProviderFailed(QAbstractSocket::SocketError error, const std::string& failure) {
    if (Closing_ || Unreachable_ || !Slave_)
        return;
    Unreachable_ = true;
    TPairFrame frame(this);
    if (ConnectTimer_)
        ConnectTimer_->stop();
    // Nothing more goes to a provider that could not be secured.
    Upgrading_ = false;
    Dialogue_.reset();
    HeldForProvider_.clear();
    const std::string where = ProviderWhere();
    // Out of descriptors, the provider was never tried: that is this
    // process's trouble, not the provider's.
    const bool ownFault = error == QAbstractSocket::SocketResourceError;
    if (TProviderStatusProc status = Setup_.OnProviderStatus; status && !ownFault)
        CallGuarded("TSlaveSocket", [&] { status(where, failure); });
    // The mail program is told at once, in its own protocol, and the pair
    // ends: a mail program left waiting would only time out.
    if (TErrorReplyProc make = Setup_.ErrorReply) {
        std::string reply;
        CallGuarded("TSlaveSocket",
                    [&] { reply = make(ownFault ? kTooManyConnections : failure); });
        SendToMailProgram(reply);
    }
    Shutdown(enGraceful);
}

bool TPairSocket::ConfigureTls() {
    if (Setup_.Tls.Mode == tmPlain)
        return true;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Never weakened: the certificate must chain to a trusted root and
    // name the host the account gives.
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!Setup_.Tls.CaFile.empty()) {
        const QList<QSslCertificate> own =
            QSslCertificate::fromPath(QString::fromStdString(Setup_.Tls.CaFile), QSsl::Pem,
                                      QSslCertificate::PatternSyntax::FixedString);
        if (own.isEmpty()) {
            ProviderInsecure("the CA File \"" + Setup_.Tls.CaFile +
                             "\" holds no certificate that can be read");
            return false;
        }
        // The account's certificates are trusted beside the system's.
        tls.setCaCertificates(QSslConfiguration::systemCaCertificates() + own);
    }
    Slave_->setSslConfiguration(tls);
    return true;
}

void TPairSocket::SlaveSslErrors(const QList<QSslError>& errors) {
    // Nothing is ignored: the handshake fails after this, and the pair
    // says why.
    std::vector<std::string> texts;
    for (const QSslError& error : errors) {
        const std::string text = LowerFirst(TrimText(error.errorString().toStdString()));
        if (std::find(texts.begin(), texts.end(), text) == texts.end())
            texts.push_back(text);
    }
    CertificateErrors_.clear();
    for (const std::string& text : texts)
        CertificateErrors_ += (CertificateErrors_.empty() ? "" : "; ") + text;
}

void TPairSocket::Upgrade() {
    if (Reading_[sProvider])
        return;
    TPairFrame frame(this);
    TScopedFlag reading(Reading_[sProvider]);
    char buffer[4096];
    while (Dialogue_ && !Closing_) {
        const qint64 got = Slave_->read(buffer, sizeof buffer);
        if (got <= 0) {
            if (got < 0 || Slave_->state() == QAbstractSocket::UnconnectedState)
                ProviderUnreachable(QAbstractSocket::RemoteHostClosedError,
                                    "closed the connection without answering");
            return;
        }
        const TStartTlsDialogue::TStep step =
            Dialogue_->FromProvider(std::string_view(buffer, static_cast<size_t>(got)));
        if (!step.Send.empty()) {
            Slave_->write(step.Send.data(), static_cast<qint64>(step.Send.size()));
            Slave_->flush();
        }
        switch (step.Action) {
        case TStartTlsDialogue::saWait:
            break;
        case TStartTlsDialogue::saFail:
            ProviderInsecure(step.Reason);
            return;
        case TStartTlsDialogue::saPlain: {
            const std::string why = std::string("the provider does not offer ") + Dialogue_->Verb();
            if (TUnencryptedProc unencrypted = Setup_.OnUnencrypted) {
                const std::string where = ProviderWhere();
                CallGuarded("TSlaveSocket", [&] { unencrypted(where, why); });
            }
            if (Closing_)
                return;
            WriteLog("Provider connection not encrypted: " + why);
            std::string greeting = Dialogue_->Greeting() + Dialogue_->After();
            ProviderReady(std::move(greeting));
            return;
        }
        case TStartTlsDialogue::saHandshake:
            // Plain text that has come after the reply (and may wait in the
            // socket's buffer) would be read as if it had come encrypted.
            if (Slave_->bytesAvailable() > 0) {
                ProviderInsecure("the provider sent text before the TLS handshake");
                return;
            }
            Greeting_ = Dialogue_->Greeting();
            Dialogue_.reset();
            // The rest of the connection is TLS: the greeting waits for it.
            Slave_->startClientEncryption();
            return;
        }
    }
}

void TPairSocket::SlaveEncrypted() {
    if (Closing_)
        return;
    TPairFrame frame(this);
    Encrypted_ = true;
    WriteLog("Provider connection encrypted (" +
             Slave_->sessionCipher().protocolString().toStdString() + ")");
    if (Upgrading_)
        ProviderReady(std::move(Greeting_));
}

void TPairSocket::ProviderReady(std::string greeting) {
    TPairFrame frame(this);
    Upgrading_ = false;
    Dialogue_.reset();
    Greeting_.clear();
    if (!HeldForProvider_.empty()) {
        SendAll(Slave_, HeldForProvider_);
        HeldForProvider_.clear();
    }
    if (!Answered_)
        ProviderAnswered();
    if (!greeting.empty() && !Closing_) {
        // As if it had just arrived.
        LastFromMailProgram_ = false;
        PassOn(sProvider, greeting);
    }
    if (Closing_)
        return;
    Relay(sProvider);
    if (Closing_)
        return;
    Relay(sMailProgram);
}

void TPairSocket::ProviderAnswered() {
    Answered_ = true;
    if (ConnectTimer_)
        ConnectTimer_->stop();
    if (TProviderStatusProc status = Setup_.OnProviderStatus) {
        const std::string where = ProviderWhere();
        CallGuarded("TSlaveSocket", [&] { status(where, std::string()); });
    }
}

void TPairSocket::ReportError(QObject* sender, QTcpSocket* socket, TErrorEvent event, int code) {
    TSocketErrorProc onError = Setup_.OnError;
    if (!onError)
        return;
    const char* senderClass = socket ? "TSlaveSocket" : "TBBSocket";
    CallGuarded(senderClass, [&] { onError(sender, socket, event, code); });
    // Whatever the handler left in code, the error goes no further.
}

void TPairSocket::Shutdown(TEnd how) {
    if (Closing_)
        return;
    TPairFrame frame(this);
    if (how != enListenerGone) {
        QPointer<TBBSocket> listener = Listener_;
        if (TListenerProc forward = listener ? listener->DisconnectForward : nullptr)
            CallGuarded("TBBSocket", [&] { forward(listener, this); });
        if (Closing_)
            return;
    }
    Closing_ = true;
    for (QTimer* timer : {ConnectTimer_, HalfCloseTimer_, DeferTimer_})
        if (timer)
            timer->stop();
    QPointer<TPairData> handler = Handler_;
    Handler_ = nullptr;
    if (handler) {
        handler->PairGone_ = true;
        handler->Connected_ = false;
        handler->Pair_ = nullptr;
    }
    const bool graceful = how == enGraceful;
    if (Slave_) {
        QObject::disconnect(Slave_, nullptr, this, nullptr);
        if (graceful && Slave_->state() == QAbstractSocket::ConnectedState) {
            // Closing waits until what was sent to the provider has gone out.
            SendAll(Slave_, std::exchange(Deferred_, std::string()));
            connect(Slave_, &QAbstractSocket::disconnected, this, [this] { ReleaseWhenDone(); });
            Slave_->flush();
            Slave_->disconnectFromHost();
        } else {
            Slave_->abort();
        }
    }
    Deferred_.clear();
    if (!graceful) {
        Out_.clear();
        OutBytes_ = 0;
        OutSent_ = 0;
    }
    // From now on, what the mail program still sends is dropped (see
    // CloseLocal); meanwhile what was queued for it goes out.
    Lingering_ = graceful && Fd_ >= 0 && !Ended_[sMailProgram];
    if (Out_.empty()) {
        CloseLocal();
    } else {
        ReadNotifier_->setEnabled(Lingering_);
        WriteNotifier_->setEnabled(true);
    }
    if (Fd_ >= 0 || (Slave_ && Slave_->state() != QAbstractSocket::UnconnectedState)) {
        DrainTimer_ = new QTimer(this);
        DrainTimer_->setSingleShot(true);
        connect(DrainTimer_, &QTimer::timeout, this, [this] {
            Out_.clear();
            OutBytes_ = 0;
            if (Slave_)
                Slave_->abort();
            Lingering_ = false;
            CloseLocal();
        });
        DrainTimer_->start(kDrainMs);
    }
    if (handler)
        CallGuarded("TPairSocket", [&] { handler->PairEnded(); });
}

void TPairSocket::ReleaseWhenDone() {
    if (Busy_ > 0 || !Closing_ || ReleaseAsked_ || Fd_ >= 0)
        return;
    if (Slave_ && Slave_->state() != QAbstractSocket::UnconnectedState)
        return;
    ReleaseAsked_ = true;
    deleteLater();
}

void TPairSocket::LeaveFrame() {
    --Busy_;
    ReleaseWhenDone();
}

// ---------------------------------------------------------------------------
// TSlaveSocket

TSlaveSocket::TSlaveSocket(TPairSocket* pair) : QSslSocket(pair), Pair(pair) {}

// ---------------------------------------------------------------------------
// TPairData

TPairData::TPairData(TAccountRecord* account) : Account_(account) {}

TPairData::~TPairData() = default;

void TPairData::ClientData(std::string& /*text*/, bool& /*pass*/) {}

void TPairData::ServerData(std::string& /*text*/, bool& /*pass*/) {}

void TPairData::SendToServer(const std::string& text) {
    if (Pair_ && !PairGone_)
        Pair_->SendToSlave(text);
}

void TPairData::SendToClient(const std::string& text) {
    if (Pair_ && !PairGone_)
        Pair_->SendToMailProgram(text);
}

void TPairData::SendToClient(std::string&& text) {
    if (Pair_ && !PairGone_)
        Pair_->SendToMailProgram(std::move(text));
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
    pair->SendToMailProgram(text);
    // A graceful close sends what is queued before it closes, so the reply
    // reaches the mail program without a pause here.
    if (guard)
        guard->Close();
}
