// The fake provider is what later tests measure the filters against, so its
// dialogues are checked here, reply by reply.

#include "tests/support/FakeProvider.h"
#include "platform/Pump.h"
#include "tests/support/TestClient.h"

#include <QCryptographicHash>
#include <gtest/gtest.h>

namespace {

// The limit given to every PumpUntil wait below, so a provider that never answers fails the test
// instead of hanging it.
constexpr int kWait = 10000;

// A client of the provider, connected.
struct TClient : TTestClient {
    // Connecting in the constructor means each test's client is connected before its first step.
    explicit TClient(quint16 port) { Connect(port); }
};

struct TStep {
    std::string Send;  // empty: only read (the greeting)
    // Converse reads exactly this many bytes, so an empty Reply reads nothing, as for a QUIT whose
    // reply is cut at 0.
    std::string Reply; // exactly what comes back
};

// Each reply is taken as long as the one expected (replies are exact here).
void Converse(TTestClient& client, const std::vector<TStep>& steps) {
    for (const TStep& step : steps) {
        // Failures are labelled with the command that was sent, which tells apart steps whose
        // replies are alike.
        SCOPED_TRACE("after \"" + step.Send + "\"");
        // An empty Send only reads: the greeting, or the reply to a command sent before Converse
        // was called.
        if (!step.Send.empty())
            client.Send(step.Send);
        // Only the expected length is taken, so surplus bytes stay queued and make the next step
        // fail rather than this one.
        EXPECT_EQ(client.Take(step.Reply.size()), step.Reply);
    }
}

TEST(FakeProviderTest, Pop3DialogueServesTheMailboxAndDeletesAtQuit) {
    TFakeProvider pop(TFakeProtocol::Pop3);
    pop.SetLogin("joe", "pw");
    // Sizes follow the line-end rules of TFakeMessage: message 1 becomes 12+2+8+6+8 = 36 bytes
    // with CRLF and a final line end, message 2 stays 17, so STAT gives 53; message 2 has no uid
    // and is served as "uid-2".
    pop.SetMailbox({{"Subject: a\n\nline 1\n.dot\nline 3", "A"}, {"Subject: b\r\n\r\nx\r\n", ""}});
    pop.Start(TFakeProvider::ThisThread);
    TClient client(pop.Port());
    // Before login STAT is refused; a wrong PASS keeps the USER, so the next PASS logs in. TOP and
    // RETR dot-stuff ".dot" as "..dot" while sizes count the unstuffed text; DELE hides a message
    // from STAT until RSET brings it back, and QUIT deletes only what is then marked.
    Converse(
        client,
        {
            {"", "+OK fake POP3 server ready\r\n"},
            {"STAT\r\n", "-ERR not logged in\r\n"},
            {"USER joe\r\n", "+OK joe is welcome here\r\n"},
            {"PASS wrong\r\n", "-ERR invalid login\r\n"},
            {"PASS pw\r\n", "+OK maildrop locked and ready\r\n"},
            {"STAT\r\n", "+OK 2 53\r\n"},
            {"LIST\r\n", "+OK 2 messages (53 octets)\r\n1 36\r\n2 17\r\n.\r\n"},
            {"LIST 2\r\n", "+OK 2 17\r\n"},
            {"LIST 3\r\n", "-ERR no such message\r\n"},
            {"UIDL\r\n", "+OK unique-id listing follows\r\n1 A\r\n2 uid-2\r\n.\r\n"},
            {"UIDL 1\r\n", "+OK 1 A\r\n"},
            {"TOP 1 2\r\n",
             "+OK top of message follows\r\nSubject: a\r\n\r\nline 1\r\n..dot\r\n.\r\n"},
            {"TOP 1 0\r\n", "+OK top of message follows\r\nSubject: a\r\n\r\n.\r\n"},
            {"RETR 1\r\n", "+OK 36 octets\r\nSubject: a\r\n\r\nline 1\r\n..dot\r\nline 3\r\n.\r\n"},
            {"DELE 1\r\n", "+OK message 1 deleted\r\n"},
            {"DELE 1\r\n", "-ERR message 1 already deleted\r\n"},
            {"STAT\r\n", "+OK 1 17\r\n"},
            {"RSET\r\n", "+OK\r\n"},
            {"STAT\r\n", "+OK 2 53\r\n"},
            {"DELE 2\r\n", "+OK message 2 deleted\r\n"},
            {"NOOP\r\n", "+OK\r\n"},
            {"QUIT\r\n", "+OK fake POP3 server signing off (1 messages deleted)\r\n"},
        });
    // The provider closes after QUIT; only then are the deletions checked.
    PumpUntil([&] { return client.Closed; }, kWait);
    EXPECT_EQ(pop.DeletedUids(), std::vector<std::string>{"uid-2"});
    EXPECT_EQ(pop.MailboxUids(), std::vector<std::string>{"A"});
    // Recorded commands lose their CRLF and the greeting is not one of them, so the first is the
    // STAT sent before login.
    EXPECT_EQ(pop.Commands().front(), "STAT");
}

TEST(FakeProviderTest, ApopChecksTheDigestOfTheGreetingsTimestamp) {
    TFakeProvider pop(TFakeProtocol::Pop3);
    pop.SetLogin("joe", "pw");
    pop.EnableApop(true);
    pop.Start(TFakeProvider::ThisThread);
    // The expected digest is MD5, in hex, of the timestamp followed by the password; the timestamp
    // is read after Start and is the one the greeting carries.
    const std::string digest =
        QCryptographicHash::hash(QByteArray::fromStdString(pop.ApopTimestamp() + "pw"),
                                 QCryptographicHash::Md5)
            .toHex()
            .toStdString();
    TClient client(pop.Port());
    Converse(client, {
                         {"", "+OK fake POP3 server ready " + pop.ApopTimestamp() + "\r\n"},
                         {"APOP joe 0123\r\n", "-ERR invalid login\r\n"},
                         {"APOP joe " + digest + "\r\n", "+OK maildrop locked and ready\r\n"},
                     });
}

// AUTH PLAIN and AUTH LOGIN (RFC 5034) log in like USER and PASS; CAPA
// lists what is enabled; STLS is offered but never started.
TEST(FakeProviderTest, Pop3SaslLoginsAndCapabilities) {
    TFakeProvider pop(TFakeProtocol::Pop3);
    pop.SetLogin("joe", "pw");
    pop.EnableSasl(true);
    pop.OfferStls(true);
    // The dialogue needs no Start or socket: each line, given without its CRLF, is answered at
    // once from the provider's settings.
    TFakePop3Dialogue dialogue(pop);
    bool close = false;
    // Bare AUTH lists the mechanisms; AUTH PLAIN without an initial response gets an empty
    // challenge; "*" cancels an exchange; AUTH LOGIN with an initial response skips to the second
    // challenge, and the line after it logs in.
    const std::vector<TStep> steps = {
        {"CAPA", "+OK capability list follows\r\nUSER\r\nUIDL\r\nTOP\r\nSTLS\r\n"
                 "SASL PLAIN LOGIN\r\n.\r\n"},
        {"STLS", "-ERR TLS is not available here\r\n"},
        {"AUTH", "+OK\r\nPLAIN\r\nLOGIN\r\n.\r\n"},
        {"AUTH PLAIN", "+ \r\n"},
        {"AGpvZQB4", "-ERR invalid login\r\n"}, // "\0joe\0x"
        {"AUTH LOGIN", "+ VXNlcm5hbWU6\r\n"},
        {"*", "-ERR authentication cancelled\r\n"},
        {"AUTH LOGIN am9l", "+ UGFzc3dvcmQ6\r\n"},
        {"cHc=", "+OK maildrop locked and ready\r\n"},
        {"STAT", "+OK 0 0\r\n"},
    };
    for (const TStep& step : steps)
        EXPECT_EQ(dialogue.Answer(step.Send, close), step.Reply) << step.Send;
    // Once logged in, AUTH is no longer a known command, even with a correct PLAIN response.
    EXPECT_EQ(dialogue.Answer("AUTH PLAIN AGpvZQBwdw==", close), "-ERR unknown command\r\n");
}

TEST(FakeProviderTest, SmtpDialogueRecordsTheUnstuffedMessage) {
    TFakeProvider smtp(TFakeProtocol::Smtp);
    smtp.SetLogin("joe", "pw");
    smtp.Start(TFakeProvider::ThisThread);
    TClient client(smtp.Port());
    // RCPT before MAIL and DATA before RCPT are refused without losing the sender already given;
    // the "QUIT" line after DATA is message text, not a command.
    Converse(
        client,
        {
            {"", "220 fake.test ESMTP fake provider ready\r\n"},
            {"EHLO me\r\n",
             "250-fake.test greets me\r\n250-AUTH LOGIN\r\n250-8BITMIME\r\n250 SIZE 10485760\r\n"},
            {"AUTH LOGIN\r\n", "334 VXNlcm5hbWU6\r\n"},
            {"am9l\r\n", "334 UGFzc3dvcmQ6\r\n"},
            {"cHc=\r\n", "235 2.7.0 Authentication successful\r\n"},
            {"RCPT TO:<b@y.test>\r\n", "503 5.5.1 Error: need MAIL command\r\n"},
            {"MAIL FROM:<a@x.test> SIZE=20\r\n", "250 2.1.0 Ok\r\n"},
            {"DATA\r\n", "503 5.5.1 Error: need RCPT command\r\n"},
            {"RCPT TO:<b@y.test>\r\n", "250 2.1.5 Ok\r\n"},
            {"RCPT TO:<c@y.test>\r\n", "250 2.1.5 Ok\r\n"},
            {"DATA\r\n", "354 End data with <CR><LF>.<CR><LF>\r\n"},
            {"Subject: s\r\n\r\n..x\r\nQUIT\r\n.\r\n", "250 2.0.0 Ok: queued\r\n"},
            {"QUIT\r\n", "221 2.0.0 Bye\r\n"},
        });
    const std::vector<TFakeMail> mails = smtp.Mails();
    ASSERT_EQ(mails.size(), 1u);
    // The SIZE parameter of MAIL FROM is not part of the recorded path.
    EXPECT_EQ(mails[0].From, "<a@x.test>");
    EXPECT_EQ(mails[0].Recipients, (std::vector<std::string>{"<b@y.test>", "<c@y.test>"}));
    // "..x" is unstuffed to ".x" and the final "." line is left out.
    EXPECT_EQ(mails[0].Data, "Subject: s\r\n\r\n.x\r\nQUIT\r\n");
}

// Scripts replace a reply, pace a built-in one, or close after it; the
// provider on its own thread serves while this thread only pumps.
TEST(FakeProviderTest, ScriptsControlRepliesOnEitherThread) {
    // The same dialogue runs once in each thread mode; with OwnThread this thread only pumps its
    // client.
    for (auto mode : {TFakeProvider::ThisThread, TFakeProvider::OwnThread}) {
        SCOPED_TRACE(mode == TFakeProvider::OwnThread ? "own thread" : "this thread");
        TFakeProvider pop(TFakeProtocol::Pop3);
        TFakeReply greeting;
        greeting.DelayMs = 20;
        // The greeting goes out 20 ms late in pieces of 2, 2 and the rest; reading by length joins
        // them again.
        greeting.Chunks = {2, 2};
        pop.SetGreeting(greeting);
        // The verb matches without regard to letter case, and the two NOOP scripts are used in
        // turn: first the replacement, then the closing one.
        pop.Script("noop", TFakeReply::Say("+OK scripted\r\n"));
        TFakeReply closing = TFakeReply::Say("-ERR going\r\n");
        closing.Close = true;
        pop.Script("NOOP", closing);
        pop.Start(mode);
        TClient client(pop.Port());
        // Sent before the greeting is read, yet answered only after it.
        client.Send("NOOP\r\n"); // answered after the greeting, in order
        Converse(client, {
                             {"", "+OK fake POP3 server ready\r\n"},
                             {"", "+OK scripted\r\n"},
                             {"NOOP\r\n", "-ERR going\r\n"},
                         });
        // Waits for the provider to count the connection closed as well, not just the client.
        PumpUntil([&] { return client.Closed && pop.OpenConnections() == 0; }, kWait);
        EXPECT_EQ(pop.Connections(), 1);
        // Received keeps the raw bytes of both commands, CRLF included.
        EXPECT_EQ(pop.Received(), "NOOP\r\nNOOP\r\n");
    }
}

// Two messages may share a unique id (a provider that reuses the id of a
// message that is gone): deleting one leaves the other. Each connection
// keeps its own record: its commands, the mailbox its login found, and
// what its QUIT deleted. A reply cut short ends the connection; a QUIT cut
// at 0 has deleted all the same, one cut by a replacement text has not.
TEST(FakeProviderTest, ConnectionsAreRecordedAndCutRepliesDropTheConnection) {
    TFakeProvider pop(TFakeProtocol::Pop3);
    // Sizes are 21, 22 and 21 bytes, 64 in all; two messages share the uid "same".
    pop.SetMailbox({{"Subject: a\r\n\r\nfirst\r\n", "same"},
                    {"Subject: b\r\n\r\nsecond\r\n", "same"},
                    {"Subject: c\r\n\r\nthird\r\n", "other"}});
    pop.Start(TFakeProvider::ThisThread);
    const auto session = [&](const std::vector<TStep>& steps) {
        TClient client(pop.Port());
        Converse(client, steps);
        // Each session waits until the provider too has closed, so its record is complete before
        // the next one connects.
        PumpUntil([&] { return client.Closed && pop.OpenConnections() == 0; }, kWait);
    };
    const TStep greeting{"", "+OK fake POP3 server ready\r\n"};
    const TStep user{"USER x\r\n", "+OK x is welcome here\r\n"};
    const TStep pass{"PASS y\r\n", "+OK maildrop locked and ready\r\n"};

    TFakeReply cut;
    cut.CutAt = 10;
    // RETR 1 would begin "+OK 21 octets\r\n"; cut at 10 the client gets "+OK 21 oct" and the
    // connection drops without QUIT, so the DELE before it never takes effect.
    pop.Script("RETR", cut);
    session({greeting,
             user,
             pass,
             {"DELE 2\r\n", "+OK message 2 deleted\r\n"},
             {"RETR 1\r\n", "+OK 21 oct"}});

    TFakeReply gone = TFakeReply::Say("");
    gone.CutAt = 0;
    // A replacement text has no effects even when empty, so this QUIT deletes nothing and the
    // mailbox keeps all three.
    pop.Script("QUIT", gone);
    session({greeting, user, pass, {"DELE 2\r\n", "+OK message 2 deleted\r\n"}, {"QUIT\r\n", ""}});
    EXPECT_EQ(pop.Mailbox().size(), 3u);

    pop.Script("STAT", TFakeReply::Say("+OK unused\r\n"));
    // ClearScripts drops the unused STAT script, so STAT below is answered as built in.
    pop.ClearScripts();
    TFakeReply silent;
    silent.CutAt = 0;
    // A built-in QUIT cut at 0 still deletes message 2, though its "+OK" never arrives.
    pop.Script("QUIT", silent);
    session({greeting,
             user,
             pass,
             {"STAT\r\n", "+OK 3 64\r\n"},
             {"DELE 2\r\n", "+OK message 2 deleted\r\n"},
             {"QUIT\r\n", ""}});
    const std::vector<TFakeMessage> left = pop.Mailbox();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].Text, "Subject: a\r\n\r\nfirst\r\n");
    // Message 2 is gone while message 1, with the same uid, stays: deletion goes by message
    // number, not uid.
    EXPECT_EQ(left[1].Uid, "other");

    const std::vector<TFakePop3Connection> log = pop.Pop3Connections();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].Commands, (std::vector<std::string>{"USER x", "PASS y", "DELE 2", "RETR 1"}));
    // Indices count from USER, since the greeting is no command: 3 is RETR 1 here and QUIT in the
    // next session.
    EXPECT_EQ(log[0].CutCommand, 3);
    EXPECT_FALSE(log[0].QuitDone);
    EXPECT_EQ(log[1].CutCommand, 3);
    EXPECT_FALSE(log[1].QuitDone);
    EXPECT_TRUE(log[1].Deleted.empty());
    // The third login found all three messages, because no earlier session deleted any.
    EXPECT_EQ(log[2].Maildrop.size(), 3u);
    EXPECT_EQ(log[2].Commands[2], "STAT"); // answered as usual: its script was cleared
    EXPECT_EQ(log[2].CutCommand, 4);
    EXPECT_TRUE(log[2].QuitDone);
    ASSERT_EQ(log[2].Deleted.size(), 1u);
    EXPECT_EQ(log[2].Deleted[0].Text, "Subject: b\r\n\r\nsecond\r\n");
    // Every connection is recorded as closed, the cut ones included.
    for (const TFakePop3Connection& connection : log)
        EXPECT_FALSE(connection.Open);
}

} // namespace
