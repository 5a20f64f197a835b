/*
 * Serves the central server's UDP protocol and parses its command line. HandleDatagram takes a
 * datagram of the form "number request", checks the number and hands the request to Answer. Answer
 * picks Authorize, Stamp, Validate or Trust from the port's service bits and the request text.
 * Authorize puts a fresh random code in the store, Stamp trades one code for one stamp, and
 * Validate looks a stamp up again; PurgeExpired removes old codes and stamps in batches. Every
 * store failure is caught and answered with a fixed reply, and its text is handed back to the
 * caller.
 */
#include "tools/central-server/CentralServer.h"

#include "platform/AsciiText.h"

#include "shared/uRZUtil.h"
#include "tools/central-server/PostgresStampStore.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <random>
#include <unistd.h>
#include <unordered_set>

namespace {

// Longest sequence number echoed back. Anything longer is not a request of
// ours, and echoing it would let a forged datagram make a large reply.
constexpr std::size_t kMaxNumberDigits = 10;

// Turns StampDays into a cutoff in seconds; for 30 days that is 2592000 seconds before now.
constexpr std::int64_t kSecondsPerDay = 86400;

// The byte is read as unsigned, so bytes of 0x80 and above (UTF-8 text) pass, while tab, CR, LF
// and DEL count as control characters.
bool HasControlCharacter(const std::string& text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return true;
    return false;
}

} // namespace

