// The POP3 session's dialogue: the mail program's commands, the provider's
// replies, the local sequences with their waits and time-outs, the scan and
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
#include <mutex>

namespace {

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

// A failure of a local step's reply that goes on to the socket layer.
class EPopReply : public ECorvessa {
public:
    using ECorvessa::ECorvessa;
    const char* ClassName() const noexcept override { return "EPopReply"; }
};

// Sets the output of the input being handled, and forgets it afterwards.
class TOutputScope {
public:
    TOutputScope(TSessionOutput*& slot, TSessionOutput& out) : Slot_(slot), Old_(slot) {
        slot = &out;
    }
    ~TOutputScope() { Slot_ = Old_; }
    TOutputScope(const TOutputScope&) = delete;
    TOutputScope& operator=(const TOutputScope&) = delete;

private:
    TSessionOutput*& Slot_;
    TSessionOutput* Old_;
};

} // namespace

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
// The module's locks

#define POP_LOCK(name)                                                                             \
    std::recursive_mutex& PopLocks::name() {                                                       \
        static std::recursive_mutex lock;                                                          \
        return lock;                                                                               \
    }
POP_LOCK(ScanLock)
POP_LOCK(StepLock)
POP_LOCK(LogLock)
POP_LOCK(CreateLock)
POP_LOCK(DestroyLock)
POP_LOCK(LineLock)
#undef POP_LOCK

// ---------------------------------------------------------------------------
// Creation and end

TPopSession::TPopSession(TAccount* account, const TSessionServices& services)
    : Account_(account), Services_(services), Filter_(*services.Filter),
      AccountName_(account->Name),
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
    PreviewOn_ = Filter_.IsPreviewState();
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
    const TSerialArray serials = Filter_.GetAccountSerials();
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
    DeferredProvider_.clear();
    DeferredClient_.clear();
    HeldStage_ = hsNone;
    Seq_ = TSequence();
    LineHandler_ = nullptr;
    Deadline_ = 0;
}

// The provider has gone. A mail program command that waits for the scan
// or the end-of-session work, or whose answer has not begun, is answered:
// it is told to try again later rather than find its connection closed.
void TPopSession::ProviderEnded(TSessionOutput& out) {
    TOutputScope scope(Out_, out);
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
    LineHandler_ = nullptr;
    Closing_ = true;
    if (OnScheduleDestroy)
        OnScheduleDestroy();
}

