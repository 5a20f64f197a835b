#pragma once
// One SMTP session of the mail program with the provider, as a session
// engine. Each connection has its own, so two mail programs sending at
// once never share any of its state.
//
// For now the session relays both directions unchanged and shows the
// dialogue on the diagnostic display, with the secrets of an AUTH exchange
// masked.

#include "client/proxy/uDiagnostics.h"
#include "client/proxy/uSessionEngine.h"

class TSmtpSession : public TSessionEngine {
public:
    // traced: the diagnostic display is shown, so the dialogue is traced;
    // otherwise no work is spent on it.
    explicit TSmtpSession(bool traced) : Traced_(traced) {}

    void FromMailProgram(std::string chunk, TSessionOutput& out) override;
    void FromProvider(std::string chunk, TSessionOutput& out) override;

private:
    bool Traced_;
    TTraceMasker Masker_;
};
