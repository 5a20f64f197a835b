#pragma once
// What the protocol sessions get of the client: the services each is given
// when it is made, and the carrying of their requests. A request goes to
// whoever answers it (the central server's client, the window's questions,
// the challenge and recruitment sender, the prompter, the preview window)
// and the answer comes back to the session later, from the event loop,
// never inside the session's own call. The broker also keeps the client's
// one preview stage and the login the POP3 sessions captured last.

#include "client/server/uCentralClient.h"
#include "client/session/uSessionRequests.h"
#include "client/session/uSessionServices.h"

#include <QObject>
#include <functional>
#include <string>

class TChallengeKey;
class TClientView;
class TClock;
class TPrompter;
class TRecruiterSender;
class TServerQuestions;
class TTrayIndicator;
struct TClientSettings;

class TSessionBroker : public QObject,
                       public TRequestCarrier,
                       public TMailView,
                       public TSessionTray,
                       public TAccountNotes {
    Q_OBJECT
public:
    // What answers the sessions, and what they are given; every pointer
    // must outlive the broker.
    struct TParts {
        TClientSettings* Settings = nullptr;
        TTrayIndicator* Tray = nullptr;
        TCentralClient* Central = nullptr;
        TRecruiterSender* Recruiter = nullptr;
        TClientView* View = nullptr;
        // The questions to the user; none (or one that cannot ask): each
        // takes its default answer, "unasked".
        TServerQuestions* Questions = nullptr;
        TPrompter* Prompter = nullptr;
        TWhitelistAccess* Whitelist = nullptr;
        TDiagnostics* Diagnostics = nullptr;
        TSessionHost* Host = nullptr;
        const TChallengeKey* Tokens = nullptr;
        TClock* Clock = nullptr;
        std::string AppFolder;
        // The serials of the installed accounts; "Response Messages" back
        // to "None" (the window follows the settings).
        std::function<TSerialArray()> Serials;
        std::function<void()> ResponseMessagesOff;
    };

    explicit TSessionBroker(TParts parts, QObject* parent = nullptr);

    // What each new session is given.
    TSessionServices Services();

    void Carry(TSessionRequest request,
               std::function<void(const TSessionAnswer&)> answer) override;

    // TMailView
    TViewFilter ViewFilter() const override;
    bool PreviewAvailable() const override;
    TPreviewStage PreviewStage() const override { return PreviewStage_; }
    void SetPreviewStage(TPreviewStage stage) override { PreviewStage_ = stage; }
    void PreviewMenuOff() override;

    // TSessionTray
    bool IsPreviewState() const override;
    void ShowWorking() override;
    void ShowNormal() override;
    void ShowGoodWaiting() override;
    void ShowMessageTip(const std::string& text) override;

    // TAccountNotes
    void SetCapturedLogin(const std::string& login) override { CapturedLogin_ = login; }
    void ResponseMessagesOff() override;
    TSerialArray GetAccountSerials() const override;

    // The POP3 login a session captured last; empty until then.
    const std::string& CapturedLogin() const { return CapturedLogin_; }
    // The "not currently available" message has been shown; cleared once
    // the central server answers again.
    bool OfflineWarned() const { return OfflineWarned_; }

private:
    void Answer(std::function<void(const TSessionAnswer&)> answer, TSessionAnswer reply);
    void CheckServer(TRequestId id, std::function<void(const TSessionAnswer&)> answer);
    void Authorize(TRequestId id, std::function<void(const TSessionAnswer&)> answer);
    void Ask(TRequestId id, const TRequestBody& question,
             std::function<void(const TSessionAnswer&)> answer);
    void SendResponses(TRequestId id, TResponseBatch batch,
                       std::function<void(const TSessionAnswer&)> answer);

    TParts Parts_;
    TPreviewStage PreviewStage_ = pvIdle;
    std::string CapturedLogin_;
    bool OfflineWarned_ = false;
};

// The central client's outcome as a session's answer carries it.
TServerOutcome SessionOutcome(const TCentralOutcome& outcome);
