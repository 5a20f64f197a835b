#include "client/outgoing/uSmtpSession.h"

void TSmtpSession::FromMailProgram(std::string chunk, TSessionOutput& out) {
    if (Traced_)
        Masker_.FromMailProgram(chunk, out.Trace);
    out.ToProvider(std::move(chunk));
}

void TSmtpSession::FromProvider(std::string chunk, TSessionOutput& out) {
    if (Traced_)
        Masker_.FromProvider(chunk, out.Trace);
    out.ToMailProgram(std::move(chunk));
}
