#include "client/server/uCentralClient.h"

#include "client/server/uUDPSock.h"
#include "shared/uRZUtil.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QMetaObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <compare>
#include <cstdint>
#include <deque>
#include <map>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using TSteady = std::chrono::steady_clock;
using TTime = TSteady::time_point;

constexpr char kAuthorizeFailure[] = "Server Not responding to Authorization Request";
constexpr char kStampFailure[] = "No response to Stamp Request";
constexpr char kValidateFailure[] = "Corvessa Server Not responding to Validation Request";
constexpr char kRefused[] = "Server Unavailable";

// A looked-up host name is used again for this long without a new lookup.
constexpr std::chrono::seconds kResolvedFor{60};
// How many datagrams one wake-up of a socket reads before the loop gets
// its turn again (the notifier fires again for the rest).
constexpr int kReadsPerWakeUp = 64;

// Doubling and scaling the pacing interval must not overflow: a huge
// interval from a server simply stays huge.
int SaturatingMultiply(int value, int factor) {
    const long long product = static_cast<long long>(value) * factor;
    if (product > INT_MAX)
        return INT_MAX;
    if (product < INT_MIN)
        return INT_MIN;
    return static_cast<int>(product);
}

// The issuing host of a stamp value "code:host". A stamp header may carry
// a tag in parentheses after the host ("code:host (tag)"); a host name
// holds neither blanks nor parentheses, so the host ends at the first of
// them. Without this, a tagged stamp would name a host that never exists.
std::string IssuerHost(const std::string& afterCode) {
    std::string host = TrimText(afterCode);
    const size_t end = host.find_first_of(" \t(");
    if (end != std::string::npos)
        host = TrimText(host.substr(0, end));
    return host;
}

// Whole milliseconds from now until t, rounded up, so that a timer set
// with them never fires before t (and a wait never spins at 0 ms).
int MsUntil(TTime t, TTime now) {
    if (t <= now)
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

std::string NoResponseCause(const std::string& text) {
    return "No Response from Server\r\nOn:" + text;
}

std::string WriteFailedCause(int error) {
    return "Write Failed: Error- " + std::to_string(error);
}

enum class TKind { PortTest, Authorize, Stamp, Validate, Trust };

// Where a request stands. Resolving: its server's name is being looked
// up. Trusting: a VALIDATE waits for the trust service's word on its
// issuer. Pacing: an AUTHORIZE waits for the pacing deadline. Ready: its
// next attempt goes out on the next timer run. Writing: the datagram waits
// for room in the socket. Waiting: the attempt is on the wire. Pausing:
// the pause after a failed attempt. Ended: the outcome is posted.
enum class TPhase { Resolving, Trusting, Pacing, Ready, Writing, Waiting, Pausing, Ended };

// A server's address and port, in network byte order and as a number.
struct TDestination {
    std::uint32_t Address = 0;
    int Port = 0;
    auto operator<=>(const TDestination&) const = default;
};

} // namespace

class TCentralClient::TImpl {
public:
    struct TSocket;

    struct TRequest {
        TRequestId Id = 0;
        TKind Kind = TKind::PortTest;
        TPhase Phase = TPhase::Resolving;
        std::string Text; // the request text, without its number
        std::string Host; // the server, as a host text
        int Port = 0;
        int MaxAttempts = 1;
        int TimeoutMs = 0;
        int Attempts = 0; // attempts made so far
        TSocket* Socket = nullptr;
        std::vector<int> Numbers; // of every attempt, the last one current
        bool HasDeadline = false;
        TTime Deadline;
        // How the latest attempt failed, for the outcome of the last one.
        TCentralOutcome::TKind FailKind = TCentralOutcome::okNoResponse;
        std::string FailCause;
        TCentralOutcome Outcome;
        // Called (from the event loop) with the outcome; empty for the
        // client's own trust questions.
        std::function<void(const TCentralOutcome&)> Finish;
        // VALIDATE: the issuer of the stamp and the trust question it waits
        // for. Trust question: the VALIDATEs waiting for it.
        std::string Issuer;
        TRequestId TrustQuestion = 0;
        std::vector<TRequestId> Waiters;
    };

