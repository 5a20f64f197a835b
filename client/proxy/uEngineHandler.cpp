#include "client/proxy/uEngineHandler.h"

#include "platform/ErrorLog.h"

#include <QPointer>
#include <QTimer>

TEngineHandler::TEngineHandler(TAccountRecord* account, std::unique_ptr<TSessionEngine> engine,
                               TLogProc trace, TRequestCarrier* carrier)
    : TPairData(account), Engine_(std::move(engine)), Trace_(std::move(trace)),
      Carrier_(carrier) {}

TEngineHandler::~TEngineHandler() = default;

THandlerClass TEngineHandler::Class(TEngineFactory makeEngine, TLogProc trace,
                                    TRequestCarrier* carrier) {
    return [makeEngine = std::move(makeEngine), trace = std::move(trace),
            carrier](TAccountRecord* account) {
        return new TEngineHandler(account, makeEngine(account), trace, carrier);
    };
}

// The engine gets a copy of the chunk: the relay reads the next chunk into
// the same buffer.
void TEngineHandler::ClientData(std::string& text, bool& pass) {
    // The engine decides what goes where; nothing is forwarded behind it.
    pass = false;
    TSessionOutput out;
    Engine_->FromMailProgram(text, out);
    Apply(out);
}

void TEngineHandler::ServerData(std::string& text, bool& pass) {
    pass = false;
    TSessionOutput out;
    Engine_->FromProvider(text, out);
    Apply(out);
}

void TEngineHandler::PairStarted() {
    TSessionOutput out;
    Engine_->Begin(out);
    Apply(out);
}

void TEngineHandler::ServerEnded() {
    TSessionOutput out;
    Engine_->ProviderEnded(out);
    Apply(out);
}

void TEngineHandler::Tick() {
    TSessionOutput out;
    Engine_->Tick(out);
    Apply(out);
    // The tick may have let go of text the engine held back.
    if (Pair())
        Pair()->ReadAgain();
}

// An answer to one of the engine's requests, from the event loop.
void TEngineHandler::Answered(const TSessionAnswer& answer) {
    TSessionOutput out;
    Engine_->Answer(answer, out);
    Apply(out);
    // The answer may have let go of text the engine held back.
    if (Pair())
        Pair()->ReadAgain();
}

void TEngineHandler::Apply(TSessionOutput& out) {
    if (Trace_)
        for (const std::string& line : out.Trace)
            Trace_(line);
    for (const std::string& line : out.Errors)
        WriteErrorLog(line);
    for (TSessionOutput::TSend& send : out.Sends) {
        if (send.To == TPeer::Provider)
            SendToServer(send.Text);
        else
            SendToClient(std::move(send.Text));
    }
    if (out.ConnectProvider && Pair())
        Pair()->SetSlaveActive(true);
    // The answers come later, to this handler as long as it lives.
    for (TSessionRequest& request : out.Requests) {
        if (!Carrier_)
            continue;
        QPointer<TEngineHandler> self(this);
        Carrier_->Carry(std::move(request), [self](const TSessionAnswer& answer) {
            if (self)
                self->Answered(answer);
        });
    }
    if (out.TickMs == 0 && Ticker_) {
        Ticker_->stop();
    } else if (out.TickMs > 0 && !PairGone()) {
        if (!Ticker_) {
            Ticker_ = new QTimer(this);
            connect(Ticker_, &QTimer::timeout, this, &TEngineHandler::Tick);
        }
        Ticker_->start(out.TickMs);
    }
    if (out.Close && Pair())
        CloseWithReply(Pair(), std::string());
}

void TEngineHandler::PairEnded() {
    if (Ticker_)
        Ticker_->stop();
    Engine_->Ended();
    if (ReleaseWithPair_)
        TPairData::PairEnded();
}
