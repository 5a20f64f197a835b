#pragma once
// One POP3 session of a mail program with its provider, as a session
// engine: the dialogue of the POP3 filter without sockets and without an
// event loop.
//
// The session follows the dialogue from the mail program's commands. When
// the mail program enters the transaction state it holds that first
// command back and scans the mailbox itself (CAPA, STAT, UIDL, LIST, one
// TOP per message it does not know yet), classifies every message, and
// from then on shows the mail program only the messages of the current
// view, numbered without gaps, rewriting numbers in both directions. At
// QUIT it does the end-of-session work before the QUIT goes on.
//
// Every wait of the dialogue is a state: a command waits until the reply
// to the one before it is complete (the session relays one command at a
// time, so a pipelining mail program is served line by line), the scan's
// commands wait for their replies, and time-outs are checked on the clock
// tick. What the session needs of the rest of the client that could take
// time (a stamp checked by the central server, a question to the user, the
// challenges sent) goes out as a request in its output, and the session
// goes on with what does not depend on the answer. Nothing here waits or
// runs the event loop, so nothing re-enters a session.
//
// A scan takes round trips, not one per message: where the provider
// announces PIPELINING (RFC 2449) STAT, UIDL and LIST go together and the
// TOPs in windows of kTopWindow; elsewhere one command at a time, as RFC
// 2449 requires. The stamps of a scan are checked kValidationsInFlight at
// a time, and each message is decided as soon as its headers and its
// stamps' answers are in and every message before it is decided: the
// decisions are taken in message order (the good count and the matching of
// delivery failures depend on it).

#include "client/incoming/uPopData3Records.h"
#include "client/session/uSessionEngine.h"
#include "client/session/uSessionServices.h"
#include "platform/Exceptions.h"
#include "shared/uLineFramer.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class TSaveStringList;
class TSentlist;
class TStampCache;

// Where the dialogue stands.
enum TPopState : std::uint8_t {
    psUnknown = 0,     // before the first recognised command, or after an unknown one
    psAuthorize = 1,   // USER, PASS, APOP or AUTH seen
    psTransaction = 2, // a transaction command seen; also between local steps
    psUpdate = 3,      // the mail program's QUIT in the transaction state
    psLocal = 4,       // a local step runs; the provider's replies go to it
    psLocalEnded = 6,  // the local sequence was ended or aborted
};

// What the session asks the provider itself (its "local commands"): the
// steps of the scan, and its deletions at the end of the session.
enum TLocalCMD {
    lcEnd,
    lcGetStats, // STAT
    lcGetList,  // LIST
    lcTop,      // TOP n 0 (or 30 in challenge mode) of one message
    lcUIDL,     // UIDL
    lcVerify,   // (the header scan of every message: the TOPs and the decisions)
    lcDelete,   // DELE n
    lcQuit,     // QUIT
    lcCleanup,
    lcCapa, // CAPA: does the provider take pipelined commands?
};

// The rows of the command tables: the transaction commands, and
// kPassThrough, whose replies go to the mail program unchanged.
enum TCmdIndex {
    ciStat = 0,
    ciList = 1,
    ciUidl = 2,
    ciRetr = 3,
    ciDele = 4,
    ciNoop = 5,
    ciRset = 6,
    ciTop = 7,
    ciQuit = 8,
};
inline constexpr int kPassThrough = ciNoop;

// The texts of the session's failures.
namespace PopTexts {
inline constexpr char kLocalTimeOut[] = "Time out on local cmds. Try again.";
inline constexpr char kVerifyTimeOut[] = "ISP Mail Server Timeout in Verify List.\r\n"
                                         "Some or all stamps cannot be validated\r\n"
                                         "Suggest you try again later.";
inline constexpr char kUidlError[] = "UIDL List Error";
inline constexpr char kNoRecruitFile[] = "Send Recruitment Message Option Disabled.\r\n"
                                         "A recruitement message file must be created.";
inline std::string NoRecruitFile(const std::string& path) {
    return std::string(kNoRecruitFile) + "\r\nCreate it as " + path +
           " (\"Load or Modify Recruitment Message\" writes it there), then choose \"Send "
           "Message to Non-Good Mail Senders\" again.";
}
} // namespace PopTexts