    // One connected socket per destination, shared by every request to it.
    struct TSocket {
        TDestination Destination;
        int Fd = -1;
        int Sequence = 0;
        // The number of every attempt of every request still going on.
        std::unordered_map<int, TRequestId> Numbers;
        // Requests that hold the socket; none: idle since IdleSince.
        int Users = 0;
        TTime IdleSince;
        // Datagrams the socket had no room for yet, in order.
        struct TQueued {
            TRequestId Id = 0;
            std::string Datagram;
        };
        std::deque<TQueued> Queue;
        std::unique_ptr<QSocketNotifier> Reader;
        std::unique_ptr<QSocketNotifier> Writer;
    };

    TImpl(std::function<TServerSettings()> settings, Hooks hooks, TServerTimeouts timeouts)
        : Settings_(std::move(settings)), Hooks_(std::move(hooks)), Timeouts_(timeouts) {
        const TServerSettings s = Settings_();
        TrustList_ = std::make_unique<TTrustCheck>(s.Host, s.TrustPort);
        for (QTimer* timer : {&Timer_, &PacingTimer_, &SweepTimer_}) {
            timer->setSingleShot(true);
            timer->setTimerType(Qt::PreciseTimer);
        }
        QObject::connect(&Timer_, &QTimer::timeout, &Context_, [this] { OnTimer(); });
        QObject::connect(&PacingTimer_, &QTimer::timeout, &Context_, [this] { ServePacing(); });
        QObject::connect(&SweepTimer_, &QTimer::timeout, &Context_, [this] { Sweep(); });
    }

    ~TImpl() {
        // Nothing runs from here on: no callback, no timer, no socket
        // event. The trust list saves itself as it goes.
        Requests_.clear();
        for (auto& [destination, socket] : Sockets_)
            Close(*socket);
    }

    TImpl(const TImpl&) = delete;
    TImpl& operator=(const TImpl&) = delete;

    // --- starting ---

    TRequestId Start(std::unique_ptr<TRequest> request) {
        const TRequestId id = NextId_++;
        request->Id = id;
        TRequest& r = *request;
        Requests_.emplace(id, std::move(request));
        if (r.Kind == TKind::Validate && TrustList_->IndexOf(r.Issuer) < 0)
            AskTrust(r);
        else
            Resolve(r);
        return id;
    }

    std::unique_ptr<TRequest> NewRequest(TKind kind, std::string text, std::string host, int port,
                                         int maxAttempts, int timeoutMs) {
        auto r = std::make_unique<TRequest>();
        r->Kind = kind;
        r->Text = std::move(text);
        r->Host = std::move(host);
        r->Port = port;
        r->MaxAttempts = maxAttempts;
        r->TimeoutMs = timeoutMs;
        return r;
    }

    // The VALIDATE waits for one trust question about its issuer; every
    // VALIDATE for the same unlisted issuer waits for the same one.
    void AskTrust(TRequest& validate) {
        validate.Phase = TPhase::Trusting;
        const std::string key = LowerCaseAscii(validate.Issuer);
        auto asked = TrustQuestions_.find(key);
        if (asked != TrustQuestions_.end()) {
            validate.TrustQuestion = asked->second;
            Find(asked->second)->Waiters.push_back(validate.Id);
            return;
        }
        const TServerSettings s = Settings_();
        auto question =
            NewRequest(TKind::Trust, validate.Issuer, s.Host, s.TrustPort, 1, Timeouts_.RequestMs);
        const TRequestId id = NextId_++;
        question->Id = id;
        question->Issuer = key;
        question->Waiters.push_back(validate.Id);
        validate.TrustQuestion = id;
        TrustQuestions_[key] = id;
        TRequest& q = *question;
        Requests_.emplace(id, std::move(question));
        // May end the question (and its VALIDATE) at once: nothing is
        // touched after this.
        Resolve(q);
    }

