#pragma once
// Drives an SMTP session engine without sockets: a script of texts from
// the mail program and the provider (and clock ticks), fed once as whole
// chunks and once byte by byte. The central server, the stamp server and
// the user are small fakes that answer the session's requests, as the
// client does: after the input that asked, or, when a test holds them,
// whenever the test lets them go.
#include "client/outgoing/uSmtpSession.h"
#include "client/session/uClientSettings.h"

#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

// The central server and the stamp server.
struct TFakeServer {
    bool Reachable = true;
    int Checks = 0;
    // The authorizations' results ("code,interval"): those queued in turn,
    // then AuthResult ("": denied throughout); none at all (no answer in
    // time) when AuthorizeFails. Authorizations counts the requests.
    std::deque<std::string> AuthResults;
    std::string AuthResult = "code1,1";
    bool AuthorizeFails = false;
    int Authorizations = 0;
    std::string StampHost = "stamps.test";
    // "<host> <code>:<recipients>" of each STAMP request.
    std::vector<std::string> StampRequests;
    // The replies in turn ("!" + text: no answer, and text says why); then
    // stamps of the form "x-CORVESSA: s<n>:stamps.test (Corvessa)".
    std::deque<std::string> StampReplies;

    TSessionAnswer CheckServer() {
        ++Checks;
        TSessionAnswer answer;
        answer.Yes = Reachable;
        return answer;
    }
    // As the client's broker answers: the session's code taken from the
    // reply, and a reply that holds none a failure of its own kind.
    TSessionAnswer Authorize() {
        ++Authorizations;
        TSessionAnswer answer;
        if (AuthorizeFails) {
            answer.Outcome.Kind = TServerOutcome::okNoResponse;
            answer.Outcome.Why =
                "Server Not responding to Authorization Request\r\nServer Unavailable";
            return answer;
        }
        std::string result = AuthResult;
        if (!AuthResults.empty()) {
            result = AuthResults.front();
            AuthResults.pop_front();
        }
        answer.Outcome.Kind = TServerOutcome::okReply;
        answer.Outcome.Reply = result;
        if (result.empty()) {
            answer.Outcome.Kind = TServerOutcome::okFailed;
            answer.Outcome.Why = "No Authorization Received";
            return answer;
        }
        answer.Code = result.substr(0, result.find(','));
        answer.StampHost = StampHost;
        return answer;
    }
    TSessionAnswer Stamp(const rq::Stamp& stamp) {
        StampRequests.push_back(stamp.StampHost + " " + stamp.Code + ":" + stamp.Recipients);
        TSessionAnswer answer;
        answer.Outcome.Kind = TServerOutcome::okReply;
        if (StampReplies.empty()) {
            answer.Outcome.Reply =
                "x-CORVESSA: s" + std::to_string(StampRequests.size()) + ":stamps.test (Corvessa)";
            return answer;
        }
        const std::string reply = StampReplies.front();
        StampReplies.pop_front();
        if (!reply.empty() && reply[0] == '!') {
            answer.Outcome.Kind = TServerOutcome::okNoResponse;
            answer.Outcome.Why = reply.substr(1);
        } else {
            answer.Outcome.Reply = reply;
        }
        return answer;
    }
};

struct TFakeWhitelist : TWhitelistAccess {
    std::vector<std::string> Added;
    bool WhitelistContains(const std::string&) override { return false; }
    void WhitelistAdd(const std::string& address) override { Added.push_back(address); }
};

// The user at the server-unavailable and stamp-failure questions.
struct TScriptedQuestions {
    struct TAsked {
        std::string Text; // "bypass" for the server-unavailable question
        bool NotResponding;
    };
    std::vector<TAsked> Asked;
    std::deque<bool> Answers; // then false
    // Nobody is there to ask: every question is unasked.
    bool Present = true;

    TSessionAnswer Ask(std::string text, bool notResponding) {
        TSessionAnswer answer;
        if (!Present) {
            answer.Unasked = true;
            return answer;
        }
        Asked.push_back({std::move(text), notResponding});
        answer.Yes = !Answers.empty() && Answers.front();
        if (!Answers.empty())
            Answers.pop_front();
        return answer;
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
    // The session asked for its connection to the provider.
    bool ProviderConnected = false;
    int TickMs = -1; // the last request
    std::vector<std::string> Errors;
};

// The session's world, fresh for every run.
struct TSmtpWorld {
    TFakeServer Server;
    TFakeWhitelist Whitelist;
    TScriptedQuestions Questions;
    TClientSettings Settings;
    // The messages the session had shown to the user.
    std::vector<std::string> Shown;

