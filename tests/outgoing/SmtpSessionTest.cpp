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
    const TDriven d = Drive(session, steps, false);
    EXPECT_EQ(d.ToProvider, commands);
    EXPECT_EQ(d.ToMailProgram, std::string(kGreeting) + "250 ok\r\n250 ok\r\n354 go\r\n" +
                                   StampFailureReply("550 Too many recipients: 2, at most 1") +
                                   kLocalQuitReply);
    EXPECT_TRUE(d.Closed);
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

TEST(SmtpSession, InputDuringAQuestionIsHandledAfterIt) {
    TSmtpWorld world;
    world.Server.StampReplies.push_back("!No response to Stamp Request");
    world.Questions.Answers.push_back(true);
    TSmtpSession session(world.Services(), TSmtpWorld::Authorized());
    Drive(session, Envelope(), false);
    // While the dialog is open, the provider's text and the mail program's
    // next text arrive (events of the same pair run inside the dialog).
    world.Questions.Meanwhile = [&] {
        TSessionOutput nested;
        session.FromMailProgram("more\r\n", nested);
        session.FromProvider("250 x\r\n", nested);
        EXPECT_TRUE(nested.Sends.empty());
    };
    TSessionOutput out;
    session.FromMailProgram("Subject: s\r\n", out);
    TDriven d;
    Collect(out, d);
    EXPECT_EQ(d.ToProvider, "Subject: s\r\nmore\r\n");
    EXPECT_EQ(d.ToMailProgram, "250 x\r\n");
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

TEST(SmtpSessionStart, AnUnreachableServerEndsTheSessionAndIsToldOnceUntilItIsBack) {
    TSmtpWorld world;
    bool warned = false;
    world.Server.Reachable = false;
    for (int i = 0; i < 2; ++i) {
        TSmtpStart start = SmtpSessionStart(world.Services(), warned);
        EXPECT_EQ(start.Kind, TSmtpStart::skRefused);
        // Refused before the greeting, and only for now.
        EXPECT_EQ(start.Reply, "421 4.3.0 Palvenor Client Disconnected\r\n");
    }
    ASSERT_EQ(world.Prompter.History.size(), 1u);
    EXPECT_EQ(world.Prompter.LastText(), kOfflineMessage);
    EXPECT_TRUE(warned);

    world.Server.Reachable = true;
    EXPECT_EQ(SmtpSessionStart(world.Services(), warned).Kind, TSmtpStart::skAuthorized);
    EXPECT_FALSE(warned);
    world.Server.Reachable = false;
    SmtpSessionStart(world.Services(), warned);
    EXPECT_EQ(world.Prompter.History.size(), 2u);
}

TEST(SmtpSessionStart, AnAuthorizationGivesTheSessionItsCodeAndStampServer) {
    TSmtpWorld world;
    world.Server.AuthResult = "c0ffee,5";
    bool warned = true;
    TSmtpStart start = SmtpSessionStart(world.Services(), warned);
    EXPECT_EQ(start.Kind, TSmtpStart::skAuthorized);
    EXPECT_EQ(start.AuthCode, "c0ffee");
    EXPECT_EQ(start.StampHost, "stamps.test");
    EXPECT_FALSE(warned);
    EXPECT_TRUE(world.Questions.Asked.empty());

    world.Server.AuthResult = "";
    try {
        SmtpSessionStart(world.Services(), warned);
        FAIL() << "no exception";
    } catch (const ECorvessa& e) {
        EXPECT_STREQ(e.what(), "No Authorization Received");
    }
}

TEST(SmtpSessionStart, ASilentServerLetsTheUserBypassOrTryLater) {
    for (bool bypass : {true, false}) {
        SCOPED_TRACE(bypass ? "DON'T STAMP" : "TRY LATER");
        TSmtpWorld world;
        world.Server.AuthorizeFails = true;
        world.Questions.Answers.push_back(bypass);
        bool warned = false;
        TSmtpStart start = SmtpSessionStart(world.Services(), warned);
        ASSERT_EQ(world.Questions.Asked.size(), 1u);
        EXPECT_EQ(world.Questions.Asked[0].Text, "bypass");
        if (bypass) {
            EXPECT_EQ(start.Kind, TSmtpStart::skBypass);
        } else {
            EXPECT_EQ(start.Kind, TSmtpStart::skRefused);
            EXPECT_EQ(start.Reply, "421-4.3.0 Server Not responding to Authorization Request\r\n"
                                   "421 4.3.0 Server Unavailable\r\n");
        }
    }
}

} // namespace
