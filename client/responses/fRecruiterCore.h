#pragma once
// The challenge and recruitment sender without its window: the settings of
// "Recruit.Ini", the choice of SMTP server, one message and a batch of
// them. The window TRecruiter shows and edits this state; the client's
// core uses it hidden at the end of POP3 sessions.

#include "client/responses/fRecruiterSmtp.h"
#include "client/session/uSessionRequests.h"
#include "platform/Exceptions.h"

#include <QDateTime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class TClock;
class TPrompter;

// The texts of this module.
namespace RecruitTexts {
inline constexpr char kCredentials[] =
    "Username && password not yet captured this session. \r\nDo a Preview or Download email "
    "first. \r\n\r\nOr to use manual authentication settings click the \r\n\"Load or Modify "
    "Recruitment Message\" button.";
inline constexpr char kUnableToSend[] = "Unable to Send Recruitment or Challenge messages.\r\n"
                                        "Check Outgoing Server Authentication Settings.";
inline constexpr char kSubjectPrefix[] = "[Corvessa] ";
// The dialog or the test message while a batch is sending.
inline constexpr char kBusy[] = "Challenges or recruitment messages are being sent just now.\r\n"
                                "Please try again when they are done.";
inline constexpr char kPasswordObfuscated[] =
    "No desktop keyring answered: the outgoing server's password is kept in Recruit.Ini, "
    "obfuscated, not encrypted (the file is readable by its owner only)";
} // namespace RecruitTexts

// "Recruit.Ini", beside the other data files in the program folder.
inline constexpr char kRecruitIniName[] = "Recruit.Ini";

// The choices of "Outgoing Server & Authentication".
enum TOutgoingServer { osNoAuthentication = 0, osAutomatic = 1, osSpecified = 2 };

struct rRecruitSettings {
    std::string MessageFile;
    int Format = 1;                 // "Text Formatting": 0 plain text, 1 HTML
    int Authenticate = osAutomatic; // TOutgoingServer
    std::string ServerName;         // choice 2: "host" or "host:port"
    std::string UserName;
    std::string Password;
};

// The desktop's keyring, behind the smallest interface the sender needs.
class TChallengeKey;

class TSecretStore {
public:
    enum TAnswer { saFound, saMissing, saNoKeyring };
    virtual ~TSecretStore() = default;
    virtual TAnswer Read(const std::string& key, std::string& value) = 0;
    // False when no keyring took it.
    virtual bool Write(const std::string& key, const std::string& value) = 0;
};
// The Secret Service keyring through QtKeychain.
std::unique_ptr<TSecretStore> DesktopKeyring();

// The installation's challenge secret: from the keyring, else from the file
// kChallengeKeyFile in folder (readable by its owner only; the error log
// says so once); made the first time it is needed. A secret in either place
// recognises the answers to the challenges made with it.
inline constexpr char kChallengeKeyringKey[] = "Challenges/Secret";
inline constexpr char kChallengeKeyFile[] = "Challenge.key";
TChallengeKey LoadChallengeKey(const std::string& folder, TSecretStore& keyring,
                               const TClock& clock);

// Reads and writes "Recruit.Ini" of a folder. The password goes to the
// keyring; only where none answers is it kept in the file, scrambled, the
// file then readable by its owner only and the error log told once.
class TRecruitIni {
public:
    TRecruitIni(std::string folder, TSecretStore& keyring, const TClock& clock);
    std::string Path() const;
    rRecruitSettings Read(const std::string& defaultMessageFile) const;
    // Raises EIniFileError when the file cannot be written.
    void Write(const rRecruitSettings& settings);

    static constexpr char kKeyringKey[] = "Recruit.Ini/Server/Password";

private:
    std::string Folder_;
    TSecretStore& Keyring_;
    const TClock& Clock_;
};

// What the caller knows of the account the messages go out for.
struct rRecruitContext {
    std::string AutoServer;   // the account's SMTP server
    int ServerPort = 25;      // the account's SMTP port at the provider
    std::string SmtpSecurity; // the account's "SMTP Security"
    std::string CaFile;       // the account's "CA File", absolute
    int HoldDays = 3;
    std::string MessageFile; // the client's recruitment file
    int MsgType = 1;         // the client's stored format
};

// A long batch's progress window: one step per answered entry; true when
// the user aborted.
class TBatchProgress {
public:
    virtual ~TBatchProgress() = default;
    virtual bool Step() = 0;
};
using TProgressFactory = std::function<std::unique_ptr<TBatchProgress>(int total)>;