    TSessionServices Services() {
        TSessionServices s;
        s.Whitelist = &Whitelist;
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

    // The answer a request gets, as the client would give it. A request of
    // id 0 gets none (it is only recorded).
    TSessionAnswer AnswerFor(const TSessionRequest& request) {
        TSessionAnswer answer;
        if (std::holds_alternative<rq::CheckServer>(request.Body)) {
            answer = Server.CheckServer();
        } else if (std::holds_alternative<rq::Authorize>(request.Body)) {
            answer = Server.Authorize();
        } else if (const auto* stamp = std::get_if<rq::Stamp>(&request.Body)) {
            answer = Server.Stamp(*stamp);
        } else if (const auto* bypass = std::get_if<rq::AskBypassServer>(&request.Body)) {
            EXPECT_EQ(bypass->Wording, TNoValidateWording::nwOutgoing);
            answer = Questions.Ask("bypass", true);
        } else if (const auto* send = std::get_if<rq::AskSendWithoutStamp>(&request.Body)) {
            answer = Questions.Ask(send->Text, send->NotResponding);
        } else if (const auto* message = std::get_if<rq::ShowMessage>(&request.Body)) {
            Shown.push_back(message->Text);
        } else {
            ADD_FAILURE() << "a request an SMTP session never makes";
        }
        answer.Id = request.Id;
        return answer;
    }
};

// Feeds one session, collecting what it does, and answers its requests.
class TSmtpDriver {
public:
    TSmtpDriver(TSmtpWorld& world, TSmtpSession& session, bool byteByByte)
        : World(world), Session(session), ByteByByte(byteByByte) {}

    // The session's start (as the socket layer calls it first).
    void Begin() {
        TSessionOutput out;
        Session.Begin(out);
        Apply(out);
    }

    void Step(const TStep& step) {
        if (step.From == TStep::Ticks) {
            for (int i = 0; i < step.Count; ++i) {
                TSessionOutput out;
                Session.Tick(out);
                Apply(out);
            }
        } else {
            // The provider speaks only on a connection the session asked for.
            if (step.From == TStep::Provider) {
                EXPECT_TRUE(Driven.ProviderConnected) << "the provider is not connected";
            }
            std::vector<std::string> chunks;
            if (ByteByByte)
                for (char c : step.Text)
                    chunks.emplace_back(1, c);
            else
                chunks.push_back(step.Text);
            for (std::string& chunk : chunks) {
                TSessionOutput out;
                if (step.From == TStep::MailProgram)
                    Session.FromMailProgram(std::move(chunk), out);
                else
                    Session.FromProvider(std::move(chunk), out);
                Apply(out);
            }
        }
        Driven.ProviderAfterStep.push_back(Driven.ToProvider);
        Driven.HeldAfterStep.push_back(Session.HeldFrom(TPeer::MailProgram));
    }
    void Steps(const std::vector<TStep>& steps) {
        for (const TStep& step : steps)
            Step(step);
    }

    // The requests the session asked that wait for their answers (all of
    // them while HoldAnswers is set), oldest first.
    std::vector<TSessionRequest> Waiting;
    // Requests are answered after the input that asked them, unless this
    // is set: then the test lets them go with AnswerWaiting.
    bool HoldAnswers = false;
    // Answers the waiting request of index i (its answer made by the fakes
    // unless one is given), as the client would, later.
    void AnswerWaiting(size_t i, std::optional<TSessionAnswer> answer = std::nullopt) {
        const TSessionRequest request = Waiting.at(i);
        Waiting.erase(Waiting.begin() + static_cast<long>(i));
        TSessionAnswer reply = answer ? *answer : World.AnswerFor(request);
        reply.Id = request.Id;
        TSessionOutput out;
        Session.Answer(reply, out);
        Apply(out);
    }

    TSmtpWorld& World;
    TSmtpSession& Session;
    const bool ByteByByte;
    TDriven Driven;

private:
    void Apply(TSessionOutput& out) {
        for (const TSessionOutput::TSend& send : out.Sends)
            (send.To == TPeer::Provider ? Driven.ToProvider : Driven.ToMailProgram) += send.Text;
        Driven.Closed = Driven.Closed || out.Close;
        Driven.ProviderConnected = Driven.ProviderConnected || out.ConnectProvider;
        if (out.TickMs >= 0)
            Driven.TickMs = out.TickMs;
        Driven.Errors.insert(Driven.Errors.end(), out.Errors.begin(), out.Errors.end());
        for (const TSessionRequest& request : out.Requests) {
            if (request.Id == 0)
                World.AnswerFor(request); // recorded, not answered
            else
                Waiting.push_back(request);
        }
        // The client answers later: after the input that asked, each
        // answer's own requests in turn.
        if (HoldAnswers || Answering_)
            return;
        Answering_ = true;
        while (!Waiting.empty() && !HoldAnswers)
            AnswerWaiting(0);
        Answering_ = false;
    }

    bool Answering_ = false;
};

inline TDriven Drive(TSmtpWorld& world, TSmtpSession& session, const std::vector<TStep>& steps,
                     bool byteByByte) {
    TSmtpDriver driver(world, session, byteByByte);
    driver.Begin();
    driver.Steps(steps);
    return driver.Driven;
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
        const TDriven driven = Drive(world, session, steps, byteByByte);
        check(world, driven, session);
    }
}
