#pragma once
// One POP3 session of a mail program with its provider, as a session
// engine: the dialogue of the POP3 filter without sockets and without an
// event loop.
//
// The session follows the dialogue from the mail program's commands. When
// the mail program enters the transaction state it holds that first
// command back and scans the mailbox itself (STAT, UIDL, LIST, one TOP per
// message it does not know yet), classifies every message, and from then
// on shows the mail program only the messages of the current view,
// numbered without gaps, rewriting numbers in both directions. At QUIT it
// does the end-of-session work before the QUIT goes on.
//
// Every wait of the dialogue is a state: a command waits until the reply
// to the one before it is complete (the session relays one command at a
// time, so a pipelining mail program is served line by line), a local step
// waits for its reply, and time-outs are checked on the clock tick. Nothing
// here runs the event loop, so nothing re-enters a session.

#include "client/incoming/uPopData3Records.h"
#include "client/proxy/uSessionEngine.h"
#include "client/shell/uSessionServices.h"
#include "platform/Exceptions.h"
#include "shared/uLineFramer.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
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

// The steps of a local sequence (what the session asks the provider itself).
enum TLocalCMD {
    lcEnd,
    lcGetStats,
    lcGetList,
    lcTop,
    lcUIDL,
    lcVerify,
    lcDelete,
    lcQuit,
    lcCleanup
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

// The filter's module-wide locks, re-entrant for the thread that holds them.
// All protocol work runs on the main thread; they bracket its steps as
// whole units against the watchdog's thread and other readers.
namespace PopLocks {
std::recursive_mutex& ScanLock();
std::recursive_mutex& StepLock();
std::recursive_mutex& LogLock();
std::recursive_mutex& CreateLock();
std::recursive_mutex& DestroyLock();
std::recursive_mutex& LineLock();
} // namespace PopLocks

class TPopSession : public TSessionEngine {
public:
    // Waits of the dialogue, in milliseconds.
    static constexpr int kLocalStepMs = 120000;  // a local step's reply
    static constexpr int kTopReplyMs = 30000;    // one TOP reply of the scan
    static constexpr int kOutstandingMs = 60000; // the reply to the command before
    static constexpr int kTickMs = 1000;         // how often the time-outs are checked
    // A line longer than this without a line feed ends the session: a peer
    // that never ends its line cannot make the client hold more.
    static constexpr std::size_t kMaxLine = TLineFramer::kDefaultMaxLine;

    // account: the account served (its name, address, serial and saved
    // records); it must outlive the session or Detach it. services: what
    // the session may ask of the client (all of them set).
    TPopSession(TAccount* account, const TSessionServices& services);
    ~TPopSession() override;
    TPopSession(const TPopSession&) = delete;
    TPopSession& operator=(const TPopSession&) = delete;

    void FromMailProgram(std::string chunk, TSessionOutput& out) override;
    void FromProvider(std::string chunk, TSessionOutput& out) override;
    void Tick(TSessionOutput& out) override;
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
    // provider's replies pass unchanged. Safe from any thread.
    bool Closing() const { return Closing_.load(); }
    // Watchdog ticks left once Closing is set.
    std::atomic<int> CloseCountdown{10};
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
    // A local sequence is running.
    bool InLocalSequence() const { return Seq_.Running; }

    // --- the view (rewriting of commands and replies) ---
    std::string RewriteCommand(const std::string& line);
    std::string RewriteReply(std::string block);
    int MapToServer(int n) const;
    int MapToClient(int n) const;

    // --- classification ---
    // What the stamp server says of a stamp value (TStampCheck).
    int CheckStamp(const std::string& value);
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
    // after a local sequence.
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
    struct TSequence {
        bool Running = false;
        TPopState SavedState = psUnknown, SavedPrevState = psUnknown;
        int SavedCmdIndex = kPassThrough;
        // Called when the sequence ends: true when it ran to its end (also
        // when a step ended it early), false when it failed.
        std::function<void(bool ok)> Done;
    };

    // --- mail program side ---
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
    void ProviderLine(std::string_view line);
    void ReplyLine(std::string_view line);
    void FlushReply();

    // --- local sequences ---
    void RunSequence(std::vector<TLocalCMD> script, std::function<void(bool)> done);
    void StartStep();
    void FinishStep();
    void StepDone();
    void Abort();
    void EndSequence(bool ok);
    void SequenceFailed(const std::string& tip);
    void AfterLocalReply();
    void ExpectLocalReply(bool listing);
    void StatLine(std::string_view text);
    void UidlLine(std::string_view text);
    void ListLine(std::string_view text);
    void FirstLineEnds(std::string_view line);
    void DeleteReplyLine(std::string_view line);
    void VerifyStart();
    void VerifyNext();
    const rMessage* ReusableRecord(int i) const;
    void VerifyFinish();
    void StartDeadline(int ms, const char* message);