// What a stamp check found.
enum TStampCheck {
    kStampConfirmed = 0,  // confirmed, or in the stamp cache
    kStampRefused = 2,    // the stamp server said it is not good ("NO" and the like)
    kStampUnchecked = 3,  // not checked: the message is classified without it
    kStampCommercial = 4, // confirmed as commercial
    kStampUnverified = 5, // the central server could not be asked now: decide next time
};

// The mailbox cannot be read whole in this session; the text says why, for
// the mail program.
class EScanIncomplete : public ECorvessa {
public:
    using ECorvessa::ECorvessa;
    const char* ClassName() const noexcept override { return "EScanIncomplete"; }
};

// A provider's reply line as it may be quoted to the mail program: printable
// characters only, and not too long.
std::string ShownReply(std::string_view line);

// The address of a sender to answer, from its entry "<address>subject";
// empty when the entry holds none.
std::string ResponseEntryAddress(const std::string& entry);

class TPopSession : public TSessionEngine {
public:
    // Waits of the dialogue, in milliseconds.
    static constexpr int kLocalStepMs = 120000;  // a local command's reply
    static constexpr int kTopReplyMs = 30000;    // one TOP reply of the scan
    static constexpr int kOutstandingMs = 60000; // the reply to the command before
    static constexpr int kTickMs = 1000;         // how often the time-outs are checked
    // A line longer than this without a line feed ends the session: a peer
    // that never ends its line cannot make the client hold more.
    static constexpr std::size_t kMaxLine = TLineFramer::kDefaultMaxLine;
    // TOPs on their way at once to a provider that pipelines: enough to keep
    // the link busy, few enough that neither side's buffers fill up with
    // replies nobody reads.
    static constexpr int kTopWindow = 32;
    // Stamps being checked at once, and how long an answer may take. As
    // many checks as a window brings headers, so a slow central server
    // costs a window of stamps one wait, not two. The client's own requests
    // end well before (their attempts and time-outs); a check not answered
    // by then counts as one the central server could not answer.
    static constexpr int kValidationsInFlight = 32;
    static constexpr int kValidationMs = 120000;

    // account: the account served (its name, address, serial and saved
    // records); it must outlive the session or Detach it. services: what
    // the session is given (all of them set).
    TPopSession(TAccountRecord* account, const TSessionServices& services);
    ~TPopSession() override;
    TPopSession(const TPopSession&) = delete;
    TPopSession& operator=(const TPopSession&) = delete;

    void FromMailProgram(std::string chunk, TSessionOutput& out) override;
    void FromProvider(std::string chunk, TSessionOutput& out) override;
    void Tick(TSessionOutput& out) override;
    void Answer(const TSessionAnswer& answer, TSessionOutput& out) override;
    void ProviderEnded(TSessionOutput& out) override;
    void Ended() override;
    std::size_t HeldFrom(TPeer from) const override;

    // --- what the handler gives and takes ---
    // Is the mail program still connected? (Unset: yes.)
    std::function<bool()> ClientConnected;
    // The session has asked to be destroyed (ScheduleDestroy).
    std::function<void()> OnScheduleDestroy;
    // A monotonic clock in milliseconds for the time-outs; the steady clock
    // when unset.
    std::function<std::int64_t()> NowMs;
    // The failure that the provider's text raised (a bad STAT, UIDL or LIST
    // reply, a line too long), for the socket layer to report; once.
    std::optional<std::string> TakeRaisedError();
    // The session is ending: the mail program's text is dropped and the
    // provider's replies pass unchanged.
    bool Closing() const { return Closing_; }
    // Watchdog ticks left once Closing is set.
    int CloseCountdown = 10;
    // The session's part of its destruction: no more local replies, closing.
    void ScheduleDestroy();
    // The account is going away before the session: nothing of it is
    // touched any more, and the session only closes.
    void Detach();
    const std::string& AccountName() const { return AccountName_; }

    // --- where the dialogue stands (for tests and the handler) ---
    TPopState State() const { return State_; }
    TPopState PrevState() const { return PrevState_; }
    int CmdIndex() const { return CmdIndex_; }
    int CmdCount() const { return CmdCount_; }
    int ReplyCount() const { return ReplyCount_; }
    bool RescanDue() const { return RescanDue_; }
    const std::string& Login() const { return Login_; }
    const TMessageList& MessageList() const { return MessageList_; }
    TMessageList& MessageList() { return MessageList_; }
    const TSaveStringList& ResponseList() const { return *ResponseList_; }
    // The scan or the end-of-session deletions are under way.
    bool InLocalSequence() const { return LocalRun_.Active; }
    // The provider announced PIPELINING in a CAPA reply.
    bool Pipelining() const { return Pipelining_; }