    // The trust service has answered, or could not be asked.
    void TrustAnswered(TRequest& question) {
        TrustQuestions_.erase(question.Issuer);
        const TCentralOutcome& answer = question.Outcome;
        const bool trusted = answer.Answered() && answer.Reply == "OK";
        // Listed also when every VALIDATE that asked has been cancelled:
        // the next stamp of that server needs no question.
        if (trusted)
            TrustList_->Add(question.Text);
        for (TRequestId id : question.Waiters) {
            TRequest* validate = Find(id);
            if (validate == nullptr || validate->Phase != TPhase::Trusting)
                continue;
            validate->TrustQuestion = 0;
            if (trusted) {
                Resolve(*validate);
            } else if (answer.Answered()) {
                // Refused: a stamp of a server nobody vouches for is bad.
                End(*validate, TCentralOutcome::okReply, "NO");
            } else {
                // Not asked: no verdict on the stamp, which waits for later.
                validate->FailCause = answer.Why;
                End(*validate, answer.Kind, "");
            }
        }
    }

    // Finds the request's server and sends its first attempt.
    void Resolve(TRequest& r) {
        r.Phase = TPhase::Resolving;
        const std::string& host = r.Host;
        in_addr address{};
        // A text that begins with a digit is an address or nothing, as
        // everywhere in the programs: it is never looked up as a name.
        if (host.empty() || (host[0] >= '0' && host[0] <= '9')) {
            if (host.empty() || ::inet_aton(host.c_str(), &address) == 0)
                return NoAddress(r);
            return Bind(r, address);
        }
        const std::string key = LowerCaseAscii(host);
        auto known = Resolved_.find(key);
        if (known != Resolved_.end() && known->second.second > TSteady::now())
            return Bind(r, known->second.first);
        std::vector<TRequestId>& waiting = Lookups_[key];
        waiting.push_back(r.Id);
        if (waiting.size() != 1)
            return;
        // The answer comes on this thread. Without a context object: Qt
        // would leak the callback of a look-up that ends after its context
        // is gone; the guard drops such an answer instead.
        QHostInfo::lookupHost(
            QString::fromStdString(host),
            [this, alive = QPointer<QObject>(&Context_), key](const QHostInfo& info) {
                if (alive)
                    LookedUp(key, info);
            });
    }

    void LookedUp(const std::string& key, const QHostInfo& info) {
        auto node = Lookups_.extract(key);
        if (node.empty())
            return;
        in_addr address{};
        bool found = false;
        for (const QHostAddress& a : info.addresses()) {
            if (a.protocol() == QAbstractSocket::IPv4Protocol) {
                address.s_addr = htonl(a.toIPv4Address());
                found = true;
                break;
            }
        }
        if (found)
            Resolved_[key] = {address, TSteady::now() + kResolvedFor};
        for (TRequestId id : node.mapped()) {
            TRequest* r = Find(id);
            if (r == nullptr || r->Phase != TPhase::Resolving)
                continue;
            if (found)
                Bind(*r, address);
            else
                NoAddress(*r);
        }
    }

    // A host text that names nothing: no attempt could ever go out, so the
    // request ends at once instead of being retried.
    void NoAddress(TRequest& r) {
        r.FailCause = WriteFailedCause(EADDRNOTAVAIL);
        End(r, TCentralOutcome::okFailed, "");
    }

    void Bind(TRequest& r, in_addr address) {
        // 0.0.0.0 would reach this machine, not the server that was meant.
        if (address.s_addr == htonl(INADDR_ANY))
            return NoAddress(r);
        const TDestination destination{address.s_addr, r.Port};
        std::unique_ptr<TSocket>& socket = Sockets_[destination];
        if (!socket) {
            socket = std::make_unique<TSocket>();
            socket->Destination = destination;
        }
        r.Socket = socket.get();
        ++socket->Users;
        NextAttempt(r);
    }

    // --- attempts ---

    void NextAttempt(TRequest& r) {
        if (r.Kind == TKind::Authorize)
            EnterPacing(r);
        else
            MakeReady(r);
    }

    // Attempts go out from the timer, never from inside the call that
    // started them or from a socket's handler: a failure on the wire then
    // never runs into the middle of another request's step.
    void MakeReady(TRequest& r) {
        r.Phase = TPhase::Ready;
        SetDeadline(r, TSteady::now());
    }

    void EnterPacing(TRequest& r) {
        r.Phase = TPhase::Pacing;
        Pacing_.push_back(r.Id);
        ServePacing();
    }

