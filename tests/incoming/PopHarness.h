#pragma once
// A POP3 session engine between a scripted mail program and the fake
// provider's mailbox, without sockets. What the engine sends to the
// provider is answered line by line by the provider's own dialogue, and
// every reply is fed back to the engine whole or one byte at a time.
#include "client/incoming/uPopData3Session.h"
#include "client/session/uAccountRecord.h"
#include "tests/incoming/PopFakes.h"
#include "tests/support/FakeProvider.h"
#include "tests/support/TestHome.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

enum class TFeed { Whole, ByteByByte };

class TPopHarness {
public:
    explicit TPopHarness(TFeed feed = TFeed::Whole) : Feed(feed) {
        Account.Name = "Home";
        Account.EmailAddress = "me@home.test";
        Account.Serial = 1;
        Filter.Settings.ResponseMessages = rmNone;
    }
    ~TPopHarness() { Session.reset(); }

    // A new session on the account (and a new connection to the provider);
    // without greet the provider's greeting is left to the test (Greet).
    void Open(bool greet = true) {
        Session.reset();
        Got.clear();
        ProviderClosed = Closed = DestroyAsked = false;
        ProviderWrites.clear();
        Unanswered.clear();
        CommandsSent_ = RepliesFed_ = 0;
        Session = std::make_unique<TPopSession>(&Account, Filter.Services(Clock, Home.Path()));
        Session->NowMs = [this] { return Now; };
        Session->ClientConnected = [this] { return Connected; };
        Session->OnScheduleDestroy = [this] { DestroyAsked = true; };
        Dialogue = std::make_unique<TFakePop3Dialogue>(Provider);
        if (greet)
            Greet();
    }
    void Greet() { FromProvider(Dialogue->Greeting()); }

    // Text from the mail program.
    void Send(const std::string& text) {
        for (const std::string& piece : Pieces(text)) {
            TSessionOutput out;
            Session->FromMailProgram(piece, out);
            Apply(out);
        }
    }

    // Time passes.
    void Advance(std::int64_t ms) {
        Now += ms;
        TSessionOutput out;
        Session->Tick(out);
        Apply(out);
    }

    // Text from the provider that it sends of its own accord.
    void FromProvider(const std::string& text) {
        for (const std::string& piece : Pieces(text)) {
            TSessionOutput out;
            Session->FromProvider(piece, out);
            Apply(out);
        }
    }

    // Everything the mail program has received, and forgets it.
    std::string Take() { return std::exchange(Got, std::string()); }

    // The requests the session asked and that wait for their answers (all
    // of them, when HoldAnswers is set), oldest first.
    std::vector<TSessionRequest> Waiting;
    // Requests are answered (by the filter's parts) after the input that
    // asked them, unless this is set: then the test answers them itself.
    bool HoldAnswers = false;
    // Answers the waiting request of index i (its answer made by the
    // filter unless one is given), as the client would, later.
    void AnswerWaiting(size_t i, std::optional<TSessionAnswer> answer = std::nullopt) {
        const TSessionRequest request = Waiting.at(i);
        Waiting.erase(Waiting.begin() + static_cast<long>(i));
        TSessionAnswer reply = answer ? *answer : Filter.AnswerFor(request);
        reply.Id = request.Id;
        TSessionOutput out;
        Session->Answer(reply, out);
        Apply(out);
    }

    TFeed Feed;
    TTestHome Home;
    TManualClock Clock;
    TFakeFilter Filter;
    TAccountRecord Account;
    TFakeProvider Provider{TFakeProtocol::Pop3};
    std::unique_ptr<TFakePop3Dialogue> Dialogue;
    std::unique_ptr<TPopSession> Session;
    std::int64_t Now = 1000000;
    bool Connected = true;
    std::string Got;
    // Everything sent to the provider, answered or not.
    std::string SentToProvider;
    // The command lines of each output that wrote to the provider, one
    // entry per write: what a socket would send in one go.
    std::vector<std::vector<std::string>> ProviderWrites;
    // For each reply of the provider, in turn: how many commands the
    // session had sent that were not answered yet, the one replied to
    // included. 1 throughout: the session waited for every reply.
    std::vector<int> Unanswered;
    std::vector<std::string> Trace;
    std::vector<std::string> Raised;
    bool ProviderClosed = false, Closed = false, DestroyAsked = false;

private:
    std::vector<std::string> Pieces(const std::string& text) const {
        if (Feed == TFeed::Whole)
            return {text};
        std::vector<std::string> pieces;
        for (char c : text)
            pieces.emplace_back(1, c);
        return pieces;
    }

    void Apply(TSessionOutput& out) {
        Trace.insert(Trace.end(), out.Trace.begin(), out.Trace.end());
        if (out.Close)
            Closed = true;
        std::vector<std::string> written;
        for (const TSessionOutput::TSend& send : out.Sends) {
            if (send.To == TPeer::MailProgram) {
                Got += send.Text;
            } else {
                ToProvider_ += send.Text;
                SentToProvider += send.Text;
                for (size_t from = 0, end; (end = send.Text.find('\n', from)) != std::string::npos;
                     from = end + 1) {
                    std::string line = send.Text.substr(from, end - from);
                    if (!line.empty() && line.back() == '\r')
                        line.pop_back();
                    written.push_back(std::move(line));
                }
            }
        }
        if (!written.empty()) {
            CommandsSent_ += static_cast<int>(written.size());
            ProviderWrites.push_back(std::move(written));
        }
        if (std::optional<std::string> error = Session->TakeRaisedError())
            Raised.push_back(*error);
        for (const TSessionRequest& request : out.Requests) {
            if (request.Id == 0)
                Filter.AnswerFor(request); // recorded, not answered
            else
                Waiting.push_back(request);
        }
        // The client answers later: after the input that asked.
        if (!HoldAnswers && !AnsweringRequests_) {
            AnsweringRequests_ = true;
            while (!Waiting.empty() && !HoldAnswers)
                AnswerWaiting(0);
            AnsweringRequests_ = false;
        }
        // The provider answers line by line, each reply in turn.
        if (Answering_)
            return;
        Answering_ = true;
        size_t end;
        while (!ProviderClosed && (end = ToProvider_.find('\n')) != std::string::npos) {
            std::string line = ToProvider_.substr(0, end);
            ToProvider_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            bool close = false;
            const std::string reply = Dialogue->Answer(line, close);
            Unanswered.push_back(CommandsSent_ - RepliesFed_++);
            FromProvider(reply);
            if (close) {
                // As the socket layer does: a last word, then the end.
                ProviderClosed = true;
                TSessionOutput last;
                Session->ProviderEnded(last);
                for (const TSessionOutput::TSend& send : last.Sends)
                    if (send.To == TPeer::MailProgram)
                        Got += send.Text;
                Session->Ended();
            }
        }
        Answering_ = false;
    }

    std::string ToProvider_;
    int CommandsSent_ = 0;
    int RepliesFed_ = 0;
    bool Answering_ = false;
    bool AnsweringRequests_ = false;
};
