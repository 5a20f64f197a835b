#pragma once
// Drives an SMTP session engine without sockets: a script of texts from
// the mail program and the provider (and clock ticks), fed once as whole
// chunks and once byte by byte, with the central server, the whitelist and
// the user's answers played by small fakes.
#include "client/outgoing/uServerQuestions.h"
#include "client/outgoing/uSmtpSession.h"
#include "client/session/uClientSettings.h"
#include "platform/Exceptions.h"
#include "platform/Prompter.h"

#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

struct TFakeServer : TServerAccess {
    bool Reachable = true;
    int Checks = 0;
    // Authorize's results: those queued in turn, then AuthResult; or the
    // message of its exception when Fails. Authorizations counts the calls.
    std::deque<std::string> AuthResults;
    std::string AuthResult = "code1,1";
    bool AuthorizeFails = false;
    int Authorizations = 0;
    std::string StampHost = "stamps.test";
    // "<host> <code>:<recipients>" of each STAMP request.
    std::vector<std::string> StampRequests;
    // The replies in turn ("!" + text: the request raises text); then
    // stamps of the form "x-CORVESSA: s<n>:stamps.test (Corvessa)".
    std::deque<std::string> StampReplies;

    bool CheckServer() override {
        ++Checks;
        return Reachable;
    }
    std::string Authorize(std::string& stampHost) override {
        ++Authorizations;
        if (AuthorizeFails)
            throw ECorvessa("Server Not responding to Authorization Request\r\nServer Unavailable");
        stampHost = StampHost;
        if (AuthResults.empty())
            return AuthResult;
        std::string result = AuthResults.front();
        AuthResults.pop_front();
        return result;
    }
    std::string TakeSessionAuthorization(const std::string& result) override {
        if (result.empty())
            throw ECorvessa("No Authorization Received");
        return result.substr(0, result.find(','));
    }
    std::string RequestStamp(const std::string& code, const std::string& recipients,
                             const std::string& host) override {
        StampRequests.push_back(host + " " + code + ":" + recipients);
        if (StampReplies.empty())
            return "x-CORVESSA: s" + std::to_string(StampRequests.size()) +
                   ":stamps.test (Corvessa)";
        std::string reply = StampReplies.front();
        StampReplies.pop_front();
        if (!reply.empty() && reply[0] == '!')
            throw ECorvessa(reply.substr(1));
        return reply;
    }
    std::string ValidateStamp(const std::string&) override { return "NO"; }
};

struct TFakeWhitelist : TWhitelistAccess {
    std::vector<std::string> Added;
    bool WhitelistContains(const std::string&) override { return false; }
    void WhitelistAdd(const std::string& address) override { Added.push_back(address); }
};

struct TScriptedQuestions : TServerQuestions {
    struct TAsked {
        std::string Text; // "bypass" for the server-unavailable dialog
        bool NotResponding;
    };
    std::vector<TAsked> Asked;
    std::deque<bool> Answers; // then false
    // Runs while a question is open, as events of other connections would.
    std::function<void()> Meanwhile;

    bool Answer() {
        if (Meanwhile)
            Meanwhile();
        bool answer = !Answers.empty() && Answers.front();
        if (!Answers.empty())
            Answers.pop_front();
        return answer;
    }
    bool AskBypassServer(TNoValidateWording wording) override {
        Asked.push_back({wording == TNoValidateWording::nwOutgoing ? "bypass" : "validate", true});
        return Answer();
    }
    bool AskSendWithoutStamp(const std::string& text, bool notResponding) override {
        Asked.push_back({text, notResponding});
        return Answer();
    }
};

// One step of a script: text from a side, or clock ticks.
struct TStep {
    enum TFrom { MailProgram, Provider, Ticks } From;
    std::string Text;
    int Count = 1; // Ticks
};
inline TStep M(std::string text) {
    return {TStep::MailProgram, std::move(text)};
}
inline TStep P(std::string text) {
    return {TStep::Provider, std::move(text)};
}
inline TStep Ticks(int count) {
    return {TStep::Ticks, std::string(), count};
}

struct TDriven {
    std::string ToProvider;
    std::string ToMailProgram;
    // What the provider had received after each step.
    std::vector<std::string> ProviderAfterStep;
    // What the session held back of the mail program's text after each step.
    std::vector<std::size_t> HeldAfterStep;
    bool Closed = false;
    int TickMs = -1; // the last request
};

// The session's world, fresh for every run.
struct TSmtpWorld {
    TFakeServer Server;
    TFakeWhitelist Whitelist;
    TScriptedQuestions Questions;
    TScriptedPrompter Prompter;
    TClientSettings Settings;

    TSessionServices Services() {
        TSessionServices s;
        s.Server = &Server;
        s.Whitelist = &Whitelist;
        s.Questions = &Questions;
        s.Prompter = &Prompter;
        s.Settings = &Settings;
        return s;
    }
    static TSmtpStart Authorized() {
        TSmtpStart start;
        start.Kind = TSmtpStart::skAuthorized;
        start.AuthCode = "code1";
        start.StampHost = "stamps.test";
        return start;
    }
};

inline void Collect(const TSessionOutput& out, TDriven& driven) {
    for (const TSessionOutput::TSend& send : out.Sends)
        (send.To == TPeer::Provider ? driven.ToProvider : driven.ToMailProgram) += send.Text;
    driven.Closed = driven.Closed || out.Close;
    if (out.TickMs >= 0)
        driven.TickMs = out.TickMs;
}

inline TDriven Drive(TSmtpSession& session, const std::vector<TStep>& steps, bool byteByByte) {
    TDriven driven;
    for (const TStep& step : steps) {
        if (step.From == TStep::Ticks) {
            for (int i = 0; i < step.Count; ++i) {
                TSessionOutput out;
                session.Tick(out);
                Collect(out, driven);
            }
        } else {
            std::vector<std::string> chunks;
            if (byteByByte)
                for (char c : step.Text)
                    chunks.emplace_back(1, c);
            else
                chunks.push_back(step.Text);
            for (std::string& chunk : chunks) {
                TSessionOutput out;
                if (step.From == TStep::MailProgram)
                    session.FromMailProgram(std::move(chunk), out);
                else
                    session.FromProvider(std::move(chunk), out);
                Collect(out, driven);
            }
        }
        driven.ProviderAfterStep.push_back(driven.ToProvider);
        driven.HeldAfterStep.push_back(session.HeldFrom(TPeer::MailProgram));
    }
    return driven;
}

// Runs the script whole and byte by byte, each time in a fresh world that
// prepare sets up, and hands each run to check.
inline void BothWays(const std::vector<TStep>& steps,
                     const std::function<void(TSmtpWorld&)>& prepare,
                     const std::function<void(TSmtpWorld&, const TDriven&, TSmtpSession&)>& check,
                     TSmtpStart start = TSmtpWorld::Authorized()) {
    for (bool byteByByte : {false, true}) {
        SCOPED_TRACE(byteByByte ? "fed byte by byte" : "fed whole");
        TSmtpWorld world;
        if (prepare)
            prepare(world);
        TSmtpSession session(world.Services(), start);
        const TDriven driven = Drive(session, steps, byteByByte);
        check(world, driven, session);
    }
}