    // Lets the AUTHORIZEs through one at a time, each once the deadline
    // has passed, and moves the deadline on by twice the last interval.
    void ServePacing() {
        while (!Pacing_.empty()) {
            const TTime now = TSteady::now();
            if (now < PacingDeadline_) {
                PacingTimer_.start(MsUntil(PacingDeadline_, now));
                return;
            }
            const TRequestId id = Pacing_.front();
            Pacing_.pop_front();
            TRequest* r = Find(id);
            if (r == nullptr || r->Phase != TPhase::Pacing)
                continue;
            PacingBase_ = SaturatingMultiply(PacingBase_, 2);
            PacingDeadline_ = now + std::chrono::milliseconds(std::int64_t{PacingBase_} * 10);
            MakeReady(*r);
        }
        PacingTimer_.stop();
    }

    void Send(TRequest& r) {
        TSocket& s = *r.Socket;
        ++r.Attempts;
        if (s.Fd < 0) {
            const int error = Open(s);
            if (error != 0)
                return AttemptFailed(r, TCentralOutcome::okFailed, WriteFailedCause(error));
        }
        const int number = s.Sequence;
        s.Sequence = s.Sequence == INT_MAX ? 0 : s.Sequence + 1;
        std::string datagram = std::to_string(number) + " " + r.Text;
        if (datagram.size() > TPlainUDPSocket::kMaxDatagramSize) {
            // No later attempt would fit either.
            r.FailCause =
                "Request too long for one datagram: " + std::to_string(datagram.size()) + " bytes";
            return End(r, TCentralOutcome::okFailed, "");
        }
        s.Numbers[number] = r.Id;
        r.Numbers.push_back(number);
        // Datagrams leave in the order they were made.
        if (!s.Queue.empty() || Transmit(s, r, datagram) == TSent::Blocked)
            Enqueue(s, r, std::move(datagram));
    }

    enum class TSent { Sent, Blocked, Failed };

