// Classification of waiting mail, the marks on retrieved messages and the
// end-of-session work, through the POP3 session engine against the fake
// provider's mailbox. Stamps are real: the reference central server issues
// them over UDP and the client's own requests validate them. Every
// dialogue is fed whole and again one byte at a time.
#include "client/responses/fRecruiterCore.h"
#include "client/responses/uChallengeToken.h"
#include "client/responses/uSentlist.h"
#include "client/responses/uStringListFix.h"
#include "platform/Prompter.h"
#include "tests/incoming/PopHarness.h"
#include "tests/server/CentralProcess.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

const TFeed kFeeds[] = {TFeed::Whole, TFeed::ByteByByte};

std::string FeedName(TFeed feed) {
    return feed == TFeed::Whole ? "whole" : "byte by byte";
}

constexpr char kOwnAddress[] = "me@home.test";

// No desktop keyring in these tests.
class TNoKeyring : public TSecretStore {
public:
    TAnswer Read(const std::string&, std::string&) override { return saNoKeyring; }
    bool Write(const std::string&, const std::string&) override { return false; }
};

// The client's challenge sender, writing through the account's provider
// SMTP server: a fake one served by this thread's event loop.
class TSmtpResponses {
public:
    explicit TSmtpResponses(TPopHarness& h) : Sender(h.Home.Path(), h.Clock, Prompter) {
        Smtp.Start(TFakeProvider::ThisThread);
        h.Account.SmtpHost = "127.0.0.1";
        h.Account.OldSmtpPort = Smtp.Port();
        h.Account.SmtpSecurity = "None";
        Sender.SetKeyring(std::make_unique<TNoKeyring>());
        h.Filter.Sender = [this](const TResponseBatch& batch) { Sender.SendBatch(batch); };
    }
    std::vector<std::string> Recipients() const {
        std::vector<std::string> to;
        for (const TFakeMail& mail : Smtp.Mails())
            to.insert(to.end(), mail.Recipients.begin(), mail.Recipients.end());
        return to;
    }

    TFakeProvider Smtp{TFakeProtocol::Smtp};
    TScriptedPrompter Prompter;
    TRecruiterSender Sender;
};

// The central server: it issues stamps (for the account's address, as an
// outgoing message to it would get one) and answers the session's
// validations of them.
class TCentralStamps {
public:
    explicit TCentralStamps(TFakeFilter& filter) : Central_({"--commercial", "127.0.0.2"}) {
        filter.Validate = [this](const std::string& value, const std::string& address) {
            return Validate(value, address);
        };
    }

    // "x-CORVESSA: <code>:<host> (<tag>)" for a message to recipient, from a
    // sender the server counts as commercial or not.
    std::string Stamp(bool commercial, const std::string& recipient = kOwnAddress) {
        TDatagramClient client(commercial ? "127.0.0.2" : "127.0.0.1");
        const std::string authorization = client.Ask(Central_.AuthPort, "AUTHORIZE");
        const std::string code = authorization.substr(0, authorization.find(','));
        const std::string header =
            client.Ask(Central_.ForewardPort, "STAMP " + code + ":" + recipient);
        EXPECT_TRUE(IsStampHeader(header)) << header;
        return header;
    }
    static std::string Value(const std::string& header) {
        return header.substr(header.find(':') + 2);
    }
    size_t Validations() const { return Central_.Requests("validate").size(); }

    // VALIDATE of the value's code for the address, as the client's
    // request sends it.
    TServerOutcome Validate(const std::string& value, const std::string& address) {
        TDatagramClient client("127.0.0.1");
        TServerOutcome outcome;
        outcome.Kind = TServerOutcome::okReply;
        outcome.Reply =
            client.Ask(Central_.VerifyPort,
                       "VALIDATE " + TrimText(value.substr(0, value.find(':'))) + ":" + address);
        return outcome;
    }

private:
    TCentralProcess Central_;
};

// A central server whose every reply to a validation is reply.
std::function<TServerOutcome(const std::string&, const std::string&)>
Replying(const std::string& reply) {
    return [reply](const std::string&, const std::string&) {
        TServerOutcome outcome;
        outcome.Kind = TServerOutcome::okReply;
        outcome.Reply = reply;
        return outcome;
    };
}

std::string Message(const std::string& headers, const std::string& body = "body\r\n") {
    return headers + "\r\n" + body;
}

// Puts address on the invitation list of account 1, sent days ago.
void Invite(TPopHarness& h, const std::string& address, int daysAgo) {
    TSentlist lists(h.Home.Path(), 30, h.Clock);
    lists.Load(1);
    lists.AddEntry(address, std::to_string(h.Clock.Today() - daysAgo), "held");
    lists.SaveIfChanged();
}

void Prepare(TPopHarness& h, int msgHandling, int responses, std::vector<TFakeMessage> mailbox) {
    h.Provider.SetLogin("joe", "pw");
    h.Provider.SetMailbox(std::move(mailbox));
    h.Filter.Settings.MsgHandling = msgHandling;
    h.Filter.Settings.ResponseMessages = responses;
    h.Account.EmailAddress = kOwnAddress;
    if (h.Account.SmtpHost.empty())
        h.Account.SmtpHost = "smtp.home.test";
}

std::vector<std::string> Entries(const TSaveStringList& list) {
    std::vector<std::string> entries;
    for (int i = 0; i < list.Count(); ++i)
        entries.push_back(list.Strings(i));
    return entries;
}

bool Has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

struct TRow {
    int Number; // the row of the decision table
    std::string From, Subject;
    std::string Headers; // before From and Subject
    std::string Body;
    char Class;
    bool Shown, Deleted;
    bool Listed;   // on ResponseList after the scan
    bool Answered; // invited at QUIT
};