void TPopSession::ErrorQuit() {
    if (Seq_.Running && State_ == psLocal)
        Abort();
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

void TPopSession::StartDeadline(int ms, const char* message) {
    Deadline_ = Now() + ms;
    DeadlineMessage_ = message;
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

// The mail program's lines that wait for a scan or a local step to end,
// and what either side sent while a call ran the event loop.
std::size_t TPopSession::HeldFrom(TPeer from) const {
    if (from != TPeer::MailProgram)
        return DeferredProvider_.size();
    std::size_t held = Held_.size() + DeferredClient_.size();
    for (const std::string& line : Pending_)
        held += line.size();
    return held;
}

void TPopSession::FromMailProgram(std::string chunk, TSessionOutput& out) {
    Input(std::move(chunk), DeferredClient_, &TPopSession::MailProgramChunk, out);
}

// Text from either side: kept for later while a collaborator (a
// validation, a dialog) runs, otherwise handled, and then whatever was kept
// meanwhile.
void TPopSession::Input(std::string chunk, std::string& later,
                        void (TPopSession::*handle)(std::string), TSessionOutput& out) {
    if (InCollaborator_) {
        later.append(chunk);
        return;
    }
    TOutputScope scope(Out_, out);
    if (!Ticking_) {
        Ticking_ = true;
        out.TickMs = kTickMs;
    }
    (this->*handle)(std::move(chunk));
    DrainDeferred();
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
    while (!Pending_.empty() && HeldStage_ == hsNone && !Seq_.Running && !Awaiting_.Active &&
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

    if (Filter_.PreviewStage() == pvArmed && State_ == psTransaction && c4 == "QUIT") {
        // The QUIT that opens the preview window.
        CmdIndex_ = ciQuit;
        PrevState_ = psTransaction;
        Filter_.SetPreviewStage(pvQuitSeen);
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
        Filter_.ShowNormal();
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
            Filter_.ShowWorking();
            HeldStage_ = hsAfterScan;
            Scan();
            return;
        }
    }
    HeldStage_ = hsNone;
    const std::string line = std::move(Held_);
    Held_.clear();
    if (Filter_.PreviewStage() == pvQuitSeen) {
        Filter_.SetPreviewStage(pvOpening);
        OpenPreview();
        Filter_.SetPreviewStage(pvIdle);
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
    const TPreviewStage stage = Filter_.PreviewStage();
    if (stage == pvIdle || State_ != psTransaction) {
        ToProvider(text);
        ExpectReply(body);
        if (stage == pvIdle && State_ == psTransaction && MessageList_.Counted >= 1 && PreviewOn_ &&
            Filter_.PreviewAvailable())
            Filter_.SetPreviewStage(pvArmed);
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
    Filter_.SetCapturedLogin(Login_);
}

// AUTH PLAIN and AUTH LOGIN carry the login as USER and PASS do; it is
// taken the same way, for the challenges that go out through the
// provider's mail server.
void TPopSession::CaptureAuth(const std::string& line) {
    auto loginFrom = [this](const std::string& user, const std::string& password) {
        Login_ = "<" + user + ">" + password;
        Filter_.SetCapturedLogin(Login_);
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
    Input(std::move(chunk), DeferredProvider_, &TPopSession::ProviderChunk, out);
}

void TPopSession::ProviderChunk(std::string chunk) {
    if (PairGone_)
        return;
    std::lock_guard<std::recursive_mutex> step(PopLocks::StepLock());
    // A reply that is still coming (a large message, passed on only as
    // fast as the mail program takes it) is not overdue: the wait of the
    // commands behind it counts from the provider's last text.
    if (WaitingSince_ != 0)
        WaitingSince_ = Now();
    StepEndedInChunk_ = false;
    bool fits;
    {
        std::lock_guard<std::recursive_mutex> lines(PopLocks::LineLock());
        fits = ServerRest_.Feed(chunk, [this](std::string_view line) { ProviderLine(line); });
    }
    FlushReply();
    if (StepEndedInChunk_) {
        StepEndedInChunk_ = false;
        AfterLocalReply();
    }
    if (!fits) {
        LineTooLong("mail server");
        return;
    }
    HandlePending();
}

void TPopSession::ProviderLine(std::string_view line) {
    // What follows the end of a local reply in the same chunk belongs to
    // no step.
    if (StepEndedInChunk_)
        return;
    if (Draining_) {
        if (LineBody(line) == ".") {
            Draining_ = false;
            StepEndedInChunk_ = true;
        }
        return;
    }
    if (State_ == psLocal && LineHandler_) {
        const std::string_view body = LineBody(line);
        if (!LocalStatusSeen_) {
            LocalStatusSeen_ = true;
            LocalOpen_ = LocalListing_ && body.substr(0, 3) == "+OK";
        } else if (body == ".") {
            LocalOpen_ = false;
        }
        const TLineHandler handler = LineHandler_;
        try {
            (this->*handler)(body);
        } catch (const EPopReply& e) {
            // The step has aborted the sequence; the failure goes on to the
            // socket layer, which reports it.
            RaisedError_ = e.what();
        } catch (const EScanIncomplete& e) {
            // The user chose to try later: nothing of the mailbox is decided.
            ScanFails(e.what());
            SequenceFailed(AccountName_ + "- Process Verify Exception:" + "\r\n" + e.what());
        } catch (const std::exception& e) {
            if (handler == &TPopSession::HeaderScanLine) {
                Abort();
                SequenceFailed(AccountName_ + "- Process Verify Exception:" + "\r\n" + e.what());
            } else {
                SequenceFailed(AccountName_ + "- Error in Local CMDS:" + "\r\n" + e.what());
            }
        }
        if (State_ != psLocal && LocalOpen_) {
            LocalOpen_ = false;
            Draining_ = true;
        } else if (State_ != psLocal || TopDone_) {
            StepEndedInChunk_ = true;
        }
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
            std::string word(body.substr(0, body.find(' ')));
            keep = UpperCaseAscii(word) != "STLS";
        }
    }
    if (keep && !Awaiting_.Swallow)
        Block_.append(line);
    if (!complete)
        return;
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
        Filter_.ShowMessageTip(AccountName_ + "\r\n" + "- POP Response:" + e.what());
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
    if (InCollaborator_)
        return;
    TOutputScope scope(Out_, out);
    if (PairGone_)
        return;
    const std::int64_t now = Now();
    if (Seq_.Running && Deadline_ != 0 && now >= Deadline_) {
        Deadline_ = 0;
        const std::string message = DeadlineMessage_;
        if (State_ == psLocal)
            Abort();
        SequenceFailed(message);
    } else if (!Pending_.empty() && Awaiting_.Active && WaitingSince_ != 0 &&
               now - WaitingSince_ >= kOutstandingMs) {
        Awaiting_ = TAwaited();
        WaitingSince_ = 0;
        std::string line = std::move(Pending_.front());
        Pending_.pop_front();
        HandleLine(line, true);
    }
    HandlePending();
    DrainDeferred();
}

// ---------------------------------------------------------------------------
// Calls that may run the event loop

TPopSession::TCollaboratorScope::TCollaboratorScope(TPopSession& session)
    : Session_(session), Outer_(!session.InCollaborator_), Since_(session.Now()) {
    Session_.InCollaborator_ = true;
}

TPopSession::TCollaboratorScope::~TCollaboratorScope() {
    if (!Outer_)
        return;
    Session_.InCollaborator_ = false;
    // The provider was not waited for meanwhile.
    const std::int64_t spent = Session_.Now() - Since_;
    if (Session_.Deadline_ != 0)
        Session_.Deadline_ += spent;
    if (Session_.WaitingSince_ != 0)
        Session_.WaitingSince_ += spent;
}

// What either side sent while a call ran the event loop, handled now that
// the session is its own again.
void TPopSession::DrainDeferred() {
    while (!InCollaborator_ && (!DeferredProvider_.empty() || !DeferredClient_.empty())) {
        std::string provider = std::exchange(DeferredProvider_, std::string());
        std::string client = std::exchange(DeferredClient_, std::string());
        if (!provider.empty())
            ProviderChunk(std::move(provider));
        if (!client.empty())
            MailProgramChunk(std::move(client));
    }
}

// ---------------------------------------------------------------------------
// Local sequences

void TPopSession::RunSequence(std::vector<TLocalCMD> script, std::function<void(bool)> done) {
    if (State_ != psTransaction && State_ != psUpdate && State_ != psLocal) {
        done(true);
        return;
    }
    std::lock_guard<std::recursive_mutex> step(PopLocks::StepLock());
    Seq_.Running = true;
    Seq_.SavedState = State_;
    Seq_.SavedPrevState = PrevState_;
    Seq_.SavedCmdIndex = CmdIndex_;
    Seq_.Done = std::move(done);
    Script_ = std::move(script);
    ScriptPos_ = 0;
    StartStep();
}

void TPopSession::ExpectLocalReply(bool listing) {
    LocalStatusSeen_ = LocalOpen_ = Draining_ = false;
    LocalListing_ = listing;
}

void TPopSession::StartStep() {
    SetState(psLocal, 0);
    LineHandler_ = nullptr;
    TopDone_ = false;
    const TLocalCMD step = Script_[static_cast<size_t>(ScriptPos_)];
    ExpectLocalReply(step == lcUIDL || step == lcGetList || step == lcVerify);
    try {
        switch (Script_[static_cast<size_t>(ScriptPos_)]) {
        case lcEnd:
            Abort();
            break;
        case lcGetStats:
            LineHandler_ = &TPopSession::StatLine;
            StartDeadline(kLocalStepMs, PopTexts::kLocalTimeOut);
            ToProvider("STAT\r\n");
            break;
        case lcGetList:
            LineHandler_ = &TPopSession::ListLine;
            StartDeadline(kLocalStepMs, PopTexts::kLocalTimeOut);
            ToProvider("LIST\r\n");
            break;
        case lcTop:
            // Nothing is sent; only the time-out ends it.
            StartDeadline(kLocalStepMs, PopTexts::kLocalTimeOut);
            break;
        case lcUIDL:
            LineHandler_ = &TPopSession::UidlLine;
            StartDeadline(kLocalStepMs, PopTexts::kLocalTimeOut);
            ToProvider("UIDL\r\n");
            break;
        case lcVerify:
            VerifyStart();
            break;
        case lcDelete:
            DeleteNumber_ = std::to_string(DeleteQueue_.at(static_cast<size_t>(ScriptPos_)));
            Log("Local Delete: ", AccountName_, " ", DeleteNumber_);
            LineHandler_ = &TPopSession::DeleteReplyLine;
            StartDeadline(kLocalStepMs, PopTexts::kLocalTimeOut);
            ToProvider("DELE " + DeleteNumber_ + kCrLf);
            break;
        case lcQuit:
            LineHandler_ = &TPopSession::FirstLineEnds;
            StartDeadline(kLocalStepMs, PopTexts::kLocalTimeOut);
            ToProvider("QUIT\r\n");
            break;
        case lcCleanup:
            LineHandler_ = &TPopSession::FirstLineEnds;
            StartDeadline(kLocalStepMs, PopTexts::kLocalTimeOut);
            break;
        }
    } catch (const std::exception& e) {
        SequenceFailed(AccountName_ + "- Error in Local CMDS:" + "\r\n" + e.what());
        return;
    }
    if (Seq_.Running && State_ != psLocal)
        FinishStep();
}

// A local reply has ended within the chunk just handled.
void TPopSession::AfterLocalReply() {
    if (!Seq_.Running)
        return;
    if (State_ == psLocal && TopDone_) {
        TopDone_ = false;
        ++MessageList_.Current;
        try {
            VerifyNext();
        } catch (const std::exception& e) {
            Abort();
            SequenceFailed(AccountName_ + "- Process Verify Exception:" + "\r\n" + e.what());
            return;
        }
    }
    if (Seq_.Running && State_ != psLocal)
        FinishStep();
}

void TPopSession::FinishStep() {
    LineHandler_ = nullptr;
    Deadline_ = 0;
    ServerRest_.Clear();
    if (PairGone_) {
        Seq_ = TSequence();
        return;
    }
    if (ScriptPos_ >= static_cast<int>(Script_.size()) - 1) {
        EndSequence(true);
        return;
    }
    ++ScriptPos_;
    StartStep();
}

void TPopSession::StepDone() {
    State_ = PrevState_ = psTransaction;
}

void TPopSession::Abort() {
    ScriptPos_ = static_cast<int>(Script_.size()) - 1;
    StepDone();
    State_ = psLocalEnded;
}

void TPopSession::EndSequence(bool ok) {
    State_ = Seq_.SavedState;
    PrevState_ = Seq_.SavedPrevState;
    CmdIndex_ = Seq_.SavedCmdIndex;
    LineHandler_ = nullptr;
    Deadline_ = 0;
    std::function<void(bool)> done = std::move(Seq_.Done);
    Seq_ = TSequence();
    if (done)
        done(ok);
}

// A local sequence cannot go on: the user is told on the icon, and the
// session ends.
void TPopSession::SequenceFailed(const std::string& tip) {
    Filter_.ShowMessageTip(tip);
    if (Scanning_ && ScanError_.empty())
        ScanError_ = ShownReply(tip);
    const bool running = Seq_.Running;
    ErrorQuit();
    if (running && Seq_.Running)
        EndSequence(false);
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
        ScanFails("the mail server's STAT reply cannot be used: " + ShownReply(line));
        throw EPopReply(AccountName_ + "\r\n" + "POP ERROR in STAT");
    }
    MessageList_.Reset();
    MessageList_.UniqueIds.clear();
    StatCount_ = n;
    if (n > 0)
        StepDone();
    else
        Abort(); // nothing to scan
}

void TPopSession::UidlLine(std::string_view text) {
    const std::string line(text);
    Log("UIDL: ", AccountName_, line);
    std::vector<std::string>& ids = MessageList_.UniqueIds;
    if (line == ".") {
        StepDone();
        return;
    }
    if (StartsWith(line, "+OK")) {
        // Every listing starts the ids afresh, whatever its status line
        // says, so a rescan never finds the ids of the scan before.
        ids.clear();
        UidlNumberPending_ = false;
        return;
    }
    if (StartsWith(line, "-")) {
        // A provider without UIDL: the messages have no ids, and every scan
        // reads them all.
        ids.clear();
        StepDone();
        return;
    }
    const auto next = static_cast<int>(ids.size()) + 1;
    if (UidlNumberPending_) {
        // The id came on a line of its own.
        if (UidlNumber_ != next) {
            ScanFails("the mail server's UIDL list is out of order");
            throw EPopReply(PopTexts::kUidlError);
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
        ScanFails("the mail server's UIDL list is out of order");
        throw EPopReply(PopTexts::kUidlError);
    }
    ids.push_back(rest);
    UidlNumberPending_ = false;
}

void TPopSession::ListLine(std::string_view text) {
    const std::string line(text);
    Log("CONT: ", AccountName_, line);
    if (line == ".") {
        // Message numbers are positions in the mailbox: a listing that
        // disagrees with the count would put one message's record on
        // another.
        if (static_cast<int>(MessageList_.Lines.size()) != StatCount_)
            ScanFails("the mail server's LIST reply names " +
                      std::to_string(MessageList_.Lines.size()) + " messages, its STAT " +
                      std::to_string(StatCount_));
        else
            StepDone();
        return;
    }
    if (StartsWith(line, "+OK"))
        return;
    std::string rest = line, number;
    NextToken(rest, ' ', number);
    int n = 0, size = 0;
    if (!ParseDecimalInt(number, n) || !ParseDecimalInt(rest, 0, INT32_MAX, size)) {
        ScanFails("the mail server's LIST reply cannot be used: " + ShownReply(line));
        throw EPopReply(AccountName_ + ": Error in LIST cmd.");
    }
    if (n != static_cast<int>(MessageList_.Lines.size()) + 1) {
        ScanFails("the mail server's LIST reply numbers its messages out of order");
        throw EPopReply(AccountName_ + ": Error in LIST cmd.");
    }
    MessageList_.Lines.push_back(line);
}

void TPopSession::FirstLineEnds(std::string_view /*line*/) {
    StepDone();
}

// The header scan of every message, one TOP at a time. A message whose
// record the account kept from an earlier scan is not read again, but only
// when the record is surely that message: a provider may give a new message
// the unique id of one that is gone (RFC 1939 allows it), so the size must
// agree too, and an id the listing names twice identifies neither message.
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
    MessageList_.Current = 0;
    VerifyNext();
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

void TPopSession::VerifyNext() {
    while (MessageList_.Current < static_cast<int>(MessageList_.Lines.size())) {
        const int i = MessageList_.Current;
        if (const rMessage* saved = ReusableRecord(i)) {
            ++MessageList_.Counted;
            rMessage& record = MessageList_.Record(i);
            record = *saved;
            CheckReusedRecord(record);
            ++MessageList_.Current;
            continue;
        }
        ClearScanState();
        ExpectLocalReply(true);
        const std::string m = std::to_string(i + 1);
        Log("TOP: ", m);
        LineHandler_ = &TPopSession::HeaderScanLine;
        StartDeadline(kTopReplyMs, PopTexts::kVerifyTimeOut);
        // In challenge mode the first body lines tell whose challenge a
        // delivery failure returns.
        ToProvider("TOP " + m + (Settings().ResponseMessages == rmChallenge ? " 30" : " 0") +
                   kCrLf);
        return;
    }
    VerifyFinish();
}

void TPopSession::VerifyFinish() {
    LineHandler_ = nullptr;
    // Mail queued for deletion is never shown, not even in the records
    // the preview reads.
    ApplyToDelete(false);
    MessageList_.Recount();
    MessageList_.BadCount = MessageList_.Counted - MessageList_.GoodCount;
    Lists_->SaveIfChanged();
    StepDone();
    if (!Account_)
        return;
    if (Filter_.PreviewAvailable())
        Account_->Messages = std::make_shared<TDynamicMessageArray>(*MessageList_.Records);
    WritePreviewRecords(AccountName_, Account_->Messages);
}

// ---------------------------------------------------------------------------
// Scan and end of session

void TPopSession::Scan() {
    std::lock_guard<std::recursive_mutex> scan(PopLocks::ScanLock());
    MessageList_.Reset();
    MessageList_.UniqueIds.clear();
    try {
        if (Filter_.PreviewAvailable()) {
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
    DeletedByMailProgram_.clear();
    MailProgramDeleted_ = false;
    RunSequence({lcGetStats, lcUIDL, lcGetList, lcVerify, lcEnd}, [this](bool ok) {
        Scanning_ = false;
        if (!ok || !ScanError_.empty()) {
            ScanIncomplete();
            return;
        }
        ScanFinish();
        ContinueHeld();
    });
}

// The mailbox cannot be read whole: the scan stops here, and the session
// ends without a decision (see ScanIncomplete).
void TPopSession::ScanFails(const std::string& cause) {
    if (ScanError_.empty())
        ScanError_ = cause;
    if (Seq_.Running && State_ == psLocal)
        Abort();
}

// A scan that could not be completed decides nothing: the mail program's
// command is refused as a temporary failure (RFC 3206) naming the cause,
// the provider is quit with nothing deleted, and both connections end. A
// mailbox shown empty or half-classified would have the mail program
// believe there is no mail, or have good mail deleted.
void TPopSession::ScanIncomplete() {
    const std::string cause = ScanError_.empty() ? "the mailbox could not be read" : ScanError_;
    ScanError_.clear();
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

void TPopSession::ScanFinish() {
    std::lock_guard<std::recursive_mutex> scan(PopLocks::ScanLock());
    try {
        RescanDue_ = false;
        // The user's decisions exist only where the preview does; elsewhere
        // the response-list sync would take every unknown sender of class
        // "B" (all of them with bad mail shown) off the list.
        if (Filter_.PreviewAvailable())
            ApplyPreviewDecisions();
        WhitelistPass();
        MessageList_.Recount();
        Lists_->SaveIfChanged();
    } catch (const std::exception& e) {
        WriteErrorLog(AccountName_ + ": " + e.what());
    }
}

// The end-of-session work, when the mail program's QUIT arrives in the
// transaction state; the QUIT goes on when it is done.
void TPopSession::EndSession() {
    Filter_.ShowWorking();
    try {
        StampCache_->SaveCache();
    } catch (const std::exception& e) {
        WriteErrorLog(e.what());
    }
    if (Account_) {
        std::lock_guard<std::recursive_mutex> scan(PopLocks::ScanLock());
        Filter_.SetCurrentAccount(Account_);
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
                if ((ResponseList_->Count() > 0 && responses == rmRecruit &&
                     handling != mhNoFilter) ||
                    (responses == rmChallenge && handling == mhHoldBad))
                    SendResponses();
            }
        } catch (const std::exception& e) {
            // The deletions go on all the same.
            WriteErrorLog(AccountName_ + ": " + e.what());
        }
    }
    DeleteMarked([this] {
        Filter_.PreviewMenuOff();
        if (TrayGoodCount() > 0)
            Filter_.ShowGoodWaiting();
        else
            Filter_.ShowNormal();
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
            DeleteQueue_.push_back(static_cast<int>(i) + 1);
        }
    }
    auto finish = [this, then = std::move(then)](bool ok) {
        try {
            Lists_->SaveIfChanged();
        } catch (const std::exception& e) {
            WriteErrorLog(AccountName_ + ": " + e.what());
        }
        ForgetDeletedRecords();
        if (ok) {
            then();
        } else {
            // The deletions failed and the provider was quit; the QUIT
            // has gone already.
            HeldStage_ = hsNone;
            Held_.clear();
        }
    };
    if (DeleteQueue_.empty()) {
        finish(true);
        return;
    }
    RunSequence(std::vector<TLocalCMD>(DeleteQueue_.size(), lcDelete), std::move(finish));
}

// The provider took a DELE of ours.
void TPopSession::DeleteReplyLine(std::string_view line) {
    if (line.substr(0, 3) == "+OK") {
        const int server = DeleteQueue_.at(static_cast<size_t>(ScriptPos_));
        const rMessage& record = MessageList_.Record(server - 1);
        if (!record.UniqueId.empty())
            DeletedUids_.push_back(record.UniqueId);
    }
    StepDone();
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
    Filter_.OpenPreview(Account_, MessageList_.Records);
    if (TrayGoodCount() > 0)
        Filter_.ShowGoodWaiting();
    else
        Filter_.ShowNormal();
}
