#include "client/server/uServerRequests.h"

#include "platform/Pump.h"
#include "shared/uRZUtil.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <thread>

namespace {

// Closes a request socket however the request ends. The socket is looked
// up again at the end: a handler that ran inside a pacing wait may have
// created new sockets meanwhile.
class TCloseOnExit {
public:
    explicit TCloseOnExit(std::function<TPlainUDPSocket*()> socket) : Socket_(std::move(socket)) {}
    ~TCloseOnExit() {
        if (TPlainUDPSocket* s = Socket_())
            s->CloseSocket();
    }
    TCloseOnExit(const TCloseOnExit&) = delete;
    TCloseOnExit& operator=(const TCloseOnExit&) = delete;

private:
    std::function<TPlainUDPSocket*()> Socket_;
};

TPlainUDPSocket& Require(const std::unique_ptr<TPlainUDPSocket>& socket) {
    if (!socket)
        throw ECorvessa("The server sockets have not been created");
    return *socket;
}

// Doubling and scaling the pacing interval must not overflow: a huge
// interval from a server simply stays huge.
int SaturatingMultiply(int value, int factor) {
    long long product = static_cast<long long>(value) * factor;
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
    size_t end = host.find_first_of(" \t(");
    if (end != std::string::npos)
        host = TrimText(host.substr(0, end));
    return host;
}

// How a request gives up: the message when its last attempt failed (with
// the failure's own message after it when WithCause), and the pause after
// every failed attempt.
struct TGiveUp {
    std::string Text;
    bool WithCause = false;
    int PauseMs = 0;
};

// The retry rule the requests share: up to three attempts, the next one
// after an attempt that failed or whose reply does not count (attempt
// returned ""). beforeEach runs ahead of every attempt; its failures are
// not retried but leave the request at once.
std::string WithRetries(const std::function<void()>& beforeEach,
                        const std::function<std::string()>& attempt, const TGiveUp& giveUp) {
    std::string reply;
    for (int attempts = 3; attempts > 0 && reply.empty(); --attempts) {
        if (beforeEach)
            beforeEach();
        try {
            reply = attempt();
        } catch (const std::exception& e) {
            if (giveUp.PauseMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(giveUp.PauseMs));
            if (attempts == 1)
                throw ECorvessa(giveUp.WithCause ? giveUp.Text + "\r\n" + e.what() : giveUp.Text);
        }
    }
    return reply;
}

} // namespace

TServerRequests::TServerRequests(std::function<TServerSettings()> settings, Hooks hooks,
                                 TServerTimeouts timeouts)
    : Timeouts(timeouts), Settings_(std::move(settings)), Hooks_(std::move(hooks)) {
    Exchange = [](TPlainUDPSocket& socket, const std::string& request, int timeoutMs) {
        return socket.Request(request, timeoutMs);
    };
}

TServerRequests::~TServerRequests() {
    CloseServerSockets();
    // Destroying the trust list writes "Trust.PV".
    TrustList_.reset();
}

std::unique_ptr<TPlainUDPSocket> TServerRequests::NewSocket(int remotePort) const {
    auto socket = std::make_unique<TPlainUDPSocket>(0, remotePort);
    socket->WriteTimeoutMs = Timeouts.WriteMs;
    return socket;
}

void TServerRequests::CreateServerSockets() {
    const TServerSettings s = Settings_();
    AuthSocket_ = NewSocket(s.AuthPort);
    AuthSocket_->SetRemoteHost(DottedAddress(s.Host));
    StampSocket_ = NewSocket(s.ForewardPort);
    VerifySocket_ = NewSocket(s.VerifyPort);
    if (!TrustList_) {
        // The trust service is always the default central server's, not
        // whatever "Host" the user has set.
        TrustList_ = std::make_unique<TTrustCheck>(kCentralServerDefaultHost, s.TrustPort);
        TrustList_->RequestTimeoutMs = Timeouts.RequestMs;
        TrustList_->TrustSocket().WriteTimeoutMs = Timeouts.WriteMs;
    }
    ServerState = ssUnknown;
    CheckServer();
}

void TServerRequests::CloseServerSockets() {
    for (auto* socket : {AuthSocket_.get(), StampSocket_.get(), VerifySocket_.get()})
        if (socket)
            socket->CloseSocket();
}

bool TServerRequests::PortTest() {
    if (!AuthSocket_)
        return false;
    const TServerSettings s = Settings_();
    TCloseOnExit closer([this] { return AuthSocket_.get(); });
    try {
        AuthSocket_->SetRemoteHost(s.Host);
        AuthSocket_->SetRemotePort(s.AuthPort);
        AuthSocket_->OpenSocket();
        std::string reply = Exchange(*AuthSocket_, "PORTTEST", Timeouts.PortTestMs);
        if (reply != "OK")
            reply = Exchange(*AuthSocket_, "PORTTEST", Timeouts.PortTestMs);
        return reply == "OK";
    } catch (const std::exception&) {
        return false;
    }
}