// One message per row of the decision table, in challenge mode with bad
// mail held: each gets its class, display number and delete flag, and its
// sender is answered or not.
//
// ResponseList after the scan holds the senders the header scan put there
// (rows 13 and 15) as the preview's list sync leaves it: every sender of a
// message still classed "A" is on it, a self-reference is not. At QUIT the
// senders whose mail is deleted are taken off, and the sender skips those
// answered before (row 12), so only row 15 is answered.
TEST(PopClassifyTest, EveryRowOfTheDecisionTable) {
    for (TFeed feed : kFeeds) {
        SCOPED_TRACE(FeedName(feed));
        TPopHarness h(feed);
        TCentralStamps central(h.Filter);
        TSmtpResponses responses(h);
        const std::string stamp = central.Stamp(false) + "\r\n";
        const std::string commercial = central.Stamp(true) + "\r\n";
        auto returnPost = [&] {
            return "x-KVZReturnPost: " + TCentralStamps::Value(central.Stamp(false)) + "\r\n";
        };
        // clang-format off
        const std::vector<TRow> rows = {
            {1, "Sam <s1@far.test>", "stamped", stamp, "", 'G', true, false, false, false},
            {2, "s2@shop.test", "offer", commercial, "", 'C', true, false, false, false},
            {3, "w3@x.test", "answer 3", returnPost(), "", 'R', false, true, false, false},
            {4, "p4@x.test", "answer 4", returnPost(), "", 'R', false, true, false, false},
            {5, "r5@x.test", "answer 5", returnPost(), "", 'R', true, false, false, false},
            {6, "Mail Delivery System <MAILER-DAEMON@mx.test>",
             "Mail Delivery Failed: returning message to sender", "",
             "This message was created automatically.\r\n\r\n  p6@x.test\r\n    unknown user\r\n",
             'I', false, true, false, false},
            {7, "bounces@mx.test", "Undeliverable: hi", "x-Failed-Recipients: p7@x.test\r\n", "",
             'A', false, true, true, false},
            {8, "postmaster@friend.test", "Delivery Status Notification (Failure)", "",
             "  nobody@else.test\r\n", 'W', true, false, false, false},
            // A notice is never answered: "B" where the unknown-sender
            // class would be "A".
            {9, "Mailer-Daemon@mx.test", "Mail Delivery Failure", "", "  nobody@else.test\r\n",
             'B', true, false, false, false},
            {10, "W10 <W10@x.test>", "friend", "", "", 'W', true, false, false, false},
            {11, "p11@x.test", "expired", "", "", 'B', false, true, false, false},
            {12, "p12@x.test", "again", "", "", 'A', false, false, true, false},
            // Held, not deleted, where bad mail is held; never answered.
            {13, kOwnAddress, "to myself", "", "", 'S', false, false, false, false},
            {14, "Nobody", "no address", "", "", 'B', false, false, false, false},
            {15, "stranger@x.test", "hello", "", "", 'A', false, false, true, true},
        };
        // clang-format on
        std::vector<TFakeMessage> mailbox;
        for (const TRow& row : rows)
            mailbox.push_back(
                {Message(row.Headers + "From: " + row.From + "\r\nSubject: " + row.Subject + "\r\n",
                         row.Body.empty() ? "body\r\n" : row.Body),
                 "u" + std::to_string(row.Number)});
        Prepare(h, mhHoldBad, rmChallenge, mailbox);
        h.Filter.White = {"w3@x.test", "postmaster@friend.test", "w10@x.test"};
        for (const char* pending : {"p4@x.test", "p6@x.test", "p7@x.test", "p12@x.test"})
            Invite(h, pending, 1);
        Invite(h, "p11@x.test", 4);
        // The session reads its lists with a longer hold time than the one
        // the user has set since: p11 is still invited, but too long ago.
        h.Filter.Settings.Holdtime = 5;
        h.Open();
        h.Filter.Settings.Holdtime = 3;
        h.Send("USER joe\r\nPASS pw\r\nSTAT\r\n");

        const TDynamicMessageArray& records = *h.Session->MessageList().Records;
        const std::vector<std::string> listed = Entries(h.Session->ResponseList());
        ASSERT_EQ(records.size(), rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            const TRow& row = rows[i];
            SCOPED_TRACE("row " + std::to_string(row.Number));
            EXPECT_EQ(records[i].Class, row.Class);
            EXPECT_EQ(records[i].DisplayNumber != 0, row.Shown);
            EXPECT_EQ(records[i].DeleteFlag, row.Deleted);
            EXPECT_EQ(Has(listed, "<" + records[i].Sender + ">" + row.Subject), row.Listed);
        }
        EXPECT_EQ(listed.size(), 3u);
        EXPECT_EQ(central.Validations(), 5u);
        EXPECT_EQ(h.Filter.Validations, 5);
        // The answer to a challenge whitelists its sender.
        EXPECT_TRUE(h.Filter.White.count("p4@x.test"));

        h.Send("QUIT\r\n");
        EXPECT_EQ(h.Provider.DeletedUids(),
                  (std::vector<std::string>{"u3", "u4", "u6", "u7", "u11"}));
        TSentlist lists(h.Home.Path(), 30, h.Clock);
        lists.Load(1);
        for (const TRow& row : rows) {
            if (!row.Answered)
                continue;
            const std::string& sender = records[static_cast<size_t>(row.Number) - 1].Sender;
            EXPECT_TRUE(lists.Contains(sender)) << row.Number;
            EXPECT_EQ(lists.AgeInDays(sender), 0) << row.Number;
        }
        // Besides: p12, answered a day ago and not again; p6 and p7, whose
        // challenges came back. p4 answered, p11 expired.
        EXPECT_EQ(lists.Count(), 4);
        EXPECT_EQ(lists.AgeInDays("p12@x.test"), 1);
        EXPECT_TRUE(lists.Contains("p6@x.test"));
        EXPECT_TRUE(lists.Contains("p7@x.test"));
        EXPECT_EQ(lists.ToDelete.Count(), 0); // acted on, and cleared
    }
}

