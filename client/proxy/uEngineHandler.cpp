#include "client/proxy/uEngineHandler.h"

#include <QPointer>
#include <QTimer>

TEngineHandler::TEngineHandler(TAccount* account, std::unique_ptr<TSessionEngine> engine,
                               TLogProc trace)
    : TPairData(account), Engine_(std::move(engine)), Trace_(std::move(trace)) {}

TEngineHandler::~TEngineHandler() = default;

THandlerClass TEngineHandler::Class(TEngineFactory makeEngine, TLogProc trace) {
    return [makeEngine = std::move(makeEngine), trace = std::move(trace)](TAccount* account) {
        return new TEngineHandler(account, makeEngine(account), trace);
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

void TEngineHandler::Apply(TSessionOutput& out) {
    if (Trace_)
        for (const std::string& line : out.Trace)
            Trace_(line);
    for (TSessionOutput::TSend& send : out.Sends) {
        if (send.To == TPeer::Provider)
            SendToServer(send.Text);
        else
            SendToClient(std::move(send.Text));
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