    TSent Transmit(TSocket& s, TRequest& r, const std::string& datagram) {
        ssize_t sent = 0;
        do
            sent = ::send(s.Fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        const int error =
            sent < 0 ? errno : (static_cast<size_t>(sent) == datagram.size() ? 0 : EMSGSIZE);
        if (error == EAGAIN || error == EWOULDBLOCK)
            return TSent::Blocked;
        r.Phase = TPhase::Waiting;
        SetDeadline(r, TSteady::now() + std::chrono::milliseconds(r.TimeoutMs));
        // A datagram the system dropped on its way out is lost like one
        // dropped on the network: the time-out and the next attempt see
        // to it.
        if (error == 0 || error == ENOBUFS)
            return TSent::Sent;
        if (error == ECONNREFUSED)
            FailCurrent(s, TCentralOutcome::okNoServer, kRefused);
        else
            AttemptFailed(r, TCentralOutcome::okFailed, WriteFailedCause(error));
        return TSent::Failed;
    }

    void Enqueue(TSocket& s, TRequest& r, std::string datagram) {
        s.Queue.push_back({r.Id, std::move(datagram)});
        r.Phase = TPhase::Writing;
        SetDeadline(r, TSteady::now() + std::chrono::milliseconds(Timeouts_.WriteMs));
        s.Writer->setEnabled(true);
    }

    void OnWritable(TSocket& s) {
        while (!s.Queue.empty()) {
            TSocket::TQueued next = std::move(s.Queue.front());
            s.Queue.pop_front();
            TRequest* r = Find(next.Id);
            if (r == nullptr || r->Phase != TPhase::Writing)
                continue;
            if (Transmit(s, *r, next.Datagram) == TSent::Blocked) {
                s.Queue.push_front(std::move(next));
                return;
            }
        }
        s.Writer->setEnabled(false);
    }

    void OnReadable(TSocket& s) {
        char buffer[TPlainUDPSocket::kReplyBufferSize];
        for (int i = 0; i < kReadsPerWakeUp; ++i) {
            const ssize_t got = ::recv(s.Fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got >= 0) {
                Dispatch(s, std::string(buffer, static_cast<size_t>(got)));
                continue;
            }
            const int error = errno;
            if (error == EINTR)
                continue;
            if (error == EAGAIN || error == EWOULDBLOCK)
                return;
            // The network's word on the port (closed) or the host (out of
            // reach) concerns whatever is on the wire to it now. The error
            // is consumed by reading it; an error that comes when nothing
            // waits is dropped with it.
            if (error == ECONNREFUSED)
                FailCurrent(s, TCentralOutcome::okNoServer, kRefused);
            else
                FailCurrent(s, TCentralOutcome::okFailed, "Error: " + std::to_string(error));
        }
    }

    void Dispatch(TSocket& s, std::string reply) {
        std::string token;
        NextToken(reply, ' ', token);
        int number = 0;
        if (!ParseDecimalInt(token, 0, INT_MAX, number) || std::to_string(number) != token)
            return; // noise
        auto it = s.Numbers.find(number);
        if (it == s.Numbers.end())
            return; // nobody waits for it any more
        if (TRequest* r = Find(it->second))
            OnReply(*r, number, reply);
    }

    // Does a reply end the request, whichever attempt it answers.
    static bool Counts(const TRequest& r, const std::string& reply) {
        switch (r.Kind) {
        case TKind::PortTest:
            return reply == "OK";
        case TKind::Authorize:
            return !reply.empty() && reply != "DENIED";
        default:
            return !reply.empty();
        }
    }

    void OnReply(TRequest& r, int number, const std::string& reply) {
        if (Counts(r, reply))
            return End(r, TCentralOutcome::okReply, reply);
        // An empty or refusing reply to an attempt that has already failed
        // changes nothing.
        if (r.Phase != TPhase::Waiting || number != r.Numbers.back())
            return;
        if (reply.empty())
            return AttemptFailed(r, TCentralOutcome::okNoResponse, NoResponseCause(r.Text));
        // "DENIED", or a PORTTEST answered otherwise than "OK": asked again
        // at once (an AUTHORIZE after its pacing wait).
        ClearDeadline(r);
        if (r.Attempts < r.MaxAttempts)
            return NextAttempt(r);
        End(r, TCentralOutcome::okReply, r.Kind == TKind::Authorize ? std::string() : reply);
    }

    // Every request with an attempt on the wire to this destination.
    void FailCurrent(TSocket& s, TCentralOutcome::TKind kind, const std::string& cause) {
        std::vector<TRequestId> ids;
        for (const auto& [number, id] : s.Numbers)
            ids.push_back(id);
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        for (TRequestId id : ids) {
            TRequest* r = Find(id);
            if (r != nullptr && r->Socket == &s &&
                (r->Phase == TPhase::Waiting || r->Phase == TPhase::Writing))
                AttemptFailed(*r, kind, cause);
        }
    }

    void AttemptFailed(TRequest& r, TCentralOutcome::TKind kind, std::string cause) {
        LeaveQueue(r);
        ClearDeadline(r);
        r.FailKind = kind;
        r.FailCause = std::move(cause);
        switch (r.Kind) {
        case TKind::PortTest: // a failed check is not repeated
        case TKind::Trust:
            return End(r, kind, "");
        case TKind::Validate: // the next attempt follows at once
            if (r.Attempts < r.MaxAttempts)
                return MakeReady(r);
            return End(r, kind, "");
        case TKind::Authorize:
        case TKind::Stamp:
            // The pause follows every failed attempt, the last one too, so
            // the request takes as long to give up as it always has.
            r.Phase = TPhase::Pausing;
            SetDeadline(r, TSteady::now() + std::chrono::milliseconds(Timeouts_.RetryPauseMs));
            return;
        }
    }

    // --- time ---

    void SetDeadline(TRequest& r, TTime at) {
        ClearDeadline(r);
        r.HasDeadline = true;
        r.Deadline = at;
        Deadlines_.emplace(at, r.Id);
        if (Deadlines_.begin()->second == r.Id && Deadlines_.begin()->first == at)
            Timer_.start(MsUntil(at, TSteady::now()));
    }

    void ClearDeadline(TRequest& r) {
        if (r.HasDeadline)
            Deadlines_.erase({r.Deadline, r.Id});
        r.HasDeadline = false;
    }

    void OnTimer() {
        const TTime now = TSteady::now();
        while (!Deadlines_.empty() && Deadlines_.begin()->first <= now) {
            const TRequestId id = Deadlines_.begin()->second;
            TRequest* r = Find(id);
            if (r == nullptr) {
                Deadlines_.erase(Deadlines_.begin());
                continue;
            }
            ClearDeadline(*r);
            switch (r->Phase) {
            case TPhase::Ready:
                Send(*r);
                break;
            case TPhase::Waiting:
                AttemptFailed(*r, TCentralOutcome::okNoResponse, NoResponseCause(r->Text));
                break;
            case TPhase::Writing:
                AttemptFailed(*r, TCentralOutcome::okFailed, "write timed out");
                break;
            case TPhase::Pausing:
                if (r->Attempts < r->MaxAttempts)
                    NextAttempt(*r);
                else
                    End(*r, r->FailKind, "");
                break;
            default:
                break;
            }
        }
        if (!Deadlines_.empty())
            Timer_.start(MsUntil(Deadlines_.begin()->first, TSteady::now()));
    }

    // --- sockets ---

    int Open(TSocket& s) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
        if (fd < 0)
            return errno;
        // Connected, so that the network's report of a closed port comes
        // back to this socket (ECONNREFUSED) and only the server's own
        // datagrams are read from it.
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = s.Destination.Address;
        to.sin_port = htons(static_cast<std::uint16_t>(s.Destination.Port));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            const int error = errno;
            ::close(fd);
            return error;
        }
        s.Fd = fd;
        TSocket* socket = &s;
        s.Reader = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(s.Reader.get(), &QSocketNotifier::activated, &Context_,
                         [this, socket] { OnReadable(*socket); });
        s.Writer = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
        s.Writer->setEnabled(false);
        QObject::connect(s.Writer.get(), &QSocketNotifier::activated, &Context_,
                         [this, socket] { OnWritable(*socket); });
        return 0;
    }

    static void Close(TSocket& s) {
        s.Reader.reset();
        s.Writer.reset();
        if (s.Fd >= 0)
            ::close(s.Fd);
        s.Fd = -1;
    }

    void LeaveQueue(TRequest& r) {
        if (r.Phase != TPhase::Writing || r.Socket == nullptr)
            return;
        std::erase_if(r.Socket->Queue, [&r](const TSocket::TQueued& q) { return q.Id == r.Id; });
    }

    void ReleaseSocket(TRequest& r) {
        TSocket* s = r.Socket;
        if (s == nullptr)
            return;
        for (int number : r.Numbers) {
            auto it = s->Numbers.find(number);
            if (it != s->Numbers.end() && it->second == r.Id)
                s->Numbers.erase(it);
        }
        r.Socket = nullptr;
        if (--s->Users > 0)
            return;
        s->IdleSince = TSteady::now();
        if (!SweepTimer_.isActive())
            SweepTimer_.start(IdleMs());
    }

    // A socket nobody has used for a while is closed: a late reply is of
    // no use by then, and a new one picks its source address afresh, so a
    // change of network does not leave requests going out from an address
    // the machine no longer has.
    int IdleMs() const { return std::max({Timeouts_.RequestMs, Timeouts_.PortTestMs, 1}); }

    void Sweep() {
        const TTime now = TSteady::now();
        const auto idle = std::chrono::milliseconds(IdleMs());
        TTime next = TTime::max();
        for (auto it = Sockets_.begin(); it != Sockets_.end();) {
            TSocket& s = *it->second;
            if (s.Users == 0 && now - s.IdleSince >= idle) {
                Close(s);
                it = Sockets_.erase(it);
                continue;
            }
            if (s.Users == 0)
                next = std::min(next, s.IdleSince + idle);
            ++it;
        }
        if (next != TTime::max())
            SweepTimer_.start(MsUntil(next, now));
    }

    // --- ending ---

    // The request leaves every queue, timer and socket.
    void Detach(TRequest& r) {
        ClearDeadline(r);
        LeaveQueue(r);
        if (r.Phase == TPhase::Pacing)
            std::erase(Pacing_, r.Id);
        if (r.Phase == TPhase::Trusting && r.TrustQuestion != 0)
            if (TRequest* question = Find(r.TrustQuestion))
                std::erase(question->Waiters, r.Id);
        ReleaseSocket(r);
    }

    std::string FailureText(const TRequest& r) const {
        switch (r.Kind) {
        case TKind::Authorize:
            return std::string(kAuthorizeFailure) + "\r\n" + r.FailCause;
        case TKind::Stamp:
            return std::string(kStampFailure) + "\r\n" + r.FailCause;
        case TKind::Validate:
            return kValidateFailure;
        default:
            return r.FailCause;
        }
    }

    // The outcome is posted; r is gone for the caller after this.
    void End(TRequest& r, TCentralOutcome::TKind kind, std::string reply) {
        Detach(r);
        r.Phase = TPhase::Ended;
        r.Outcome.Kind = kind;
        r.Outcome.Reply = std::move(reply);
        if (kind != TCentralOutcome::okReply)
            r.Outcome.Why = FailureText(r);
        const TRequestId id = r.Id;
        if (r.Kind == TKind::Trust) {
            auto node = Requests_.extract(id);
            TrustAnswered(*node.mapped());
            return;
        }
        QMetaObject::invokeMethod(
            &Context_, [this, id] { Deliver(id); }, Qt::QueuedConnection);
    }

    void Deliver(TRequestId id) {
        auto node = Requests_.extract(id);
        if (node.empty())
            return; // cancelled meanwhile
        std::unique_ptr<TRequest> r = std::move(node.mapped());
        // Nothing of this object is touched after the callback: it may
        // have destroyed the client.
        r->Finish(r->Outcome);
    }

    void Cancel(TRequestId id) {
        auto it = Requests_.find(id);
        if (it == Requests_.end() || it->second->Kind == TKind::Trust)
            return;
        Detach(*it->second);
        Requests_.erase(it);
    }

    TRequest* Find(TRequestId id) {
        auto it = Requests_.find(id);
        return it == Requests_.end() ? nullptr : it->second.get();
    }

    std::size_t InFlight() const {
        return static_cast<std::size_t>(
            std::count_if(Requests_.begin(), Requests_.end(),
                          [](const auto& entry) { return entry.second->Kind != TKind::Trust; }));
    }

    std::function<TServerSettings()> Settings_;
    Hooks Hooks_;
    TServerTimeouts Timeouts_;
    TServerState State_ = ssUnknown;
    std::unique_ptr<TTrustCheck> TrustList_;

    // The interval (10 ms steps) the next AUTHORIZE sets, and the time
    // before which none goes out.
    int PacingBase_ = 0;
    TTime PacingDeadline_{};

    // Context of every timer, notifier, lookup and posted outcome: none of
    // them runs once it is gone.
    QObject Context_;

