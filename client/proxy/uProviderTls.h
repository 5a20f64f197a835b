#pragma once
// How the proxy secures its connection to the provider, and the short
// dialogue that upgrades a plain connection to TLS (STLS for POP3,
// STARTTLS for SMTP) before the mail program's own dialogue begins.
//
// The mail program talks plain text to the client on loopback; the client
// talks to the provider over TLS in its place. The dialogue runs before any
// text of the mail program reaches the provider, so a login never crosses
// an unencrypted connection the user asked to be encrypted. The provider's
// greeting is kept and handed to the session once the connection is ready,
// as if it had just arrived.

#include "shared/uLineFramer.h"

#include <string>
#include <string_view>

enum TTlsMode {
    tmPlain,             // no TLS at all
    tmImplicit,          // TLS from the first byte (ports 995, 465)
    tmStartTls,          // upgraded with STLS/STARTTLS; refused when not offered
    tmStartTlsIfOffered, // upgraded when the provider offers it, else plain
};

enum TMailProtocol { mpPop3, mpSmtp };

// How one listener's pairs reach the provider.
struct rProviderTls {
    TTlsMode Mode = tmPlain;
    TMailProtocol Protocol = mpPop3;
    // PEM file whose certificates are trusted beside the system's (a
    // private CA, a self-signed provider). Empty: the system's only.
    std::string CaFile;
    // The name the proxy gives in its own EHLO before STARTTLS.
    std::string HeloName = "localhost";
};

// The mode of an account's "POP Security"/"SMTP Security" value ("TLS",
// "STARTTLS", "None", letter case ignored). An empty or unknown value
// reads as absent: implicit TLS on the provider ports 995 and 465,
// otherwise STARTTLS when the provider offers it.
TTlsMode ProviderTlsMode(const std::string& security, int providerPort);
// The account value that stands for mode ("TLS", "STARTTLS", "None"); empty
// for tmStartTlsIfOffered, which is what an absent value means.
std::string ProviderSecurityText(TTlsMode mode);

// How a libcurl SMTP connection of the client's own (the challenges it
// sends) reaches the provider the way the account's listeners do: the
// URL's scheme, and how much STARTTLS is asked for (CURLOPT_USE_SSL:
// CURLUSESSL_NONE, _TRY, _ALL). Verification stays on; an account's CA
// File goes to CURLOPT_CAINFO with CURLOPT_CAPATH left at the system's
// certificate folder, so it adds to the system's trust as here.
struct rCurlTls {
    enum TUseSsl { usNone, usTry, usAll };
    const char* Scheme = "smtp";
    TUseSsl UseSsl = usNone;
};
rCurlTls CurlTlsFor(TTlsMode mode);

// The upgrade dialogue of one connection, fed what the provider sends
// while it runs. It knows no socket: each call says what to do next.
class TStartTlsDialogue {
public:
    enum TAction {
        saWait,      // send Send (if any), then feed the provider's next text
        saHandshake, // start the TLS handshake now; nothing more is fed
        saPlain,     // not offered and not required: go on unencrypted
        saFail,      // end the connection: Reason says why
    };
    struct TStep {
        TAction Action = saWait;
        std::string Send;   // to the provider, before anything else
        std::string Reason; // saFail: why, in words for the mail program and the log
    };

    TStartTlsDialogue(TMailProtocol protocol, bool required, std::string heloName);

    TStep FromProvider(std::string_view chunk);
    // The provider's greeting, whole and with its line ends, to hand on to
    // the session once the connection is ready (saHandshake done, or saPlain).
    const std::string& Greeting() const { return Greeting_; }
    // saPlain: what the provider sent after the line that decided, to hand
    // on after the greeting. (Before a handshake nothing may come there: a
    // provider, or someone in between, that sends text then must not have
    // it read as if it had come encrypted, and the dialogue fails.)
    const std::string& After() const { return After_; }

    // The command that asks for the upgrade, for the texts ("STLS").
    const char* Verb() const { return Protocol_ == mpPop3 ? "STLS" : "STARTTLS"; }

private:
    enum TState { ssGreeting, ssEhlo, ssUpgrade, ssDone };
    TStep Line(std::string_view line);
    TStep NotOffered(const std::string& why);

    const TMailProtocol Protocol_;
    const bool Required_;
    const std::string HeloName_;
    TState State_ = ssGreeting;
    TLineFramer Framer_{4096};
    std::string Greeting_;
    std::string After_;
    bool Offered_ = false; // SMTP: STARTTLS was among the EHLO keywords
};
