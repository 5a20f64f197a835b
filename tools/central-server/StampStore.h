#pragma once
// Where corvessa-central keeps the stamps it issued and the authorization
// codes waiting for their STAMP. The server only talks to the small
// interface below: the embedded SQLite store serves one machine, the
// PostgreSQL store several front ends sharing one set of stamps and codes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct TStoredStamp {
    std::string Code;                    // 32 hex digits, as in the stamp header
    std::string Host;                    // the stamp host that issued it
    std::string Sender;                  // dotted address of the client that asked
    std::vector<std::string> Recipients; // lower case, each once
    std::int64_t Issued = 0;             // seconds since 1970-01-01 UTC
};

// An authorization code that AUTHORIZE handed out. It buys one stamp; once
// used it keeps what its STAMP was answered, so the same request sent again
// after a lost reply gets the same stamp, whichever front end it reaches.
struct TStoredCode {
    std::string Code;           // 32 hex digits
    std::string Requester;      // dotted address of the client that asked
    std::int64_t Issued = 0;    // seconds since 1970-01-01 UTC
    bool Used = false;          // its STAMP has been answered
    std::uint64_t ListHash = 0; // of that STAMP's recipient list, once used
    std::string Reply;          // that STAMP's reply, once used
};

// What a STAMP made of its code.
enum class TRedeem {
    Stamped,  // the code was waiting: the stamp is stored and the code used
    Repeated, // the code was used by a request with the same list: its reply
    Used,     // the code was used by a request with another list
    Unknown,  // no such code, or it expired
};

struct TRedeemed {
    TRedeem Outcome = TRedeem::Unknown;
    std::string Reply; // for Stamped and Repeated
};

// A store that cannot do what was asked (disk full, file damaged, locked,
// database away).
class EStampStore : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TStampStore {
public:
    virtual ~TStampStore() = default;

    // Adds the stamps in one transaction: all of them or none. Raises
    // EStampStore, also when a code is stored already.
    virtual void Add(const std::vector<TStoredStamp>& stamps) = 0;
    // The stamp with this code, whatever its age.
    virtual std::optional<TStoredStamp> Find(const std::string& code) = 0;
    // Removes at most limit stamps issued before time; returns how many
    // went. Small batches keep each transaction short.
    virtual std::size_t RemoveIssuedBefore(std::int64_t time, std::size_t limit) = 0;
    virtual std::size_t Count() = 0;

    // Keeps code (Code, Requester, Issued) as waiting for its STAMP; codes
    // issued before validFrom have expired. First the requester's own
    // expired codes go, and its oldest while it holds perRequester or more,
    // never another requester's. When the store then holds total codes,
    // expired codes of anyone go; when it is still full, nothing is kept
    // and the answer is false. Both limits hold however many front ends
    // add codes at once.
    virtual bool AddCode(const TStoredCode& code, std::int64_t validFrom, std::size_t perRequester,
                         std::size_t total) = 0;
    // The code, used or not, whatever its age.
    virtual std::optional<TStoredCode> FindCode(const std::string& code) = 0;
    // Spends the code on stamp, in one transaction: when the code waits
    // (issued at validFrom or later, unused), the stamp is stored and the
    // code keeps listHash and reply. Of two front ends redeeming one code
    // at once, one stores its stamp and the other gets Repeated or Used.
    virtual TRedeemed Redeem(const std::string& code, std::int64_t validFrom,
                             std::uint64_t listHash, const TStoredStamp& stamp,
                             const std::string& reply) = 0;
    // As RemoveIssuedBefore, for codes.
    virtual std::size_t RemoveCodesIssuedBefore(std::int64_t time, std::size_t limit) = 0;
    // Codes kept, expired or not, until a removal or AddCode takes them.
    virtual std::size_t CodeCount() = 0;

    // How many calls the store serves at once from different threads (a
    // database connection each); 1: calls only ever from one thread.
    virtual std::size_t Concurrency() const { return 1; }
};

// The parts of text between separators: n separators give n + 1 parts.
std::vector<std::string> SplitOn(const std::string& text, char separator);

// Recipients as stored: comma-separated, and back.
std::string JoinRecipients(const std::vector<std::string>& recipients);
std::vector<std::string> SplitRecipients(const std::string& text);

// A hash of a STAMP's recipient list that is the same in every front end
// and every build (FNV-1a, 64 bits), so a repeat is known wherever it lands.
std::uint64_t ListHash(const std::string& list);

// Reads a state file of the line format earlier versions wrote ("code TAB
// sender TAB recipients", "#" lines ignored). Every stamp gets host and
// issued. False when the file cannot be read.
bool ReadTextStateFile(const std::string& path, const std::string& host, std::int64_t issued,
                       std::vector<TStoredStamp>& stamps);
