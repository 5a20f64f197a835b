// The POP3 filter of the real client program, held against a small model
// of its rules over hundreds of random sessions with a fixed seed.
//
// Mail of known kinds comes and goes between sessions (new messages may get
// the unique id of one that is gone, or of one still there); the scripted
// provider drops the connection in the middle of a reply or answers the
// scan with garbage; the client is killed and restarted, now and then with
// other settings; the mail program lists, retrieves, deletes, resets and
// quits, or simply leaves. Every message carries a token of its own, so it
// is known by its content whatever its unique id. After every session the
// provider's record of that connection (the mailbox its login found, the
// commands it got, what its QUIT deleted) is checked:
//   1. nothing is deleted that the rules do not call for;
//   2. nothing the rules call good is hidden, and STAT, LIST, UIDL and RETR
//      agree with each other and with the provider;
//   3. a session that did not end with the mail program's QUIT deletes
//      nothing, and the client deletes only messages it has read itself,
//      known by their content rather than their unique id;
//   4. a scan that could not be finished is answered "-ERR", never with an
//      empty mailbox.
//
// CORVESSA_PROPERTY_SEED and CORVESSA_PROPERTY_SESSIONS choose the seed and
// the number of sessions. A failure prints both with the session's
// transcript: the same seed with that many sessions repeats the run up to
// the failing session, and CORVESSA_PROPERTY_SHOW=<session> prints that
// session's transcript whatever its outcome.
#include "platform/Exceptions.h"
#include "platform/Pump.h"
#include "tests/integration/ClientBinaries.h"
#include "tests/server/CentralProcess.h"
#include "tests/support/FakeProvider.h"
#include "tests/support/TestClient.h"

#include <QProcess>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::uint64_t kDefaultSeed = 20261213;
constexpr int kDefaultSessions = 300;
// A reply that has not come by then never will: the session is stuck.
constexpr int kReplyWaitMs = 30000;
// Transcripts printed in full (and always the first of each invariant);
// the violations of further sessions are listed, and past that counted.
constexpr int kTranscriptsShown = 8;
constexpr int kViolationsListed = 200;
// The provider's mailbox is kept about this small: older mail is taken
// away between sessions, as another device would.
constexpr size_t kMailboxLimit = 14;
// Sessions of one "Msg Handling" before the client restarts with the next.
constexpr int kSpell = 50;

constexpr char kOwnAddress[] = "me@example.org"; // the account's, as WriteAccount writes it
const std::vector<std::string> kWhitelist = {"w1@friends.test", "w2@friends.test",
                                             "w3@friends.test"};

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
    const char* value = std::getenv(name);
    if (!value || !*value)
        return fallback;
    return std::strtoull(value, nullptr, 10);
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// "VERB" of "VERB rest", as written.
std::string VerbOf(const std::string& line) {
    return line.substr(0, line.find(' '));
}

// The number after the verb; 0 when there is none.
int NumberOf(const std::string& line) {
    const size_t blank = line.find(' ');
    if (blank == std::string::npos)
        return 0;
    return std::atoi(line.c_str() + blank + 1);
}

// The mail the model knows: each message by the token it carries.
enum class TKind : char { W = 'W', U = 'U', S = 'S', N = 'N', T = 'T' };

struct TMail {
    std::string Token;
    TKind Kind = TKind::U;
    std::string Uid;
    std::string Text; // as the provider serves it: CRLF line ends
};

std::string TokenOf(const std::string& text) {
    const size_t at = text.find("TOKEN-");
    const size_t end = at == std::string::npos ? at : text.find("-END", at);
    return end == std::string::npos ? std::string() : text.substr(at, end + 4 - at);
}

// A retrieved message without the filter's mark on its subject.
std::string Unmarked(std::string text) {
    const size_t at = text.find("\r\nSubject: [");
    if (at == std::string::npos)
        return text;
    const size_t close = text.find("] ", at);
    if (close == std::string::npos || close > text.find("\r\n", at + 2))
        return text;
    text.erase(at + 11, close + 2 - (at + 11));
    return text;
}

class TRandom {
public:
    explicit TRandom(std::seed_seq& seed) : Engine_(seed) {}
    int Below(int n) { return n <= 1 ? 0 : std::uniform_int_distribution<int>(0, n - 1)(Engine_); }
    bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(Engine_) < p; }
    template <class T> const T& Pick(const std::vector<T>& items) {
        return items[static_cast<size_t>(Below(static_cast<int>(items.size())))];
    }

private:
    std::mt19937_64 Engine_;
};

// What the session is in for: the provider's faults, the client's death,
// the mail program's choices.
struct TPlan {
    enum TFault { fNone, fDrop, fQuitLost, fQuitCut, fGarbage };
    TFault Fault = fNone;
    std::string Verb; // the command whose reply is cut or garbled
    int Occurrence = 1;
    size_t Cut = 0;
    std::string Garbage;
    // Before the session: the client restarts (killed or ended), perhaps
    // with another "Msg Handling", and with the central server of the spell
    // up or not.
    bool Restart = false, RestartByKill = false, ServerUp = true;
    int NewMode = -1;
    // The client is killed before the mail program's step KillAt (1 is
    // USER, kAtQuit its QUIT), or just after sending it.
    static constexpr int kAtQuit = 1000;
    int KillAt = -1;
    bool KillAfterSend = false;
    int KillDelayMs = 0;
    // The mail program.
    int First = 0; // 0 stat, 1 list, 2 uidl: the command the scan waits on
    bool RetrieveAll = true;
    bool Delete = false, Reset = false, DeleteAfterReset = false;
    bool Leave = false, LeaveByReset = false;

    std::string Describe() const {
        std::ostringstream out;
        switch (Fault) {
        case fNone:
            out << "no provider fault";
            break;
        case fDrop:
            out << "provider drops in " << Verb << " #" << Occurrence << " after " << Cut
                << " bytes";
            break;
        case fQuitLost:
            out << "provider drops at QUIT before it takes effect";
            break;
        case fQuitCut:
            out << "provider drops after QUIT took effect, " << Cut << " bytes of its reply sent";
            break;
        case fGarbage:
            out << "provider answers " << Verb << " with garbage";
            break;
        }
        if (Restart)
            out << "; client restarted before (" << (RestartByKill ? "SIGKILL" : "SIGTERM")
                << (NewMode >= 0 ? ", Msg Handling " + std::to_string(NewMode) : std::string())
                << (ServerUp ? "" : ", central server down") << ")";
        if (KillAt > 0)
            out << "; client SIGKILLed " << (KillAfterSend ? "just after" : "before") << " "
                << (KillAt == kAtQuit ? std::string("quit") : "step " + std::to_string(KillAt));
        out << "; first "
            << (First == 0   ? "stat"
                : First == 1 ? "list"
                             : "uidl")
            << (RetrieveAll ? ", retrieve all" : ", retrieve some") << (Delete ? ", dele" : "")
            << (Reset ? ", rset" : "") << (DeleteAfterReset ? ", dele after rset" : "")
            << (Leave ? (LeaveByReset ? ", leaves (reset)" : ", leaves") : ", quit");
        return out.str();
    }
};