// Mail that no person sent is held like any other, but its sender is
// never answered: the sender of such mail is mostly forged.
TEST(PopClassifyTest, AutomaticAndListMailIsNeverAnswered) {
    struct TCase {
        std::string Headers;
        std::string From;
        char Class;
        bool Shown, Answered;
    };
    const TCase cases[] = {
        {"List-Id: <news.lists.test>\r\n", "news@lists.test", 'B', false, false},
        {"List-Unsubscribe: <mailto:off@lists.test>\r\n", "a@lists.test", 'B', false, false},
        {"Precedence: bulk\r\n", "b@bulk.test", 'B', false, false},
        {"Precedence: List\r\n", "c@bulk.test", 'B', false, false},
        {"Precedence: junk\r\n", "d@bulk.test", 'B', false, false},
        {"Auto-Submitted: auto-replied\r\n", "away@x.test", 'B', false, false},
        {"Auto-Submitted: auto-generated; owner-email=x@y.test\r\n", "robot@x.test", 'B', false,
         false},
        {"", "<>", 'B', false, false}, // no address: held, never answered
        {"", "MAILER-DAEMON@mx.test", 'B', true, false},
        // A person's mail, with the headers some programs add to it.
        {"Auto-Submitted: no\r\nPrecedence: first-class\r\n", "person@x.test", 'A', false, true},
    };
    for (TFeed feed : kFeeds) {
        SCOPED_TRACE(FeedName(feed));
        TPopHarness h(feed);
        TFakeResponses responses;
        h.Filter.Responses = &responses;
        std::vector<TFakeMessage> mailbox;
        for (const TCase& c : cases)
            mailbox.push_back({Message(c.Headers + "From: " + c.From + "\r\nSubject: s\r\n"), ""});
        Prepare(h, mhHoldBad, rmChallenge, mailbox);
        h.Open();
        h.Send("USER joe\r\nPASS pw\r\nSTAT\r\nQUIT\r\n");
        const TDynamicMessageArray& records = *h.Session->MessageList().Records;
        ASSERT_EQ(records.size(), std::size(cases));
        for (size_t i = 0; i < records.size(); ++i) {
            SCOPED_TRACE(cases[i].Headers + cases[i].From);
            EXPECT_EQ(records[i].Class, cases[i].Class);
            EXPECT_EQ(records[i].DisplayNumber != 0, cases[i].Shown);
        }
        ASSERT_EQ(responses.Batches.size(), 1u);
        EXPECT_EQ(responses.Batches[0].Senders, std::vector<std::string>{"<person@x.test>s"});
        EXPECT_TRUE(h.Provider.DeletedUids().empty());
    }
}

// Headers are read whole: a folded header with its continuation lines, a
// header line that looks like a status line, and senders in their usual
// forms.
TEST(PopClassifyTest, HeadersAreReadWhole) {
    const std::vector<TFakeMessage> mailbox = {
        {Message("From: A very long display name that the sender's program\r\n"
                 "\tfolded <Folded@X.test>\r\nSubject: first part\r\n  second part\r\n"),
         "a"},
        {Message("-ERR: not a status line\r\nFrom: b@x.test\t(Bob)\r\nSubject:no blank\r\n"), "b"},
        {Message("From: \"Doe, John\" <j@d.test>\r\nSubject: three\r\n"), "c"},
    };
    for (TFeed feed : kFeeds) {
        SCOPED_TRACE(FeedName(feed));
        TPopHarness h(feed);
        Prepare(h, mhHoldBad, rmNone, mailbox);
        h.Open();
        h.Send("USER joe\r\nPASS pw\r\nSTAT\r\n");
        const TDynamicMessageArray& records = *h.Session->MessageList().Records;
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[0].Sender, "Folded@X.test");
        EXPECT_EQ(records[0].Subject, "first part  second part");
        EXPECT_EQ(records[1].Sender, "b@x.test");
        EXPECT_EQ(records[1].Subject, "no blank");
        EXPECT_EQ(records[2].Sender, "j@d.test");
        for (const rMessage& record : records)
            EXPECT_FALSE(record.DeleteFlag) << record.Sender;
    }
}

// A stamp confirmed once is not sent to the server again while its
// message waits; one confirmed as commercial counts as good from then on.
TEST(PopClassifyTest, ConfirmedStampsAreKeptForTheAccount) {
    TPopHarness h;
    TCentralStamps central(h.Filter);

    const std::vector<TFakeMessage> mailbox = {
        {Message(central.Stamp(false) + "\r\nFrom: a@x.test\r\nSubject: one\r\n"), "u1"},
        {Message(central.Stamp(true) + "\r\nFrom: b@x.test\r\nSubject: two\r\n"), "u2"},
        // Issued for somebody else: refused, and asked about again.
        {Message(central.Stamp(false, "other@x.test") + "\r\nFrom: c@x.test\r\nSubject: 3\r\n"),
         "u3"},
    };
    // Bad mail shown too: every session reads every message again.
    Prepare(h, mhMarkAll, rmNone, mailbox);
    for (const char* classes : {"GCB", "GGB"}) {
        SCOPED_TRACE(classes);
        h.Open();
        h.Send("USER joe\r\nPASS pw\r\nSTAT\r\nQUIT\r\n");
        const TDynamicMessageArray& records = *h.Session->MessageList().Records;
        ASSERT_EQ(records.size(), 3u);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(records[i].Class, classes[i]) << i;
    }
    EXPECT_EQ(central.Validations(), 4u);
}

// The central server does not answer a validation: the user is asked once
// per session. "DON'T VALIDATE" classifies the messages without their
// stamps; "TRY LATER" ends the session with a temporary failure and nothing
// deleted.
TEST(PopClassifyTest, AValidationWithoutAnswerAsksTheUserOnce) {
    for (bool bypass : {true, false}) {
        for (TFeed feed : kFeeds) {
            SCOPED_TRACE(std::string(bypass ? "don't validate, " : "try later, ") + FeedName(feed));
            TPopHarness h(feed);
            const std::string stamp = "x-CORVESSA: 0123:localhost (Corvessa)\r\n";
            TFakeQuestions questions;
            questions.Bypass = bypass;
            h.Filter.Questions = &questions;
            Prepare(h, mhDeleteBad, rmNone,
                    {{Message(stamp + "From: a@x.test\r\nSubject: one\r\n"), "u1"},
                     {Message("x-CORVESSA: 0456:localhost\r\nFrom: b@x.test\r\nSubject: two\r\n"),
                      "u2"},
                     {Message("From: c@x.test\r\nSubject: three\r\n"), "u3"}});
            h.Open();
            h.Send("USER joe\r\nPASS pw\r\n");
            h.Take();
            h.Send("STAT\r\nQUIT\r\n");
            EXPECT_EQ(questions.Asked, 1);
            if (bypass) {
                EXPECT_EQ(h.Take(), "+OK 0 0\r\n+OK fake POP3 server signing off (3 messages "
                                    "deleted)\r\n");
                EXPECT_EQ(h.Session->MessageList().Records->at(1).Class, 'B');
            } else {
                EXPECT_TRUE(h.Closed);
                EXPECT_TRUE(
                    h.Filter.IconShows("tip:Home- Process Verify Exception:\r\n"
                                       "Corvessa Server Not responding to Validation Request; "
                                       "try again later"));
                EXPECT_EQ(h.Provider.Commands().back(), "QUIT");
                EXPECT_TRUE(h.Provider.DeletedUids().empty());
                EXPECT_EQ(h.Take(), "-ERR [SYS/TEMP] Corvessa Server Not responding to "
                                    "Validation Request; try again later\r\n");
            }
        }
    }
}