bool TServerRequests::CheckServer() {
    const bool reachable = PortTest();
    if (reachable && ServerState == ssReachable)
        return true;
    ServerState = reachable ? ssReachable : ssUnreachable;
    const auto& show = reachable ? Hooks_.ShowNormal : Hooks_.ShowNoConnection;
    if (show)
        show();
    return reachable;
}

std::string TServerRequests::Authorize() {
    const TServerSettings s = Settings_();
    const std::string host = DottedAddress(s.Host);
    const std::string port = std::to_string(s.AuthPort);
    Require(AuthSocket_).SetRemote(host, port);
    AuthSocket_->OpenSocket();
    TCloseOnExit closer([this] { return AuthSocket_.get(); });

    auto pace = [this] {
        // The wait runs the event loop, so other connections are served
        // while the server's pacing interval runs down.
        PumpUntil([this] { return PacingCounter.load() <= 0; }, INT_MAX, "Authorization pacing", 1);
        PacingBase = SaturatingMultiply(PacingBase, 2);
        PacingCounter = PacingBase;
    };
    auto ask = [&] {
        // A handler inside the wait may have closed or replaced the
        // socket; opening is a no-op for an open socket.
        TPlainUDPSocket& socket = Require(AuthSocket_);
        socket.SetRemote(host, port);
        socket.OpenSocket();
        std::string reply = Exchange(socket, "AUTHORIZE", Timeouts.RequestMs);
        return reply == "DENIED" ? std::string() : reply;
    };
    std::string reply = WithRetries(pace, ask,
                                    {.Text = "Server Not responding to Authorization Request",
                                     .WithCause = true,
                                     .PauseMs = Timeouts.RetryPauseMs});

    std::string result;
    NextToken(reply, ' ', result);
    StampHost = reply;
    return result;
}

std::string TServerRequests::TakeSessionAuthorization(const std::string& result) {
    if (result.empty())
        throw ECorvessa("No Authorization Received");
    std::string interval = result;
    std::string code;
    NextToken(interval, ',', code);
    // The interval may come with leading blanks.
    const int tenths =
        StrToInt(interval.substr(std::min(interval.find_first_not_of(' '), interval.size())));
    PacingBase = SaturatingMultiply(tenths, 10);
    PacingCounter = PacingBase;
    return code;
}

std::string TServerRequests::RequestStamp(const std::string& code, const std::string& recipients,
                                          const std::string& stampHost) {
    const TServerSettings s = Settings_();
    TPlainUDPSocket& socket = Require(StampSocket_);
    socket.SetRemoteHost(stampHost);
    socket.SetRemotePort(s.ForewardPort);
    // The socket is opened for every attempt and closed after it.
    return WithRetries([&socket] { socket.OpenSocket(); },
                       [&] {
                           TCloseOnExit closer([&socket] { return &socket; });
                           return Exchange(socket, "STAMP " + code + ":" + recipients,
                                           Timeouts.RequestMs);
                       },
                       {.Text = "No response to Stamp Request",
                        .WithCause = true,
                        .PauseMs = Timeouts.RetryPauseMs});
}

std::string TServerRequests::ValidateStamp(const std::string& stampValue) {
    std::string rest = stampValue;
    std::string code;
    NextToken(rest, ':', code);
    code = TrimText(code);
    const std::string host = IssuerHost(rest);

    // A stamp server the central server refuses to vouch for makes a bad
    // stamp; one it could not be asked about makes a stamp that cannot be
    // checked now.
    if (!TrustList_)
        return "NO";
    switch (TrustList_->Trust(host)) {
    case TTrustCheck::ttTrusted:
        break;
    case TTrustCheck::ttRefused:
        return "NO";
    case TTrustCheck::ttUnknown:
        throw ENoResponse("Corvessa Server Not responding to Validation Request");
    }

    const TServerSettings s = Settings_();
    TPlainUDPSocket& socket = Require(VerifySocket_);
    socket.SetRemoteHost(host);
    socket.SetRemotePort(s.VerifyPort);
    socket.SetRemote(socket.RemoteHost(), socket.RemotePort());
    socket.OpenSocket();
    TCloseOnExit closer([&socket] { return &socket; });

    const std::string address =
        TrimText(Hooks_.CurrentEmailAddress ? Hooks_.CurrentEmailAddress() : std::string());
    // A failed attempt is followed by the next one at once.
    return WithRetries(
        nullptr,
        [&] { return Exchange(socket, "VALIDATE " + code + ":" + address, Timeouts.RequestMs); },
        {.Text = "Corvessa Server Not responding to Validation Request"});
}

void TServerRequests::TransmitTimerTimer() {
    int value = PacingCounter.load();
    while (value > 0 && !PacingCounter.compare_exchange_weak(value, value - 1)) {
    }
}
