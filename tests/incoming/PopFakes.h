#pragma once
// What a POP3 session is given and asks of the client, as test doubles that
// record what the session did: the view from the settings, the preview
// stage, the icon, the whitelist, the diagnostic display and the release of
// sessions; and the answers its requests get (stamps checked, questions
// answered, batches of challenges taken).
#include "client/session/uSessionRequests.h"
#include "client/session/uSessionServices.h"
#include "platform/AsciiText.h"
#include "platform/Clock.h"

#include <QCoreApplication>
#include <QObject>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

// The user's answer to the server-unavailable question, and how often it
// was asked.
struct TFakeQuestions {
    bool Bypass = true;  // "DON'T VALIDATE"
    bool Present = true; // someone is there to answer
    int Asked = 0;
};

// A challenge and recruitment sender that keeps the batches it is given.
struct TFakeResponses {
    bool Busy = false;
    std::vector<TResponseBatch> Batches;
};

class TFakeFilter : public TMailView,
                    public TSessionTray,
                    public TAccountNotes,
                    public TWhitelistAccess,
                    public TDiagnostics,
                    public TSessionHost,
                    public TRequestCarrier {
public:
    // The settings the session reads; the view and the preview follow
    // "Msg Handling" as in the client.
    TClientSettings Settings;
    TPreviewStage Stage = pvIdle;
    bool PreviewIconState = false;
    std::vector<std::string> Icon; // "working", "normal", "good", "tip:<text>", "menu off"
    std::string Captured;
    TSerialArray Serials{1};
    int PreviewsOpened = 0;
    TSharedMessages PreviewRecords;
    std::vector<std::string> Messages; // shown to the user
    std::set<std::string> White;
    bool WhiteLost = false; // the whitelist cannot be read
    bool Shown = true;
    std::string Chosen = "Home"; // the Advanced tab's account; empty: none
    std::vector<std::string> Lines;
    int Freed = 0;

    TViewFilter ViewFilter() const override { return ViewFilterFor(Settings.MsgHandling); }
    bool PreviewAvailable() const override { return PreviewAvailableFor(Settings.MsgHandling); }
    TPreviewStage PreviewStage() const override { return Stage; }
    void SetPreviewStage(TPreviewStage stage) override { Stage = stage; }
    void PreviewMenuOff() override { Icon.push_back("menu off"); }
    bool IsPreviewState() const override { return PreviewIconState; }
    void ShowWorking() override { Icon.push_back("working"); }
    void ShowNormal() override { Icon.push_back("normal"); }
    void ShowGoodWaiting() override { Icon.push_back("good"); }
    void ShowMessageTip(const std::string& text) override { Icon.push_back("tip:" + text); }
    void SetCapturedLogin(const std::string& login) override { Captured = login; }
    void ResponseMessagesOff() override { Settings.ResponseMessages = rmNone; }
    TSerialArray GetAccountSerials() const override { return Serials; }
    bool DiagnosticAccount(std::string& name) const override {
        name = Chosen;
        return !Chosen.empty();
    }
    void FreeObjectMessage(QObject* obj) override {
        ++Freed;
        delete obj;
    }

    bool WhitelistContains(const std::string& address) override {
        return White.count(LowerCaseAscii(address)) > 0;
    }
    void WhitelistAdd(const std::string& address) override {
        White.insert(LowerCaseAscii(address));
    }
    bool WhitelistLost(std::string* why) const override {
        if (WhiteLost && why)
            *why = "the whitelist cannot be read";
        return WhiteLost;
    }

    bool DiagnosticsShown() const override { return Shown; }
    void AddDiagnosticLine(const std::string& text) override { Lines.push_back(text); }

    bool IconShows(const std::string& what) const {
        return std::find(Icon.begin(), Icon.end(), what) != Icon.end();
    }

    TSessionServices Services(TClock& clock, const std::string& folder) {
        TSessionServices services;
        services.Clock = &clock;
        services.Whitelist = this;
        services.Diagnostics = this;
        services.View = this;
        services.Tray = this;
        services.Notes = this;
        services.Host = this;
        services.Settings = &Settings;
        services.AppFolder = folder;
        services.Tokens = Tokens;
        services.Carrier = this;
        return services;
    }

    // For sessions on real sockets: each answer comes from the event loop,
    // after the call that asked, as the client's broker gives it.
    void Carry(TSessionRequest request,
               std::function<void(const TSessionAnswer&)> answer) override {
        TSessionAnswer reply = AnswerFor(request);
        if (request.Id == 0)
            return;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [answer = std::move(answer), reply] { answer(reply); },
            Qt::QueuedConnection);
    }

    // What answers the session's requests, when a test has it.
    const TChallengeKey* Tokens = nullptr;
    // The central server's check of a stamp value for the account's
    // address; none: it never answers (okNoResponse after its attempts).
    std::function<TServerOutcome(const std::string& value, const std::string& address)> Validate;
    // Counts the validations asked for.
    int Validations = 0;
    TFakeQuestions* Questions = nullptr;
    TFakeResponses* Responses = nullptr;
    // A real sender of challenges, when a test has one.
    std::function<void(const TResponseBatch&)> Sender;

    // The answer a request gets. A request of id 0 gets none (it is only
    // recorded).
    TSessionAnswer AnswerFor(const TSessionRequest& request) {
        TSessionAnswer answer;
        answer.Id = request.Id;
        if (const auto* validate = std::get_if<rq::ValidateStamp>(&request.Body)) {
            ++Validations;
            if (Validate) {
                answer.Outcome = Validate(validate->Value, validate->AccountAddress);
            } else {
                answer.Outcome.Kind = TServerOutcome::okNoResponse;
                answer.Outcome.Why = "Corvessa Server Not responding to Validation Request";
            }
        } else if (const auto* ask = std::get_if<rq::AskBypassServer>(&request.Body)) {
            EXPECT_EQ(ask->Wording, TNoValidateWording::nwIncoming);
            if (Questions && Questions->Present) {
                ++Questions->Asked;
                answer.Yes = Questions->Bypass;
            } else {
                answer.Unasked = true;
            }
        } else if (const auto* batch = std::get_if<rq::SendResponses>(&request.Body)) {
            if (Responses && !Responses->Busy)
                Responses->Batches.push_back(batch->Batch);
            if (Sender)
                Sender(batch->Batch);
        } else if (const auto* preview = std::get_if<rq::OpenPreview>(&request.Body)) {
            ++PreviewsOpened;
            PreviewRecords = preview->Records;
        } else if (const auto* message = std::get_if<rq::ShowMessage>(&request.Body)) {
            Messages.push_back(message->Text);
        }
        return answer;
    }
};
