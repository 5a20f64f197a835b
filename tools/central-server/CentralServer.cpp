#include "tools/central-server/CentralServer.h"

#include "platform/AtomicFile.h"
#include "shared/uRZUtil.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace {

// Authorization codes older than this many newer ones are forgotten, so a
// long-running server does not grow without bound. A session uses its code
// within seconds.
constexpr std::size_t kAuthCodesKept = 10000;

// Longest sequence number echoed back. Anything longer is not a request of
// ours, and echoing it would let a forged datagram make a large reply.
constexpr std::size_t kMaxNumberDigits = 10;

constexpr char kStateHeader[] = "# corvessa-central stamps: code TAB sender TAB recipients";

bool ReadInt(const std::string& text, int low, int high, int& value) {
    if (text.empty() || text.size() > 9)
        return false;
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (v < low || v > high)
        return false;
    value = static_cast<int>(v);
    return true;
}

bool HasControlCharacter(const std::string& text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return true;
    return false;
}

std::vector<std::string> SplitOn(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

} // namespace

std::string RandomHex(std::size_t bytes) {
    std::vector<unsigned char> data(bytes);
    std::size_t got = 0;
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        while (got < bytes) {
            ssize_t n = ::read(fd, data.data() + got, bytes - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    if (got < bytes) {
        std::random_device device;
        for (; got < bytes; ++got)
            data[got] = static_cast<unsigned char>(device());
    }
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : data) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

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

std::string CentralUsage() {
    return "usage: corvessa-central [--bind ADDR] [--base-port N | --single-port P]\n"
           "                        [--state FILE] [--stamp-host NAME] [--interval TENTHS]\n"
           "                        [--max-recipients N] [--trust HOST]... [--commercial "
           "ADDRESS]...\n"
           "                        [--tag TEXT] [--verbose]\n"
           "                        [--drop-every K] [--deny-first K] [--late-reply]\n"
           "\n"
           "Serves AuthPort, ForewardPort, Verify Port and Trust Port on ports N to N+3\n"
           "(default 2600 on 127.0.0.1), or all four on port P. Port 0 takes free ports;\n"
           "the ports in use are printed at start-up. --commercial takes the IPv4 address\n"
           "of a sending client whose stamps validate as commercial (\"CS\").\n";
}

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
        auto takeInt = [&](int& out, int low, int high) {
            std::string text;
            if (!take(text))
                return false;
            if (!ReadInt(text, low, high, out)) {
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
        else if (name == "--drop-every")
            ok = takeInt(options.DropEvery, 1, INT_MAX / 2);
        else if (name == "--deny-first")
            ok = takeInt(options.DenyFirst, 0, INT_MAX / 2);
        else if (name == "--late-reply")
            options.LateReply = true;
        else if (name == "--verbose" || name == "-v")
            options.Verbose = true;
        else {
            error = "unknown option: " + args[i];
            return false;
        }
        if (!ok)
            return false;
    }
    // The stamp host and the tag end up inside a mail header line, and the
    // client takes the host from it up to a blank or "(".
    if (options.StampHost.empty() ||
        options.StampHost.find_first_of(" \t():,") != std::string::npos ||
        HasControlCharacter(options.StampHost)) {
        error = "--stamp-host: not a host name: " + options.StampHost;
        return false;
    }
    if (options.Tag.empty() || options.Tag.find_first_of("()") != std::string::npos ||
        HasControlCharacter(options.Tag)) {
        error = "--tag: must be a short text without parentheses: " + options.Tag;
        return false;
    }
    return true;
}

TCentralServer::TCentralServer(TCentralOptions options) : Options_(std::move(options)) {}

bool TCentralServer::LoadState(std::string& error) {
    if (Options_.StateFile.empty())
        return true;
    if (::access(Options_.StateFile.c_str(), F_OK) != 0)
        return true;
    std::string data;
    if (!ReadWholeFile(Options_.StateFile, data)) {
        error = "cannot read " + Options_.StateFile;
        return false;
    }
    for (std::string line : SplitOn(data, '\n')) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields = SplitOn(line, '\t');
        if (fields.size() != 3 || fields[0].empty())
            continue;
        TStamp stamp;
        stamp.Sender = fields[1];
        for (const std::string& r : SplitOn(fields[2], ','))
            if (!r.empty())
                stamp.Recipients.insert(r);
        Stamps_[fields[0]] = std::move(stamp);
    }
    return true;
}

void TCentralServer::SaveState() {
    if (Options_.StateFile.empty())
        return;
    std::string data = std::string(kStateHeader) + "\n";
    for (const auto& [code, stamp] : Stamps_) {
        data += code + "\t" + stamp.Sender + "\t";
        bool first = true;
        for (const std::string& r : stamp.Recipients) {
            if (!first)
                data += ",";
            data += r;
            first = false;
        }
        data += "\n";
    }
    StateError_.clear();
    if (!WriteFileAtomically(Options_.StateFile, data, &StateError_) && StateError_.empty())
        StateError_ = "cannot write " + Options_.StateFile;
}

THandled TCentralServer::HandleDatagram(unsigned services, const std::string& datagram,
                                        const std::string& peer) {
    THandled handled;
    ++Received_;
    if (Options_.DropEvery > 0 && Received_ % static_cast<unsigned>(Options_.DropEvery) == 0) {
        handled.Exchange = TExchange::Dropped;
        return handled;
    }
    std::size_t blank = datagram.find(' ');
    if (blank == std::string::npos || blank == 0 || blank > kMaxNumberDigits)
        return handled;
    const std::string number = datagram.substr(0, blank);
    for (char c : number)
        if (c < '0' || c > '9')
            return handled;
    const std::string request = datagram.substr(blank + 1);
    if (request.empty())
        return handled;

    const std::string reply = Answer(services, request, peer, &handled.Exchange);
    if (Options_.LateReply) {
        // Looks like the answer to the previous request arriving late; for
        // request 0 there is no previous one, so a number is made up.
        long long n = std::stoll(number);
        handled.Replies.push_back(std::to_string(n > 0 ? n - 1 : n + 1) + " LATE REPLY");
    }
    handled.Replies.push_back(number + " " + reply);
    return handled;
}

std::string TCentralServer::Answer(unsigned services, const std::string& request,
                                   const std::string& peer, TExchange* exchange) {
    TExchange dummy;
    TExchange& kind = exchange ? *exchange : dummy;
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
    if ((services & svAuth) && request == "AUTHORIZE") {
        kind = TExchange::Authorize;
        return Authorize();
    }
    if ((services & svStamp) && request.starts_with("STAMP ")) {
        kind = TExchange::Stamp;
        return Stamp(request.substr(6), peer);
    }
    if ((services & svVerify) && request.starts_with("VALIDATE ")) {
        kind = TExchange::Validate;
        return Validate(request.substr(9));
    }
    if (services & svTrust) {
        kind = TExchange::Trust;
        return Trust(request);
    }
    kind = TExchange::Unknown;
    return "ERROR Unknown request";
}

std::string TCentralServer::Authorize() {
    if (Denied_ < Options_.DenyFirst) {
        ++Denied_;
        return "DENIED";
    }
    std::string code = RandomHex(16);
    AuthCodes_.insert(code);
    AuthOrder_.push_back(code);
    if (AuthOrder_.size() > kAuthCodesKept) {
        AuthCodes_.erase(AuthOrder_.front());
        AuthOrder_.pop_front();
    }
    return code + "," + std::to_string(Options_.IntervalTenths) + " " + Options_.StampHost;
}

std::string TCentralServer::Stamp(const std::string& args, const std::string& peer) {
    std::size_t colon = args.find(':');
    if (colon == std::string::npos)
        return "501 Missing authorization code";
    const std::string code = TrimText(args.substr(0, colon));
    const std::string list = args.substr(colon + 1);
    if (AuthCodes_.count(code) == 0)
        return "501 Unknown authorization code";
    // The recipients go into the state file one stamp per line; a line
    // break smuggled into the list could otherwise forge a stamp there.
    if (HasControlCharacter(list))
        return "501 Bad recipient list";
    TStamp stamp;
    stamp.Sender = peer;
    std::size_t count = 0;
    for (const std::string& part : SplitOn(list, ',')) {
        std::string r = LowerCaseAscii(TrimText(part));
        if (r.empty())
            continue;
        ++count;
        stamp.Recipients.insert(r);
    }
    if (count == 0)
        return "501 No recipients";
    if (count > static_cast<std::size_t>(Options_.MaxRecipients))
        return "550 Too many recipients: " + std::to_string(count) + ", at most " +
               std::to_string(Options_.MaxRecipients);
    const std::string stampCode = RandomHex(16);
    Stamps_[stampCode] = std::move(stamp);
    SaveState();
    return "x-CORVESSA: " + stampCode + ":" + Options_.StampHost + " (" + Options_.Tag + ")";
}

std::string TCentralServer::Validate(const std::string& args) const {
    std::size_t colon = args.find(':');
    if (colon == std::string::npos)
        return "NO";
    const std::string code = TrimText(args.substr(0, colon));
    const std::string address = LowerCaseAscii(TrimText(args.substr(colon + 1)));
    auto found = Stamps_.find(code);
    if (found == Stamps_.end() || found->second.Recipients.count(address) == 0)
        return "NO";
    for (const std::string& sender : Options_.Commercial)
        if (SameTextAscii(sender, found->second.Sender))
            return "CS";
    return "OK";
}

std::string TCentralServer::Trust(const std::string& host) const {
    const std::string name = TrimText(host);
    if (SameTextAscii(name, Options_.StampHost))
        return "OK";
    for (const std::string& trusted : Options_.TrustHosts)
        if (SameTextAscii(name, trusted))
            return "OK";
    return "NO";
}