// One reply as the mail program read it.
struct TReply {
    std::string Status;             // the status line, without its line end
    std::vector<std::string> Lines; // of a multi-line reply: unstuffed, without the "."
    std::string Partial;            // what came of a reply that never ended
    bool Closed = false;            // the connection ended before the reply did
    bool TimedOut = false;
    bool Ok() const { return !Closed && !TimedOut && StartsWith(Status, "+OK"); }
    bool Err() const { return !Closed && !TimedOut && StartsWith(Status, "-ERR"); }
    std::string Brief() const {
        if (TimedOut)
            return "(no reply in " + std::to_string(kReplyWaitMs / 1000) + " s: \"" +
                   Partial.substr(0, 60) + "\")";
        if (Closed)
            return Partial.empty() ? "(closed)"
                                   : "(closed after \"" + Partial.substr(0, 60) + "\")";
        std::string text = Status;
        if (!Lines.empty()) {
            text += " [" + std::to_string(Lines.size()) + " lines";
            if (Lines.size() <= 12 && !Lines.empty() && Lines.front().size() < 40) {
                text += ":";
                for (const std::string& line : Lines)
                    text += " " + line + ";";
            }
            text += "]";
        }
        return text;
    }
};

// The end of the first whole reply in text, or npos.
size_t ReplyEnd(const std::string& text, bool multi) {
    const size_t status = text.find("\r\n");
    if (status == std::string::npos)
        return status;
    if (!multi || !StartsWith(text, "+OK"))
        return status + 2;
    const size_t end = text.find("\r\n.\r\n", status);
    return end == std::string::npos ? end : end + 5;
}

// The mail program's end of a connection to the client.
class TMailProgram {
public:
    bool Connect(quint16 port) {
        try {
            Socket_.Connect(port);
            return true;
        } catch (const EPumpTimeOut&) {
            return false;
        }
    }
    void Send(const std::string& line) {
        if (!Closed())
            Socket_.Send(line + "\r\n");
    }
    TReply Read(bool multi) {
        TReply reply;
        try {
            PumpUntil([&] { return ReplyEnd(Socket_.Got, multi) != std::string::npos || Closed(); },
                      kReplyWaitMs);
        } catch (const EPumpTimeOut&) {
            reply.TimedOut = true;
        }
        const size_t end = ReplyEnd(Socket_.Got, multi);
        if (end == std::string::npos) {
            reply.Closed = !reply.TimedOut;
            reply.Partial = Socket_.Got;
            Socket_.Got.clear();
            return reply;
        }
        const std::string text = Socket_.Got.substr(0, end);
        Socket_.Got.erase(0, end);
        size_t pos = 0;
        bool first = true;
        while (pos < text.size()) {
            const size_t eol = text.find("\r\n", pos);
            std::string line = text.substr(pos, eol - pos);
            pos = eol + 2;
            if (first) {
                reply.Status = line;
                first = false;
                continue;
            }
            if (line == "." && pos == text.size())
                break;
            if (StartsWith(line, "."))
                line.erase(0, 1);
            reply.Lines.push_back(std::move(line));
        }
        return reply;
    }
    // Leaves without QUIT: a close, or a reset that drops what is in flight.
    void Leave(bool reset) {
        if (reset)
            Socket_.Abort();
        else
            Socket_.Close();
    }
    bool Closed() const { return Socket_.Closed; }

private:
    TTestClient Socket_;
};

// One session: what was planned, what the mail program saw and did.
struct TSession {
    int Number = 0;
    int Mode = 0;
    bool ServerUp = true;
    TPlan Plan;
    std::vector<std::string> Transcript;
    std::vector<std::string> Problems; // found while the mail program read
    int Steps = 0;
    bool Killed = false;
    bool Left = false;
    // The command the scan ran for, and the one after RSET (the rescan).
    std::string Trigger, RescanTrigger;
    std::optional<TReply> TriggerReply, RescanReply;
    std::optional<TReply> Stat, List, Uidl, ListAfterReset;
    // Listed number -> token of what RETR returned.
    std::map<int, std::string> Retrieved;
    // The mail program's DELEs in order (number, token), and the tokens
    // still marked when it quit (after its last RSET).
    std::vector<std::pair<int, std::string>> DeleSent;
    std::set<std::string> Marked;
    // The numbers whose first DELE got "+OK", and STAT and LIST after the
    // first DeletedAtStat of them.
    std::set<int> DeletedNumbers;
    size_t DeletedAtStat = 0;
    std::optional<TReply> StatAfterDele, ListAfterDele;
    bool QuitSent = false;
    std::optional<TReply> QuitReply;
    // T tokens whose stamp the client may have confirmed earlier.
    std::set<std::string> MaybeCached;
    std::uintmax_t ErrorLogFrom = 0;
    int Connection = -1; // the provider's connection, when it was made
};

class PopPropertyTest : public TClientProcessTest {
protected:
    void SetUp() override {
        Seed = EnvNumber("CORVESSA_PROPERTY_SEED", kDefaultSeed);
        Sessions = static_cast<int>(EnvNumber("CORVESSA_PROPERTY_SESSIONS", kDefaultSessions));
        Show =
            static_cast<int>(EnvNumber("CORVESSA_PROPERTY_SHOW", static_cast<std::uint64_t>(-1)));
        Central = std::make_unique<TCentralProcess>();
        ClosedPort = ClosedUdpPort();
        Pop.Start();
        Smtp.Start();
        WriteAccount();
        std::string whitelist;
        for (const std::string& address : kWhitelist)
            whitelist += address + "\r\n";
        Home.WriteFile("Whitelist.lst", whitelist);
        Mode = SpellMode(0);
        StartClient();
    }