private:
    TRequestId NextId_ = 1;
    std::unordered_map<TRequestId, std::unique_ptr<TRequest>> Requests_;
    std::map<TDestination, std::unique_ptr<TSocket>> Sockets_;
    std::set<std::pair<TTime, TRequestId>> Deadlines_;
    std::deque<TRequestId> Pacing_;
    // Trust questions on the way, by issuer (lower case).
    std::map<std::string, TRequestId> TrustQuestions_;
    // Host names looked up (address, good until), and lookups on the way
    // with the requests that wait for them.
    std::map<std::string, std::pair<in_addr, TTime>> Resolved_;
    std::map<std::string, std::vector<TRequestId>> Lookups_;
    QTimer Timer_;
    QTimer PacingTimer_;
    QTimer SweepTimer_;
};

TCentralClient::TCentralClient(std::function<TServerSettings()> settings, Hooks hooks,
                               TServerTimeouts timeouts, QObject* parent)
    : QObject(parent),
      Impl_(std::make_unique<TImpl>(std::move(settings), std::move(hooks), timeouts)) {}

TCentralClient::~TCentralClient() = default;

TCentralClient::TRequestId TCentralClient::CheckServer(std::function<void(bool reachable)> done) {
    const TServerSettings s = Impl_->Settings_();
    auto r = Impl_->NewRequest(TKind::PortTest, "PORTTEST", s.Host, s.AuthPort, 2,
                               Impl_->Timeouts_.PortTestMs);
    TImpl* impl = Impl_.get();
    r->Finish = [impl, done = std::move(done)](const TCentralOutcome& outcome) {
        const bool reachable = outcome.Answered() && outcome.Reply == "OK";
        // The icon changes when the state does; a failure shows it again.
        if (!(reachable && impl->State_ == ssReachable)) {
            impl->State_ = reachable ? ssReachable : ssUnreachable;
            const auto& show = reachable ? impl->Hooks_.ShowNormal : impl->Hooks_.ShowNoConnection;
            if (show)
                show();
        }
        if (done)
            done(reachable);
    };
    return Impl_->Start(std::move(r));
}

