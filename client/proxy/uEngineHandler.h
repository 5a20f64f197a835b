#pragma once
// The handler of a pair whose dialogue is kept by a session engine: it
// hands the engine every chunk, carries out what the engine asks (sends,
// diagnostic lines, the end of the session, the clock tick, the connection
// to the provider), hands the engine's requests to the request carrier and
// their answers back, and tells the engine when the pair has gone. Nothing
// of the protocol lives here.

#include "client/proxy/uBBSocket.h"
#include "client/session/uSessionEngine.h"

#include <memory>

class QTimer;

class TEngineHandler : public TPairData {
    Q_OBJECT
public:
    // trace receives the engine's diagnostic lines (none: they are
    // dropped); carrier carries its requests (none: they go unanswered).
    TEngineHandler(TAccountRecord* account, std::unique_ptr<TSessionEngine> engine,
                   TLogProc trace = nullptr, TRequestCarrier* carrier = nullptr);
    ~TEngineHandler() override;

    TSessionEngine& Engine() const { return *Engine_; }

    void ClientData(std::string& text, bool& pass) override;
    void ServerData(std::string& text, bool& pass) override;
    void ServerEnded() override;
    void PairStarted() override;
    std::size_t HeldFrom(TPeer from) const override { return Engine_->HeldFrom(from); }

    // Makes one handler of this kind per pair, each with an engine of its
    // own from makeEngine.
    using TEngineFactory = std::function<std::unique_ptr<TSessionEngine>(TAccountRecord* account)>;
    static THandlerClass Class(TEngineFactory makeEngine, TLogProc trace = nullptr,
                               TRequestCarrier* carrier = nullptr);

protected:
    void PairEnded() override;
    // The handler is released with its pair (the default). A handler that
    // outlives its pair and frees itself its own way clears this.
    bool ReleaseWithPair_ = true;

    // Carries out what one input of the engine made it do.
    void Apply(TSessionOutput& out);

private:
    void Tick();
    void Answered(const TSessionAnswer& answer);

    std::unique_ptr<TSessionEngine> Engine_;
    TLogProc Trace_;
    TRequestCarrier* Carrier_;
    QTimer* Ticker_ = nullptr;
};
