#pragma once
// The handler of a pair whose dialogue is kept by a session engine: it
// hands the engine every chunk, carries out what the engine asks (sends,
// diagnostic lines, the end of the session, the clock tick) and tells it
// when the pair has gone. Nothing of the protocol lives here.

#include "client/proxy/uBBSocket.h"
#include "client/proxy/uSessionEngine.h"

#include <memory>

class QTimer;

class TEngineHandler : public TPairData {
    Q_OBJECT
public:
    // trace receives the engine's diagnostic lines (none: they are dropped).
    TEngineHandler(TAccount* account, std::unique_ptr<TSessionEngine> engine,
                   TLogProc trace = nullptr);
    ~TEngineHandler() override;

    TSessionEngine& Engine() const { return *Engine_; }

    void ClientData(std::string& text, bool& pass) override;
    void ServerData(std::string& text, bool& pass) override;
    void ServerEnded() override;
    std::size_t HeldFrom(TPeer from) const override { return Engine_->HeldFrom(from); }

    // Makes one handler of this kind per pair, each with an engine of its
    // own from makeEngine.
    using TEngineFactory = std::function<std::unique_ptr<TSessionEngine>(TAccount* account)>;
    static THandlerClass Class(TEngineFactory makeEngine, TLogProc trace = nullptr);

protected:
    void PairEnded() override;
    // The handler is released with its pair (the default). A handler that
    // outlives its pair and frees itself its own way clears this.
    bool ReleaseWithPair_ = true;

private:
    void Apply(TSessionOutput& out);
    void Tick();

    std::unique_ptr<TSessionEngine> Engine_;
    TLogProc Trace_;
    QTimer* Ticker_ = nullptr;
};