    // --- scan and end of session ---
    void Scan();
    void ScanFinish();
    void ScanFails(const std::string& cause);
    void ScanIncomplete();
    void EndSession();
    void SendResponses();
    void DeleteMarked(std::function<void()> then);
    bool ToBeDeleted(const rMessage& record) const;
    void ForgetDeletedRecords();
    bool ListsLost() const;
    void PurgeStaleEntries();
    void ErrorQuit();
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

    // --- calls that may run the event loop (a dialog, a blocking request) ---
    // While one runs, text from either side is kept for later and the
    // clock does not tick for the session; the time spent in it does not
    // count against the waits of the dialogue.
    class TCollaboratorScope {
    public:
        explicit TCollaboratorScope(TPopSession& session);
        ~TCollaboratorScope();
        TCollaboratorScope(const TCollaboratorScope&) = delete;
        TCollaboratorScope& operator=(const TCollaboratorScope&) = delete;

    private:
        TPopSession& Session_;
        bool Outer_;
        std::int64_t Since_;
    };
    void Input(std::string chunk, std::string& later, void (TPopSession::*handle)(std::string),
               TSessionOutput& out);
    void MailProgramChunk(std::string chunk);
    void ProviderChunk(std::string chunk);
    void DrainDeferred();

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
    bool Connected() const { return !ClientConnected || ClientConnected(); }
    std::int64_t Now() const;
    const TClientSettings& Settings() const { return *Services_.Settings; }
    int Serial() const;
    void LineTooLong(const char* side);

    // The account and what it is given.
    TAccount* Account_;
    TSessionServices Services_;
    TFilterAccess& Filter_;
    std::string AccountName_;
    bool Traced_;

    // --- the session's fields ---
    std::unique_ptr<TStampCache> StampCache_;
    std::vector<TLocalCMD> Script_{lcEnd};
    int ScriptPos_ = 0;
    TMessageList MessageList_;
    // Header scan of the message being read; CurReplyIds_: its In-Reply-To
    // and References.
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
    // A stamp or return-post header of the message being read could not be
    // checked: the central server was away.
    bool Unverified_ = false;
    // The user chose to go on without the central server ("DON'T
    // VALIDATE"): stamps are not checked in this session.
    bool SkipValidation_ = false;
    // The central server failed a validation in this session: later stamps
    // are not sent (each would wait as long again) and wait unverified.
    bool ServerAway_ = false;
    // The scan is running, and why it could not be completed (empty: it
    // could so far); the count the provider's STAT gave.
    bool Scanning_ = false;
    std::string ScanError_;
    int StatCount_ = 0;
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
    TLineHandler LineHandler_ = nullptr;
    int CmdIndex_ = kPassThrough;
    int CmdCount_ = 0, ReplyCount_ = 0;
    bool PreviewOn_ = false;
    std::atomic<bool> Closing_{false};

    // --- the machinery of the waits ---
    TSessionOutput* Out_ = nullptr;
    // Mail program lines not handled yet, and the one whose handling waits
    // for a local sequence.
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
    // The server numbers of the messages the mail program has deleted
    // (DELE taken by the provider; RSET brings them back), and whether it
    // deleted any: then the icon counts no good mail as waiting.
    std::set<int> DeletedByMailProgram_;
    bool MailProgramDeleted_ = false;
    int TrayGoodCount() const { return MailProgramDeleted_ ? 0 : MessageList_.GoodCount; }
    // The server number of the message whose RETR reply is being relayed,
    // and what its stamp header said so far.
    int RetrievedMessage_ = 0;
    bool RetrQuestionable_ = false;
    std::string RetrTag_;
    TSequence Seq_;
    // A step has ended within the provider chunk being handled: the rest of
    // the chunk is not the next step's.
    bool StepEndedInChunk_ = false;
    // The TOP reply of the message being scanned has ended.
    bool TopDone_ = false;
    // The reply of the running local step: its status line has come, it
    // is a listing, and the listing has not ended yet. A step that ends
    // before its listing does (an error) leaves the rest to be drained,
    // so that it never reaches the mail program as the reply to its next
    // command.
    bool LocalStatusSeen_ = false;
    bool LocalListing_ = false;
    bool LocalOpen_ = false;
    bool Draining_ = false;
    std::vector<int> DeleteQueue_;
    // The unique ids of the messages the provider took our DELE for.
    std::vector<std::string> DeletedUids_;
    std::function<void()> AfterDeletes_;
    // The records of the account's last scan by unique id, for the verify step.
    std::unordered_map<std::string, rMessage> SavedById_;
    std::int64_t Deadline_ = 0;
    std::string DeadlineMessage_;
    std::int64_t WaitingSince_ = 0;
    bool Ticking_ = false;
    bool PairGone_ = false;
    bool Detached_ = false;
    bool InCollaborator_ = false;
    std::string DeferredProvider_, DeferredClient_;
    std::optional<std::string> RaisedError_;
};