// The stamps of a scan are checked at once, not one after the other, and
// their answers may come late, in any order, or never: each message is
// decided when its own answers are in and every message before it is
// decided, and meanwhile the mail program's commands wait.
TEST(PopClassifyTest, StampAnswersComeLateInAnyOrderOrNever) {
    for (TFeed feed : kFeeds) {
        SCOPED_TRACE(FeedName(feed));
        TPopHarness h(feed);
        std::vector<TFakeMessage> mailbox;
        for (char c : std::string("abc"))
            mailbox.push_back(
                {Message("x-CORVESSA: code" + std::string(1, c) +
                         ":localhost\r\nFrom: " + std::string(1, c) + "@x.test\r\nSubject: s\r\n"),
                 std::string("u") + c});
        Prepare(h, mhHoldBad, rmNone, mailbox);
        h.HoldAnswers = true;
        h.Open();
        h.Send("USER joe\r\nPASS pw\r\n");
        h.Take();
        h.Send("STAT\r\nNOOP\r\n");
        // All three are asked before any answer.
        ASSERT_EQ(h.Waiting.size(), 3u);
        auto reply = [](const std::string& text) {
            TSessionAnswer answer;
            answer.Outcome.Kind = TServerOutcome::okReply;
            answer.Outcome.Reply = text;
            return answer;
        };
        h.AnswerWaiting(2, reply("OK")); // the last message's first
        EXPECT_EQ(h.Got, "");
        h.AnswerWaiting(0, reply("NO")); // the first: refused
        EXPECT_EQ(h.Got, "");
        // The second is never answered: it counts as unanswered in time.
        h.Advance(TPopSession::kValidationMs - 1);
        EXPECT_EQ(h.Got, "");
        h.Advance(1);
        // The user is asked once what to do without the server; nobody is
        // there to answer.
        ASSERT_EQ(h.Waiting.size(), 2u);
        EXPECT_TRUE(std::holds_alternative<rq::AskBypassServer>(h.Waiting[1].Body));
        EXPECT_EQ(h.Got, "");
        TSessionAnswer unasked;
        unasked.Unasked = true;
        h.AnswerWaiting(1, unasked);
        // The check that never came comes after all: too late to change
        // anything.
        h.AnswerWaiting(0, reply("OK"));
        const TDynamicMessageArray& records = *h.Session->MessageList().Records;
        EXPECT_EQ(std::string({records[0].Class, records[1].Class, records[2].Class}), "BUG");
        // The one good message is shown, and the NOOP that waited is answered.
        const std::string got = h.Take();
        EXPECT_EQ(got.substr(0, 6), "+OK 1 ") << got;
        EXPECT_EQ(got.substr(got.size() - 5), "+OK\r\n") << got;
    }
}

// More stamps than may be checked at once: the checks go out as far as the
// bound allows and one more with each answer, the mail program waits, and
// every message is decided once the last answer is in.
TEST(PopClassifyTest, StampChecksInFlightAreBounded) {
    constexpr size_t kBound = TPopSession::kValidationsInFlight;
    constexpr size_t kCount = kBound + 8;
    std::vector<TFakeMessage> mailbox;
    for (size_t i = 1; i <= kCount; ++i)
        mailbox.push_back(
            {Message("x-CORVESSA: code" + std::to_string(i) + ":localhost\r\nFrom: s" +
                     std::to_string(i) + "@x.test\r\nSubject: s\r\n"),
             "u" + std::to_string(i)});
    TSessionAnswer ok;
    ok.Outcome.Kind = TServerOutcome::okReply;
    ok.Outcome.Reply = "OK";
    for (TFeed feed : kFeeds) {
        SCOPED_TRACE(FeedName(feed));
        TPopHarness h(feed);
        Prepare(h, mhHoldBad, rmNone, mailbox);
        h.HoldAnswers = true;
        h.Open();
        h.Send("USER joe\r\nPASS pw\r\n");
        h.Take();
        h.Send("STAT\r\n");
        // Every header is read; the checks wait.
        EXPECT_EQ(h.Provider.Commands().back(), "TOP " + std::to_string(kCount) + " 0");
        EXPECT_EQ(h.Waiting.size(), kBound);
        size_t answered = 0;
        while (!h.Waiting.empty() && answered < kCount) {
            EXPECT_EQ(h.Got, "");
            h.AnswerWaiting(0, ok);
            ++answered;
            EXPECT_EQ(h.Waiting.size(), std::min(kBound, kCount - answered));
        }
        EXPECT_EQ(answered, kCount);
        EXPECT_EQ(h.Take().substr(0, 7), "+OK " + std::to_string(kCount) + " ");
        for (const rMessage& record : *h.Session->MessageList().Records)
            EXPECT_EQ(record.Class, 'G');
    }
}

struct TMarkCase {
    const char* Name;
    std::string Headers; // of the retrieved message
    char Class;
    bool Shown;
    bool AddHeader;
    int MsgHandling;
    std::string Expected; // its headers as the mail program gets them
};

