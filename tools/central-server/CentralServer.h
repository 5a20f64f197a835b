#pragma once
// The reference central server: authorizations, stamps, stamp checks and
// the trust service, for development, tests and a one-machine setup. The
// logic here takes request texts and returns reply texts; the program
// around it only moves datagrams.

#include "platform/Clock.h"
#include "tools/central-server/StampStore.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct TCentralOptions {
    std::string Bind = "127.0.0.1";
    int BasePort = 2600;    // ports BasePort .. BasePort+3; 0 = any free ports
    int SinglePort = -1;    // >= 0: every exchange on this one port (0 = any)
    std::string StateFile;  // the SQLite stamp database; in memory only when empty
    std::string Store;      // a PostgreSQL database (libpq connection string or URI) instead
    int Connections = 4;    // with Store: connections, and so requests served at once
    bool ReusePort = false; // several servers on this host share the ports (SO_REUSEPORT)
    int StampDays = 30;     // a stamp validates for this many days after it was issued
    bool Durable = false;   // each stamp on disk before its reply (else: safe from crashes)
    std::string StampHost = "localhost";
    int IntervalTenths = 1; // pacing interval handed out with each authorization
    int MaxRecipients = 100;
    std::vector<std::string> TrustHosts; // trusted besides StampHost
    std::vector<std::string> Commercial; // sender addresses whose stamps validate "CS"
    std::string Tag = "Corvessa";        // the text in parentheses of every stamp
    std::string LogFile;                 // output goes here, reopened on SIGHUP, when set

    // Authorization codes waiting for their STAMP. A requester that asks for
    // more than its share loses its own oldest code, never another's; when
    // all are taken, new requests are denied until codes expire.
    int CodesPerAddress = 256;
    int MaxCodes = 100000;
    int CodeLifetimeSeconds = 600;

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
    std::string StoreError;           // why the stamp store failed this request
};

struct TPurged {
    std::size_t Stamps = 0, Codes = 0; // removed
    bool More = false;                 // a batch was full: more may be waiting
    std::string StoreError;
};

// n bytes from the system's random source, as 2n lower-case hex digits.
std::string RandomHex(std::size_t bytes);

// Every call may come from several threads at once when the store serves
// them (TStampStore::Concurrency); the server keeps no state of its own
// beyond the counters of the fault switches.
class TCentralServer {
public:
    // The stamps and codes live in store; "now" comes from clock.
    TCentralServer(TCentralOptions options, std::unique_ptr<TStampStore> store,
                   const TClock& clock = TClock::System());

    // One request datagram "<number> <text>" that arrived on a port serving
    // services, from the dotted address peer.
    THandled HandleDatagram(unsigned services, const std::string& datagram,
                            const std::string& peer);

    // The reply text to one request text, without numbering. storeError
    // gets why the stamp store failed it, if it did.
    std::string Answer(unsigned services, const std::string& request, const std::string& peer,
                       TExchange* exchange = nullptr, std::string* storeError = nullptr);

    // Housekeeping, done between requests: removes up to limit expired
    // codes and up to limit expired stamps.
    TPurged PurgeExpired(std::size_t limit);

    std::size_t StampCount() { return Store_->Count(); }
    std::size_t PendingCodes() { return Store_->CodeCount(); }
    TStampStore& Store() { return *Store_; }

private:
    std::int64_t Now() const;
    // Codes issued before this have expired.
    std::int64_t CodesValidFrom(std::int64_t now) const;
    std::string Authorize(const std::string& peer, std::string& storeError);
    std::string Stamp(const std::string& args, const std::string& peer, std::string& storeError);
    std::string Validate(const std::string& args, std::string& storeError);
    std::string Trust(const std::string& host) const;

    TCentralOptions Options_;
    std::unique_ptr<TStampStore> Store_;
    const TClock& Clock_;
    std::atomic<std::uint64_t> Received_ = 0;
    std::atomic<int> Denied_ = 0;
};
