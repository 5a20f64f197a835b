// The SMTP session engine, fed as the network might deliver a session:
// each script whole and again byte by byte.
#include "tests/outgoing/SmtpHarness.h"

#include <gtest/gtest.h>

namespace {

using Strings = std::vector<std::string>;

const char kGreeting[] = "220 fake.test ESMTP\r\n";
const char kStamp1[] = "x-CORVESSA: s1:stamps.test (Corvessa)\r\n";

// Text of the steps from one side, joined.
std::string From(const std::vector<TStep>& steps, TStep::TFrom side) {
    std::string text;
    for (const TStep& step : steps)
        if (step.From == side)
            text += step.Text;
    return text;
}

std::vector<TStep> Join(std::vector<std::vector<TStep>> parts) {
    std::vector<TStep> all;
    for (auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Up to the provider's "354" for one recipient, one command at a time.
std::vector<TStep> Envelope(const std::string& recipient = "<ann@one.test>") {
    return {P(kGreeting),           M("EHLO me\r\n"),
            P("250 fake.test\r\n"), M("MAIL FROM:<me@here.test>\r\n"),
            P("250 ok\r\n"),        M("RCPT TO:" + recipient + "\r\n"),
            P("250 ok\r\n"),        M("DATA\r\n"),
            P("354 go ahead\r\n")};
}

// Every message of a session is stamped, each with an authorization of its
// own, and every recipient is whitelisted: a mail program that sends its
// outbox in one session leaves no correspondent unknown.
TEST(SmtpSession, StampsEveryMessageAndWhitelistsEveryRecipient) {
    const std::string message = "Subject: hi\r\n\r\nbody\r\n..dotted\r\n\r\n\r\n\r\nend\r\n.\r\n";
    const std::vector<TStep> steps = {
        P(kGreeting),
        M("EHLO me\r\n"),
        P("250-fake.test greets me\r\n250-PIPELINING\r\n250-starttls\r\n250-BINARYMIME\r\n"
          "250-SIZE 1000\r\n250 CHUNKING\r\n"),
        M("MAIL FROM:<me@here.test> SIZE=100\r\n"),
        P("250 ok\r\n"),
        M("RCPT TO:<Ann@One.test> NOTIFY=NEVER\r\n"),
        P("250 ok\r\n"),
        M("rcpt to: <bob@two.test>\r\n"),
        P("250 ok\r\n"),
        M("data\r\n"),
        P("354 go ahead\r\n"),
        M(message),
        P("250 queued\r\n"),
        // The second message of the session is stamped too.
        M("MAIL FROM:<me@here.test>\r\n"),
        P("250 ok\r\n"),
        M("RCPT TO:<carl@three.test>\r\n"),
        P("250 ok\r\n"),
        M("DATA\r\n"),
        P("354 go ahead\r\n"),
        M("Content-Type: text/plain\r\n\r\nsecond\r\n.\r\n"),
        P("250 queued\r\n"),
        M("QUIT\r\n"),
        P("221 bye\r\n"),
    };
    const auto queue = [](TSmtpWorld& world) { world.Server.AuthResults = {"code2,1"}; };
    BothWays(steps, queue, [&](TSmtpWorld& world, const TDriven& d, TSmtpSession& session) {
        std::string expected = From(steps, TStep::MailProgram);
        expected.insert(expected.find("Subject: hi"), kStamp1);
        expected.insert(expected.find("Content-Type: text/plain"),
                        "x-CORVESSA: s2:stamps.test (Corvessa)\r\n");
        // The user's notice goes into every message's text too.
        expected.insert(expected.find("second\r\n") + 8, PlainNotice());
        EXPECT_EQ(d.ToProvider, expected);
        std::string replies = From(steps, TStep::Provider);
        const std::string ehlo = "250-fake.test greets me\r\n250-PIPELINING\r\n250-starttls\r\n"
                                 "250-BINARYMIME\r\n250-SIZE 1000\r\n250 CHUNKING\r\n";
        replies.replace(replies.find(ehlo), ehlo.size(),
                        "250-fake.test greets me\r\n250-PIPELINING\r\n250 SIZE 1000\r\n");
        EXPECT_EQ(d.ToMailProgram, replies);
        EXPECT_EQ(world.Whitelist.Added,
                  (Strings{"Ann@One.test", "bob@two.test", "carl@three.test"}));
        EXPECT_EQ(world.Server.StampRequests,
                  (Strings{"stamps.test code1:Ann@One.test,bob@two.test",
                           "stamps.test code2:carl@three.test"}));
        EXPECT_EQ(world.Server.Authorizations, 1);
        EXPECT_FALSE(d.Closed);
        EXPECT_EQ(session.SmtpState(), 0);
    });
}

// A later message whose authorization cannot be had goes the way of one
// the stamp server did not answer for: the user chooses; its recipients
// are whitelisted all the same.
TEST(SmtpSession, ALaterMessageWithoutAnAuthorizationTakesTheNotRespondingPath) {
    const std::vector<TStep> second = {M("MAIL FROM:<me@here.test>\r\n"),
                                       P("250 ok\r\n"),
                                       M("RCPT TO:<carl@three.test>\r\n"),
                                       P("250 ok\r\n"),
                                       M("DATA\r\n"),
                                       P("354 go\r\n"),
                                       M("Subject: two\r\n\r\n.\r\n"),
                                       P("250 queued\r\n")};
    const std::vector<TStep> steps =
        Join({Envelope(), {M("Subject: one\r\n\r\n.\r\n"), P("250 queued\r\n")}, second});
    BothWays(
        steps,
        [](TSmtpWorld& world) {
            world.Server.AuthorizeFails = true;
            world.Questions.Answers.push_back(true); // send it without a stamp
        },
        [&](TSmtpWorld& world, const TDriven& d, TSmtpSession& session) {
            ASSERT_EQ(world.Questions.Asked.size(), 1u);
            EXPECT_EQ(world.Questions.Asked[0].Text,
                      "Server Not responding to Authorization Request\r\nServer Unavailable");
            EXPECT_TRUE(world.Questions.Asked[0].NotResponding);
            EXPECT_EQ(world.Server.StampRequests, (Strings{"stamps.test code1:ann@one.test"}));
            EXPECT_NE(d.ToProvider.find("DATA\r\nSubject: two\r\n"), std::string::npos);
            EXPECT_EQ(world.Whitelist.Added, (Strings{"ann@one.test", "carl@three.test"}));
            EXPECT_EQ(session.SmtpState(), 0);
        });
}

TEST(SmtpSession, PipelinedCommandsAndContentSentBeforeThe354AreStampedOnce) {
    const std::string content = "Subject: piped\r\n\r\nhello\r\n.\r\n";
    const std::vector<TStep> steps = {
        P(kGreeting),
        M("EHLO me\r\n"),
        P("250-fake.test\r\n250 PIPELINING\r\n"),
        M("MAIL FROM:<me@here.test>\r\nRCPT TO:<a@x.test>\r\nRCPT TO:<b@y.test>\r\nDATA\r\n" +
          content),
        P("250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n"),
        P("250 queued\r\n"),
    };
    BothWays(steps, nullptr, [&](TSmtpWorld& world, const TDriven& d, TSmtpSession&) {
        const std::string commands =
            "EHLO me\r\nMAIL FROM:<me@here.test>\r\nRCPT TO:<a@x.test>\r\nRCPT TO:<b@y.test>\r\n"
            "DATA\r\n";
        // Nothing of the content goes before the provider has said "354";
        // the relay counts what waits against its bound.
        EXPECT_EQ(d.ProviderAfterStep[3], commands);
        EXPECT_EQ(d.HeldAfterStep[3], content.size());
        EXPECT_EQ(d.HeldAfterStep[4], 0u);
        EXPECT_EQ(d.ToProvider, commands + kStamp1 + content);
        EXPECT_EQ(world.Server.StampRequests, (Strings{"stamps.test code1:a@x.test,b@y.test"}));
        EXPECT_EQ(d.ToMailProgram, From(steps, TStep::Provider));
    });
}

TEST(SmtpSession, StartTlsIsAnsweredLocallyInTurn) {
    const std::vector<TStep> steps = {
        P(kGreeting),
        M("EHLO me\r\nSTARTTLS\r\n"),
        P("250-fake.test\r\n250 STARTTLS\r\n"),
        M("starttls\r\n"),
        M("NOOP\r\n"),
        P("250 ok\r\n"),
    };
    BothWays(steps, nullptr, [&](TSmtpWorld&, const TDriven& d, TSmtpSession&) {
        EXPECT_EQ(d.ToProvider, "EHLO me\r\nNOOP\r\n");
        // The refusal follows the EHLO reply it was sent after.
        EXPECT_EQ(d.ToMailProgram, std::string(kGreeting) + "250 fake.test\r\n" + kStartTlsRefusal +
                                       kStartTlsRefusal + "250 ok\r\n");
    });
}

TEST(SmtpSession, LinesOfAnAuthExchangeAreNotCommands) {
    const std::vector<TStep> envelope = Envelope();
    const std::vector<TStep> steps = Join({
        {P(kGreeting), M("EHLO me\r\n"), P("250 fake.test\r\n"), M("AUTH LOGIN\r\n"),
         P("334 VXNlcm5hbWU6\r\n"),
         // Answers that read like commands.
         M("DATA\r\n"), P("334 UGFzc3dvcmQ6\r\n"), M("STARTTLS\r\n"), P("235 ok\r\n")},
        std::vector<TStep>(envelope.begin() + 3, envelope.end()),
        {M("Subject: s\r\n\r\n.\r\n"), P("250 queued\r\n")},
    });
    BothWays(steps, nullptr, [&](TSmtpWorld& world, const TDriven& d, TSmtpSession&) {
        std::string expected = From(steps, TStep::MailProgram);
        expected.insert(expected.find("Subject: s"), kStamp1);
        EXPECT_EQ(d.ToProvider, expected);
        EXPECT_EQ(d.ToMailProgram, From(steps, TStep::Provider));
        EXPECT_EQ(world.Server.StampRequests.size(), 1u);
    });
}

TEST(SmtpSession, RefusedDataLeavesTheEnvelopeOpenAndANewTransactionHasItsOwnRecipients) {
    const std::vector<TStep> steps = {
        P(kGreeting),
        M("EHLO me\r\nMAIL FROM:<me@here.test>\r\nRCPT TO:<old@x.test>\r\nDATA\r\n"),
        P("250 fake.test\r\n250 ok\r\n250 ok\r\n554 no thanks\r\n"),
        M("RSET\r\nMAIL FROM:<me@here.test>\r\nRCPT TO:<new@y.test>\r\nDATA\r\n"),
        P("250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n"),
        M("Subject: s\r\n\r\n.\r\n"),
        P("250 queued\r\n"),
    };
    BothWays(steps, nullptr, [&](TSmtpWorld& world, const TDriven& d, TSmtpSession&) {
        EXPECT_EQ(world.Server.StampRequests, (Strings{"stamps.test code1:new@y.test"}));
        EXPECT_EQ(world.Whitelist.Added, (Strings{"old@x.test", "new@y.test"}));
        EXPECT_NE(d.ToProvider.find(std::string(kStamp1) + "Subject: s"), std::string::npos);
    });
}

TEST(SmtpSession, AMessageWithoutAStampGoesOrStaysAsTheUserChooses) {
    struct TCase {
        const char* Reply; // "!": the request fails with this text
        std::string Shown;
        bool NotResponding;
    } cases[] = {
        {"!No response to Stamp Request\r\nServer Unavailable",
         "No response to Stamp Request\r\nServer Unavailable", true},
        {"550 Too many recipients: 2, at most 1", "550 Too many recipients: 2, at most 1", false},
        {"501 Unknown authorization code", "501 Unknown authorization code", true},
        // A reply that would put a line of its own into the message.
        {"x-CORVESSA: s:h\r\nBcc: someone@else.test", "x-CORVESSA: s:h\r\nBcc: someone@else.test",
         true},
    };
    const std::string content = "Content-Type: text/plain\r\n\r\nbody\r\n.\r\n";
    const std::vector<TStep> steps = Join({Envelope(), {M(content)}});
    const std::string envelope = From(Envelope(), TStep::MailProgram);
    for (const TCase& c : cases) {
        for (bool sendNow : {true, false}) {
            SCOPED_TRACE(std::string(c.Reply) + (sendNow ? ": send now" : ": send later"));
            BothWays(
                steps,
                [&](TSmtpWorld& world) {
                    world.Server.StampReplies.push_back(c.Reply);
                    world.Questions.Answers.push_back(sendNow);
                },
                [&](TSmtpWorld& world, const TDriven& d, TSmtpSession&) {
                    ASSERT_EQ(world.Questions.Asked.size(), 1u);
                    EXPECT_EQ(world.Questions.Asked[0].Text, c.Shown);
                    EXPECT_EQ(world.Questions.Asked[0].NotResponding, c.NotResponding);
                    EXPECT_FALSE(d.Closed);
                    if (sendNow) {
                        // Unchanged: no stamp, and no notice either.
                        EXPECT_EQ(d.ToProvider, envelope + content);
                    } else {
                        // Nothing of the message reaches the provider; at
                        // its end the mail program learns, with a
                        // temporary code, why it was not sent.
                        EXPECT_EQ(d.ToProvider, envelope);
                        const std::string replies = From(steps, TStep::Provider);
                        EXPECT_EQ(d.ToMailProgram, replies + StampFailureReply(c.Shown));
                    }
                });
        }
    }
}

TEST(SmtpSession, StampFailureReplyIsTemporaryAndSaysWhatFailed) {
    EXPECT_EQ(StampFailureReply("No response to Stamp Request\r\nServer Unavailable"),
              "451-4.3.0 No stamp could be had for this message: No response to Stamp Request\r\n"
              "451-4.3.0 Server Unavailable\r\n"
              "451 4.3.0 It was not sent; try again later\r\n");
    // A forged stamp reply cannot end the reply early or slip in bytes a
    // mail program might misread.
    EXPECT_EQ(StampFailureReply("x\r\n250 ok\x1b[2J\xff"),
              "451-4.3.0 No stamp could be had for this message: x\r\n"
              "451-4.3.0 250 ok?[2J?\r\n"
              "451 4.3.0 It was not sent; try again later\r\n");
}

// Once a message is held back, the provider is left inside it and hears
// nothing more; the session answers the mail program itself, so it can
// tidy up and quit cleanly, and ends with a temporary code at anything
// that would need the provider.
TEST(SmtpSession, AfterAHeldBackMessageTheSessionAnswersUntilItEnds) {
    const std::string content = "Subject: s\r\n\r\nbody\r\n.\r\n";
    const std::string commands =
        "EHLO me\r\nMAIL FROM:<me@here.test>\r\nRCPT TO:<a@x.test>\r\nDATA\r\n";
    const std::string held = StampFailureReply("No response to Stamp Request");
    const std::string upTo354 =
        std::string(kGreeting) + "250 fake.test\r\n250 ok\r\n250 ok\r\n354 go\r\n";
    struct TCase {
        const char* Name;
        std::vector<TStep> After; // what follows the 354
        std::string Replies;      // to the mail program after the 354
        bool Closed;
    } cases[] = {
        {"one step at a time",
         {M(content), M("RSET\r\n"), P("421 4.4.2 fake.test timeout\r\n"), M("noop\r\n"),
          M("QUIT\r\n")},
         held + kLocalOkReply + kLocalOkReply + kLocalQuitReply,
         true},
        {"all at once",
         {M(content + "RSET\r\nQUIT\r\n")},
         held + kLocalOkReply + kLocalQuitReply,
         true},
        {"still sending", {M("Subject: s\r\n\r\n"), M(std::string(3000, 'x') + "\r\n")}, "", false},
        {"another message",
         {M(content + "MAIL FROM:<me@here.test>\r\n")},
         held + kAbandonReply,
         true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<TStep> steps = {P(kGreeting), M(commands),
                                    P("250 fake.test\r\n250 ok\r\n250 ok\r\n354 go\r\n")};
        steps.insert(steps.end(), c.After.begin(), c.After.end());
        BothWays(
            steps,
            [](TSmtpWorld& world) {
                world.Server.StampReplies.push_back("!No response to Stamp Request");
                world.Questions.Answers.push_back(false);
            },
            [&](TSmtpWorld& world, const TDriven& d, TSmtpSession&) {
                EXPECT_EQ(world.Questions.Asked.size(), 1u);
                EXPECT_EQ(d.ToProvider, commands);
                EXPECT_EQ(d.ToMailProgram, upTo354 + c.Replies);
                EXPECT_EQ(d.Closed, c.Closed);
            });
    }
}

// A message sent before the provider has said "354" is held back just the
// same, and so is a line far beyond any limit: none of it may reach the
// provider, which would take it for the message.
TEST(SmtpSession, AHeldBackMessageNeverReachesTheProvider) {
    const std::string commands = "MAIL FROM:<me@here.test>\r\nRCPT TO:<a@x.test>\r\nDATA\r\n";
    const std::string huge(TLineFramer::kDefaultMaxLine + 10, 'y');
    const std::vector<TStep> steps = {
        P(kGreeting),
        M(commands + "Subject: piped\r\n\r\n"),
        P("250 ok\r\n250 ok\r\n354 go\r\n"),
        M(huge),
        M("\r\n.\r\nQUIT\r\n"),
    };
    TSmtpWorld world;
    world.Server.StampReplies.push_back("550 Too many recipients: 2, at most 1");
    TSmtpSession session(world.Services(), TSmtpWorld::Authorized());
    // Whole only: a line of a mebibyte byte by byte adds nothing here.
    const TDriven d = Drive(world, session, steps, false);
    EXPECT_EQ(d.ToProvider, commands);
    EXPECT_EQ(d.ToMailProgram, std::string(kGreeting) + "250 ok\r\n250 ok\r\n354 go\r\n" +
                                   StampFailureReply("550 Too many recipients: 2, at most 1") +
                                   kLocalQuitReply);
    EXPECT_TRUE(d.Closed);
}

// A line far beyond any limit that comes while the stamp is on the way
// waits with the message: the filter steps aside only once the stamp is
// settled, so the stamp still heads the message, and a message kept for
// later still never reaches the provider.
TEST(SmtpSession, ALineBeyondTheLimitWaitsForTheStamp) {
    const std::string envelope = From(Envelope(), TStep::MailProgram);
    const std::string upTo354 = From(Envelope(), TStep::Provider);
    const std::string huge(TLineFramer::kDefaultMaxLine + 10, 'y');
    struct TCase {
        const char* Name;
        const char* StampReply; // as the fake's StampReplies; none: a stamp
        std::string ToProvider;
        std::string ToMailProgram;
        bool Closed;
    } cases[] = {
        {"stamped", nullptr, kStamp1 + ("Subject: s\r\n" + huge) + "\r\n.\r\nQUIT\r\n", "", false},
        {"kept for later", "!No response to Stamp Request", "",
         StampFailureReply("No response to Stamp Request") + kLocalQuitReply, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TSmtpWorld world;
        if (c.StampReply)
            world.Server.StampReplies.push_back(c.StampReply);
        TSmtpSession session(world.Services(), TSmtpWorld::Authorized());
        // Whole only: a line of a mebibyte byte by byte adds nothing here.
        TSmtpDriver driver(world, session, false);
        driver.Begin();
        driver.Steps(Envelope());
        driver.HoldAnswers = true;
        driver.Steps({M("Subject: s\r\n"), M(huge)});
        EXPECT_EQ(driver.Driven.ToProvider, envelope);
        // Counted against the relay's bound, so reading stops meanwhile.
        EXPECT_EQ(session.HeldFrom(TPeer::MailProgram), 12 + huge.size());
        while (!driver.Waiting.empty())
            driver.AnswerWaiting(0);
        driver.HoldAnswers = false;
        driver.Step(M("\r\n.\r\nQUIT\r\n"));
        EXPECT_EQ(driver.Driven.ToProvider, envelope + c.ToProvider);
        EXPECT_EQ(driver.Driven.ToMailProgram, upTo354 + c.ToMailProgram);
        EXPECT_EQ(driver.Driven.Closed, c.Closed);
        EXPECT_EQ(session.HeldFrom(TPeer::MailProgram), 0u);
    }
}

TEST(SmtpSession, ContentWaitsForTheReplyToDataOnlySoLong) {
    const std::vector<TStep> steps = {
        P(kGreeting),
        M("MAIL FROM:<me@here.test>\r\nRCPT TO:<a@x.test>\r\nDATA\r\nSubject: s\r\n\r\n"),
        P("250 ok\r\n250 ok\r\n"),
        Ticks(TSmtpSession::kDataReplyTicks - 1),
        Ticks(1),
        M("late\r\n.\r\n"),
        P("354 go\r\n250 queued\r\n"),
    };
    BothWays(steps, nullptr, [&](TSmtpWorld& world, const TDriven& d, TSmtpSession&) {
        const std::string commands = "MAIL FROM:<me@here.test>\r\nRCPT TO:<a@x.test>\r\nDATA\r\n";
        EXPECT_EQ(d.ProviderAfterStep[3], commands);
        // The wait has run out: the content goes on, without a stamp.
        EXPECT_EQ(d.ProviderAfterStep[4], commands + "Subject: s\r\n\r\n");
        EXPECT_EQ(d.ToProvider, From(steps, TStep::MailProgram));
        EXPECT_TRUE(world.Server.StampRequests.empty());
        EXPECT_EQ(d.TickMs, 0);
    });
}

TEST(SmtpSession, ABypassedSessionIsRelayedUnstampedButStillWithoutStartTls) {
    TSmtpStart bypass;
    bypass.Kind = TSmtpStart::skBypass;
    const std::vector<TStep> steps = Join({Envelope(),
                                           {M("Content-Type: text/plain\r\n\r\nx\r\n.\r\n"),
                                            M("STARTTLS\r\n"), P("250 queued\r\n")}});
    BothWays(
        steps, nullptr,
        [&](TSmtpWorld& world, const TDriven& d, TSmtpSession&) {
            EXPECT_EQ(d.ToProvider + "STARTTLS\r\n", From(steps, TStep::MailProgram));
            EXPECT_EQ(d.ToMailProgram, From(steps, TStep::Provider) + kStartTlsRefusal);
            EXPECT_TRUE(world.Server.StampRequests.empty());
            // Whoever the user writes to is a correspondent, stamp or none.
            EXPECT_EQ(world.Whitelist.Added, (Strings{"ann@one.test"}));
        },
        bypass);
}

// While its stamp is on the way, and while the user is asked about a
// message that got none, the message's content waits whole, and so does
// what the mail program sends after it; the provider's text goes on
// meanwhile. How the stamp's request ends decides where the content goes.
TEST(SmtpSession, ContentWaitsForItsStampWhileOtherInputGoesOn) {
    const std::string envelope = From(Envelope(), TStep::MailProgram);
    const std::string upTo354 = From(Envelope(), TStep::Provider);
    const std::vector<TStep> during = {M("Subject: s\r\n"), M("\r\nbody\r\n"), P("250 x\r\n"),
                                       M(".\r\nQUIT\r\n")};
    const std::string content = "Subject: s\r\n\r\nbody\r\n.\r\nQUIT\r\n";
    struct TCase {
        const char* Name;
        const char* StampReply; // as the fake's StampReplies; none: a stamp
        std::deque<bool> Answers;
        size_t Requests;           // stamp, question
        std::string ToProvider;    // after the envelope
        std::string ToMailProgram; // after the provider's text
        bool Closed;
    } cases[] = {
        {"stamped", nullptr, {}, 1, kStamp1 + content, "", false},
        {"sent without a stamp", "!No response to Stamp Request", {true}, 2, content, "", false},
        {"kept for later",
         "!No response to Stamp Request",
         {false},
         2,
         "",
         StampFailureReply("No response to Stamp Request") + kLocalQuitReply,
         true},
    };
    for (const TCase& c : cases) {
        for (bool byteByByte : {false, true}) {
            SCOPED_TRACE(std::string(c.Name) + (byteByByte ? ", fed byte by byte" : ", fed whole"));
            TSmtpWorld world;
            if (c.StampReply)
                world.Server.StampReplies.push_back(c.StampReply);
            world.Questions.Answers = c.Answers;
            TSmtpSession session(world.Services(), TSmtpWorld::Authorized());
            TSmtpDriver driver(world, session, byteByByte);
            driver.Begin();
            driver.Steps(Envelope());
            driver.HoldAnswers = true;
            std::size_t sent = 0;
            for (const TStep& step : during) {
                driver.Step(step);
                if (step.From == TStep::MailProgram)
                    sent += step.Text.size();
                EXPECT_EQ(driver.Driven.ToProvider, envelope);
                EXPECT_EQ(session.HeldFrom(TPeer::MailProgram), sent);
            }
            // The provider's text is not held back with the content.
            EXPECT_EQ(driver.Driven.ToMailProgram, upTo354 + "250 x\r\n");
            ASSERT_EQ(driver.Waiting.size(), 1u);
            ASSERT_TRUE(std::holds_alternative<rq::Stamp>(driver.Waiting[0].Body));
            size_t requests = 0;
            while (!driver.Waiting.empty()) {
                // Nothing goes on while a request about the message is open.
                EXPECT_EQ(driver.Driven.ToProvider, envelope);
                EXPECT_EQ(session.HeldFrom(TPeer::MailProgram), sent);
                ++requests;
                driver.AnswerWaiting(0);
            }
            EXPECT_EQ(requests, c.Requests);
            EXPECT_EQ(world.Server.StampRequests, (Strings{"stamps.test code1:ann@one.test"}));
            EXPECT_EQ(driver.Driven.ToProvider, envelope + c.ToProvider);
            EXPECT_EQ(driver.Driven.ToMailProgram, upTo354 + "250 x\r\n" + c.ToMailProgram);
            EXPECT_EQ(session.HeldFrom(TPeer::MailProgram), 0u);
            EXPECT_EQ(driver.Driven.Closed, c.Closed);
        }
    }
}

// A message whose mail program went away while its stamp was on the way
// is not sent: the mail program took it for a failure and keeps it.
TEST(SmtpSession, AnAnswerAfterTheConnectionEndedSendsNothing) {
    for (bool byteByByte : {false, true}) {
        SCOPED_TRACE(byteByByte ? "fed byte by byte" : "fed whole");
        TSmtpWorld world;
        TSmtpSession session(world.Services(), TSmtpWorld::Authorized());
        TSmtpDriver driver(world, session, byteByByte);
        driver.Begin();
        driver.Steps(Envelope());
        driver.HoldAnswers = true;
        driver.Step(M("Subject: s\r\n\r\nbody\r\n.\r\n"));
        const TDriven before = driver.Driven;
        session.Ended();
        ASSERT_EQ(driver.Waiting.size(), 1u);
        driver.AnswerWaiting(0);
        EXPECT_EQ(driver.Driven.ToProvider, before.ToProvider);
        EXPECT_EQ(driver.Driven.ToMailProgram, before.ToMailProgram);
        EXPECT_TRUE(driver.Waiting.empty());
    }
}

TEST(SmtpSession, EhloReplyKeepsItsFinalLine) {
    struct TCase {
        Strings Reply;
        std::string Expected;
    } cases[] = {
        {{"250 fake.test\r\n"}, "250 fake.test\r\n"},
        {{"250-fake.test\r\n", "250 STARTTLS\r\n"}, "250 fake.test\r\n"},
        {{"250-fake.test\r\n", "250-Chunking\r\n", "250 8BITMIME\r\n"},
         "250-fake.test\r\n250 8BITMIME\r\n"},
        {{"250-STARTTLS\r\n", "250-STARTTLSX\r\n", "250 BINARYMIME\r\n"},
         "250-STARTTLS\r\n250 STARTTLSX\r\n"},
        {{"502 not here\r\n"}, "502 not here\r\n"},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(FilteredEhloReply(c.Reply), c.Expected) << c.Expected;
}

TEST(SmtpSession, SmtpReplyMakesOneLinePerLineOfTheMessage) {
    EXPECT_EQ(SmtpReply("421", "one\r\ntwo"), "421-one\r\n421 two\r\n");
    EXPECT_EQ(SmtpReply("421", "alone"), "421 alone\r\n");
    EXPECT_EQ(SmtpReply("421", ""), "421 \r\n");
    // The enhanced code goes on every line.
    EXPECT_EQ(SmtpReply("421", "one\r\n\r\ntwo\nthree", "4.3.0"),
              "421-4.3.0 one\r\n421-4.3.0 two\r\n421 4.3.0 three\r\n");
    EXPECT_EQ(SmtpReply("451", "alone", "4.3.0"), "451 4.3.0 alone\r\n");
}

// --- the session start ---

// Before the provider is contacted, the session checks the central server
// and takes an authorization (the user may choose to go on without stamps
// when none can be had). Until that is settled the mail program hears
// nothing; a session that cannot start gets a temporary refusal, and its
// connection ends before the provider was ever contacted.
TEST(SmtpSessionStart, TheStartIsSettledBeforeTheProviderIsContacted) {
    const std::string silent = "421-4.3.0 Server Not responding to Authorization Request\r\n"
                               "421 4.3.0 Server Unavailable\r\n";
    struct TCase {
        const char* Name;
        std::function<void(TSmtpWorld&)> Prepare;
        Strings Requests;
        std::string Refusal; // none: the provider is contacted
        Strings Errors;
        Strings Asked;
        Strings StampRequests; // of a message sent after the start
    } cases[] = {
        {"unreachable",
         [](TSmtpWorld& w) { w.Server.Reachable = false; },
         {"check"},
         kAbandonReply,
         {},
         {},
         {}},
        {"authorized",
         [](TSmtpWorld& w) {
             w.Server.AuthResult = "c0ffee,5";
             w.Server.StampHost = "stamps.other";
         },
         {"check", "authorize"},
         "",
         {},
         {},
         {"stamps.other c0ffee:ann@one.test"}},
        {"denied throughout",
         [](TSmtpWorld& w) { w.Server.AuthResult = ""; },
         {"check", "authorize"},
         "421 4.3.0 No Authorization Received\r\n",
         {"TSmtpSession: No Authorization Received"},
         {},
         {}},
        {"silent, DON'T STAMP",
         [](TSmtpWorld& w) {
             w.Server.AuthorizeFails = true;
             w.Questions.Answers.push_back(true);
         },
         {"check", "authorize", "bypass"},
         "",
         {},
         {"bypass"},
         {}},
        {"silent, TRY LATER",
         [](TSmtpWorld& w) {
             w.Server.AuthorizeFails = true;
             w.Questions.Answers.push_back(false);
         },
         {"check", "authorize", "bypass"},
         silent,
         {},
         {"bypass"},
         {}},
        {"silent, nobody to ask",
         [](TSmtpWorld& w) {
             w.Server.AuthorizeFails = true;
             w.Questions.Present = false;
         },
         {"check", "authorize", "bypass"},
         silent,
         {},
         {},
         {}},
    };
    const std::string content = "Subject: s\r\n\r\nbody\r\n.\r\n";
    const std::vector<TStep> message = Join({Envelope(), {M(content), P("250 queued\r\n")}});
    for (const TCase& c : cases) {
        for (bool byteByByte : {false, true}) {
            SCOPED_TRACE(std::string(c.Name) + (byteByByte ? ", fed byte by byte" : ", fed whole"));
            TSmtpWorld world;
            c.Prepare(world);
            TSmtpSession session(world.Services());
            TSmtpDriver driver(world, session, byteByByte);
            driver.HoldAnswers = true;
            driver.Begin();
            Strings requests;
            while (!driver.Waiting.empty()) {
                EXPECT_EQ(driver.Driven.ToMailProgram, "");
                EXPECT_FALSE(driver.Driven.ProviderConnected);
                const TRequestBody& body = driver.Waiting[0].Body;
                requests.push_back(std::holds_alternative<rq::CheckServer>(body)       ? "check"
                                   : std::holds_alternative<rq::Authorize>(body)       ? "authorize"
                                   : std::holds_alternative<rq::AskBypassServer>(body) ? "bypass"
                                                                                       : "other");
                driver.AnswerWaiting(0);
            }
            EXPECT_EQ(requests, c.Requests);
            EXPECT_EQ(driver.Driven.Errors, c.Errors);
            std::vector<std::string> asked;
            for (const auto& question : world.Questions.Asked)
                asked.push_back(question.Text);
            EXPECT_EQ(asked, c.Asked);
            EXPECT_EQ(driver.Driven.ProviderConnected, c.Refusal.empty());
            EXPECT_EQ(driver.Driven.Closed, !c.Refusal.empty());
            EXPECT_EQ(driver.Driven.ToMailProgram, c.Refusal);
            if (!c.Refusal.empty()) {
                // The session is over: nothing more goes anywhere.
                driver.Step(M("EHLO me\r\n"));
                EXPECT_EQ(driver.Driven.ToProvider, "");
                EXPECT_EQ(driver.Driven.ToMailProgram, c.Refusal);
                continue;
            }
            driver.HoldAnswers = false;
            driver.Steps(message);
            const std::string stamp =
                c.StampRequests.empty() ? "" : "x-CORVESSA: s1:stamps.test (Corvessa)\r\n";
            EXPECT_EQ(driver.Driven.ToProvider,
                      From(message, TStep::MailProgram)
                          .insert(From(Envelope(), TStep::MailProgram).size(), stamp));
            EXPECT_EQ(driver.Driven.ToMailProgram, From(message, TStep::Provider));
            EXPECT_EQ(world.Server.StampRequests, c.StampRequests);
            // Whoever the user writes to is a correspondent, stamp or none.
            EXPECT_EQ(world.Whitelist.Added, (Strings{"ann@one.test"}));
        }
    }
}

} // namespace