TCentralClient::TRequestId TCentralClient::Authorize(
    std::function<void(const TCentralOutcome&, const std::string& stampHost)> done) {
    const TServerSettings s = Impl_->Settings_();
    auto r = Impl_->NewRequest(TKind::Authorize, "AUTHORIZE", s.Host, s.AuthPort, 3,
                               Impl_->Timeouts_.RequestMs);
    r->Finish = [done = std::move(done)](const TCentralOutcome& outcome) {
        TCentralOutcome result = outcome;
        std::string stampHost = outcome.Reply;
        NextToken(stampHost, ' ', result.Reply);
        if (done)
            done(result, stampHost);
    };
    return Impl_->Start(std::move(r));
}

std::string TCentralClient::TakeSessionAuthorization(const std::string& reply) {
    if (reply.empty())
        throw ECorvessa("No Authorization Received");
    std::string interval = reply;
    std::string code;
    NextToken(interval, ',', code);
    // The interval may come with leading blanks.
    const int tenths =
        StrToInt(interval.substr(std::min(interval.find_first_not_of(' '), interval.size())));
    Impl_->PacingBase_ = SaturatingMultiply(tenths, 10);
    Impl_->PacingDeadline_ =
        TSteady::now() + std::chrono::milliseconds(std::int64_t{Impl_->PacingBase_} * 10);
    // AUTHORIZEs already waiting wait for the new deadline.
    Impl_->ServePacing();
    return code;
}