    // --- the view (rewriting of commands and replies) ---
    std::string RewriteCommand(const std::string& line);
    std::string RewriteReply(std::string block);
    int MapToServer(int n) const;
    int MapToClient(int n) const;

    // --- classification ---
    // The class of an unknown sender's message: "B", "a" or "A".
    char UnknownSenderClass() const;
    // Sets the delete flag of every message whose sender is queued for
    // deletion; with clear, then empties this account's queue.
    void ApplyToDelete(bool clear);

    // --- preview records and decisions ---
    void ExpirePending();
    void ApplyPreviewDecisions();
    void ForceDownload(int i);
    void ApplyWhitelistChoice(int i);
    void WhitelistPass();

private:
    using TLineHandler = void (TPopSession::*)(std::string_view line);

    // A mail program line being handled, and where its handling resumes
    // after the scan or the end-of-session work.
    enum THeldStage { hsNone, hsAfterEndSession, hsAfterScan };
    // The reply the provider owes for the last line relayed to it.
    struct TAwaited {
        bool Active = false;
        bool MultiLine = false; // the reply continues up to "." when its status is "+OK"
        bool StatusSeen = false;
        bool Swallow = false;  // answered to the mail program already
        bool Auth = false;     // the reply may ask for the next AUTH line ("+ ")
        bool Capa = false;     // the capability list: "STLS" is dropped from it
        bool Greeting = false; // the provider's greeting, not a reply to a command
    };

    // One local command: sent (or waiting to be sent), its reply read as it
    // comes.
    struct TLocal {
        TLocalCMD Step = lcEnd;
        std::string Text; // without its line end
        int Message = -1; // lcTop, lcDelete: the message's index
        bool MultiLine = false;
        bool StatusSeen = false;
        bool Ok = false;
    };
    // A run of local commands (the scan, the deletions): those waiting for
    // room in the window, those sent whose replies are being read (the
    // front's first), and what comes when the last reply has been read.
    struct TLocalRun {
        bool Active = false;
        std::deque<TLocal> Queued;
        std::deque<TLocal> Sent;
        int Window = 1;
        std::int64_t Deadline = 0; // for the front's reply
        // Kept open (the scan's, until every message is decided) though no
        // command waits.
        bool Holding = false;
        std::function<void()> Done;
        TPopState SavedState = psUnknown, SavedPrevState = psUnknown;
        int SavedCmdIndex = kPassThrough;
    };

    // One message of the scan: its TOP reply as it came (the status line
    // and every line up to the closing "."), or the record kept from an
    // earlier scan that stands for it; the stamps it carries.
    struct TScanned {
        bool Reused = false;
        bool Complete = false;
        std::vector<std::string> Lines;
        std::vector<std::string> Stamps;
    };
    // What the central server said of a stamp value.
    struct TStampAnswer {
        bool Known = false;
        TServerOutcome Outcome;
    };

    // --- mail program side ---
    void MailProgramChunk(std::string chunk);
    void HandlePending();
    void HandleLine(const std::string& line, bool waited);
    void ContinueHeld();
    void TrackCommand(const std::string& c4, const std::string& line);
    void CaptureLogin(const std::string& line);
    void CaptureAuth(const std::string& line);
    void RelayCommand(const std::string& line);
    void AnswerWhileArmed(const std::string& c4, const std::string& line);
    void ExpectReply(const std::string& line);
    void SetState(TPopState state, int index);

    // --- provider side ---
    void ProviderChunk(std::string chunk);
    void ProviderLine(std::string_view line);
    void ReplyLine(std::string_view line);
    void FlushReply();

    // --- local commands ---
    void StartLocalRun(int window, std::function<void()> done);
    void QueueLocal(TLocalCMD step, std::string text, bool multiLine, int message = -1);
    void SendLocal();
    void LocalLine(std::string_view line);
    void LocalStatus(TLocal& local, std::string_view line);
    void LocalListLine(TLocal& local, std::string_view line);
    void LocalEnd(const TLocal& local);
    void EndLocalRun();
    void LocalFailed(const std::string& tip);
    void ErrorQuit();

