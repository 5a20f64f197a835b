#pragma once
// What a POP3 session asks of the client, as a test double that records
// what the session did: the view from the settings, the preview stage, the
// icon, the whitelist, the diagnostic display and the release of sessions.
#include "client/outgoing/uServerQuestions.h"
#include "client/shell/uSessionServices.h"
#include "platform/AsciiText.h"
#include "platform/Clock.h"
#include "platform/Prompter.h"

#include <QObject>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

class TFakeFilter : public TFilterAccess, public TWhitelistAccess, public TDiagnostics {
public:
    // The settings the session reads; the view and the preview follow
    // "Msg Handling" as in the client.
    TClientSettings Settings;
    TPreviewStage Stage = pvIdle;
    bool PreviewIconState = false;
    std::vector<std::string> Icon; // "working", "normal", "good", "tip:<text>", "menu off"
    std::string Captured;
    TAccount* Current = nullptr;
    TSerialArray Serials{1};
    int PreviewsOpened = 0;
    TSharedMessages PreviewRecords;
    std::set<std::string> White;
    bool Shown = true;
    std::string Chosen = "Home"; // the Advanced tab's account; empty: none
    std::vector<std::string> Lines;
    int Freed = 0;

    TViewFilter ViewFilter() const override { return ViewFilterFor(Settings.MsgHandling); }
    bool PreviewAvailable() const override { return PreviewAvailableFor(Settings.MsgHandling); }
    TPreviewStage PreviewStage() const override { return Stage; }
    void SetPreviewStage(TPreviewStage stage) override { Stage = stage; }
    bool IsPreviewState() const override { return PreviewIconState; }
    void ShowWorking() override { Icon.push_back("working"); }
    void ShowNormal() override { Icon.push_back("normal"); }
    void ShowGoodWaiting() override { Icon.push_back("good"); }
    void ShowMessageTip(const std::string& text) override { Icon.push_back("tip:" + text); }
    void PreviewMenuOff() override { Icon.push_back("menu off"); }
    void SetCapturedLogin(const std::string& login) override { Captured = login; }
    void ResponseMessagesOff() override { Settings.ResponseMessages = rmNone; }
    void SetCurrentAccount(TAccount* account) override { Current = account; }
    TSerialArray GetAccountSerials() const override { return Serials; }
    void OpenPreview(TAccount*, const TSharedMessages& records) override {
        ++PreviewsOpened;
        PreviewRecords = records;
    }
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
    bool WhiteLost = false; // the whitelist cannot be read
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
        services.Filter = this;
        services.Settings = &Settings;
        services.AppFolder = folder;
        services.Server = Server;
        services.Questions = Questions;
        services.Responses = Responses;
        services.Prompter = Prompter;
        services.Tokens = Tokens;
        return services;
    }

    // The other collaborators, when a test has them.
    const TChallengeKey* Tokens = nullptr;
    TServerAccess* Server = nullptr;
    TServerQuestions* Questions = nullptr;
    TResponseSender* Responses = nullptr;
    TPrompter* Prompter = nullptr;
};

// The user's answer to the server-unavailable question, and how often it
// was asked.
class TFakeQuestions : public TServerQuestions {
public:
    bool Bypass = true;  // "DON'T VALIDATE"
    bool Present = true; // someone is there to answer
    int Asked = 0;
    // Runs while the question is on screen, as the dialog's event loop would.
    std::function<void()> WhileShown;

    bool CanAsk() const override { return Present; }
    bool AskBypassServer(TNoValidateWording wording) override {
        ++Asked;
        EXPECT_EQ(wording, TNoValidateWording::nwIncoming);
        if (WhileShown)
            WhileShown();
        return Bypass;
    }
    bool AskSendWithoutStamp(const std::string&, bool) override { return false; }
};

// A challenge and recruitment sender that keeps the batches it is given.
class TFakeResponses : public TResponseSender {
public:
    bool Busy = false;
    std::vector<TResponseBatch> Batches;

    bool SenderBusy() const override { return Busy; }
    void SendBatch(const TResponseBatch& batch) override { Batches.push_back(batch); }
};