// The subject of a retrieved message carries its mark, or a marker header
// goes before it; the body is never touched.
TEST(PopClassifyTest, RetrievedMessagesCarryTheirMark) {
    const std::string stamp = "x-CORVESSA: 0123:localhost (Corvessa)\r\n";
    // clang-format off
    const TMarkCase cases[] = {
        {"good", "Subject: hi\r\n", 'G', true, false, mhMarkAll, "Subject: [G] hi\r\n"},
        {"good with tag", stamp + "Subject: hi\r\n", 'G', true, false, mhHoldBad,
         stamp + "Subject: [Corvessa] hi\r\n"},
        {"commercial with tag", stamp + "Subject: hi\r\n", 'C', true, false, mhMarkAll,
         stamp + "Subject: [C] hi\r\n"},
        {"questionable", "X-Corvessa: 0123:localhost\r\nSubject: hi\r\n", 'B', false, false,
         mhMarkAll, "X-Corvessa: 0123:localhost\r\nSubject: [Q] hi\r\n"},
        {"old mark", "Subject: [B] hi [Corvessa]\r\n", 'W', true, false, mhDeleteBad,
         "Subject: [W]  hi [Corvessa]\r\n"},
        {"old tag", stamp + "Subject: [Corvessa] hi\r\n", 'G', true, false, mhMarkAll,
         stamp + "Subject: [Corvessa]  hi\r\n"},
        {"lower case class", "Subject: hi\r\n", 'a', true, false, mhMarkAll, "Subject: [a] hi\r\n"},
        {"no blank", "Subject:hi there\r\n", 'G', true, false, mhMarkAll,
         "Subject: [G] hi there\r\n"},
        {"folded", "Subject: hi\r\n there\r\n", 'G', true, false, mhMarkAll,
         "Subject: [G] hi\r\n there\r\n"},
        {"header", "Subject: hi\r\n", 'G', true, true, mhMarkAll,
         "x-KVZMarker: [G] \r\nSubject: hi\r\n"},
        {"questionable header", stamp + "Subject: hi\r\n", 'B', false, true, mhMarkAll,
         stamp + "x-KVZMarker: [Q]\r\nSubject: hi\r\n"},
        {"bad mail shown", "Subject: hi\r\n", 'B', false, false, mhShowBad, "Subject: hi\r\n"},
        {"no filter", "Subject: hi\r\n", 'B', false, false, mhNoFilter, "Subject: hi\r\n"},
    };
    // clang-format on
    // The body is never marked; the provider sends its ".dot" as "..dot".
    const std::string body = "Subject: [X] not a header\r\n.dot\r\n";
    for (const TMarkCase& c : cases) {
        for (TFeed feed : kFeeds) {
            SCOPED_TRACE(std::string(c.Name) + ", " + FeedName(feed));
            TPopHarness h(feed);
            const std::string text = Message("From: a@x.test\r\n" + c.Headers, body);
            Prepare(h, c.MsgHandling, rmNone, {{text, "u1"}});
            h.Filter.Settings.AddHeader = c.AddHeader;
            h.Open();
            h.Send("USER joe\r\nPASS pw\r\nSTAT\r\n");
            rMessage& record = h.Session->MessageList().Records->at(0);
            record.Class = c.Class;
            record.DisplayNumber = c.Shown ? 1 : 0;
            h.Take();
            h.Send("RETR 1\r\n");
            EXPECT_EQ(h.Take(), "+OK " + std::to_string(text.size()) + " octets\r\n" +
                                    "From: a@x.test\r\n" + c.Expected +
                                    "\r\nSubject: [X] not a header\r\n..dot\r\n.\r\n");
            // A TOP reply is the same message to the mail program.
            for (const char* lines : {"0", "99999999"}) {
                h.Send(std::string("TOP 1 ") + lines + "\r\n");
                EXPECT_EQ(h.Take(), "+OK top of message follows\r\nFrom: a@x.test\r\n" +
                                        c.Expected +
                                        (*lines == '0' ? "\r\n.\r\n"
                                                       : "\r\nSubject: [X] not a header\r\n"
                                                         "..dot\r\n.\r\n"))
                    << lines;
            }
        }
    }
}