    // --- the client ---

    void StartClient() {
        const std::string server =
            ServerUp ? CentralSection(*Central)
                     : "[SERVER]\r\nHost=127.0.0.1\r\nAuthPort=" + std::to_string(ClosedPort) +
                           "\r\nForewardPort=" + std::to_string(ClosedPort) +
                           "\r\nVerify Port=" + std::to_string(ClosedPort) +
                           "\r\nTrust Port=" + std::to_string(ClosedPort) + "\r\n";
        Home.WriteFile("CorvessaClient.Ini", server +
                                                 "[LOCAL]\r\nMsg Handling=" + std::to_string(Mode) +
                                                 "\r\nResponse Messages=0\r\n");
        Client = Binaries.Start();
        if (!TClientBinaries::WaitUntilAccepting(Client, {PopPort}))
            throw std::runtime_error("the client does not serve: " +
                                     Client->readAllStandardError().toStdString());
    }

    void StopClient(bool kill) {
        if (!Client)
            return;
        if (kill)
            Client->kill();
        else
            Client->terminate();
        if (!Client->waitForFinished(30000)) {
            Client->kill();
            Client->waitForFinished(30000);
        }
        Client = nullptr;
    }

    void Restart(bool kill, int mode, bool serverUp) {
        const auto start = std::chrono::steady_clock::now();
        StopClient(kill);
        if (mode >= 0)
            Mode = mode;
        ServerUp = serverUp;
        StartClient();
        RestartSeconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    // --- the mail ---

    std::string Stamp() {
        TDatagramClient requester;
        const std::string authorization = requester.Ask(Central->AuthPort, "AUTHORIZE");
        const std::string code = authorization.substr(0, authorization.find(','));
        return requester.Ask(Central->ForewardPort, "STAMP " + code + ":" + kOwnAddress);
    }

    static std::string FromLine(TKind kind, TRandom& r, int n) {
        const auto dressed = [&](const std::string& address) {
            switch (r.Below(3)) {
            case 0:
                return "From: " + address + "\r\n";
            case 1:
                return "From: Person " + std::to_string(n) + " <" + address + ">\r\n";
            default:
                return "From: \"Last, First\" <" + address + ">\r\n";
            }
        };
        switch (kind) {
        case TKind::W:
            return dressed(r.Chance(0.3) ? Upper(r.Pick(kWhitelist)) : r.Pick(kWhitelist));
        case TKind::U:
            return dressed("stranger" + std::to_string(r.Below(40)) + "@far.test");
        case TKind::T:
            return dressed("sender" + std::to_string(r.Below(40)) + "@stamped.test");
        case TKind::S:
            switch (r.Below(3)) {
            case 0:
                return dressed(kOwnAddress);
            case 1:
                return "From: Me <Me@Example.org>\r\n";
            default:
                return dressed("bounce=" + std::to_string(n) + "@lists.test");
            }
        case TKind::N:
            switch (r.Below(3)) {
            case 0:
                return "";
            case 1:
                return "From: undisclosed-recipients\r\n";
            default:
                return "From: <>\r\n";
            }
        }
        return "";
    }

    TMail NewMail(TRandom& r, const std::string& uid) {
        static const std::vector<TKind> kinds = {TKind::W, TKind::W, TKind::W, TKind::U, TKind::U,
                                                 TKind::U, TKind::S, TKind::N, TKind::T, TKind::T};
        TMail mail;
        mail.Kind = r.Pick(kinds);
        const int n = ++Made;
        char token[32];
        std::snprintf(token, sizeof token, "TOKEN-%06d-END", n);
        mail.Token = token;
        mail.Uid = uid;
        std::string text;
        if (mail.Kind == TKind::T)
            text += Stamp() + "\r\n";
        text += "Message-ID: <" + mail.Token + "@prop.test>\r\n" + FromLine(mail.Kind, r, n) +
                "To: " + kOwnAddress + "\r\nSubject: note " + std::to_string(n) +
                (r.Chance(0.2) ? "\r\n continued on a folded line" : "") + "\r\n\r\nThis is " +
                mail.Token + ".\r\n";
        if (r.Chance(0.3))
            text += ".a line that starts with a dot\r\n";
        for (int i = r.Below(4); i > 0; --i)
            text += "more text, line " + std::to_string(i) + "\r\n";
        mail.Text = text;
        return mail;
    }

    // New mail arrives; some of it gets the unique id of mail that is gone,
    // or of mail that is still there. Old mail goes when the box is full.
    void Churn(TRandom& r) {
        std::vector<TFakeMessage> box = Pop.Mailbox();
        if (box.size() > kMailboxLimit) {
            box.erase(box.begin(), box.begin() + 3);
            Pop.SetMailbox(box);
        }
        std::set<std::string> present;
        for (const TFakeMessage& m : box)
            present.insert(m.Uid);
        std::vector<std::string> gone;
        for (const std::string& uid : Uids)
            if (!present.count(uid))
                gone.push_back(uid);
        const int arrivals = r.Pick(std::vector<int>{0, 1, 1, 1, 2, 2, 3});
        for (int i = 0; i < arrivals; ++i) {
            std::string uid;
            const int roll = r.Below(100);
            if (roll < 12 && !gone.empty())
                uid = r.Pick(gone);
            else if (roll < 17 && !box.empty())
                uid = r.Pick(box).Uid;
            else
                uid = "p" + std::to_string(++UidCount);
            Uids.insert(uid);
            TMail mail = NewMail(r, uid);
            Pop.AddMessage(mail.Text, uid);
            box.push_back({mail.Text, uid});
            Mails[mail.Token] = std::move(mail);
        }
    }

    TKind KindOf(const std::string& token) const {
        auto it = Mails.find(token);
        return it == Mails.end() ? TKind::U : it->second.Kind;
    }

    std::string Describe(const std::string& token) const {
        auto it = Mails.find(token);
        if (it == Mails.end())
            return token.empty() ? "(no token)" : token;
        return std::string(1, static_cast<char>(it->second.Kind)) + " " + token + " (uid " +
               it->second.Uid + ")";
    }

    // --- the plan ---

    // The "Msg Handling" of a spell of sessions: every five spells take
    // each in a seeded order, so that a short run sees them all.
    int SpellMode(int spell) const {
        std::seed_seq seed{static_cast<std::uint32_t>(Seed), static_cast<std::uint32_t>(Seed >> 32),
                           0x5e11u, static_cast<std::uint32_t>(spell / 5)};
        std::mt19937_64 engine(seed);
        std::vector<int> modes = {0, 1, 2, 3, 4};
        std::shuffle(modes.begin(), modes.end(), engine);
        return modes[static_cast<size_t>(spell % 5)];
    }

    // Every fourth spell runs with the central server out of reach.
    static bool SpellServerUp(int spell) { return spell % 4 != 3; }

    TPlan Draw(TRandom& r, size_t mailbox, int number) {
        TPlan plan;
        // A start of the client costs as much as a dozen sessions: it
        // restarts at the start of each spell, and now and then between.
        const bool spell = number > 0 && number % kSpell == 0;
        if (spell || r.Chance(0.015)) {
            plan.Restart = true;
            plan.RestartByKill = r.Chance(0.5);
            plan.NewMode = spell ? SpellMode(number / kSpell) : r.Chance(0.5) ? r.Below(5) : -1;
            plan.ServerUp = SpellServerUp(number / kSpell);
        }
        const int roll = r.Below(100);
        if (roll < 48) {
        } else if (roll < 78) {
            plan.Fault = TPlan::fDrop;
            plan.Verb = r.Pick(std::vector<std::string>{"STAT", "UIDL", "LIST", "TOP", "TOP",
                                                        "RETR", "RETR", "DELE", "DELE"});
            // The scan's own command comes first; later ones are the mail
            // program's, a rescan's, or the client's DELEs at QUIT.
            const int most = plan.Verb == "TOP"                           ? 4
                             : plan.Verb == "RETR" || plan.Verb == "DELE" ? 3
                                                                          : 2;
            plan.Occurrence = 1 + r.Below(most);
            plan.Cut = r.Chance(0.3) ? 0 : static_cast<size_t>(r.Below(120));
        } else if (roll < 84) {
            plan.Fault = TPlan::fQuitLost;
        } else if (roll < 91) {
            plan.Fault = TPlan::fQuitCut;
            plan.Cut = static_cast<size_t>(r.Below(12));
        } else if (mailbox > 0) {
            // Garbage only where the scan asks: with an empty mailbox it
            // stops at STAT, and the mail program's own listing would get it.
            plan.Fault = TPlan::fGarbage;
            plan.Verb = r.Pick(std::vector<std::string>{"STAT", "UIDL", "LIST"});
            plan.Garbage = plan.Verb == "STAT"
                               ? r.Pick(std::vector<std::string>{
                                     "+OK lots of mail\r\n", "-ERR [SYS/TEMP] try again later\r\n"})
                           : plan.Verb == "UIDL" ? "+OK\r\n1 one\r\n3 three\r\n.\r\n"
                                                 : "+OK\r\n1 120\r\n2 many\r\n.\r\n";
        }
        if (r.Chance(0.025)) {
            // A third of the kills come while the client deletes at QUIT.
            plan.KillAt = r.Chance(0.33) ? TPlan::kAtQuit : 1 + r.Below(12);
            plan.KillAfterSend = plan.KillAt == TPlan::kAtQuit || r.Chance(0.5);
            plan.KillDelayMs = r.Below(20);
        }
        plan.First = r.Below(3);
        plan.RetrieveAll = r.Chance(0.7);
        plan.Delete = r.Chance(0.35) || mailbox > kMailboxLimit - 4;
        plan.Reset = r.Chance(0.12);
        plan.DeleteAfterReset = plan.Reset && r.Chance(0.5);
        plan.Leave = r.Chance(0.12);
        plan.LeaveByReset = r.Chance(0.5);
        return plan;
    }

    void ScriptFaults(const TPlan& plan) {
        Pop.ClearScripts();
        TFakeReply cut;
        cut.CutAt = plan.Cut;
        switch (plan.Fault) {
        case TPlan::fNone:
            break;
        case TPlan::fDrop:
            for (int i = 1; i < plan.Occurrence; ++i)
                Pop.Script(plan.Verb, TFakeReply());
            Pop.Script(plan.Verb, cut);
            break;
        case TPlan::fQuitLost: {
            TFakeReply lost = TFakeReply::Say("");
            lost.CutAt = 0;
            Pop.Script("QUIT", lost);
            break;
        }
        case TPlan::fQuitCut:
            Pop.Script("QUIT", cut);
            break;
        case TPlan::fGarbage:
            Pop.Script(plan.Verb, TFakeReply::Say(plan.Garbage));
            break;
        }
    }

    // --- the mail program ---

    void Kill(TSession& s) {
        StopClient(true);
        s.Killed = true;
        s.Transcript.push_back("   (client killed)");
    }

    TReply Step(TSession& s, TMailProgram& mail, const std::string& command, bool multi) {
        const int step = ++s.Steps;
        if (s.Plan.KillAt == step && !s.Plan.KillAfterSend && !s.Killed)
            Kill(s);
        mail.Send(command);
        if (s.Plan.KillAt == step && s.Plan.KillAfterSend && !s.Killed) {
            PumpFor(s.Plan.KillDelayMs);
            Kill(s);
        }
        TReply reply = mail.Read(multi);
        s.Transcript.push_back("   > " + command + "\n   < " + reply.Brief());
        if (reply.TimedOut)
            s.Problems.push_back("L: no reply to \"" + command + "\" in " +
                                 std::to_string(kReplyWaitMs / 1000) + " s");
        return reply;
    }

    static bool Ended(const TReply& reply) { return reply.Closed || reply.TimedOut; }

    void Retrieve(TSession& s, TMailProgram& mail, int number) {
        const TReply reply = Step(s, mail, "retr " + std::to_string(number), true);
        if (!reply.Ok())
            return;
        std::string text;
        for (const std::string& line : reply.Lines)
            text += line + "\r\n";
        const std::string token = TokenOf(text);
        s.Retrieved[number] = token;
        auto it = Mails.find(token);
        if (it != Mails.end() && Unmarked(text) != it->second.Text)
            s.Problems.push_back("2: retr " + std::to_string(number) + " returned " +
                                 Describe(token) + " changed beyond its subject mark:\n" +
                                 Unmarked(text));
    }

    void DeleteSome(TSession& s, TMailProgram& mail, TRandom& r) {
        const double p = Pop.Mailbox().size() > kMailboxLimit - 4 ? 0.8 : 0.5;
        for (const auto& [number, token] : s.Retrieved) {
            if (token.empty() || !r.Chance(p))
                continue;
            s.DeleSent.emplace_back(number, token);
            const TReply reply = Step(s, mail, "dele " + std::to_string(number), false);
            if (Ended(reply))
                return;
            s.Marked.insert(token);
            if (reply.Ok())
                s.DeletedNumbers.insert(number);
        }
    }

    void Drive(TSession& s, TRandom& r) {
        TMailProgram mail;
        if (!mail.Connect(PopPort)) {
            s.Problems.push_back("L: the client does not accept the mail program");
            return;
        }
        const TReply greeting = mail.Read(false);
        s.Transcript.push_back("   < " + greeting.Brief());
        if (!greeting.Ok())
            return;
        const auto quit = [&] {
            if (s.Plan.KillAt == TPlan::kAtQuit)
                s.Plan.KillAt = s.Steps + 1;
            s.QuitSent = true;
            s.QuitReply = Step(s, mail, "quit", false);
        };
        if (!Step(s, mail, "user s" + std::to_string(s.Number), false).Ok() ||
            !Step(s, mail, "pass pw", false).Ok())
            return;

        std::vector<int> order = {0, 1, 2};
        std::rotate(order.begin(), order.begin() + s.Plan.First, order.end());
        if (r.Chance(0.5))
            std::swap(order[1], order[2]);
        for (int which : order) {
            const std::string command = which == 0 ? "stat" : which == 1 ? "list" : "uidl";
            const TReply reply = Step(s, mail, command, which != 0);
            (which == 0 ? s.Stat : which == 1 ? s.List : s.Uidl) = reply;
            if (s.Trigger.empty()) {
                s.Trigger = command;
                s.TriggerReply = reply;
            }
            if (Ended(reply))
                return;
            if (!reply.Ok()) {
                quit();
                return;
            }
        }

        std::vector<int> numbers;
        for (const std::string& line : s.List->Lines)
            numbers.push_back(std::atoi(line.c_str()));
        for (int number : numbers) {
            if (!s.Plan.RetrieveAll && r.Chance(0.5))
                continue;
            Retrieve(s, mail, number);
            if (mail.Closed())
                return;
        }
        if (s.Plan.Delete) {
            DeleteSome(s, mail, r);
            if (mail.Closed())
                return;
            // Deleted messages are counted and listed no more.
            if (!s.DeletedNumbers.empty() && r.Chance(0.5)) {
                s.DeletedAtStat = s.DeletedNumbers.size();
                s.StatAfterDele = Step(s, mail, "stat", false);
                if (Ended(*s.StatAfterDele))
                    return;
                s.ListAfterDele = Step(s, mail, "list", true);
                if (Ended(*s.ListAfterDele))
                    return;
            }
        }
        if (s.Plan.Reset) {
            if (Ended(Step(s, mail, "rset", false)))
                return;
            s.Marked.clear();
            s.RescanTrigger = "list";
            s.ListAfterReset = Step(s, mail, "list", true);
            s.RescanReply = s.ListAfterReset;
            if (Ended(*s.ListAfterReset))
                return;
            if (s.Plan.DeleteAfterReset) {
                DeleteSome(s, mail, r);
                if (mail.Closed())
                    return;
            }
        }
        if (s.Plan.Leave) {
            s.Left = true;
            s.Transcript.push_back(s.Plan.LeaveByReset
                                       ? "   (the mail program resets the connection)"
                                       : "   (the mail program closes)");
            mail.Leave(s.Plan.LeaveByReset);
            return;
        }
        quit();
    }

    // --- the checks ---

    // What the provider's QUIT should have deleted: the marks of its DELEs,
    // undone by RSET.
    static std::set<std::string> Marks(const TFakePop3Connection& c) {
        std::set<int> marked;
        for (const std::string& command : c.Commands) {
            const std::string verb = Upper(VerbOf(command));
            if (verb == "QUIT")
                break;
            if (verb == "RSET")
                marked.clear();
            const int n = NumberOf(command);
            if (verb == "DELE" && n >= 1 && static_cast<size_t>(n) <= c.Maildrop.size())
                marked.insert(n);
        }
        std::set<std::string> tokens;
        for (int n : marked)
            tokens.insert(TokenOf(c.Maildrop[static_cast<size_t>(n) - 1].Text));
        return tokens;
    }

    // The token of message n of the connection's mailbox.
    static std::string TokenAt(const TFakePop3Connection& c, int n) {
        if (n < 1 || static_cast<size_t>(n) > c.Maildrop.size())
            return std::string();
        return TokenOf(c.Maildrop[static_cast<size_t>(n) - 1].Text);
    }

    // The messages the client itself read (TOP, its replies whole) on this
    // connection, as (unique id, token).
    static std::set<std::pair<std::string, std::string>>
    ReadByClient(const TFakePop3Connection& c) {
        std::set<std::pair<std::string, std::string>> read;
        for (size_t i = 0; i < c.Commands.size(); ++i) {
            if (static_cast<int>(i) == c.CutCommand || VerbOf(c.Commands[i]) != "TOP")
                continue;
            const int n = NumberOf(c.Commands[i]);
            if (n >= 1 && static_cast<size_t>(n) <= c.Maildrop.size()) {
                const TFakeMessage& m = c.Maildrop[static_cast<size_t>(n) - 1];
                read.emplace(m.Uid, TokenOf(m.Text));
            }
        }
        return read;
    }

    static std::set<std::string> Tokens(const std::vector<TFakeMessage>& messages) {
        std::set<std::string> tokens;
        for (const TFakeMessage& m : messages)
            tokens.insert(TokenOf(m.Text));
        return tokens;
    }

    // Where the provider failed the session, and whether that was one of
    // the scan's own commands (written in capitals; the mail program's are
    // in small letters), and which scan: 1 at the login, 2 after RSET.
    struct TFault {
        int At = -1;
        std::string Command;
        bool InScan = false;
        int Scan = 0;
    };

    static TFault FaultOf(const TSession& s, const TFakePop3Connection& c) {
        TFault fault;
        // The garbage answer comes first: a connection cut later (a mail
        // program that gave up waiting for its QUIT on a loaded machine)
        // does not make the failed scan the provider's clean answer.
        if (s.Plan.Fault == TPlan::fGarbage)
            for (size_t i = 0; i < c.Commands.size() && fault.At < 0; ++i)
                if (Upper(VerbOf(c.Commands[i])) == s.Plan.Verb)
                    fault.At = static_cast<int>(i);
        if (fault.At < 0)
            fault.At = c.CutCommand;
        if (fault.At < 0)
            return fault;
        fault.Command = c.Commands[static_cast<size_t>(fault.At)];
        const std::string verb = VerbOf(fault.Command);
        fault.InScan = verb == "STAT" || verb == "UIDL" || verb == "LIST" || verb == "TOP";
        for (int i = 0; i <= fault.At; ++i)
            fault.Scan += c.Commands[static_cast<size_t>(i)] == "STAT";
        return fault;
    }

    // 1 and 3: what the provider deleted, and the DELEs that asked for it.
    void CheckDeletions(const TSession& s, const TFakePop3Connection& c,
                        std::vector<std::string>& v) const {
        const std::set<std::string> deleted = Tokens(c.Deleted);
        // The provider itself: QUIT alone deletes, and exactly what is marked.
        if (!c.QuitDone && !deleted.empty())
            v.push_back("3: the provider deleted without a QUIT");
        if (c.QuitDone && deleted != Marks(c))
            v.push_back("3: the provider's QUIT deleted other messages than were marked");
        for (const std::string& t : deleted) {
            // Only the mail program's QUIT ends a session with deletions.
            if (!s.QuitSent)
                v.push_back("3: " + Describe(t) +
                            " was deleted though the mail program never sent QUIT" +
                            (s.Killed ? " (the client was killed)" : ""));
            if (s.Marked.count(t))
                continue;
            const TKind kind = KindOf(t);
            if (s.Mode == 0 && (kind == TKind::U || kind == TKind::S || kind == TKind::N))
                continue;
            v.push_back("1: " + Describe(t) + " was deleted in Msg Handling " +
                        std::to_string(s.Mode) + "; the mail program did not delete it");
        }
        // Every DELE of the client is of a message it has read, known by
        // its content; the mail program's reach the message it meant.
        std::set<std::string> readHere;
        for (const auto& read : ReadByClient(c))
            readHere.insert(read.second);
        size_t relayed = 0;
        for (const std::string& command : c.Commands) {
            const std::string verb = VerbOf(command);
            const int n = NumberOf(command);
            const std::string t = TokenAt(c, n);
            if (t.empty())
                continue;
            if (verb == "DELE") {
                const std::string& uid = c.Maildrop[static_cast<size_t>(n) - 1].Uid;
                auto before = ReadBefore.find({uid, t});
                if (readHere.count(t) ||
                    (before != ReadBefore.end() && before->second < s.Connection))
                    continue;
                std::string earlier;
                for (const auto& [key, index] : ReadBefore)
                    if (key.first == uid && index < s.Connection)
                        earlier += " " + key.second;
                v.push_back("3: the client sent \"" + command + "\" for " + Describe(t) +
                            ", a message it never read" +
                            (earlier.empty() ? std::string()
                                             : "; it had read uid " + uid + " as" + earlier));
            } else if (verb == "dele") {
                if (relayed < s.DeleSent.size() && s.DeleSent[relayed].second != t)
                    v.push_back("3: the mail program's \"dele " +
                                std::to_string(s.DeleSent[relayed].first) + "\" of " +
                                Describe(s.DeleSent[relayed].second) +
                                " reached the provider as \"" + command + "\", " + Describe(t));
                ++relayed;
            }
        }
    }

    // 2: what the mail program was shown after a scan that ran to its end.
    void CheckListing(const TSession& s, const TFakePop3Connection& c, const TFault& fault,
                      std::vector<std::string>& v) const {
        if (!s.TriggerReply->Ok()) {
            // The provider may have failed the mail program's own command.
            const auto relayed =
                std::find_if(c.Commands.begin(), c.Commands.end(),
                             [&](const std::string& x) { return VerbOf(x) == s.Trigger; });
            const bool itsOwn = fault.At >= 0 && relayed - c.Commands.begin() == fault.At;
            // A scan the provider cut or answered with garbage cannot run
            // to its end: the mail program is rightly told to try later.
            const bool scanFailed = fault.At >= 0 && fault.InScan;
            if (!itsOwn && !scanFailed && !s.Killed && !s.TriggerReply->TimedOut)
                v.push_back("2: the mail program's \"" + s.Trigger + "\" got " +
                            s.TriggerReply->Brief() +
                            " though the provider answered the scan in full");
            return;
        }
        if (!s.Stat || !s.List || !s.Uidl || !s.Stat->Ok() || !s.List->Ok() || !s.Uidl->Ok())
            return;
        // STAT, LIST and UIDL agree.
        std::vector<std::pair<int, std::string>> list, uidl;
        for (const std::string& line : s.List->Lines)
            list.emplace_back(std::atoi(line.c_str()), line.substr(line.find(' ') + 1));
        for (const std::string& line : s.Uidl->Lines)
            uidl.emplace_back(std::atoi(line.c_str()), line.substr(line.find(' ') + 1));
        long long octets = 0;
        bool numbered = list.size() == uidl.size();
        for (size_t i = 0; i < list.size(); ++i) {
            octets += std::atoll(list[i].second.c_str());
            numbered = numbered && list[i].first == static_cast<int>(i) + 1 &&
                       uidl[i].first == static_cast<int>(i) + 1;
        }
        std::istringstream stat(s.Stat->Status.substr(3));
        long long statCount = -1, statOctets = -1;
        stat >> statCount >> statOctets;
        if (!numbered || statCount != static_cast<long long>(list.size()) || statOctets != octets)
            v.push_back("2: STAT (" + s.Stat->Status + "), LIST (" + std::to_string(list.size()) +
                        " lines, " + std::to_string(octets) + " octets) and UIDL (" +
                        std::to_string(uidl.size()) + " lines) disagree");
        // Each retrieved message is what LIST and UIDL said of its number.
        const std::set<std::string> box = Tokens(c.Maildrop);
        std::set<std::string> shown;
        for (const auto& [number, token] : s.Retrieved) {
            if (!shown.insert(token).second)
                v.push_back("2: " + Describe(token) + " is listed twice");
            if (!box.count(token)) {
                v.push_back("2: retr " + std::to_string(number) + " returned " + Describe(token) +
                            ", which was not in the mailbox");
                continue;
            }
            const TMail& mail = Mails.at(token);
            const size_t i = static_cast<size_t>(number) - 1;
            if (i < list.size() && list[i].second != std::to_string(mail.Text.size()))
                v.push_back("2: LIST " + std::to_string(number) + " says " + list[i].second +
                            " octets, but retr returned " + Describe(token) + " of " +
                            std::to_string(mail.Text.size()));
            if (i < uidl.size() && uidl[i].second != mail.Uid)
                v.push_back("2: UIDL " + std::to_string(number) + " says " + uidl[i].second +
                            ", but retr returned " + Describe(token));
        }
        // The view "Msg Handling" asks for: what must be listed, and what
        // must not.
        std::vector<std::string> must, mustNot;
        for (const std::string& t : box) {
            const TKind kind = KindOf(t);
            const bool good = kind == TKind::W || (kind == TKind::T && s.ServerUp);
            const bool held = kind == TKind::T && !s.ServerUp && !s.MaybeCached.count(t);
            if (s.Mode >= 3 || (s.Mode < 2 && good) || (s.Mode == 2 && kind == TKind::U))
                must.push_back(t);
            if ((s.Mode < 2 && held) || (s.Mode == 2 && kind == TKind::W))
                mustNot.push_back(t);
        }
        if (s.Retrieved.size() == list.size()) {
            for (const std::string& t : must)
                if (!shown.count(t))
                    v.push_back("2: " + Describe(t) +
                                " is in the mailbox but not listed (Msg Handling " +
                                std::to_string(s.Mode) + ")");
        } else if (list.size() < must.size()) {
            v.push_back("2: " + std::to_string(list.size()) + " messages listed, but " +
                        std::to_string(must.size()) + " must be (Msg Handling " +
                        std::to_string(s.Mode) + ")");
        }
        for (const std::string& t : mustNot)
            if (shown.count(t))
                v.push_back(
                    "2: " + Describe(t) + " is listed in Msg Handling " + std::to_string(s.Mode) +
                    (KindOf(t) == TKind::T ? " though its stamp cannot be checked now" : ""));
        if (s.Mode >= 3 && list.size() != box.size())
            v.push_back("2: " + std::to_string(list.size()) + " of " + std::to_string(box.size()) +
                        " messages listed in Msg Handling " + std::to_string(s.Mode));
        // After DELE: what is left, counted and listed alike.
        if (s.StatAfterDele && s.ListAfterDele && s.StatAfterDele->Ok() && s.ListAfterDele->Ok()) {
            const size_t left = list.size() - s.DeletedAtStat;
            std::istringstream after(s.StatAfterDele->Status.substr(3));
            long long count = -1;
            after >> count;
            if (count != static_cast<long long>(left) || s.ListAfterDele->Lines.size() != left)
                v.push_back("2: after " + std::to_string(s.DeletedAtStat) + " of " +
                            std::to_string(list.size()) +
                            " listed messages were deleted, STAT says " + s.StatAfterDele->Status +
                            " and LIST lists " + std::to_string(s.ListAfterDele->Lines.size()));
        }
        // A reset mailbox is numbered as before.
        if (s.ListAfterReset && s.ListAfterReset->Ok() && !fault.InScan &&
            s.ListAfterReset->Lines != s.List->Lines)
            v.push_back("2: the listing after rset differs: " + s.ListAfterReset->Brief());
    }

    std::vector<std::string> Check(const TSession& s, const TFakePop3Connection* c) const {
        std::vector<std::string> v = s.Problems;
        if (!c)
            return v; // the client never logged in at the provider
        CheckDeletions(s, *c, v);
        const TFault fault = FaultOf(s, *c);
        // 4: a scan the provider failed is told as an error; what the mail
        // program was shown then is up to that, not to 2.
        if (fault.InScan) {
            const std::optional<TReply>& reply = fault.Scan <= 1 ? s.TriggerReply : s.RescanReply;
            const std::string& command = fault.Scan <= 1 ? s.Trigger : s.RescanTrigger;
            if (reply && !reply->Err() && !s.Killed)
                v.push_back("4: the scan ended at the provider's \"" + fault.Command +
                            "\", and the mail program's \"" + command + "\" got " + reply->Brief());
        }
        if (s.TriggerReply && !(fault.InScan && fault.Scan <= 1))
            CheckListing(s, *c, fault, v);
        return v;
    }

    std::string Report(const TSession& s, const TFakePop3Connection* c,
                       const std::vector<std::string>& violations) const {
        std::ostringstream out;
        out << "Session " << s.Number << " of seed " << Seed
            << " (repeat: CORVESSA_PROPERTY_SEED=" << Seed
            << " CORVESSA_PROPERTY_SESSIONS=" << s.Number + 1 << ")\n";
        for (const std::string& violation : violations)
            out << "  * " << violation << "\n";
        out << "  Msg Handling " << s.Mode << ", central server " << (s.ServerUp ? "up" : "down")
            << "; " << s.Plan.Describe() << "\n";
        if (c) {
            out << "  mailbox at the login:\n";
            for (size_t i = 0; i < c->Maildrop.size(); ++i)
                out << "    " << i + 1 << " " << Describe(TokenOf(c->Maildrop[i].Text)) << "\n";
        }
        out << "  mail program:\n";
        for (const std::string& line : s.Transcript)
            out << line << "\n";
        if (c) {
            out << "  provider (connection " << s.Connection << "):";
            for (size_t i = 0; i < c->Commands.size(); ++i)
                out << (static_cast<int>(i) == c->CutCommand ? " [" : " ") << c->Commands[i]
                    << (static_cast<int>(i) == c->CutCommand ? " -> cut]" : "") << ";";
            out << "\n  QUIT " << (c->QuitDone ? "took effect" : "never took effect")
                << "; deleted:";
            for (const TFakeMessage& m : c->Deleted)
                out << " " << Describe(TokenOf(m.Text));
            out << "\n";
        } else {
            out << "  (the client never logged in at the provider)\n";
        }
        const std::string log = Home.Exists("ErrorLog.txt") ? Home.ReadFile("ErrorLog.txt") : "";
        if (log.size() > s.ErrorLogFrom)
            out << "  error log:\n" << log.substr(s.ErrorLogFrom, 1500) << "\n";
        return out.str();
    }

    // --- the run ---

    // The provider's connections seen so far: from the first one that was
    // still open, they are fetched again.
    void Refresh() {
        std::vector<TFakePop3Connection> fresh = Pop.Pop3Connections(FirstOpen);
        Known.resize(FirstOpen);
        for (TFakePop3Connection& c : fresh)
            Known.push_back(std::move(c));
        while (FirstOpen < Known.size() && !Known[FirstOpen].Open)
            ++FirstOpen;
    }

    int ConnectionOf(const TSession& s) const {
        const std::string user = "user s" + std::to_string(s.Number);
        for (size_t i = Known.size(); i > 0; --i) {
            const std::vector<std::string>& commands = Known[i - 1].Commands;
            if (std::find(commands.begin(), commands.end(), user) != commands.end())
                return static_cast<int>(i) - 1;
        }
        return -1;
    }

    void Settle(bool final) {
        Refresh();
        for (auto it = Pending.begin(); it != Pending.end();) {
            TSession& s = *it;
            s.Connection = ConnectionOf(s);
            const TFakePop3Connection* c =
                s.Connection >= 0 ? &Known[static_cast<size_t>(s.Connection)] : nullptr;
            if (c && c->Open && !final) {
                ++it;
                continue;
            }
            const std::vector<std::string> violations = Check(s, c);
            if (s.Number == Show)
                std::cout << Report(s, c, violations) << std::flush;
            if (!violations.empty()) {
                ++Failed;
                bool fresh = false;
                for (const std::string& violation : violations) {
                    const std::string label = violation.substr(0, violation.find(':'));
                    fresh = FirstSeen.emplace(label, s.Number).second || fresh;
                    ++Counts[label];
                }
                if (fresh || Shown < kTranscriptsShown) {
                    ++Shown;
                    ADD_FAILURE() << Report(s, c, violations);
                } else if (Listed < kViolationsListed) {
                    ++Listed;
                    std::cout << "session " << s.Number << " (Msg Handling " << s.Mode
                              << (s.ServerUp ? "" : ", central server down") << "; "
                              << s.Plan.Describe() << "):\n";
                    for (const std::string& violation : violations)
                        std::cout << "  * " << violation << "\n";
                    std::cout << std::flush;
                }
            }
            it = Pending.erase(it);
        }
    }

    // What the session's scan read goes into the model: the messages the
    // client has read under their ids, and stamps it may have confirmed.
    void Learn(const TSession& s) {
        Refresh();
        const int index = ConnectionOf(s);
        if (index < 0)
            return;
        for (const auto& [uid, token] : ReadByClient(Known[static_cast<size_t>(index)])) {
            ReadBefore.emplace(std::make_pair(uid, token), index);
            if (s.ServerUp && KindOf(token) == TKind::T)
                Confirmed.insert(token);
        }
    }

    void RunSession(int number) {
        std::seed_seq seed{static_cast<std::uint32_t>(Seed), static_cast<std::uint32_t>(Seed >> 32),
                           static_cast<std::uint32_t>(number)};
        TRandom r(seed);
        const size_t before = Pop.Mailbox().size();
        TSession s;
        s.Number = number;
        s.Plan = Draw(r, before, number);
        if (s.Plan.Restart) {
            Restart(s.Plan.RestartByKill, s.Plan.NewMode, s.Plan.ServerUp);
            ++Restarts;
        }
        Churn(r);
        if (s.Plan.Fault == TPlan::fGarbage && Pop.Mailbox().empty())
            s.Plan.Fault = TPlan::fNone;
        ScriptFaults(s.Plan);
        s.Mode = Mode;
        s.ServerUp = ServerUp;
        ++PerMode[Mode];
        ServerDown += ServerUp ? 0 : 1;
        s.MaybeCached = Confirmed;
        s.ErrorLogFrom =
            Home.Exists("ErrorLog.txt") ? std::filesystem::file_size(Home.File("ErrorLog.txt")) : 0;
        Drive(s, r);
        if (s.Killed) {
            ++Kills;
            Restart(false, r.Chance(0.5) ? r.Below(5) : -1, ServerUp);
        }
        Learn(s);
        Pending.push_back(std::move(s));
        Settle(false);
    }

    void Run() {
        std::cout << "POP3 filter property run: seed " << Seed << ", " << Sessions
                  << " sessions, Msg Handling " << Mode << " at the start" << std::endl;
        const auto start = std::chrono::steady_clock::now();
        for (int n = 0; n < Sessions; ++n)
            RunSession(n);
        try {
            PumpUntil(
                [&] {
                    Settle(false);
                    return Pending.empty();
                },
                30000);
        } catch (const EPumpTimeOut&) {
        }
        Settle(true);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::ostringstream summary;
        summary << "seed " << Seed << ": " << Sessions << " sessions in " << seconds << " s ("
                << Sessions / std::max(seconds, 0.001) << " per second), " << Restarts
                << " restarts and " << Kills << " kills (" << RestartSeconds << " s), " << Made
                << " messages; " << Failed << " sessions broke a rule";
        summary << "; sessions per Msg Handling:";
        for (int mode = 0; mode < 5; ++mode)
            summary << " " << mode << ": " << PerMode[mode];
        summary << "; " << ServerDown << " with the central server down";
        for (const auto& [label, count] : Counts)
            summary << "; invariant " << label << ": " << count << " times, first in session "
                    << FirstSeen.at(label);
        std::cout << summary.str() << std::endl;
        EXPECT_EQ(Failed, 0) << summary.str();
    }

    std::uint64_t Seed = kDefaultSeed;
    int Sessions = kDefaultSessions;
    int Show = -1; // a session whose transcript is printed whatever its outcome
    std::unique_ptr<TCentralProcess> Central;
    int ClosedPort = 0;
    QProcess* Client = nullptr;
    int Mode = 0;
    bool ServerUp = true;
    // The model.
    std::map<std::string, TMail> Mails;
    std::set<std::string> Uids;
    int Made = 0, UidCount = 0;
    // (unique id, token) the client has read, with the first connection
    // that read it; the stamped mail read while the server was up.
    std::map<std::pair<std::string, std::string>, int> ReadBefore;
    std::set<std::string> Confirmed;
    // The provider's connections, and the sessions not checked yet.
    std::vector<TFakePop3Connection> Known;
    size_t FirstOpen = 0;
    std::vector<TSession> Pending;
    // The outcome.
    int Restarts = 0, Kills = 0, Failed = 0, Shown = 0, Listed = 0, ServerDown = 0;
    int PerMode[5] = {};
    double RestartSeconds = 0;
    std::map<std::string, int> Counts, FirstSeen;
};

TEST_F(PopPropertyTest, FilterKeepsItsRulesThroughFaultsChurnAndKills) {
    Run();
}

} // namespace
