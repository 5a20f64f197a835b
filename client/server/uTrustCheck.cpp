/*
 * Keeps a letter-case-blind list of hosts the trust service has confirmed. The list is loaded from
 * the trust file in the program folder when the object is made, and written back in one step when
 * it goes. Trust looks in the list first and asks the service over UDP only about a host that is
 * not listed; a host the service confirms is added. A file that failed to read is never saved
 * over.
 */
#include "client/server/uTrustCheck.h"

#include "platform/AppFolder.h"
#include "platform/AtomicFile.h"
#include "platform/ErrorLog.h"
#include "shared/uRZUtil.h"

TTrustCheck::TTrustCheck(const std::string& trustHost, int trustPort)
    : FileName_(JoinPath(AppFolder(), kTrustFileName)), TrustHost_(trustHost),
      TrustSocket_(0, trustPort) {
    std::string data;
    const TReadStatus status = ReadDataFileOrLog(FileName_, data);
    // Only rsFailed blocks the save; any other status that is not rsRead starts an empty list that
    // is still saved.
    Unreadable_ = status == TReadStatus::rsFailed;
    if (status != TReadStatus::rsRead)
        return;
    std::vector<std::string> lines;
    SplitLines(data, lines);
    // An empty line names no host; listed, it would vouch for an empty one.
    for (std::string& line : lines)
        if (!line.empty())
            Hosts_.push_back(std::move(line));
}

TTrustCheck::~TTrustCheck() {
    if (Unreadable_)
        return;
    std::string why;
    if (!Save(&why))
        WriteErrorLog("Could not save " + FileName_ + ": " + why);
}

bool TTrustCheck::Save(std::string* errorText) const {
    std::string data;
    for (const std::string& host : Hosts_)
        data += host + "\r\n";
    return WriteFileAtomically(FileName_, data, errorText);
}

int TTrustCheck::IndexOf(const std::string& host) const {
    for (size_t i = 0; i < Hosts_.size(); ++i)
        if (SameTextAscii(Hosts_[i], host))
            return static_cast<int>(i);
    return -1;
}

void TTrustCheck::Add(const std::string& host) {
    if (IndexOf(host) < 0)
        Hosts_.push_back(host);
}

TTrustCheck::TTrust TTrustCheck::Trust(const std::string& host) {
    if (IndexOf(host) >= 0)
        return ttTrusted;
    const TTrust answer = AskTrustService(host);
    if (answer == ttTrusted)
        Add(host);
    return answer;
}

TTrustCheck::TTrust TTrustCheck::AskTrustService(const std::string& host) {
    TTrust answer = ttUnknown;
    try {
        TrustSocket_.SetRemoteHost(TrustHost_);
        TrustSocket_.SetRemote(TrustSocket_.RemoteHost(), TrustSocket_.RemotePort());
        TrustSocket_.OpenSocket();
        // Any reply other than exactly "OK" counts as a refusal.
        answer = TrustSocket_.Request(host, RequestTimeoutMs) == "OK" ? ttTrusted : ttRefused;
    } catch (const std::exception&) {
        // Not asked: the service is away, which says nothing of the host.
        answer = ttUnknown;
    }
    // Runs after a failure too, so each question opens its own socket.
    TrustSocket_.CloseSocket();
    return answer;
}
