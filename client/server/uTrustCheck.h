#pragma once
// The stamp servers this client is willing to ask about a stamp. A host is
// trusted once the central server's trust service has confirmed it; the
// confirmed hosts are kept in "Trust.PV" in the program folder, so each
// host is asked about only once.

#include "client/server/uUDPSock.h"

#include <string>
#include <vector>

inline constexpr char kTrustFileName[] = "Trust.PV";

class TTrustCheck {
public:
    // Loads "Trust.PV" when it exists; an unreadable file (noted in the
    // error log) starts an empty list. Questions go to trustHost on
    // trustPort.
    TTrustCheck(const std::string& trustHost, int trustPort);
    // Saves the whole list, also when nothing was added; a file that could
    // not be read is left as it is.
    ~TTrustCheck();
    TTrustCheck(const TTrustCheck&) = delete;
    TTrustCheck& operator=(const TTrustCheck&) = delete;

    // What is known of a host: listed (letter case ignored) or confirmed by
    // the trust service now, which lists it; refused by the service; or
    // unknown, because the service could not be asked (no answer, or its
    // port is closed): a question for later, not a verdict.
    enum TTrust { ttTrusted, ttRefused, ttUnknown };
    TTrust Trust(const std::string& host);
    // Trusted now; an unknown host counts as untrusted.
    bool IsTrusted(const std::string& host) { return Trust(host) == ttTrusted; }

    // Lists a host the trust service has just confirmed (once: a host
    // already listed in any letter case stays as it is). Saved with the
    // rest of the list.
    void Add(const std::string& host);

    // Position of the host in the list, letter case ignored; -1 if absent.
    int IndexOf(const std::string& host) const;
    const std::vector<std::string>& Hosts() const { return Hosts_; }
    const std::string& FileName() const { return FileName_; }
    const std::string& TrustHost() const { return TrustHost_; }
    TPlainUDPSocket& TrustSocket() { return TrustSocket_; }

    // Writes the list to FileName in one step; false when that failed.
    bool Save(std::string* errorText = nullptr) const;

    // How long one question may wait for its answer.
    int RequestTimeoutMs = 15000;

private:
    TTrust AskTrustService(const std::string& host);

    std::string FileName_;
    std::string TrustHost_;
    TPlainUDPSocket TrustSocket_;
    std::vector<std::string> Hosts_;
    bool Unreadable_ = false;
};