    // --- the scan (uPopData3Session.cpp) ---
    void Scan();
    void ScanListings();
    void StatLine(std::string_view line);
    void UidlLine(std::string_view line);
    void ListLine(std::string_view line);
    void ListEnd();
    void VerifyStart();
    void TopEnd(const TLocal& local);
    void DecideInOrder();
    bool ReadyToDecide(int i) const;
    void Decide(int i);
    void VerifyFinish();
    void ScanFinish();
    void ScanFails(const std::string& cause);
    void ScanIncomplete();
    const rMessage* ReusableRecord(int i) const;

    // --- stamps (uPopData3Classify.cpp) ---
    void CheckStamps(int i);
    void SendValidations();
    void StampAnswered(const std::string& value, const TServerOutcome& outcome);
    void QuestionAnswered(const TSessionAnswer& answer);
    int CheckStamp(const std::string& value);

    // --- end of session (uPopData3Session.cpp, uPopData3Responses.cpp) ---
    void EndSession();
    void ResponsesSent();
    bool SendResponses();
    void DeleteMarked(std::function<void()> then);
    void DeleteReply(const TLocal& local);
    bool ToBeDeleted(const rMessage& record) const;
    void ForgetDeletedRecords();
    bool ListsLost() const;
    void PurgeStaleEntries();
    void OpenPreview();
    void LoadLists();

    // --- the view ---
    std::string StatReply(const std::string& text);
    std::string ListingReply(const std::string& text);
    std::string RenumberCommand(const std::string& text);

    // --- classification (uPopData3Classify.cpp) ---
    void HeaderScanLine(std::string_view line);
    void FlushHeader();
    void ScanHeader(std::string_view header);
    void ParseSender(std::string_view line);
    void FailedRecipients(std::string_view line);
    void BodyLine(std::string_view line);
    void EndOfHeaders();
    void HoldUnverified(rMessage& record);
    bool BounceTest(bool mark);
    bool BounceMatch(const std::string& address);
    bool NeverAnswered() const;
    bool AnswersChallenge() const;
    char UnansweredClass() const;
    void GiveDisplayNumber(rMessage& record);
    rMessage& CurrentRecord() { return MessageList_.Record(MessageList_.Current); }
    void CheckReusedRecord(rMessage& record);
    std::string MarkRetrieved(std::string block);
    std::string MarkedSubject(std::string_view line, const rMessage& record);
    void ClearScanState();

    // --- the input of one event ---
    class TOutputScope;
    // A line for the diagnostic display, put together only when there is one.
    template <class... TParts> void Log(const TParts&... parts) {
        if (!Traced_ || !Out_)
            return;
        std::string text;
        ((text += parts), ...);
        Out_->Trace.push_back(std::move(text));
    }
    void ToProvider(std::string text);
    void ToMailProgram(std::string text);
    TRequestId Ask(TRequestBody body);
    void Tell(TRequestBody body);
    bool Connected() const { return !ClientConnected || ClientConnected(); }
    std::int64_t Now() const;
    const TClientSettings& Settings() const { return *Services_.Settings; }
    TMailView& View() const { return *Services_.View; }
    TSessionTray& Tray() const { return *Services_.Tray; }
    int Serial() const;
    void LineTooLong(const char* side);
    void Ticks();

    // The account and what it is given.
    TAccountRecord* Account_;
    TSessionServices Services_;
    std::string AccountName_;
    bool Traced_;

