#include "client/incoming/uPopData3.h"

#include "platform/ErrorLog.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <vector>

namespace {

// The live sessions, so an account that goes can take its own along.
std::vector<TPopData*>& LiveSessions() {
    static std::vector<TPopData*> sessions;
    return sessions;
}

// A failure of the provider's text, reported by the socket layer.
class EPopError : public ECorvessa {
public:
    using ECorvessa::ECorvessa;
    const char* ClassName() const noexcept override { return "EPopError"; }
};

} // namespace

TPopData::TPopData(TAccountRecord* account, const TSessionServices& services)
    : TEngineHandler(account, std::make_unique<TPopSession>(account, services),
                     [this](const std::string& line) { Trace(line); }, services.Carrier),
      Services_(services), Account_(account), AccountName_(account->Name) {
    // The watchdog frees the session, not the end of its pair.
    ReleaseWithPair_ = false;
    TPopSession& session = Session();
    session.ClientConnected = [this] { return ClientConnected(); };
    session.OnScheduleDestroy = [this] { ScheduleDestroy(); };
    account->Session = this;
    LiveSessions().push_back(this);
    Watchdog_ = new QTimer(this);
    connect(Watchdog_, &QTimer::timeout, this, &TPopData::Watchdog);
    Watchdog_->start(kWatchdogMs);
    Trace("CREATE POPDATA");
}

TPopData::~TPopData() {
    Trace("DESTROY POPDATA" + AccountName_);
    if (Account_ && Account_->Session == this)
        Account_->Session = nullptr;
    std::erase(LiveSessions(), this);
    // The engine goes with the base: it saves the stamp cache and the lists.
}

void TPopData::ClientData(std::string& text, bool& pass) {
    TEngineHandler::ClientData(text, pass);
    // Failures on the mail program's side are not passed on by the socket
    // layer: they are written here.
    if (std::optional<std::string> error = Session().TakeRaisedError())
        WriteErrorLog(*error);
    if (FreePending_)
        RequestFree();
}

void TPopData::ServerData(std::string& text, bool& pass) {
    TEngineHandler::ServerData(text, pass);
    if (FreePending_)
        RequestFree();
    if (std::optional<std::string> error = Session().TakeRaisedError())
        throw EPopError(*error);
}

void TPopData::PairEnded() {
    // Tells the engine; the session stays until its watchdog sees it.
    TEngineHandler::PairEnded();
}

void TPopData::Trace(const std::string& line) {
    TDiagnostics* diagnostics = Services_.Diagnostics;
    if (!diagnostics || !diagnostics->DiagnosticsShown())
        return;
    // Only the sessions of the account chosen on the Advanced tab are shown.
    std::string chosen;
    if (!diagnostics->DiagnosticAccount(chosen))
        return;
    if (chosen == AccountName_)
        LogMatched_ = true;
    if (!LogMatched_)
        return;
    diagnostics->AddDiagnosticLine(line);
}

void TPopData::Watchdog() {
    TPopSession& session = Session();
    const bool closing = session.Closing();
    if (closing && session.CloseCountdown > 0)
        --session.CloseCountdown;
    if ((session.CloseCountdown > 0 || !closing) && ClientConnected())
        return;
    if (DestroyAsked_)
        return;
    DestroyAsked_ = true;
    session.ScheduleDestroy();
}

bool TPopData::Watching() const {
    return Watchdog_ && Watchdog_->isActive();
}

void TPopData::ScheduleDestroy() {
    if (!Watching())
        return;
    Watchdog_->stop();
    RequestFree();
}

void TPopData::RequestFree() {
    FreePending_ = false;
    QPointer<TPopData> self(this);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self] {
            if (self)
                self->FreeWhenIdle();
        },
        Qt::QueuedConnection);
}

void TPopData::FreeWhenIdle() {
    // A call of the socket layer into this session may be on the stack:
    // then it goes when that returns.
    if (Busy()) {
        FreePending_ = true;
        return;
    }
    Services_.Host->FreeObjectMessage(this);
}

void TPopData::ReleaseAccount() {
    Session().Detach();
    Account_ = nullptr;
    Watchdog_->stop();
    if (Busy())
        FreePending_ = true;
    else
        delete this;
}

void ReleasePopSessions(TAccountRecord* account) {
    std::vector<TPopData*> sessions;
    for (TPopData* session : LiveSessions())
        if (session->SessionAccount() == account)
            sessions.push_back(session);
    for (TPopData* session : sessions)
        session->ReleaseAccount();
}

void PreviewClosed(TAccountRecord& account) {
    WritePreviewRecords(account.Name, account.Messages);
    if (auto* session = qobject_cast<TPopData*>(account.Session))
        session->Session().ScheduleDestroy();
}