TCentralClient::TRequestId TCentralClient::Stamp(const std::string& code,
                                                 const std::string& recipients,
                                                 const std::string& stampHost,
                                                 std::function<void(const TCentralOutcome&)> done) {
    const TServerSettings s = Impl_->Settings_();
    auto r = Impl_->NewRequest(TKind::Stamp, "STAMP " + code + ":" + recipients, stampHost,
                               s.ForewardPort, 3, Impl_->Timeouts_.RequestMs);
    r->Finish = [done = std::move(done)](const TCentralOutcome& outcome) {
        if (done)
            done(outcome);
    };
    return Impl_->Start(std::move(r));
}

TCentralClient::TRequestId
TCentralClient::Validate(const std::string& stampValue, const std::string& accountAddress,
                         std::function<void(const TCentralOutcome&)> done) {
    std::string rest = stampValue;
    std::string code;
    NextToken(rest, ':', code);
    code = TrimText(code);
    const std::string issuer = IssuerHost(rest);
    const TServerSettings s = Impl_->Settings_();
    auto r = Impl_->NewRequest(TKind::Validate, "VALIDATE " + code + ":" + TrimText(accountAddress),
                               issuer, s.VerifyPort, 3, Impl_->Timeouts_.RequestMs);
    r->Issuer = issuer;
    r->Finish = [done = std::move(done)](const TCentralOutcome& outcome) {
        if (done)
            done(outcome);
    };
    return Impl_->Start(std::move(r));
}

void TCentralClient::Cancel(TRequestId id) {
    Impl_->Cancel(id);
}

TCentralClient::TServerState TCentralClient::ServerState() const {
    return Impl_->State_;
}

std::size_t TCentralClient::InFlight() const {
    return Impl_->InFlight();
}

TTrustCheck& TCentralClient::TrustList() {
    return *Impl_->TrustList_;
}

const TServerTimeouts& TCentralClient::Timeouts() const {
    return Impl_->Timeouts_;
}