    // --- the session's fields ---
    std::unique_ptr<TStampCache> StampCache_;
    TMessageList MessageList_;
    // Header scan of the message being decided; CurReplyIds_: its
    // In-Reply-To and References.
    std::string CurFrom_, CurKey_, CurSubject_, CurReplyIds_;
    bool SubjectSeen_ = false, FromSeen_ = false, StampGood_ = false, InBody_ = false,
         IsBounce_ = false, IsReturnPost_ = false, Decided_ = false;
    // The TOP reply's status line has come; only it may be "+OK" or "-ERR".
    bool TopStatusSeen_ = false;
    // The header line being read, with its continuation lines.
    std::string Header_;
    bool HeaderOpen_ = false;
    // The message says it was sent by a program or to a list (Auto-
    // Submitted, Precedence, List-Id, List-Unsubscribe): nobody is answered.
    bool AutomaticMail_ = false;
    // A stamp or return-post header of the message being decided could not
    // be checked: the central server was away.
    bool Unverified_ = false;
    // The user chose to go on without the central server ("DON'T
    // VALIDATE"): stamps are not checked in this session.
    bool SkipValidation_ = false;
    // The central server failed a validation in this session: the user is
    // asked once (QuestionId_ while the question is open), later stamps are
    // not sent (each would wait as long again) and wait unverified.
    bool ServerAway_ = false;
    TRequestId QuestionId_ = 0;
    std::string QuestionWhy_;
    bool RescanDue_ = false;
    // "<address>subject" of the senders to answer; sorted, no duplicates.
    std::unique_ptr<TSaveStringList> ResponseList_;
    std::unique_ptr<TSentlist> Lists_;
    std::string DeleteNumber_;
    bool UidlNumberPending_ = false;
    int UidlNumber_ = 0;
    // The unfinished lines of either side.
    TLineFramer ServerRest_{kMaxLine};
    TLineFramer ClientRest_{kMaxLine};
    std::string Login_;
    TPopState State_ = psUnknown, PrevState_ = psUnknown;
    int CmdIndex_ = kPassThrough;
    int CmdCount_ = 0, ReplyCount_ = 0;
    bool PreviewOn_ = false;
    bool Closing_ = false;

    // --- the scan ---
    // The provider's capabilities are known (a CAPA reply was read), and it
    // takes pipelined commands.
    bool CapaKnown_ = false;
    bool Pipelining_ = false;
    bool Scanning_ = false;
    // Why the scan could not be completed (empty: it could so far); the
    // count the provider's STAT gave.
    std::string ScanError_;
    int StatCount_ = 0;
    std::vector<TScanned> Scanned_;
    int NextToDecide_ = 0;
    // The records of the account's last scan by unique id, for the verify step.
    std::unordered_map<std::string, rMessage> SavedById_;
    // Stamps to check: those waiting for a free place, the answers by
    // value, and the requests in flight by id.
    std::deque<std::string> ValidationQueue_;
    std::unordered_map<std::string, TStampAnswer> StampAnswers_;
    struct TValidation {
        std::string Value;
        std::int64_t Since = 0;
    };
    std::unordered_map<TRequestId, TValidation> ValidationIds_;

    // --- the machinery of the waits ---
    TSessionOutput* Out_ = nullptr;
    TRequestId NextRequest_ = 0;
    // Mail program lines not handled yet, and the one whose handling waits
    // for the scan or the end-of-session work.
    std::deque<std::string> Pending_;
    std::string Held_;
    THeldStage HeldStage_ = hsNone;
    bool HeldEndSession_ = false;
    TAwaited Awaiting_;
    // The reply lines of the current provider chunk, relayed together.
    std::string Block_;
    // The mail program's next line continues an AUTH exchange.
    bool AuthContinuation_ = false;
    std::string AuthMechanism_;
    int AuthStep_ = 0;
    std::string AuthUser_;
    // The server number of the message whose RETR (or TOP) reply is being
    // relayed, and what its stamp header said so far.
    int RetrievedMessage_ = 0;
    bool RetrQuestionable_ = false;
    std::string RetrTag_;
    // The server numbers of the messages the mail program has deleted
    // (DELE taken by the provider; RSET brings them back), and whether it
    // deleted any: then the icon counts no good mail as waiting.
    std::set<int> DeletedByMailProgram_;
    bool MailProgramDeleted_ = false;
    int TrayGoodCount() const { return MailProgramDeleted_ ? 0 : MessageList_.GoodCount; }
    TLocalRun LocalRun_;
    // The end of the session waits for the challenges or recruitment
    // messages to go out (the request's id).
    TRequestId ResponsesId_ = 0;
    std::vector<int> DeleteQueue_;
    // The unique ids of the messages the provider took our DELE for.
    std::vector<std::string> DeletedUids_;
    std::int64_t WaitingSince_ = 0;
    bool Ticking_ = false;
    bool PairGone_ = false;
    bool Detached_ = false;
    std::optional<std::string> RaisedError_;
};