// Each byte becomes two lowercase hex digits, so RandomHex(16) gives 32 characters and
// RandomHex(0) an empty string. Bytes come from /dev/urandom first, and std::random_device fills
// whatever that could not supply.
std::string RandomHex(std::size_t bytes) {
    std::vector<unsigned char> data(bytes);
    std::size_t got = 0;
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        while (got < bytes) {
            ssize_t n = ::read(fd, data.data() + got, bytes - got);
            // A read cut short by a signal is simply tried again.
            if (n < 0 && errno == EINTR)
                continue;
            // End of file or any other read error stops the loop, and the remaining bytes are left
            // to the fallback below.
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    // This also covers an open() that failed, in which case got is still 0; only the low 8 bits of
    // each random_device value are kept.
    if (got < bytes) {
        std::random_device device;
        for (; got < bytes; ++got)
            data[got] = static_cast<unsigned char>(device());
    }
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : data) {
        // High nibble first, so the byte 0x3c gives "3c".
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// The label for each exchange kind; the return after the switch covers a value that is none of the
// listed enumerators.
const char* ExchangeName(TExchange exchange) {
    switch (exchange) {
    case TExchange::Dropped:
        return "dropped";
    case TExchange::Ignored:
        return "ignored";
    case TExchange::PortTest:
        return "porttest";
    case TExchange::Authorize:
        return "authorize";
    case TExchange::Stamp:
        return "stamp";
    case TExchange::Validate:
        return "validate";
    case TExchange::Trust:
        return "trust";
    case TExchange::Unknown:
        return "unknown";
    }
    return "unknown";
}

// Plain text returned whole. Nothing checks it against ParseCentralCommandLine, so an option or
// range changed there has to be edited here by hand.
std::string CentralUsage() {
    return "Usage: corvessa-central [--bind ADDR] [--base-port N | --single-port P]\n"
           "                        [--reuse-port]\n"
           "                        [--state FILE [--durable] | --store DATABASE\n"
           "                         [--connections N]] [--stamp-days N]\n"
           "                        [--stamp-host NAME] [--interval TENTHS]\n"
           "                        [--max-recipients N] [--trust HOST]...\n"
           "                        [--commercial ADDRESS]... [--tag TEXT]\n"
           "                        [--codes-per-address N] [--max-codes N]\n"
           "                        [--log FILE] [--verbose]\n"
           "                        [--drop-every K] [--deny-first K] [--late-reply]\n"
           "       corvessa-central --help | --version\n"
           "\n"
           "The reference Corvessa central server: authorizations, stamps, stamp checks\n"
           "and the trust service over UDP. It prints the ports in use, then \"ready\".\n"
           "Options take their value as the next argument or after \"=\".\n"
           "\n"
           "Options:\n"
           "  --bind ADDR               the IPv4 address (or host name) to serve on\n"
           "                            (127.0.0.1)\n"
           "  --base-port N             AuthPort, ForewardPort, Verify Port and Trust Port\n"
           "                            on ports N to N+3 (2600); 0 takes free ports\n"
           "  --single-port P           all four services on the one port P\n"
           "  --reuse-port              share the ports with other servers on this host\n"
           "                            (each request goes to one of them)\n"
           "  --state FILE              keep the stamps in the SQLite database FILE (in\n"
           "                            memory only without it); a FILE written as text by\n"
           "                            an earlier version is imported once into\n"
           "                            FILE.sqlite and left as it was\n"
           "  --durable                 each stamp is on disk before its answer, so it\n"
           "                            survives a power cut (one disk flush per STAMP);\n"
           "                            without it an answered stamp survives a crash\n"
           "  --store DATABASE          keep stamps and authorization codes in PostgreSQL\n"
           "                            (a libpq connection string or a postgresql://\n"
           "                            URI), which several servers share; the tables are\n"
           "                            made or brought up to date at start. While it\n"
           "                            cannot be reached, STAMP is answered \"451 ...\",\n"
           "                            VALIDATE \"ERROR ...\" and AUTHORIZE \"DENIED\"\n"
           "  --connections N           connections to the --store database, and requests\n"
           "                            served at once (4)\n"
           "  --stamp-days N            a stamp validates for N days (30); expired ones are\n"
           "                            removed in the background\n"
           "  --stamp-host NAME         the stamp host named in every stamp (localhost)\n"
           "  --interval TENTHS         the pacing interval handed out with each\n"
           "                            authorization, in tenths of a second (1)\n"
           "  --max-recipients N        recipients a STAMP may name (100)\n"
           "  --trust HOST              a stamp host the trust service trusts besides its\n"
           "                            own; may be repeated\n"
           "  --commercial ADDRESS      the IPv4 address of a sending client whose stamps\n"
           "                            validate as commercial (\"CS\"); may be repeated\n"
           "  --tag TEXT                the text in parentheses of every stamp (Corvessa)\n"
           "  --codes-per-address N     authorization codes one client address holds at\n"
           "                            most (256); a new one pushes out its own oldest\n"
           "  --max-codes N             codes held in all (100000); beyond that AUTHORIZE\n"
           "                            is answered DENIED. A code is good for one STAMP\n"
           "                            within 10 minutes\n"
           "  --log FILE                all output to FILE, reopened on SIGHUP\n"
           "  -v, --verbose             one line per datagram (cut at 200 bytes)\n"
           "  --drop-every K            (tests) leave every K-th datagram unanswered\n"
           "  --deny-first K            (tests) answer the first K AUTHORIZE with DENIED\n"
           "  --late-reply              (tests) send a stale reply before every real one\n"
           "  -h, --help                print this text and end\n"
           "  --version                 print the program's version and end\n"
           "\n"
           "SIGTERM and SIGINT end the server with its \"stopped\" line. See the manual\n"
           "page corvessa-central(1).\n"
           "\n"
           "Exit codes:\n"
           "  0  ended by a stop signal\n"
           "  1  it cannot start (a port, the address, the log or the database)\n"
           "  2  a wrong command line\n";
}

// Works through args in order and writes into options in place, so fields not named keep the
// values the caller passed in. A later option overrides an earlier one, and the list options
// append. It stops at the first error with the message in error. --help only sets help and parsing
// goes on, so "--help --bogus" still fails. The checks between options run after the loop.
bool ParseCentralCommandLine(const std::vector<std::string>& args, TCentralOptions& options,
                             std::string& error, bool& help) {
    help = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool haveValue = false;
        std::size_t eq = name.find('=');
        if (name.starts_with("--") && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            haveValue = true;
        }
        // Uses the "=" value if there is one; otherwise it takes the next argument whatever it
        // looks like, even "--verbose", and moves i past it.
        auto take = [&](std::string& out) {
            if (haveValue) {
                out = value;
                return true;
            }
            if (i + 1 >= args.size()) {
                error = name + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        // Both bounds are inclusive. --base-port stops at 65532 so that N+3 is still 65535.
        auto takeInt = [&](int& out, int low, int high) {
            std::string text;
            if (!take(text))
                return false;
            if (!ParseDecimalInt(text, low, high, out)) {
                error = name + ": not a number from " + std::to_string(low) + " to " +
                        std::to_string(high) + ": " + text;
                return false;
            }
            return true;
        };
        auto takeList = [&](std::vector<std::string>& out) {
            std::string text;
            if (!take(text))
                return false;
            out.push_back(text);
            return true;
        };
        bool ok = true;
        if (name == "--help" || name == "-h")
            help = true;
        else if (name == "--bind")
            ok = take(options.Bind);
        else if (name == "--base-port")
            ok = takeInt(options.BasePort, 0, 65532);
        else if (name == "--single-port")
            ok = takeInt(options.SinglePort, 0, 65535);
        else if (name == "--state")
            ok = take(options.StateFile);
        else if (name == "--durable")
            options.Durable = true;
        else if (name == "--store")
            ok = take(options.Store);
        else if (name == "--connections")
            ok = takeInt(options.Connections, 1, 64);
        else if (name == "--reuse-port")
            options.ReusePort = true;
        else if (name == "--stamp-days")
            ok = takeInt(options.StampDays, 1, 36500);
        else if (name == "--stamp-host")
            ok = take(options.StampHost);
        else if (name == "--interval")
            ok = takeInt(options.IntervalTenths, 0, 100000);
        else if (name == "--max-recipients")
            ok = takeInt(options.MaxRecipients, 1, 100000);
        else if (name == "--trust")
            ok = takeList(options.TrustHosts);
        else if (name == "--commercial")
            ok = takeList(options.Commercial);
        else if (name == "--tag")
            ok = take(options.Tag);
        else if (name == "--codes-per-address")
            ok = takeInt(options.CodesPerAddress, 1, 100000000);
        else if (name == "--max-codes")
            ok = takeInt(options.MaxCodes, 1, 100000000);
        else if (name == "--log")
            ok = take(options.LogFile);
        else if (name == "--drop-every")
            ok = takeInt(options.DropEvery, 1, INT_MAX / 2);
        else if (name == "--deny-first")
            ok = takeInt(options.DenyFirst, 0, INT_MAX / 2);
        else if (name == "--late-reply")
            options.LateReply = true;
        else if (name == "--verbose" || name == "-v")
            options.Verbose = true;
        else {
            // The message quotes the argument as typed, "=value" included.
            error = "unknown option: " + args[i];
            return false;
        }
        if (!ok)
            return false;
    }
    // The checks that pair options run only when --store is given; --state with --durable needs no
    // check.
    if (!options.Store.empty()) {
        if (!options.StateFile.empty()) {
            error = "--store and --state name two stores; give one";
            return false;
        }
        if (!IsPostgresConnInfo(options.Store)) {
            error = "--store: not a PostgreSQL connection string or postgresql:// URI: " +
                    options.Store;
            return false;
        }
        // A commit there waits for its disk by the database's own setting
        // (synchronous_commit), not by one of ours.
        if (options.Durable) {
            error = "--durable is for --state; PostgreSQL's synchronous_commit decides there";
            return false;
        }
    }
    // The stamp host and the tag end up inside a mail header line, and the
    // client takes the host from it up to a blank or "(".
    if (options.StampHost.empty() ||
        options.StampHost.find_first_of(" \t():,") != std::string::npos ||
        HasControlCharacter(options.StampHost)) {
        error = "--stamp-host: not a host name: " + options.StampHost;
        return false;
    }
    // The tag sits inside the parentheses of the stamp line that Stamp builds, so a parenthesis in
    // it would end that part early.
    if (options.Tag.empty() || options.Tag.find_first_of("()") != std::string::npos ||
        HasControlCharacter(options.Tag)) {
        error = "--tag: must be a short text without parentheses: " + options.Tag;
        return false;
    }
    return true;
}

// The server takes ownership of the store; every later store call goes through Store_.
TCentralServer::TCentralServer(TCentralOptions options, std::unique_ptr<TStampStore> store,
                               const TClock& clock)
    : Options_(std::move(options)), Store_(std::move(store)), Clock_(clock) {}

// Whole seconds since the epoch; all lifetimes here are compared in those units.
std::int64_t TCentralServer::Now() const {
    return Clock_.Now().toSecsSinceEpoch();
}

// For example, with a lifetime of 600 and now at 1000 this gives 401: a code issued at 401 is
// still good, and one issued at 400 is not.
std::int64_t TCentralServer::CodesValidFrom(std::int64_t now) const {
    // A code is good for its lifetime to the second before it.
    return now - Options_.CodeLifetimeSeconds + 1;
}

// Every datagram is counted before anything else. A malformed one returns with no replies and the
// default exchange kind, so nothing is sent back.
THandled TCentralServer::HandleDatagram(unsigned services, const std::string& datagram,
                                        const std::string& peer) {
    THandled handled;
    const std::uint64_t received = ++Received_;
    // Received_ is incremented before use, so the first datagram is 1. With DropEvery 3, datagrams
    // 3, 6, 9… are dropped, and malformed ones count too.
    if (Options_.DropEvery > 0 && received % static_cast<unsigned>(Options_.DropEvery) == 0) {
        handled.Exchange = TExchange::Dropped;
        return handled;
    }
    std::size_t blank = datagram.find(' ');
    // Rejects a datagram with no blank, an empty number, or a number longer than 10 digits; in
    // "12345678901 X" the blank is at 11, so it is refused.
    if (blank == std::string::npos || blank == 0 || blank > kMaxNumberDigits)
        return handled;
    const std::string number = datagram.substr(0, blank);
    // Only ASCII digits are allowed. Leading zeros are kept, and "007" is echoed as "007".
    for (char c : number)
        if (c < '0' || c > '9')
            return handled;
    const std::string request = datagram.substr(blank + 1);
    // "5 " with nothing after the blank is ignored and gets no reply.
    if (request.empty())
        return handled;

    // The request is fully served, store work included, before any late reply is added.
    const std::string reply =
        Answer(services, request, peer, &handled.Exchange, &handled.StoreError);
    if (Options_.LateReply) {
        // Looks like the answer to the previous request arriving late; for
        // request 0 there is no previous one, so a number is made up.
        long long n = std::stoll(number);
        handled.Replies.push_back(std::to_string(n > 0 ? n - 1 : n + 1) + " LATE REPLY");
    }
    // The real reply always comes last and echoes the number text exactly as received.
    handled.Replies.push_back(number + " " + reply);
    return handled;
}

// exchange and storeError may be null; the dummies below take the writes then. The order of the
// tests decides on ports that carry several services: a pure trust port treats even "AUTHORIZE" as
// a host name. On a combined port with the trust bit, anything not matched earlier is a host name
// too, so "ERROR Unknown request" only comes from ports without svTrust.
std::string TCentralServer::Answer(unsigned services, const std::string& request,
                                   const std::string& peer, TExchange* exchange,
                                   std::string* storeError) {
    TExchange dummy;
    TExchange& kind = exchange ? *exchange : dummy;
    std::string ignored;
    std::string& error = storeError ? *storeError : ignored;
    // Cleared first so the caller sees only this request's store error, or an empty string.
    error.clear();
    // Every port answers the reachability test: the installer's port test
    // asks each of the four.
    if (request == "PORTTEST") {
        kind = TExchange::PortTest;
        return "OK";
    }
    // On the trust port every other request is a host name to judge.
    if (services == svTrust) {
        kind = TExchange::Trust;
        return Trust(request);
    }
    // The match is exact, so "AUTHORIZE " with a trailing blank falls through to the later tests.
    if ((services & svAuth) && request == "AUTHORIZE") {
        kind = TExchange::Authorize;
        return Authorize(peer, error);
    }
    if ((services & svStamp) && request.starts_with("STAMP ")) {
        kind = TExchange::Stamp;
        return Stamp(request.substr(6), peer, error);
    }
    if ((services & svVerify) && request.starts_with("VALIDATE ")) {
        kind = TExchange::Validate;
        return Validate(request.substr(9), error);
    }
    if (services & svTrust) {
        kind = TExchange::Trust;
        return Trust(request);
    }
    kind = TExchange::Unknown;
    return "ERROR Unknown request";
}

std::string TCentralServer::Authorize(const std::string& peer, std::string& storeError) {
    // fetch_add returns the count before this request, so DenyFirst 2 denies requests 0 and 1. The
    // counter is touched only while the option is on.
    if (Options_.DenyFirst > 0 && Denied_.fetch_add(1) < Options_.DenyFirst)
        return "DENIED";
    const std::int64_t now = Now();
    TStoredCode code;
    code.Code = RandomHex(16);
    code.Requester = peer;
    code.Issued = now;
    try {
        // The store decides with the validity cutoff, the per-address cap and the overall cap. A
        // false return is answered like a failure but leaves storeError empty.
        if (!Store_->AddCode(code, CodesValidFrom(now),
                             static_cast<std::size_t>(Options_.CodesPerAddress),
                             static_cast<std::size_t>(Options_.MaxCodes)))
            return "DENIED";
    } catch (const EStampStore& e) {
        // The client takes "DENIED" as no answer and asks again.
        storeError = e.what();
        return "DENIED";
    }
    // For example "<32 hex digits>,1 localhost": the code, the pacing interval in tenths, and the
    // stamp host.
    return code.Code + "," + std::to_string(Options_.IntervalTenths) + " " + Options_.StampHost;
}

// args is the text after "STAMP ", as "CODE: a@x, b@y". The code is trimmed, while list keeps the
// raw text because its hash is what identifies a retry.
std::string TCentralServer::Stamp(const std::string& args, const std::string& peer,
                                  std::string& storeError) {
    std::size_t colon = args.find(':');
    if (colon == std::string::npos)
        return "501 Missing authorization code";
    const std::string code = TrimText(args.substr(0, colon));
    const std::string list = args.substr(colon + 1);
    const std::int64_t now = Now();
    const std::int64_t validFrom = CodesValidFrom(now);

    // Addresses hold no control characters; refusing them keeps line
    // breaks out of the store and the log.
    std::string refusal;
    std::vector<std::string> recipients;
    // One control character anywhere refuses the whole list.
    if (HasControlCharacter(list)) {
        refusal = "501 Bad recipient list";
    } else {
        // Entries are trimmed and lowercased, and empty ones are skipped. count includes
        // duplicates but recipients does not, so "a@x, A@x, a@x" counts 3 against MaxRecipients
        // and stores one address.
        std::unordered_set<std::string> seen;
        std::size_t count = 0;
        for (const std::string& part : SplitOn(list, ',')) {
            std::string r = LowerCaseAscii(TrimText(part));
            if (r.empty())
                continue;
            ++count;
            if (seen.insert(r).second)
                recipients.push_back(std::move(r));
        }
        if (count == 0)
            refusal = "501 No recipients";
        else if (count > static_cast<std::size_t>(Options_.MaxRecipients))
            refusal = "550 Too many recipients: " + std::to_string(count) + ", at most " +
                      std::to_string(Options_.MaxRecipients);
    }
    try {
        // An unknown code is named before a bad list, as it always was; the
        // store is asked only on this rare way.
        if (!refusal.empty()) {
            // Only the code's existence and age are checked here. Nothing is redeemed, so the code
            // stays usable for a corrected request.
            std::optional<TStoredCode> found = Store_->FindCode(code);
            return !found || found->Issued < validFrom ? "501 Unknown authorization code" : refusal;
        }
        // A code buys one stamp. The client asks again with the same text
        // when a reply is lost, and gets the stamp it missed, from whichever
        // front end the request reaches.
        TStoredStamp stamp;
        // The new stamp and its reply are built before Redeem, which gets them together with the
        // hash of the raw list text (before trimming and lowercasing) and the validity cutoff.
        stamp.Code = RandomHex(16);
        stamp.Host = Options_.StampHost;
        stamp.Sender = peer;
        stamp.Recipients = std::move(recipients);
        stamp.Issued = now;
        const std::string reply =
            "x-CORVESSA: " + stamp.Code + ":" + Options_.StampHost + " (" + Options_.Tag + ")";
        const TRedeemed redeemed = Store_->Redeem(code, validFrom, ListHash(list), stamp, reply);
        switch (redeemed.Outcome) {
        case TRedeem::Stamped:
        case TRedeem::Repeated:
            // redeemed.Reply is returned, not the local reply, so for a repeat the client gets
            // whatever text the store hands back.
            return redeemed.Reply;
        case TRedeem::Used:
            return "501 Authorization code already used";
        case TRedeem::Unknown:
            break;
        }
        // TRedeem::Unknown, and any value outside the switch, end here.
        return "501 Unknown authorization code";
    } catch (const EStampStore& e) {
        // The code stays unused, so the client's retry may still succeed.
        storeError = e.what();
        return "451 Stamp not stored, try again later";
    }
}

// args is "CODE:address". The address is trimmed and lowercased just as Stamp stored its
// recipients, so the match ignores case. A request without a colon is "NO" without asking the
// store.
std::string TCentralServer::Validate(const std::string& args, std::string& storeError) {
    std::size_t colon = args.find(':');
    if (colon == std::string::npos)
        return "NO";
    const std::string code = TrimText(args.substr(0, colon));
    const std::string address = LowerCaseAscii(TrimText(args.substr(colon + 1)));
    std::optional<TStoredStamp> stamp;
    try {
        stamp = Store_->Find(code);
    } catch (const EStampStore& e) {
        storeError = e.what();
        return "ERROR Stamp store unavailable";
    }
    // int times int64 is computed in 64 bits; even 36500 days, 3153600000 seconds, cannot
    // overflow. A stamp issued exactly at the cutoff still validates.
    if (!stamp || stamp->Issued < Now() - Options_.StampDays * kSecondsPerDay ||
        std::find(stamp->Recipients.begin(), stamp->Recipients.end(), address) ==
            stamp->Recipients.end())
        return "NO";
    // Checked only after the stamp is found valid; the sender is the peer text Stamp recorded,
    // compared without regard to case.
    for (const std::string& sender : Options_.Commercial)
        if (SameTextAscii(sender, stamp->Sender))
            return "CS";
    return "OK";
}

// Removes one batch of at most limit codes and limit stamps. More tells the caller that a batch
// was full and another call may find more.
TPurged TCentralServer::PurgeExpired(std::size_t limit) {
    const std::int64_t now = Now();
    TPurged purged;
    try {
        // If removing codes throws, the stamp removal is not tried in this call.
        purged.Codes = Store_->RemoveCodesIssuedBefore(CodesValidFrom(now), limit);
        purged.Stamps =
            Store_->RemoveIssuedBefore(now - Options_.StampDays * kSecondsPerDay, limit);
    } catch (const EStampStore& e) {
        purged.StoreError = e.what();
    }
    purged.More = purged.Codes == limit || purged.Stamps == limit;
    return purged;
}

// The host is trimmed and compared without regard to case, first with the server's own stamp host
// and then with each --trust host; anything else, an empty name included, is "NO".
std::string TCentralServer::Trust(const std::string& host) const {
    const std::string name = TrimText(host);
    if (SameTextAscii(name, Options_.StampHost))
        return "OK";
    for (const std::string& trusted : Options_.TrustHosts)
        if (SameTextAscii(name, trusted))
            return "OK";
    return "NO";
}
