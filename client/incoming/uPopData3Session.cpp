// The POP3 session's dialogue: the mail program's commands, the provider's
// replies, the local commands with their waits and time-outs, the scan and
// the end of the session.
#include "client/incoming/uPopData3Session.h"

#include "client/incoming/uPopData3StampCache.h"
#include "client/proxy/uDiagnostics.h"
#include "client/responses/uSentlist.h"
#include "client/responses/uStringListFix.h"
#include "platform/ErrorLog.h"
#include "shared/uRZUtil.h"

#include <QByteArray>
#include <algorithm>
#include <chrono>

namespace {

// The capability a line of a CAPA reply names, in capitals.
std::string CapabilityOf(std::string_view line) {
    return UpperCaseAscii(std::string(line.substr(0, line.find(' '))));
}

const char kCrLf[] = "\r\n";

// Commands are recognised by their first four characters, letter case
// ignored: a mail program may write "retr 1".
const char* const kAuthorizationTable[] = {"USER", "PASS", "APOP", "AUTH"};
// "TOP" has three letters and counts when a blank follows it.
const char* const kTransactionTable[] = {"STAT", "LIST", "UIDL", "RETR", "DELE",
                                         "NOOP", "RSET", "TOP ", "QUIT"};
// The authorization row of AUTH, and of every other command during login.
constexpr int kOtherAuthorization = 3;

template <size_t N> int TableIndex(const char* const (&table)[N], const std::string& c4) {
    for (size_t i = 0; i < N; ++i)
        if (c4 == table[i])
            return static_cast<int>(i);
    return -1;
}

std::string Command4(const std::string& line) {
    return UpperCaseAscii(line.substr(0, 4));
}

bool HasArgument(const std::string& line) {
    const size_t blank = line.find(' ');
    return blank != std::string::npos && line.find_first_not_of(' ', blank) != std::string::npos;
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The words of an AUTH exchange; an undecodable one counts as empty.
std::string FromBase64(const std::string& text) {
    if (text == "=")
        return std::string(); // an empty initial response
    auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? decoded.decoded.toStdString() : std::string();
}

} // namespace

// Sets the output of the input being handled, and forgets it afterwards.
class TPopSession::TOutputScope {
public:
    TOutputScope(TPopSession& session, TSessionOutput& out)
        : Session_(session), Old_(session.Out_) {
        session.Out_ = &out;
        if (!session.Ticking_) {
            session.Ticking_ = true;
            out.TickMs = kTickMs;
        }
    }
    ~TOutputScope() { Session_.Out_ = Old_; }
    TOutputScope(const TOutputScope&) = delete;
    TOutputScope& operator=(const TOutputScope&) = delete;

private:
    TPopSession& Session_;
    TSessionOutput* Old_;
};

std::string ShownReply(std::string_view line) {
    constexpr size_t kShown = 120;
    std::string shown;
    for (char c : line) {
        if (shown.size() >= kShown) {
            shown += "...";
            break;
        }
        const auto u = static_cast<unsigned char>(c);
        if (u == '\r' || u == '\n')
            shown += ' ';
        else if (u >= 0x20 && u < 0x7f)
            shown += c;
    }
    // Line breaks of a multi-line tip leave runs of blanks.
    std::string out;
    for (char c : shown)
        if (c != ' ' || out.empty() || out.back() != ' ')
            out += c;
    return TrimText(out);
}

// ---------------------------------------------------------------------------
// Creation and end

TPopSession::TPopSession(TAccountRecord* account, const TSessionServices& services)
    : Account_(account), Services_(services), AccountName_(account->Name),
      Traced_(services.Diagnostics && services.Diagnostics->DiagnosticsShown()) {
    StampCache_ = std::make_unique<TStampCache>(AccountName_, [this] { return RescanDue_; });
    ResponseList_ = std::make_unique<TSaveStringList>(TDuplicates::dupIgnore);
    Lists_ =
        std::make_unique<TSentlist>(Services_.AppFolder, Settings().Holdtime, *Services_.Clock);
    try {
        PurgeStaleEntries();
    } catch (const std::exception& e) {
        WriteErrorLog(AccountName_ + ": " + e.what());
    }
    PreviewOn_ = Tray().IsPreviewState();
    // The provider speaks first: nothing of the mail program goes before
    // its greeting.
    Awaiting_.Active = true;
    Awaiting_.Greeting = true;
}

TPopSession::~TPopSession() {
    try {
        Lists_->SaveIfChanged();
    } catch (const std::exception& e) {
        WriteErrorLog(e.what());
    }
    // The stamp cache saves its file as it goes.
}

void TPopSession::PurgeStaleEntries() {
    Lists_->Load(0);
    // Lists that could not be read are left as they are.
    if (Lists_->Lost())
        return;
    const TSerialArray serials = Services_.Notes->GetAccountSerials();
    auto installed = [&](const std::string& key) {
        return std::find(serials.begin(), serials.end(), TSentlist::AccountOfEntry(key)) !=
               serials.end();
    };
    for (int i = Lists_->Count() - 1; i >= 0; --i) {
        // The key is the address and the account number; an address may
        // hold "=" before its "@", so the name ends at the first "=" after it.
        const std::string& entry = Lists_->Strings(i);
        const size_t at = entry.find('@');
        std::string key =
            at == std::string::npos
                ? TSaveStringList::NameOf(entry)
                : entry.substr(0, at + 1) + entry.substr(at + 1, entry.find('=', at + 1) - at - 1);
        if (!installed(key))
            Lists_->DeleteAt(i);
    }
    for (int i = Lists_->ToDelete.Count() - 1; i >= 0; --i)
        if (!installed(Lists_->ToDelete.Strings(i)))
            Lists_->UnqueueAt(i);
    Lists_->SaveIfChanged();
}

void TPopSession::Ended() {
    PairGone_ = true;
    // Whatever waits is abandoned: nobody is left to answer.
    Pending_.clear();
    HeldStage_ = hsNone;
    LocalRun_ = TLocalRun();
    Scanning_ = false;
}

// The provider has gone. A mail program command that waits for the scan
// or the end-of-session work, or whose answer has not begun, is answered:
// it is told to try again later rather than find its connection closed.
void TPopSession::ProviderEnded(TSessionOutput& out) {
    TOutputScope scope(*this, out);
    if (PairGone_)
        return;
    const bool owed = HeldStage_ != hsNone || (Awaiting_.Active && !Awaiting_.StatusSeen &&
                                               !Awaiting_.Greeting && !Awaiting_.Swallow);
    if (!owed)
        return;
    ToMailProgram(std::string("-ERR [SYS/TEMP] the mail server closed the connection") +
                  (Scanning_ ? " before the mailbox was read" : "") + "\r\n");
}

void TPopSession::Detach() {
    Ended();
    Account_ = nullptr;
    Detached_ = true;
    Closing_ = true;
    State_ = psUnknown;
}

void TPopSession::ScheduleDestroy() {
    Closing_ = true;
    if (OnScheduleDestroy)
        OnScheduleDestroy();
}

// After a failure: whatever local commands were to follow are dropped, the
// provider is quit and the session closes.
void TPopSession::ErrorQuit() {
    LocalRun_.Queued.clear();
    LocalRun_.Sent.clear();
    ToProvider("QUIT\r\n");
    Closing_ = true;
    ScheduleDestroy();
}

std::optional<std::string> TPopSession::TakeRaisedError() {
    std::optional<std::string> error = std::move(RaisedError_);
    RaisedError_.reset();
    return error;
}

// ---------------------------------------------------------------------------
// Helpers

void TPopSession::ToProvider(std::string text) {
    if (Out_ && !PairGone_)
        Out_->ToProvider(std::move(text));
}

void TPopSession::ToMailProgram(std::string text) {
    if (Out_ && !PairGone_)
        Out_->ToMailProgram(std::move(text));
}

// A request whose answer the session waits for; its id.
TRequestId TPopSession::Ask(TRequestBody body) {
    const TRequestId id = ++NextRequest_;
    if (Out_)
        Out_->Ask(id, std::move(body));
    return id;
}

// A request the session does not wait for.
void TPopSession::Tell(TRequestBody body) {
    if (Out_)
        Out_->Ask(0, std::move(body));
}

std::int64_t TPopSession::Now() const {
    if (NowMs)
        return NowMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int TPopSession::Serial() const {
    return Account_ ? Account_->Serial : 0;
}

void TPopSession::SetState(TPopState state, int index) {
    PrevState_ = State_;
    State_ = state;
    CmdIndex_ = index;
}

void TPopSession::LoadLists() {
    Lists_->Load(Serial());
}

// A line that never ends: the session ends, with a word to both sides.
void TPopSession::LineTooLong(const char* side) {
    ServerRest_.Clear();
    ClientRest_.Clear();
    Pending_.clear();
    RaisedError_ = AccountName_ + ": the " + side + " sent more than " + std::to_string(kMaxLine) +
                   " bytes without a line end; the session was ended";
    ToMailProgram("-ERR line too long; the session was ended\r\n");
    ErrorQuit();
    // Both connections close now; nothing more goes either way.
    Ended();
    if (Out_)
        Out_->Close = true;
}

// ---------------------------------------------------------------------------
// Text from the mail program

// The mail program's lines that wait for the scan, the end-of-session work
// or the reply to the command before.
std::size_t TPopSession::HeldFrom(TPeer from) const {
    if (from != TPeer::MailProgram)
        return 0;
    std::size_t held = Held_.size();
    for (const std::string& line : Pending_)
        held += line.size();
    return held;
}

void TPopSession::FromMailProgram(std::string chunk, TSessionOutput& out) {
    TOutputScope scope(*this, out);
    MailProgramChunk(std::move(chunk));
}

void TPopSession::MailProgramChunk(std::string chunk) {
    // Once the session closes, nothing more is relayed.
    if (Closing() || PairGone_)
        return;
    size_t held = ClientRest_.Rest().size();
    for (const std::string& line : Pending_)
        held += line.size();
    const bool fits = ClientRest_.Feed(chunk, [&](std::string_view line) {
        Pending_.emplace_back(line);
        held += line.size();
    });
    // Commands sent ahead are kept until their turn; a mail program that
    // sends without end while nothing is answered cannot make them pile up.
    if (!fits || held > kMaxLine) {
        LineTooLong("mail program");
        return;
    }
    HandlePending();
}

void TPopSession::HandlePending() {
    while (!Pending_.empty() && HeldStage_ == hsNone && !LocalRun_.Active && !Awaiting_.Active &&
           !PairGone_) {
        std::string line = std::move(Pending_.front());
        Pending_.pop_front();
        HandleLine(line, false);
    }
    if (!Pending_.empty() && Awaiting_.Active && WaitingSince_ == 0)
        WaitingSince_ = Now();
}

void TPopSession::HandleLine(const std::string& line, bool waited) {
    if (Closing() && !waited)
        return;
    const std::string body(LineBody(line));
    const std::string c4 = Command4(body);

    if (AuthContinuation_) {
        // The next step of an AUTH exchange: no command, and a secret.
        CaptureAuth(body);
        ++CmdCount_;
        Log("C:", AccountName_, std::to_string(CmdCount_), "-", MaskSecretLine(body, true));
        ToProvider(body + kCrLf);
        ExpectReply(body);
        Awaiting_.Auth = true;
        Awaiting_.MultiLine = false;
        return;
    }
    if (c4 == "STLS" && body.size() == 4) {
        // TLS between the mail program and the provider would pass the
        // filter by: the scan, the view and the marks would see only
        // ciphertext. The provider's offer is taken out of CAPA, and a
        // mail program that asks all the same is refused here.
        ++CmdCount_;
        Log("C:", AccountName_, std::to_string(CmdCount_), "-", body);
        ToMailProgram("-ERR STLS is not available on this local connection\r\n");
        return;
    }

    if (waited) {
        // The reply to the command before never came.
        Log("TIME OUT");
        SetState(psUnknown, kPassThrough);
        ErrorQuit();
        TrackCommand(c4, body);
        ToProvider(line);
        return;
    }

    if (View().PreviewStage() == pvArmed && State_ == psTransaction && c4 == "QUIT") {
        // The QUIT that opens the preview window.
        CmdIndex_ = ciQuit;
        PrevState_ = psTransaction;
        View().SetPreviewStage(pvQuitSeen);
    } else {
        TrackCommand(c4, body);
    }
    Held_ = line;
    HeldEndSession_ = State_ == psUpdate;
    HeldStage_ = hsAfterEndSession;
    if (HeldEndSession_) {
        EndSession();
        return;
    }
    ContinueHeld();
}

void TPopSession::TrackCommand(const std::string& c4, const std::string& line) {
    if (c4 == "DELE") {
        // The mail program takes its mail: the icon no longer says any is
        // waiting.
        MailProgramDeleted_ = true;
        Tray().ShowNormal();
    }
    if (c4 == "QUIT") {
        if (State_ == psTransaction) {
            Log("UPDATE STATE");
            SetState(psUpdate, kPassThrough);
        } else {
            Log("FORCE QUIT");
        }
        return;
    }
    if (const int i = TableIndex(kTransactionTable, c4); i >= 0) {
        Log("TRANSACTION STATE");
        SetState(psTransaction, i);
        return;
    }
    if (const int j = TableIndex(kAuthorizationTable, c4); j >= 0) {
        CmdCount_ = ReplyCount_ = 0;
        Log("AUTHORIZE STATE");
        SetState(psAuthorize, j);
        return;
    }
    if (State_ == psAuthorize) {
        SetState(psAuthorize, kOtherAuthorization); // CAPA and the like during login
        return;
    }
    Log("UNKNOWN STATE");
    CmdCount_ = ReplyCount_ = 0;
    SetState(psUnknown, kPassThrough);
}

// The rest of a held line's handling; resumes after the end-of-session work
// and after the scan.
void TPopSession::ContinueHeld() {
    if (HeldStage_ == hsAfterEndSession) {
        if (HeldEndSession_) {
            CloseCountdown = 10;
            Closing_ = true;
        }
        if (State_ == psAuthorize)
            CaptureLogin(std::string(LineBody(Held_)));
        if ((State_ == psTransaction && PrevState_ == psAuthorize) || RescanDue_) {
            if (!Connected()) {
                // The mail program has gone; the watchdog ends the session.
                HeldStage_ = hsNone;
                Held_.clear();
                return;
            }
            Tray().ShowWorking();
            HeldStage_ = hsAfterScan;
            Scan();
            return;
        }
    }
    HeldStage_ = hsNone;
    const std::string line = std::move(Held_);
    Held_.clear();
    if (View().PreviewStage() == pvQuitSeen) {
        View().SetPreviewStage(pvOpening);
        OpenPreview();
        View().SetPreviewStage(pvIdle);
        ToMailProgram("+OK \r\n");
        // The QUIT goes on to the provider; its reply has been given.
        ToProvider(line);
        ExpectReply("QUIT");
        Awaiting_.Swallow = true;
        return;
    }
    if (Closing()) {
        // After the end-of-session work, or after a failed scan: as it is.
        ToProvider(line);
        ExpectReply(std::string(LineBody(line)));
        return;
    }
    RelayCommand(line);
}

void TPopSession::RelayCommand(const std::string& line) {
    const std::string body(LineBody(line));
    const std::string text = State_ == psTransaction ? RewriteCommand(body) : line;
    ++CmdCount_;
    Log("C:", AccountName_, std::to_string(CmdCount_), "-", MaskSecretLine(LineBody(text), false));
    // While the preview is armed, a mail program in its transaction state
    // is shown an empty mailbox; logging in goes on as usual.
    const TPreviewStage stage = View().PreviewStage();
    if (stage == pvIdle || State_ != psTransaction) {
        ToProvider(text);
        ExpectReply(body);
        if (stage == pvIdle && State_ == psTransaction && MessageList_.Counted >= 1 && PreviewOn_ &&
            View().PreviewAvailable())
            View().SetPreviewStage(pvArmed);
    } else {
        AnswerWhileArmed(Command4(body), body);
    }
}

// While the preview is armed the mail program is shown an empty mailbox,
// and answered here, so that it goes on to its QUIT instead of waiting.
void TPopSession::AnswerWhileArmed(const std::string& c4, const std::string& line) {
    if ((c4 == "LIST" || c4 == "UIDL") && !HasArgument(line))
        ToMailProgram("+OK 0 messages\r\n.\r\n");
    else if (c4 == "STAT")
        ToMailProgram("+OK 0 0\r\n");
    else if (c4 == "LIST" || c4 == "UIDL" || c4 == "RETR" || c4 == "DELE" || c4 == "TOP ")
        ToMailProgram("-ERR no such message\r\n");
    else
        ToMailProgram("+OK\r\n");
}

// What the reply to a relayed line looks like, so its end is known.
void TPopSession::ExpectReply(const std::string& line) {
    const std::string c4 = Command4(line);
    Awaiting_ = TAwaited();
    Awaiting_.Active = true;
    if (c4 == "LIST" || c4 == "UIDL")
        Awaiting_.MultiLine = !HasArgument(line);
    else if (c4 == "RETR" || c4 == "TOP ")
        Awaiting_.MultiLine = true;
    else if (c4 == "CAPA")
        Awaiting_.MultiLine = Awaiting_.Capa = true;
    else if (c4 == "AUTH") {
        // Without a mechanism some servers list theirs.
        Awaiting_.MultiLine = !HasArgument(line);
        Awaiting_.Auth = true;
    }
    if (c4 == "RETR" || c4 == "TOP ") {
        RetrQuestionable_ = false;
        RetrTag_.clear();
    }
}

// ---------------------------------------------------------------------------
// The login

void TPopSession::CaptureLogin(const std::string& line) {
    std::string rest = TrimTrailingLineBreaks(line);
    std::string word;
    NextToken(rest, ' ', word);
    if (CmdIndex_ == 0) {
        Login_ = "<" + rest + ">" + Login_;
    } else if (CmdIndex_ == 1) {
        Login_ += rest;
    } else if (UpperCaseAscii(word) == "AUTH") {
        CaptureAuth(line);
        return;
    } else {
        return;
    }
    Services_.Notes->SetCapturedLogin(Login_);
}

// AUTH PLAIN and AUTH LOGIN carry the login as USER and PASS do; it is
// taken the same way, for the challenges that go out through the
// provider's mail server.
void TPopSession::CaptureAuth(const std::string& line) {
    auto loginFrom = [this](const std::string& user, const std::string& password) {
        Login_ = "<" + user + ">" + password;
        Services_.Notes->SetCapturedLogin(Login_);
    };
    auto payload = [&](const std::string& data) {
        if (AuthMechanism_ == "PLAIN") {
            // authorization id NUL user NUL password
            const size_t first = data.find('\0');
            const size_t second =
                first == std::string::npos ? std::string::npos : data.find('\0', first + 1);
            if (second != std::string::npos)
                loginFrom(data.substr(first + 1, second - first - 1), data.substr(second + 1));
        } else if (AuthMechanism_ == "LOGIN") {
            if (AuthStep_ == 0)
                AuthUser_ = data;
            else if (AuthStep_ == 1)
                loginFrom(AuthUser_, data);
        }
        ++AuthStep_;
    };
    if (!AuthContinuation_) {
        std::string rest = line, word, mechanism, initial;
        NextToken(rest, ' ', word);
        NextToken(rest, ' ', mechanism);
        NextToken(rest, ' ', initial);
        AuthMechanism_ = UpperCaseAscii(mechanism);
        AuthStep_ = 0;
        AuthUser_.clear();
        if (!initial.empty())
            payload(FromBase64(initial));
        return;
    }
    if (line == "*") {
        AuthMechanism_.clear(); // the mail program gave up
        return;
    }
    payload(FromBase64(line));
}

// ---------------------------------------------------------------------------
// Text from the provider

void TPopSession::FromProvider(std::string chunk, TSessionOutput& out) {
    TOutputScope scope(*this, out);
    ProviderChunk(std::move(chunk));
}

void TPopSession::ProviderChunk(std::string chunk) {
    if (PairGone_)
        return;
    // A reply that is still coming (a large message, passed on only as
    // fast as the mail program takes it) is not overdue: the wait of the
    // commands behind it counts from the provider's last text.
    if (WaitingSince_ != 0)
        WaitingSince_ = Now();
    const bool fits =
        ServerRest_.Feed(chunk, [this](std::string_view line) { ProviderLine(line); });
    FlushReply();
    if (Scanning_ && !ScanError_.empty()) {
        ScanIncomplete();
        return;
    }
    if (!fits) {
        LineTooLong("mail server");
        return;
    }
    HandlePending();
}

void TPopSession::ProviderLine(std::string_view line) {
    if (PairGone_ || (Scanning_ && !ScanError_.empty()))
        return;
    // Replies to the session's own commands never reach the mail program.
    if (!LocalRun_.Sent.empty()) {
        LocalLine(line);
        return;
    }
    ReplyLine(line);
}

void TPopSession::ReplyLine(std::string_view line) {
    if (!Awaiting_.Active) {
        // Nothing was asked (the greeting went by already): as it is.
        Block_.append(line);
        return;
    }
    const std::string_view body = LineBody(line);
    bool complete;
    bool keep = true;
    if (!Awaiting_.StatusSeen) {
        Awaiting_.StatusSeen = true;
        const bool ok = body.substr(0, 3) == "+OK";
        if (Awaiting_.Auth)
            AuthContinuation_ = !ok && (body == "+" || body.substr(0, 2) == "+ ");
        complete = !(Awaiting_.MultiLine && ok);
    } else {
        complete = body == ".";
        if (Awaiting_.Capa && !complete) {
            const std::string word = CapabilityOf(body);
            keep = word != "STLS";
            // The scan may pipeline its commands too.
            if (word == "PIPELINING")
                Pipelining_ = true;
        }
    }
    if (keep && !Awaiting_.Swallow)
        Block_.append(line);
    if (!complete)
        return;
    if (Awaiting_.Capa)
        CapaKnown_ = true;
    FlushReply();
    Awaiting_ = TAwaited();
    WaitingSince_ = 0;
}

void TPopSession::FlushReply() {
    if (Block_.empty())
        return;
    std::string block = std::move(Block_);
    Block_.clear();
    std::string text;
    try {
        // Only a reply to a command is rewritten; anything else goes as it is.
        text = Awaiting_.Active ? RewriteReply(std::move(block)) : std::move(block);
    } catch (const std::exception& e) {
        Tray().ShowMessageTip(AccountName_ + "\r\n" + "- POP Response:" + e.what());
        ErrorQuit();
        RaisedError_ = e.what();
        return;
    }
    if (text.empty())
        return;
    ReplyCount_ = std::min(ReplyCount_ + 1, CmdCount_);
    Log("R:", AccountName_, std::to_string(ReplyCount_), "-", LineBody(text));
    ToMailProgram(std::move(text));
}

// ---------------------------------------------------------------------------
// Time

void TPopSession::Tick(TSessionOutput& out) {
    TOutputScope scope(*this, out);
    Ticks();
    if (Scanning_ && !ScanError_.empty())
        ScanIncomplete();
}

void TPopSession::Ticks() {
    if (PairGone_)
        return;
    const std::int64_t now = Now();
    // Checks of stamps that were never answered.
    std::vector<std::string> overdue;
    for (auto it = ValidationIds_.begin(); it != ValidationIds_.end();) {
        if (now - it->second.Since < kValidationMs) {
            ++it;
            continue;
        }
        overdue.push_back(it->second.Value);
        it = ValidationIds_.erase(it);
    }
    for (const std::string& value : overdue) {
        TServerOutcome none;
        none.Kind = TServerOutcome::okNoResponse;
        none.Why = "Corvessa Server Not responding to Validation Request";
        StampAnswered(value, none);
    }
    if (!LocalRun_.Sent.empty() && LocalRun_.Deadline != 0 && now >= LocalRun_.Deadline) {
        LocalRun_.Deadline = 0;
        LocalFailed(LocalRun_.Sent.front().Step == lcTop ? PopTexts::kVerifyTimeOut
                                                         : PopTexts::kLocalTimeOut);
    } else if (!Pending_.empty() && Awaiting_.Active && WaitingSince_ != 0 &&
               now - WaitingSince_ >= kOutstandingMs) {
        Awaiting_ = TAwaited();
        WaitingSince_ = 0;
        std::string line = std::move(Pending_.front());
        Pending_.pop_front();
        HandleLine(line, true);
    }
    HandlePending();
}

// ---------------------------------------------------------------------------
// Local commands: the session's own dialogue with the provider

// Starts a run of local commands: up to window of them go out at once (1
// where the provider does not pipeline). done runs once the last reply has
// been read; a failure ends the run without it.
void TPopSession::StartLocalRun(int window, std::function<void()> done) {
    LocalRun_ = TLocalRun();
    LocalRun_.Active = true;
    LocalRun_.Window = window;
    LocalRun_.Done = std::move(done);
    LocalRun_.SavedState = State_;
    LocalRun_.SavedPrevState = PrevState_;
    LocalRun_.SavedCmdIndex = CmdIndex_;
    SetState(psLocal, 0);
}

void TPopSession::QueueLocal(TLocalCMD step, std::string text, bool multiLine, int message) {
    TLocal local;
    local.Step = step;
    local.Text = std::move(text);
    local.MultiLine = multiLine;
    local.Message = message;
    LocalRun_.Queued.push_back(std::move(local));
}

// Sends what fits in the window; the run ends when nothing is left to send
// or to read.
void TPopSession::SendLocal() {
    if (!LocalRun_.Active || PairGone_)
        return;
    while (!LocalRun_.Queued.empty() &&
           static_cast<int>(LocalRun_.Sent.size()) < LocalRun_.Window) {
        TLocal local = std::move(LocalRun_.Queued.front());
        LocalRun_.Queued.pop_front();
        if (local.Step == lcTop)
            Log("TOP: ", std::to_string(local.Message + 1));
        else if (local.Step == lcDelete)
            Log("Local Delete: ", AccountName_, " ", std::to_string(local.Message + 1));
        std::string text = local.Text + kCrLf;
        if (LocalRun_.Sent.empty())
            LocalRun_.Deadline = Now() + (local.Step == lcTop ? kTopReplyMs : kLocalStepMs);
        LocalRun_.Sent.push_back(std::move(local));
        ToProvider(std::move(text));
    }
    if (LocalRun_.Queued.empty() && LocalRun_.Sent.empty() && !LocalRun_.Holding)
        EndLocalRun();
}

// One line of the reply to the front local command.
void TPopSession::LocalLine(std::string_view line) {
    TLocal& local = LocalRun_.Sent.front();
    const std::string_view body = LineBody(line);
    bool complete;
    if (!local.StatusSeen) {
        local.StatusSeen = true;
        local.Ok = body.substr(0, 3) == "+OK";
        LocalStatus(local, body);
        complete = !(local.MultiLine && local.Ok);
    } else {
        complete = body == ".";
        if (!complete)
            LocalListLine(local, body);
    }
    // A scan that has failed is torn down once this input is done with.
    if (!complete || !ScanError_.empty())
        return;
    const TLocal done = std::move(LocalRun_.Sent.front());
    LocalRun_.Sent.pop_front();
    // The next reply has its own time to come.
    LocalRun_.Deadline =
        LocalRun_.Sent.empty()
            ? 0
            : Now() + (LocalRun_.Sent.front().Step == lcTop ? kTopReplyMs : kLocalStepMs);
    LocalEnd(done);
    SendLocal();
}

void TPopSession::LocalStatus(TLocal& local, std::string_view line) {
    switch (local.Step) {
    case lcGetStats:
        StatLine(line);
        break;
    case lcUIDL:
    case lcGetList:
    case lcCapa:
        // Their lines follow; an error status says it all.
        if (local.Step == lcUIDL && !local.Ok)
            UidlLine(line);
        else if (local.Step == lcGetList && !local.Ok)
            ListLine(line);
        break;
    case lcTop: {
        TScanned& scanned = Scanned_.at(static_cast<size_t>(local.Message));
        if (!local.Ok) {
            // The message cannot be read now: the mailbox is not known
            // whole, so nothing of it may be decided.
            ScanFails("the mail server did not give the headers of message " +
                      std::to_string(local.Message + 1) + ": " + ShownReply(line));
            return;
        }
        scanned.Lines.emplace_back(line);
        break;
    }
    default:
        break;
    }
}

void TPopSession::LocalListLine(TLocal& local, std::string_view line) {
    switch (local.Step) {
    case lcUIDL:
        UidlLine(line);
        break;
    case lcGetList:
        ListLine(line);
        break;
    case lcCapa:
        if (CapabilityOf(line) == "PIPELINING")
            Pipelining_ = true;
        break;
    case lcTop:
        Scanned_.at(static_cast<size_t>(local.Message)).Lines.emplace_back(line);
        break;
    default:
        break;
    }
}

void TPopSession::LocalEnd(const TLocal& local) {
    switch (local.Step) {
    case lcCapa:
        CapaKnown_ = true;
        if (!ScanError_.empty())
            break;
        ScanListings();
        break;
    case lcUIDL:
        Log("UIDL: ", AccountName_, ".");
        break;
    case lcGetList:
        if (local.Ok)
            ListEnd();
        break;
    case lcTop:
        TopEnd(local);
        break;
    case lcDelete:
        DeleteReply(local);
        break;
    default:
        break;
    }
}

// Every reply of the run has been read.
void TPopSession::EndLocalRun() {
    if (!LocalRun_.Active)
        return;
    State_ = LocalRun_.SavedState;
    PrevState_ = LocalRun_.SavedPrevState;
    CmdIndex_ = LocalRun_.SavedCmdIndex;
    std::function<void()> done = std::move(LocalRun_.Done);
    LocalRun_ = TLocalRun();
    if (done)
        done();
}

// A local command cannot go on: the user is told on the icon, and the
// session ends.
void TPopSession::LocalFailed(const std::string& tip) {
    Tray().ShowMessageTip(tip);
    const bool scanning = Scanning_;
    if (scanning && ScanError_.empty())
        ScanError_ = ShownReply(tip);
    ErrorQuit();
    State_ = LocalRun_.SavedState;
    PrevState_ = LocalRun_.SavedPrevState;
    CmdIndex_ = LocalRun_.SavedCmdIndex;
    LocalRun_ = TLocalRun();
    if (scanning) {
        ScanIncomplete();
    } else {
        // The deletions failed and the provider was quit; the QUIT has gone
        // already.
        HeldStage_ = hsNone;
        Held_.clear();
    }
}

// ---------------------------------------------------------------------------
// The scan

void TPopSession::Scan() {
    MessageList_.Reset();
    MessageList_.UniqueIds.clear();
    try {
        if (View().PreviewAvailable()) {
            LoadPreviewRecords(AccountName_, Account_->Messages);
            ExpirePending();
        } else {
            Account_->Messages.reset();
        }
    } catch (const std::exception& e) {
        WriteErrorLog(AccountName_ + ": " + e.what());
    }
    Scanning_ = true;
    ScanError_.clear();
    StatCount_ = 0;
    Scanned_.clear();
    NextToDecide_ = 0;
    StampAnswers_.clear();
    ValidationQueue_.clear();
    ValidationIds_.clear();
    DeletedByMailProgram_.clear();
    MailProgramDeleted_ = false;
    StartLocalRun(1, [this] {
        Scanning_ = false;
        ScanFinish();
        ContinueHeld();
    });
    // The run stays open until every message is decided.
    LocalRun_.Holding = true;
    if (CapaKnown_) {
        ScanListings();
        return;
    }
    // Whether the provider takes pipelined commands (RFC 2449) decides how
    // many round trips the scan takes.
    QueueLocal(lcCapa, "CAPA", true);
    SendLocal();
}

// STAT, UIDL and LIST: together where the provider pipelines.
void TPopSession::ScanListings() {
    LocalRun_.Window = Pipelining_ ? kTopWindow : 1;
    QueueLocal(lcGetStats, "STAT", false);
    QueueLocal(lcUIDL, "UIDL", true);
    QueueLocal(lcGetList, "LIST", true);
    SendLocal();
}

void TPopSession::StatLine(std::string_view text) {
    const std::string line(text);
    Log("STAT: ", AccountName_, line);
    std::string rest = line, word, count;
    NextToken(rest, ' ', word);
    NextToken(rest, ' ', count);
    int n = 0;
    if (StartsWith(line, "-") || count.empty() || count[0] < '0' || count[0] > '9' ||
        !ParseDecimalInt(count.substr(0, count.find_first_not_of("0123456789")), n)) {
        RaisedError_ = AccountName_ + "\r\n" + "POP ERROR in STAT";
        ScanFails("the mail server's STAT reply cannot be used: " + ShownReply(line));
        return;
    }
    StatCount_ = n;
    if (n > 0)
        return;
    // Nothing to scan: what is not sent yet is not needed.
    LocalRun_.Queued.clear();
    VerifyStart();
}

void TPopSession::UidlLine(std::string_view text) {
    const std::string line(text);
    Log("UIDL: ", AccountName_, line);
    std::vector<std::string>& ids = MessageList_.UniqueIds;
    if (StartsWith(line, "-")) {
        // A provider without UIDL: the messages have no ids, and every scan
        // reads them all.
        ids.clear();
        return;
    }
    const auto next = static_cast<int>(ids.size()) + 1;
    if (UidlNumberPending_) {
        // The id came on a line of its own.
        if (UidlNumber_ != next) {
            RaisedError_ = PopTexts::kUidlError;
            ScanFails("the mail server's UIDL list is out of order");
            return;
        }
        ids.push_back(line);
        UidlNumberPending_ = false;
        return;
    }
    if (line.empty() || line[0] < '0' || line[0] > '9')
        return;
    std::string rest = line, number;
    NextToken(rest, ' ', number);
    if (!ParseDecimalInt(number, UidlNumber_))
        UidlNumber_ = 0;
    UidlNumberPending_ = true;
    if (rest.empty())
        return;
    if (UidlNumber_ != next) {
        RaisedError_ = PopTexts::kUidlError;
        ScanFails("the mail server's UIDL list is out of order");
        return;
    }
    ids.push_back(rest);
    UidlNumberPending_ = false;
}

void TPopSession::ListLine(std::string_view text) {
    const std::string line(text);
    Log("CONT: ", AccountName_, line);
    std::string rest = line, number;
    NextToken(rest, ' ', number);
    int n = 0, size = 0;
    if (!ParseDecimalInt(number, n) || !ParseDecimalInt(rest, 0, INT32_MAX, size)) {
        RaisedError_ = AccountName_ + ": Error in LIST cmd.";
        ScanFails("the mail server's LIST reply cannot be used: " + ShownReply(line));
        return;
    }
    if (n != static_cast<int>(MessageList_.Lines.size()) + 1) {
        RaisedError_ = AccountName_ + ": Error in LIST cmd.";
        ScanFails("the mail server's LIST reply numbers its messages out of order");
        return;
    }
    MessageList_.Lines.push_back(line);
}

void TPopSession::ListEnd() {
    // An empty mailbox was seen to at STAT.
    if (StatCount_ == 0)
        return;
    // Message numbers are positions in the mailbox: a listing that
    // disagrees with the count would put one message's record on another.
    if (static_cast<int>(MessageList_.Lines.size()) != StatCount_) {
        ScanFails("the mail server's LIST reply names " +
                  std::to_string(MessageList_.Lines.size()) + " messages, its STAT " +
                  std::to_string(StatCount_));
        return;
    }
    VerifyStart();
}

// The header scan of every message. A message whose record the account
// kept from an earlier scan is not read again, but only when the record is
// surely that message: a provider may give a new message the unique id of
// one that is gone (RFC 1939 allows it), so the size must agree too, and an
// id the listing names twice identifies neither message. The others are
// read with TOP, as many at once as the window takes.
void TPopSession::VerifyStart() {
    LoadLists();
    SavedById_.clear();
    if (Account_ && Account_->Messages)
        for (const rMessage& record : *Account_->Messages)
            if (!record.UniqueId.empty())
                SavedById_.emplace(record.UniqueId, record);
    std::unordered_map<std::string, int> listed;
    for (const std::string& id : MessageList_.UniqueIds)
        ++listed[id];
    for (const auto& [id, count] : listed)
        if (count > 1)
            SavedById_.erase(id);
    const int count = static_cast<int>(MessageList_.Lines.size());
    Scanned_.assign(static_cast<size_t>(count), TScanned());
    // In challenge mode the first body lines tell whose challenge a
    // delivery failure returns.
    const std::string lines = Settings().ResponseMessages == rmChallenge ? " 30" : " 0";
    for (int i = 0; i < count; ++i) {
        if (ReusableRecord(i)) {
            Scanned_[static_cast<size_t>(i)].Reused = true;
            Scanned_[static_cast<size_t>(i)].Complete = true;
        } else {
            QueueLocal(lcTop, "TOP " + std::to_string(i + 1) + lines, true, i);
        }
    }
    SendLocal();
    DecideInOrder();
}

// The saved record that may stand for message i without reading it; null
// when it must be read.
const rMessage* TPopSession::ReusableRecord(int i) const {
    const std::vector<std::string>& ids = MessageList_.UniqueIds;
    if (static_cast<size_t>(i) >= ids.size())
        return nullptr;
    const auto saved = SavedById_.find(ids[static_cast<size_t>(i)]);
    if (saved == SavedById_.end())
        return nullptr;
    const rMessage& record = saved->second;
    // "X": to be classified anew; "U": its stamp is to be validated again.
    if (record.Class == 'X' || record.Class == 'U' || record.Size != MessageList_.ListedSize(i))
        return nullptr;
    // Mail doubtful only for its sender is flagged for deletion where bad
    // mail is deleted; after a change of mode it is classified again (the
    // user's own choice in the preview window stands).
    const bool doubtful = record.Class == 'S' || record.Sender == "NOADDRESS";
    if (doubtful && record.DeleteFlag && !record.Seen && Settings().MsgHandling != mhDeleteBad)
        return nullptr;
    return &record;
}

// A message's TOP reply is in: its stamps go to be checked, and whatever
// can be decided now is.
void TPopSession::TopEnd(const TLocal& local) {
    Scanned_.at(static_cast<size_t>(local.Message)).Complete = true;
    CheckStamps(local.Message);
    DecideInOrder();
}

// Decides the messages in order, as far as their headers and their stamps'
// answers are in; the verify step ends with the last one.
void TPopSession::DecideInOrder() {
    const int count = static_cast<int>(Scanned_.size());
    while (ScanError_.empty() && NextToDecide_ < count && ReadyToDecide(NextToDecide_))
        Decide(NextToDecide_++);
    if (!ScanError_.empty() || NextToDecide_ < count || !LocalRun_.Holding)
        return;
    VerifyFinish();
    LocalRun_.Holding = false;
    SendLocal();
}

bool TPopSession::ReadyToDecide(int i) const {
    const TScanned& scanned = Scanned_[static_cast<size_t>(i)];
    if (!scanned.Complete)
        return false;
    for (const std::string& value : scanned.Stamps) {
        const auto answer = StampAnswers_.find(value);
        if (answer == StampAnswers_.end())
            continue; // not asked: in the cache, or not to be checked
        if (!answer->second.Known)
            return false;
        // A failure waits for the user's answer to the question it asked.
        if (!answer->second.Outcome.Answered() && QuestionId_ != 0)
            return false;
    }
    return true;
}

void TPopSession::Decide(int i) {
    TScanned& scanned = Scanned_[static_cast<size_t>(i)];
    MessageList_.Current = i;
    if (scanned.Reused) {
        ++MessageList_.Counted;
        rMessage& record = MessageList_.Record(i);
        record = *ReusableRecord(i);
        CheckReusedRecord(record);
        return;
    }
    ClearScanState();
    for (const std::string& line : scanned.Lines) {
        HeaderScanLine(line);
        if (!ScanError_.empty())
            return;
    }
    HeaderScanLine(".");
    // The reply has served its purpose.
    std::vector<std::string>().swap(scanned.Lines);
}

void TPopSession::VerifyFinish() {
    // Mail queued for deletion is never shown, not even in the records
    // the preview reads.
    ApplyToDelete(false);
    MessageList_.Recount();
    MessageList_.BadCount = MessageList_.Counted - MessageList_.GoodCount;
    try {
        Lists_->SaveIfChanged();
    } catch (const std::exception& e) {
        WriteErrorLog(AccountName_ + ": " + e.what());
    }
    if (!Account_)
        return;
    if (View().PreviewAvailable())
        Account_->Messages = std::make_shared<TDynamicMessageArray>(*MessageList_.Records);
    WritePreviewRecords(AccountName_, Account_->Messages);
}

void TPopSession::ScanFinish() {
    try {
        RescanDue_ = false;
        // The user's decisions exist only where the preview does; elsewhere
        // the response-list sync would take every unknown sender of class
        // "B" (all of them with bad mail shown) off the list.
        if (View().PreviewAvailable())
            ApplyPreviewDecisions();
        WhitelistPass();
        MessageList_.Recount();
        Lists_->SaveIfChanged();
    } catch (const std::exception& e) {
        WriteErrorLog(AccountName_ + ": " + e.what());
    }
}

// The mailbox cannot be read whole: the scan stops where it is, and the
// session ends without a decision (see ScanIncomplete) once the input
// being handled is done with.
void TPopSession::ScanFails(const std::string& cause) {
    if (ScanError_.empty())
        ScanError_ = cause;
    LocalRun_.Queued.clear();
}

// A scan that could not be completed decides nothing: the mail program's
// command is refused as a temporary failure (RFC 3206) naming the cause,
// the provider is quit with nothing deleted, and both connections end. A
// mailbox shown empty or half-classified would have the mail program
// believe there is no mail, or have good mail deleted.
void TPopSession::ScanIncomplete() {
    const std::string cause = ScanError_.empty() ? "the mailbox could not be read" : ScanError_;
    ScanError_.clear();
    Scanning_ = false;
    if (!Closing()) {
        ToProvider("QUIT\r\n");
        Closing_ = true;
        ScheduleDestroy();
    }
    ToMailProgram("-ERR [SYS/TEMP] " + cause + "\r\n");
    // Nothing more goes either way.
    Ended();
    Held_.clear();
    if (Out_)
        Out_->Close = true;
}

// ---------------------------------------------------------------------------
// Answers to the session's requests

void TPopSession::Answer(const TSessionAnswer& answer, TSessionOutput& out) {
    TOutputScope scope(*this, out);
    if (PairGone_)
        return;
    if (const auto validation = ValidationIds_.find(answer.Id);
        validation != ValidationIds_.end()) {
        const std::string value = validation->second.Value;
        ValidationIds_.erase(validation);
        StampAnswered(value, answer.Outcome);
    } else if (answer.Id != 0 && answer.Id == QuestionId_) {
        QuestionAnswered(answer);
    } else if (answer.Id != 0 && answer.Id == ResponsesId_) {
        ResponsesSent();
    }
    if (Scanning_ && !ScanError_.empty())
        ScanIncomplete();
    HandlePending();
}

// ---------------------------------------------------------------------------
// Scan and end of session

// The end-of-session work, when the mail program's QUIT arrives in the
// transaction state; the QUIT goes on when it is done.
void TPopSession::EndSession() {
    Tray().ShowWorking();
    try {
        StampCache_->SaveCache();
    } catch (const std::exception& e) {
        WriteErrorLog(e.what());
    }
    if (Account_) {
        try {
            // Other sessions and the sender may have changed the lists
            // since the scan read them.
            LoadLists();
            // While the lists cannot be read, nobody is answered and
            // nothing is deleted (DeleteMarked): every correspondent would
            // look like a stranger.
            const int responses = Settings().ResponseMessages;
            const int handling = Settings().MsgHandling;
            if (!ListsLost()) {
                ApplyToDelete(true);
                if (((ResponseList_->Count() > 0 && responses == rmRecruit &&
                      handling != mhNoFilter) ||
                     (responses == rmChallenge && handling == mhHoldBad)) &&
                    SendResponses())
                    return; // the deletions follow when the sender is done
            }
        } catch (const std::exception& e) {
            // The deletions go on all the same.
            WriteErrorLog(AccountName_ + ": " + e.what());
        }
    }
    ResponsesSent();
}

// The answers to the unknown senders have gone (or none had to): the
// marked messages are deleted, then the QUIT goes on.
void TPopSession::ResponsesSent() {
    ResponsesId_ = 0;
    DeleteMarked([this] {
        View().PreviewMenuOff();
        if (TrayGoodCount() > 0)
            Tray().ShowGoodWaiting();
        else
            Tray().ShowNormal();
        ContinueHeld();
    });
}

// Does the user's mode call for deleting this message of the scan? Only a
// message this session classified is ever deleted; with "Display All (no
// filter)" nothing is, and a message whose stamp could not be checked
// waits for the next session whatever the mode.
bool TPopSession::ToBeDeleted(const rMessage& record) const {
    if (Settings().MsgHandling == mhNoFilter || record.Class == ' ' || record.Class == '\0' ||
        record.Class == 'U')
        return false;
    const bool deleteAllBad =
        Settings().ResponseMessages != rmChallenge && Settings().MsgHandling == mhDeleteBad;
    return record.DeleteFlag || (deleteAllBad && record.DisplayNumber == 0);
}

void TPopSession::DeleteMarked(std::function<void()> then) {
    try {
        LoadLists();
    } catch (const std::exception& e) {
        WriteErrorLog(AccountName_ + ": " + e.what());
    }
    DeleteQueue_.clear();
    DeletedUids_.clear();
    const TDynamicMessageArray& records = *MessageList_.Records;
    const bool lost = ListsLost();
    for (size_t i = 0; i < records.size() && !lost; ++i) {
        const rMessage& record = records[i];
        if (ToBeDeleted(record)) {
            // Its sender's held mail is dealt with: the invitation's expiry
            // must not queue the address again.
            Lists_->MarkEntries(record.Sender);
            DeleteQueue_.push_back(static_cast<int>(i));
        }
    }
    auto finish = [this, then = std::move(then)] {
        try {
            Lists_->SaveIfChanged();
        } catch (const std::exception& e) {
            WriteErrorLog(AccountName_ + ": " + e.what());
        }
        ForgetDeletedRecords();
        then();
    };
    if (DeleteQueue_.empty()) {
        finish();
        return;
    }
    StartLocalRun(Pipelining_ ? kTopWindow : 1, std::move(finish));
    for (int i : DeleteQueue_)
        QueueLocal(lcDelete, "DELE " + std::to_string(i + 1), false, i);
    SendLocal();
}

// The provider's reply to a DELE of ours.
void TPopSession::DeleteReply(const TLocal& local) {
    if (!local.Ok)
        return;
    const rMessage& record = MessageList_.Record(local.Message);
    if (!record.UniqueId.empty())
        DeletedUids_.push_back(record.UniqueId);
}

// A message deleted on the provider has no record any more: a new message
// that the provider gives the same unique id later must be read, not taken
// for the one that is gone. The file is written before the QUIT goes out.
void TPopSession::ForgetDeletedRecords() {
    if (DeletedUids_.empty() || !Account_ || !Account_->Messages)
        return;
    auto kept = std::make_shared<TDynamicMessageArray>();
    for (const rMessage& record : *Account_->Messages)
        if (std::find(DeletedUids_.begin(), DeletedUids_.end(), record.UniqueId) ==
            DeletedUids_.end())
            kept->push_back(record);
    Account_->Messages = std::move(kept);
    WritePreviewRecords(AccountName_, Account_->Messages);
}

void TPopSession::OpenPreview() {
    if (!Account_)
        return;
    Tell(rq::OpenPreview{Account_, MessageList_.Records});
    if (TrayGoodCount() > 0)
        Tray().ShowGoodWaiting();
    else
        Tray().ShowNormal();
}