// At QUIT the senders that are to be answered go to the challenge sender
// in one batch, with the account's details; nobody whose mail is deleted,
// and nothing while another batch is under way.
TEST(PopClassifyTest, UnknownSendersAreAnsweredAtQuit) {
    struct TCase {
        const char* Name;
        int MsgHandling, Responses;
        bool Busy;
        bool Sent;
    };
    const TCase cases[] = {
        {"challenge", mhHoldBad, rmChallenge, false, true},
        {"recruitment", mhDeleteBad, rmRecruit, false, true},
        {"recruitment, mail shown", mhMarkAll, rmRecruit, false, true},
        {"recruitment without a filter", mhNoFilter, rmRecruit, false, false},
        {"none", mhHoldBad, rmNone, false, false},
        {"sender busy", mhHoldBad, rmChallenge, true, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TPopHarness h;
        TFakeResponses responses;
        responses.Busy = c.Busy;
        h.Filter.Responses = &responses;
        Prepare(h, c.MsgHandling, c.Responses,
                {{Message("From: u@x.test\r\nSubject: hi\r\n"), "u1"},
                 {Message("From: me@home.test\r\nSubject: self\r\n"), "u2"},
                 {Message("From: u@x.test\r\nSubject: again\r\n"), "u3"}});
        h.Home.WriteFile("recruit-1.txt", "Join us.\r\n");
        h.Open();
        h.Send("USER joe\r\nPASS pw\r\nSTAT\r\nQUIT\r\n");
        ASSERT_EQ(responses.Batches.size(), c.Sent ? 1u : 0u);
        if (!c.Sent)
            continue;
        const TResponseBatch& batch = responses.Batches[0];
        EXPECT_EQ(batch.Senders, (std::vector<std::string>{"<u@x.test>again", "<u@x.test>hi"}));
        EXPECT_EQ(batch.SmtpHost, "smtp.home.test");
        EXPECT_EQ(batch.Port, 25);
        EXPECT_EQ(batch.OwnAddress, kOwnAddress);
        EXPECT_EQ(batch.Account, 1);
        EXPECT_EQ(batch.Credentials, "<joe>pw");
        EXPECT_EQ(batch.HoldDays, 3);
        EXPECT_EQ(batch.MessageFile, h.Home.File("recruit-1.txt"));
        EXPECT_EQ(batch.Challenge, c.Responses == rmChallenge);
    }
}

TEST(PopClassifyTest, RecruitmentWithoutAMessageFileIsTurnedOff) {
    TPopHarness h;
    TFakeResponses responses;
    h.Filter.Responses = &responses;
    Prepare(h, mhHoldBad, rmRecruit, {{Message("From: u@x.test\r\nSubject: hi\r\n"), "u1"}});
    h.Open();
    h.Send("USER joe\r\nPASS pw\r\nSTAT\r\nQUIT\r\n");
    EXPECT_TRUE(responses.Batches.empty());
    EXPECT_EQ(h.Filter.Messages,
              std::vector<std::string>{"Send Recruitment Message Option Disabled.\r\n"
                                       "A recruitement message file must be created.\r\n"
                                       "Create it as " +
                                       h.Home.File("recruit-1.txt") +
                                       " (\"Load or Modify Recruitment Message\" writes it "
                                       "there), then choose \"Send Message to Non-Good Mail "
                                       "Senders\" again."});
    EXPECT_EQ(h.Filter.Settings.ResponseMessages, rmNone);
    // The session ends as usual: nothing held is deleted.
    EXPECT_TRUE(h.Provider.DeletedUids().empty());
    EXPECT_EQ(h.Provider.Commands().back(), "QUIT");
}

// An answered sender is pending: its next messages are held and it is not
// answered again; once the hold time has passed its mail is deleted.
TEST(PopClassifyTest, AnsweredSendersArePendingForTheHoldTime) {
    TPopHarness h;
    TSmtpResponses responses(h);
    Prepare(h, mhHoldBad, rmChallenge, {{Message("From: U@x.test\r\nSubject: hi\r\n"), "u1"}});
    h.Open();
    h.Send("USER joe\r\nPASS pw\r\nSTAT\r\nQUIT\r\n");
    auto invitations = [&] { return h.Home.ReadFile("Invitations.lst"); };
    const std::string invited = "u@x.test\x1f"
                                "1=" +
                                std::to_string(h.Clock.Today()) + ":hi\r\n";
    EXPECT_EQ(invitations(), invited);
    EXPECT_EQ(responses.Recipients(), std::vector<std::string>{"<U@x.test>"});

    // Its second message comes; the first is known by its unique id.
    h.Provider.AddMessage(Message("From: u@x.test\r\nSubject: more\r\n"), "u2");
    h.Clock.AddDays(3);
    const size_t before = h.Provider.Commands().size();
    h.Open();
    h.Send("USER joe\r\nPASS pw\r\nSTAT\r\nQUIT\r\n");
    const std::vector<std::string> all = h.Provider.Commands();
    const std::vector<std::string> tops = {"TOP 2 30"};
    std::vector<std::string> sent;
    std::copy_if(all.begin() + static_cast<long>(before), all.end(), std::back_inserter(sent),
                 [](const std::string& c) { return c.rfind("TOP", 0) == 0; });
    EXPECT_EQ(sent, tops);
    EXPECT_EQ(h.Account.Messages->at(0).Class, 'P');
    EXPECT_EQ(h.Account.Messages->at(1).Class, 'A');
    EXPECT_EQ(invitations(), invited);
    EXPECT_TRUE(h.Provider.DeletedUids().empty());

    // A day more: the invitation has expired, and the held mail goes.
    h.Clock.AddDays(1);
    h.Open();
    h.Send("USER joe\r\nPASS pw\r\nSTAT\r\nQUIT\r\n");
    EXPECT_EQ(h.Provider.DeletedUids(), (std::vector<std::string>{"u1", "u2"}));
    EXPECT_EQ(invitations(), "");
    EXPECT_EQ(h.Home.ReadFile("ToDelete.lst"), "");
}

// A new session drops the invitations and deletions of accounts that are
// no longer installed, and keeps those of every installed account.
TEST(PopClassifyTest, ListEntriesOfRemovedAccountsGoWhenASessionStarts) {
    TPopHarness h;
    h.Filter.Serials = {1, 2};
    const std::string today = std::to_string(h.Clock.Today());
    {
        TSentlist lists(h.Home.Path(), 30, h.Clock);
        for (int account : {1, 2, 3}) {
            lists.Load(account);
            const std::string n = std::to_string(account);
            lists.AddEntry("in" + n + "@x.test", today, "s");
            lists.QueueKey(TSentlist::MakeKey("out" + n + "@x.test", account));
        }
        lists.SaveIfChanged();
    }
    h.Open();
    TSentlist lists(h.Home.Path(), 30, h.Clock);
    lists.Load(0);
    std::vector<int> invited, queued;
    for (int i = 0; i < lists.Count(); ++i)
        invited.push_back(TSentlist::AccountOfEntry(TSaveStringList::NameOf(lists.Strings(i))));
    for (int i = 0; i < lists.ToDelete.Count(); ++i)
        queued.push_back(TSentlist::AccountOfEntry(lists.ToDelete.Strings(i)));
    EXPECT_EQ(invited, (std::vector<int>{1, 2}));
    EXPECT_EQ(queued, (std::vector<int>{1, 2}));
}

} // namespace