// Messages sent per account within the last hour.
class THourlyCap {
public:
    explicit THourlyCap(const TClock& clock) : Clock_(clock) {}
    int Left(int account, int perHour);
    void Count(int account);

private:
    const TClock& Clock_;
    std::map<int, std::deque<QDateTime>> Sent_;
};

enum TSendOutcome {
    soDeclined,   // not for this sender: nothing sent, nothing recorded
    soUnsuitable, // an address not to write to: recorded, never tried again
    soSent,
    soFailed, // the server did not take it: not recorded, tried again later
};

class TRecruiterCore {
public:
    // Batches stop after this many entries; the rest wait.
    static constexpr int kMaxPerBatch = 50;
    // A progress window shows for batches longer than this.
    static constexpr int kQuietBatch = 9;

    // folder: the program folder (lists, "Recruit.Ini"). Every reference
    // must outlive the object.
    TRecruiterCore(std::string folder, const TClock& clock, TPrompter& prompter,
                   TMailTransport& transport, TSecretStore& keyring);

    // The state the window's controls show.
    rRecruitContext Context;
    rRecruitSettings Settings;
    std::string MessageText;
    std::string Credentials;
    // The installation's challenge tokens (none: challenges go without).
    const TChallengeKey* Key = nullptr;
    // Optional: long batches' progress window, and the hourly cap.
    TProgressFactory Progress;
    THourlyCap* Cap = nullptr;
    int PerHour = 30;

    // Settings from "Recruit.Ini", with the context's message file as the
    // default.
    void ReadSettings();
    void WriteSettings();
    // MessageText from Settings.MessageFile; raises EFOpenError.
    void LoadMessage();

    // Where ConnectServer goes with the present settings; false (and the
    // credentials message shown) for choice 1 without a captured login.
    bool Target(rSmtpTarget& target, bool tell);
    // error (optional) receives why it failed.
    bool ConnectServer(std::string* error = nullptr);
    void DisconnectServer();
    // token: a challenge's token (empty for other messages), which goes at
    // the end of the subject and at the front of the Message-ID.
    TSendOutcome SendOne(const std::string& from, const std::string& to, const std::string& subject,
                         const std::string& token = std::string());
    void SendBatch(const std::vector<std::string>& senders, const std::string& ownAddress,
                   int account, const std::string& credentials, bool challenge);

    const std::string& Folder() const { return Folder_; }

private:
    std::string Folder_;
    const TClock& Clock_;
    TPrompter& Prompter_;
    TMailTransport& Transport_;
    TSecretStore& Keyring_;
    bool Connected_ = false;
};

// A file that could not be opened.
class EFOpenError : public ECorvessa {
public:
    using ECorvessa::ECorvessa;
    const char* ClassName() const noexcept override { return "EFOpenError"; }
};

// The client's one challenge and recruitment sender: the batches of POP3
// sessions, the test message, and the claim of the dialog, one at a time.
class TRecruiterSender {
public:
    TRecruiterSender(std::string folder, const TClock& clock, TPrompter& prompter);
    ~TRecruiterSender();

    // A batch runs, or the dialog is open.
    bool SenderBusy() const { return BatchRunning_ || DialogOpen_; }
    bool BatchRunning() const { return BatchRunning_; }
    // Writes to the suitable senders of a batch (at most 50 at a time) and
    // records each one it answered in the invitation list, which makes that
    // sender pending. It runs the event loop while it sends; nothing is
    // sent while SenderBusy.
    void SendBatch(const TResponseBatch& batch);

    // The window's progress for long batches.
    TProgressFactory Progress;
    // The installation's challenge tokens; set by the client.
    const TChallengeKey* Key = nullptr;
    // The keyring; the desktop's unless a test sets another.
    TSecretStore& Keyring();
    void SetKeyring(std::unique_ptr<TSecretStore> keyring) { Keyring_ = std::move(keyring); }

    // The dialog is open (the window edits Recruit.Ini meanwhile).
    void SetDialogOpen(bool open) { DialogOpen_ = open; }

    // The test message from and to ownAddress; what to tell the user.
    std::string SendTest(const rRecruitContext& context, const std::string& credentials,
                         const std::string& ownAddress);

private:
    std::string Folder_;
    const TClock& Clock_;
    TPrompter& Prompter_;
    std::unique_ptr<TSecretStore> Keyring_;
    THourlyCap Cap_;
    bool BatchRunning_ = false;
    bool DialogOpen_ = false;
};

// The SMTP server of the account with port; "SMTP Security" as given.
rRecruitContext RecruitContextFor(const TResponseBatch& batch);
