#pragma once
// The SMTP client of the challenge and recruitment sender: libcurl's SMTP,
// each transfer on a thread of its own while the client's event loop runs,
// so the proxy's other sessions are served while a message goes out (a
// slow or silent server never stalls them).

#include "client/proxy/uProviderTls.h"

#include <string>

// Where and how to send.
struct rSmtpTarget {
    std::string Host;
    int Port = 25;
    TTlsMode Tls = tmStartTlsIfOffered;
    // PEM file trusted beside the system's certificates; empty: none.
    std::string CaFile;
    // AUTH LOGIN with these, when the server asks for authentication.
    bool Authenticate = false;
    std::string User;
    std::string Password;
};

// What sends: the SMTP client, or a test's stand-in for the provider.
class TMailTransport {
public:
    virtual ~TMailTransport() = default;
    // Reaches the server: greeting, EHLO, STARTTLS as the target asks, the
    // login. False with error saying why.
    virtual bool Connect(const rSmtpTarget& target, std::string& error) = 0;
    // One message to one recipient; false with error saying why. The
    // connection of earlier messages is used again while it lasts.
    virtual bool Send(const std::string& from, const std::string& to, const std::string& message,
                      std::string& error) = 0;
    virtual void Disconnect() = 0;
};

class TCurlSmtp : public TMailTransport {
public:
    // A connection (and each message's start) gives up after this long.
    static constexpr long kConnectTimeoutMs = 5000;
    // One message, whole (and each server reply), gives up after this long.
    static constexpr long kMessageTimeoutS = 60;

    TCurlSmtp();
    ~TCurlSmtp() override;
    TCurlSmtp(const TCurlSmtp&) = delete;
    TCurlSmtp& operator=(const TCurlSmtp&) = delete;

    bool Connect(const rSmtpTarget& target, std::string& error) override;
    bool Send(const std::string& from, const std::string& to, const std::string& message,
              std::string& error) override;
    void Disconnect() override;

private:
    struct TImpl;
    TImpl* Impl_;
};