// Mail the rules find doubtful only for its sender (the account's own
// address without a stamp, an address with "=", no address at all) is
// deleted only where the user has bad mail deleted; elsewhere it is held.
// A message whose stamp the central server confirmed is never deleted for
// a missing sender, and "Display All (no filter)" deletes nothing, not even
// the answers to challenges and the bounces of challenges.
TEST(PopClassifyTest, DoubtfulMailIsDeletedOnlyWhereBadMailIs) {
    TPopHarness h;
    TCentralStamps central(h.Filter);

    const std::string returnPost =
        "x-KVZReturnPost: " + TCentralStamps::Value(central.Stamp(false)) + "\r\n";
    const std::vector<TFakeMessage> mailbox = {
        {Message("From: " + std::string(kOwnAddress) + "\r\nSubject: note to self\r\n"), "self"},
        {Message("From: list=owner@x.test\r\nSubject: echo\r\n"), "equals"},
        {Message("Subject: no sender\r\n"), "nofrom"},
        {Message("From: Nobody\r\nSubject: no address\r\n"), "noaddress"},
        {Message(central.Stamp(false) + "\r\nSubject: stamped, no sender\r\n"), "stamped"},
        {Message(returnPost + "From: p@x.test\r\nSubject: answer\r\n"), "answer"},
        {Message("From: MAILER-DAEMON@mx.test\r\nSubject: Mail Delivery Failed\r\n",
                 "  p2@x.test\r\n"),
         "bounce"},
        {Message("From: stranger@x.test\r\nSubject: hi\r\n"), "stranger"},
    };
    struct TCase {
        int MsgHandling;
        int Responses;
        std::vector<std::string> Deleted;
    };
    const TCase cases[] = {
        {mhDeleteBad, rmNone, {"self", "equals", "nofrom", "noaddress", "answer", "stranger"}},
        {mhHoldBad, rmChallenge, {"answer", "bounce"}},
        {mhShowBad, rmNone, {"answer"}},
        {mhMarkAll, rmNone, {"answer"}},
        {mhNoFilter, rmChallenge, {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.MsgHandling);
        Prepare(h, c.MsgHandling, c.Responses, mailbox);
        // Every case classifies afresh.
        h.Account.Messages.reset();
        std::filesystem::remove(h.Home.File("Home.pvw"));
        h.Filter.White.clear();
        Invite(h, "p@x.test", 1);
        Invite(h, "p2@x.test", 1);
        const size_t before = h.Provider.DeletedUids().size();
        h.Open();
        h.Send("USER joe\r\nPASS pw\r\nSTAT\r\nQUIT\r\n");
        const std::vector<std::string> all = h.Provider.DeletedUids();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
                  c.Deleted);
        EXPECT_EQ(h.Session->MessageList().Records->at(4).Class, 'G');
        // Nobody but the stranger is ever answered.
        for (const std::string& entry : Entries(h.Session->ResponseList()))
            EXPECT_EQ(entry, "<stranger@x.test>hi");
        std::filesystem::remove(h.Home.File("Invitations.lst"));
        std::filesystem::remove(h.Home.File("ToDelete.lst"));
    }
}

// A stamp the central server cannot check now (no answer, or a reply that
// its store is away) is no verdict: with nobody to ask, the message waits
// on the server unshown, undeleted, unanswered, as "Unverified", and is
// checked again in the next session. "NO" stays a verdict.
TEST(PopClassifyTest, AStampThatCannotBeCheckedWaitsForTheNextSession) {
    const std::string stamp = "x-CORVESSA: 0123:localhost (Corvessa)\r\n";
    const std::vector<TFakeMessage> mailbox = {
        {Message(stamp + "From: a@x.test\r\nSubject: one\r\n"), "u1"},
        {Message(stamp + "From: b@x.test\r\nSubject: two\r\n"), "u2"},
        {Message("From: c@x.test\r\nSubject: three\r\n"), "u3"},
    };
    for (const char* reply : {"", "ERROR store unavailable", "451 try later", "NO"}) {
        for (int handling : {mhDeleteBad, mhHoldBad}) {
            SCOPED_TRACE(std::string(*reply ? reply : "no answer") + ", " +
                         std::to_string(handling));
            TPopHarness h;
            TFakeQuestions nobody;
            nobody.Present = false;
            TFakeResponses responses;
            if (*reply)
                h.Filter.Validate = Replying(reply);
            h.Filter.Questions = &nobody;
            h.Filter.Responses = &responses;
            Prepare(h, handling, handling == mhHoldBad ? rmChallenge : rmNone, mailbox);
            const bool verdict = std::string(reply) == "NO";
            for (int session = 1; session <= 2; ++session) {
                SCOPED_TRACE(session);
                h.Open();
                h.Send("USER joe\r\nPASS pw\r\nSTAT\r\nQUIT\r\n");
                const TDynamicMessageArray& records = *h.Session->MessageList().Records;
                ASSERT_GE(records.size(), 2u);
                if (verdict)
                    break;
                for (size_t i = 0; i < 2; ++i) {
                    EXPECT_EQ(records[i].Class, 'U');
                    EXPECT_EQ(records[i].DisplayNumber, 0);
                    EXPECT_FALSE(records[i].DeleteFlag);
                }
                // The stamps wait; the plain stranger is dealt with.
                EXPECT_EQ(h.Provider.MailboxUids().front(), "u1");
                EXPECT_EQ(h.Provider.MailboxUids().size(), handling == mhDeleteBad ? 2u : 3u);
                for (const TResponseBatch& batch : responses.Batches)
                    EXPECT_EQ(batch.Senders, std::vector<std::string>{"<c@x.test>three"});
                EXPECT_EQ(nobody.Asked, 0);
            }
            // One check a session for the one stamp value, and each session
            // checks again.
            EXPECT_EQ(h.Filter.Validations, verdict ? 1 : 2);
            if (verdict) {
                // A refused stamp leaves its message to the other rules.
                EXPECT_EQ(h.Session->MessageList().Records->at(0).Class,
                          handling == mhDeleteBad ? 'B' : 'A');
            } else {
                const std::vector<std::string> commands = h.Provider.Commands();
                EXPECT_EQ(std::count(commands.begin(), commands.end(),
                                     "TOP 1 " + std::string(handling == mhHoldBad ? "30" : "0")),
                          2);
            }
        }
    }
}

