#pragma once
// The reference central server: authorizations, stamps, stamp checks and
// the trust service, for development, tests and a one-machine setup. The
// logic here takes request texts and returns reply texts; the program
// around it only moves datagrams.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

struct TCentralOptions {
    std::string Bind = "127.0.0.1";
    int BasePort = 2600;   // ports BasePort .. BasePort+3; 0 = any free ports
    int SinglePort = -1;   // >= 0: every exchange on this one port (0 = any)
    std::string StateFile; // issued stamps survive a restart when set
    std::string StampHost = "localhost";
    int IntervalTenths = 1; // pacing interval handed out with each authorization
    int MaxRecipients = 100;
    std::vector<std::string> TrustHosts; // trusted besides StampHost
    std::vector<std::string> Commercial; // sender addresses whose stamps validate "CS"
    std::string Tag = "Corvessa";        // the text in parentheses of every stamp

    // Fault switches for tests.
    int DropEvery = 0;      // K > 0: every K-th datagram received goes unanswered
    int DenyFirst = 0;      // the first K AUTHORIZE requests get "DENIED"
    bool LateReply = false; // a stale reply (number - 1) goes before every real one
    bool Verbose = false;   // one line per datagram on standard output
};

// Reads the command line (without the program name). False with a reason
// on a bad option or value. Sets help when --help was asked for.
bool ParseCentralCommandLine(const std::vector<std::string>& args, TCentralOptions& options,
                             std::string& error, bool& help);
std::string CentralUsage();

// Which exchanges a port answers.
enum TServiceBits : unsigned {
    svAuth = 1,   // PORTTEST and AUTHORIZE ("AuthPort")
    svStamp = 2,  // STAMP ("ForewardPort")
    svVerify = 4, // VALIDATE ("Verify Port")
    svTrust = 8,  // trust questions ("Trust Port")
    svAll = 15,
};

enum class TExchange { Dropped, Ignored, PortTest, Authorize, Stamp, Validate, Trust, Unknown };
const char* ExchangeName(TExchange exchange);

struct THandled {
    TExchange Exchange = TExchange::Ignored;
    std::vector<std::string> Replies; // datagrams to send back, in order
};

// n bytes from the system's random source, as 2n lower-case hex digits.
std::string RandomHex(std::size_t bytes);

class TCentralServer {
public:
    explicit TCentralServer(TCentralOptions options);

    // Reads the state file when one is set and exists. False (with the
    // reason) when it exists but cannot be read: starting empty would
    // overwrite the stamps it holds.
    bool LoadState(std::string& error);

    // One request datagram "<number> <text>" that arrived on a port serving
    // services, from the dotted address peer.
    THandled HandleDatagram(unsigned services, const std::string& datagram,
                            const std::string& peer);

    // The reply text to one request text, without numbering.
    std::string Answer(unsigned services, const std::string& request, const std::string& peer,
                       TExchange* exchange = nullptr);

    std::size_t StampCount() const { return Stamps_.size(); }
    // Why the last save of the state file failed; empty after a good one.
    const std::string& StateError() const { return StateError_; }

private:
    struct TStamp {
        std::string Sender;
        std::set<std::string> Recipients; // lower case
    };

    std::string Authorize();
    std::string Stamp(const std::string& args, const std::string& peer);
    std::string Validate(const std::string& args) const;
    std::string Trust(const std::string& host) const;
    void SaveState();

    TCentralOptions Options_;
    std::uint64_t Received_ = 0;
    int Denied_ = 0;
    // Authorization codes still honoured, oldest first.
    std::deque<std::string> AuthOrder_;
    std::unordered_set<std::string> AuthCodes_;
    std::map<std::string, TStamp> Stamps_;
    std::string StateError_;
};