// While the whitelist or the correspondent lists cannot be read, every
// correspondent would look like a stranger: nothing is deleted and nobody
// is answered, until they can be read again.
TEST(PopClassifyTest, LostListsDeleteNothingAndAnswerNobody) {
    const std::vector<TFakeMessage> mailbox = {
        {Message("From: stranger@x.test\r\nSubject: hi\r\n"), "u1"},
        {Message("From: " + std::string(kOwnAddress) + "\r\nSubject: self\r\n"), "u2"},
    };
    for (const char* lost : {"whitelist", "invitations set aside", "to-delete list a folder"}) {
        for (int handling : {mhDeleteBad, mhHoldBad}) {
            SCOPED_TRACE(std::string(lost) + ", " + std::to_string(handling));
            TPopHarness h;
            TFakeResponses responses;
            h.Filter.Responses = &responses;
            Prepare(h, handling, handling == mhHoldBad ? rmChallenge : rmNone, mailbox);
            if (std::string(lost) == "whitelist")
                h.Filter.WhiteLost = true;
            else if (std::string(lost) == "invitations set aside")
                h.Home.WriteFile("Invitations.lst.damaged-20261213-120000", "junk\r\n");
            else
                std::filesystem::create_directory(h.Home.File("ToDelete.lst"));
            h.Open();
            h.Send("USER joe\r\nPASS pw\r\nSTAT\r\nQUIT\r\n");
            EXPECT_TRUE(h.Provider.DeletedUids().empty());
            EXPECT_TRUE(responses.Batches.empty());
            // Once they can be read again, the mode has its way.
            h.Filter.WhiteLost = false;
            std::filesystem::remove_all(h.Home.File("Invitations.lst.damaged-20261213-120000"));
            std::filesystem::remove_all(h.Home.File("ToDelete.lst"));
            h.Open();
            h.Send("USER joe\r\nPASS pw\r\nSTAT\r\nQUIT\r\n");
            if (handling == mhDeleteBad)
                EXPECT_EQ(h.Provider.DeletedUids(), (std::vector<std::string>{"u1", "u2"}));
            else
                EXPECT_EQ(responses.Batches.size(), 1u);
        }
    }
}

// A challenged sender answers by replying: the reply quotes the challenge's
// token (In-Reply-To, References, or the subject after "Re:" and the like).
// Then the sender is a correspondent, the held mail is shown in the same
// session, and the answer itself is delivered. Nothing else answers: a
// token under another sender's address or of another account, a pending
// sender's reply without the token, and mail from a program, a list or a
// mail system, token or not.
TEST(PopClassifyTest, AReplyQuotingTheChallengesTokenAnswersIt) {
    TChallengeKey::TSecret secret;
    for (size_t i = 0; i < secret.size(); ++i)
        secret[i] = static_cast<unsigned char>(i + 1);
    const TChallengeKey key({secret});
    const std::string token = key.TokenFor(1, "friend@x.test");
    const std::string other = key.TokenFor(2, "friend@x.test");
    struct TCase {
        const char* Name;
        std::string From, Headers, Subject;
        bool Answers;
    };
    const TCase cases[] = {
        {"In-Reply-To", "Friend <friend@x.test>", "In-Reply-To: <" + token + ".1a2b@home.test>\r\n",
         "Re: [Corvessa] hello", true},
        {"References, folded", "friend@x.test",
         "References: <first@x.test>\r\n <" + token + ".1a2b@home.test>\r\n", "hello again", true},
        {"subject after Re:", "friend@x.test", "", "Re: [Corvessa] hello [#" + token + "]", true},
        {"subject after AW:, in lower case", "friend@x.test", "",
         "AW: [Corvessa] hello [#" + LowerCaseAscii(token) + "]", true},
        {"subject after Fwd:", "friend@x.test", "", "Fwd: [Corvessa] hello [#" + token + "]", true},
        {"another sender", "pending2@x.test", "In-Reply-To: <" + token + ".1a2b@home.test>\r\n",
         "Re: hello", false},
        {"no token", "friend@x.test", "", "Re: [Corvessa] hello", false},
        {"another account's token", "friend@x.test", "", "Re: [Corvessa] hello [#" + other + "]",
         false},
        {"out of office", "friend@x.test",
         "Auto-Submitted: auto-replied\r\nIn-Reply-To: <" + token + ".1a2b@home.test>\r\n",
         "Out of office: [Corvessa] hello [#" + token + "]", false},
        {"list", "friend@x.test", "List-Id: <l.x.test>\r\n", "Re: hello [#" + token + "]", false},
        {"bounce", "friend@x.test", "", "Mail Delivery Failed: [#" + token + "]", false},
    };
    for (const TCase& c : cases) {
        for (TFeed feed : kFeeds) {
            SCOPED_TRACE(std::string(c.Name) + ", " + FeedName(feed));
            TPopHarness h(feed);
            TFakeResponses responses;
            h.Filter.Responses = &responses;
            h.Filter.Tokens = &key;
            Prepare(h, mhHoldBad, rmChallenge,
                    {{Message("From: friend@x.test\r\nSubject: hello\r\n"), "held"},
                     {Message(c.Headers + "From: " + c.From + "\r\nSubject: " + c.Subject + "\r\n",
                              "Happy to confirm.\r\n"),
                      "reply"}});
            Invite(h, "friend@x.test", 1);
            Invite(h, "pending2@x.test", 1);
            h.Open();
            h.Send("USER joe\r\nPASS pw\r\nSTAT\r\nQUIT\r\n");
            const TDynamicMessageArray& records = *h.Session->MessageList().Records;
            ASSERT_EQ(records.size(), 2u);
            EXPECT_EQ(h.Filter.White.count("friend@x.test") > 0, c.Answers);
            EXPECT_EQ(records[0].DisplayNumber != 0, c.Answers);
            if (c.Answers) {
                EXPECT_EQ(records[0].Class, 'W');
                EXPECT_EQ(records[1].Class, 'R');
                EXPECT_NE(records[1].DisplayNumber, 0);
                TSentlist lists(h.Home.Path(), 30, h.Clock);
                lists.Load(1);
                EXPECT_FALSE(lists.Contains("friend@x.test"));
            }
            EXPECT_TRUE(h.Provider.DeletedUids().empty());
            // A correspondent is not challenged again.
            for (const TResponseBatch& batch : responses.Batches) {
                for (const std::string& sender : batch.Senders) {
                    if (c.Answers) {
                        EXPECT_EQ(sender.find("friend@x.test"), std::string::npos) << sender;
                    }
                }
            }
        }
    }
}
