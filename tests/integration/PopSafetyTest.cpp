// The POP3 filter in the real client program never loses a message the
// user wants and never leaves a mail program waiting: unique ids that come
// back, "Display All (no filter)", the view after DELE, commands before the
// greeting, marks on TOP, stamps that cannot be checked, and mailboxes that
// cannot be read. The mail program is a hand-driven socket; the provider is
// the scripted one.
#include "platform/Pump.h"
#include "tests/integration/ClientBinaries.h"
#include "tests/support/PopMailbox.h"
#include "tests/support/TestClient.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

constexpr char kStamp[] = "x-CORVESSA: 0123:localhost (Corvessa)\r\n";

std::string Text(const std::string& headers, const std::string& body = "hi\r\n") {
    return headers + "\r\n" + body;
}

class PopSafetyTest : public TClientProcessTest {
protected:
    // The client serves the account in the mode, with the whitelist of the
    // four-message mailbox and friend@x.test.
    void Start(int msgHandling, std::vector<TFakeMessage> mailbox) {
        Pop.SetLogin("joe", "pw");
        Pop.SetMailbox(std::move(mailbox));
        Pop.Start();
        Smtp.Start();
        std::string whitelist = "friend@x.test\r\n";
        for (const std::string& address : kFourMessagesWhitelist)
            whitelist += address + "\r\n";
        Home.WriteFile("Whitelist.lst", whitelist);
        WriteAccount("Msg Handling=" + std::to_string(msgHandling) + "\r\nResponse Messages=0\r\n");
        Client = Serve();
        ASSERT_NE(Client, nullptr);
    }

    // Sends a command and returns its whole reply (through the line
    // that ends it).
    static std::string Ask(TTestClient& mail, const std::string& command, bool multiLine) {
        mail.Got.clear();
        mail.Send(command + "\r\n");
        mail.WaitFor("\r\n");
        if (multiLine && mail.Got.rfind("+OK", 0) == 0)
            mail.WaitFor("\r\n.\r\n");
        return std::exchange(mail.Got, std::string());
    }

    // A whole session: login, STAT, QUIT; the STAT reply.
    std::string StatAndQuit() {
        TTestClient mail;
        LogIn(mail);
        const std::string stat = Ask(mail, "STAT", false);
        Ask(mail, "QUIT", false);
        mail.WaitClosed();
        return stat;
    }

    QProcess* Client = nullptr;
};

// A new message under the unique id of one that is gone, and an id listed
// twice: neither takes over the record kept for another message, so good
// mail is shown and never deleted.
TEST_F(PopSafetyTest, UniqueIdsThatComeBackAreReadAgain) {
    const std::string stranger = Text("From: stranger@x.test\r\nSubject: s\r\n", "bad\r\n");
    const std::string sameSize = Text("From: friend@x.test\r\nSubject: s..\r\n", "bad\r\n");
    ASSERT_EQ(stranger.size(), sameSize.size());
    Start(0, {{stranger, "u1"}});
    EXPECT_EQ(StatAndQuit(), "+OK 0 0\r\n");
    EXPECT_EQ(Pop.DeletedUids(), std::vector<std::string>{"u1"});

    Pop.SetMailbox({{sameSize, "u1"}});
    EXPECT_EQ(StatAndQuit(), "+OK 1 " + std::to_string(sameSize.size()) + "\r\n");
    EXPECT_EQ(Pop.MailboxUids(), std::vector<std::string>{"u1"});

    const std::string friendly = Text("From: friend@x.test\r\nSubject: twice\r\n");
    Pop.SetMailbox({{stranger, "u1"}, {friendly, "u1"}});
    TTestClient mail;
    LogIn(mail);
    EXPECT_EQ(Ask(mail, "STAT", false), "+OK 1 " + std::to_string(friendly.size()) + "\r\n");
    // Deleting both would take the good one: the session ends without QUIT.
    mail.Close();
    Stop(Client);
}

// Mail the rules find doubtful only for its sender is deleted only where
// bad mail is: held in "Hold Bad mail on server", and nothing at all is
// deleted in "Display All (no filter)".
TEST_F(PopSafetyTest, DoubtfulMailIsHeldAndNoFilterDeletesNothing) {
    const std::vector<TFakeMessage> mailbox = {
        {Text("From: me@example.org\r\nSubject: note to self\r\n"), "self"},
        {Text("From: list=owner@x.test\r\nSubject: echo\r\n"), "equals"},
        {Text("Subject: no sender\r\n"), "nofrom"},
        {Text("From: stranger@x.test\r\nSubject: hi\r\n"), "stranger"},
    };
    struct TCase {
        int MsgHandling;
        std::vector<std::string> Deleted;
    };
    const TCase cases[] = {
        {0, {"self", "equals", "nofrom", "stranger"}},
        {1, {}},
        {4, {}},
    };
    Start(cases[0].MsgHandling, mailbox);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.MsgHandling);
        if (c.MsgHandling != cases[0].MsgHandling) {
            Stop(Client);
            Pop.SetMailbox(mailbox);
            WriteSettings("Msg Handling=" + std::to_string(c.MsgHandling) +
                          "\r\nResponse Messages=0\r\n");
            Client = Serve();
            ASSERT_NE(Client, nullptr);
        }
        const size_t before = Pop.DeletedUids().size();
        StatAndQuit();
        const std::vector<std::string> all = Pop.DeletedUids();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
                  c.Deleted);
    }
    Stop(Client);
}

// After the mail program's DELE the message is no longer counted or listed,
// the others keep their numbers, and RSET brings it back. A TOP reply
// carries the mark a RETR reply does.
TEST_F(PopSafetyTest, TheViewAfterDeleAndMarksOnTop) {
    Start(1, kFourMessages);
    const std::string two = FourMessagesSize(2), four = FourMessagesSize(4);
    const std::string sum = std::to_string(std::stoi(two) + std::stoi(four));
    TTestClient mail;
    LogIn(mail);
    EXPECT_EQ(Ask(mail, "STAT", false), "+OK 2 " + sum + "\r\n");
    EXPECT_EQ(Ask(mail, "DELE 1", false), "+OK message 2 deleted\r\n");
    EXPECT_EQ(Ask(mail, "STAT", false), "+OK 1 " + four + "\r\n");
    const std::string list = Ask(mail, "LIST", true);
    EXPECT_EQ(list.substr(list.find("\r\n") + 2), "2 " + four + "\r\n.\r\n");
    const std::string top = Ask(mail, "TOP 2 99999999", true);
    EXPECT_NE(top.find("\r\nSubject: [W] four\r\n"), std::string::npos) << top;
    EXPECT_EQ(Ask(mail, "RSET", false), "+OK\r\n");
    EXPECT_EQ(Ask(mail, "STAT", false), "+OK 2 " + sum + "\r\n");
    EXPECT_EQ(Ask(mail, "QUIT", false).substr(0, 3), "+OK");
    EXPECT_TRUE(Pop.DeletedUids().empty());
    Stop(Client);
}

// A mail program that does not wait for the greeting is answered after it,
// in order.
TEST_F(PopSafetyTest, CommandsSentBeforeTheGreetingAreAnswered) {
    TFakeReply slow;
    slow.DelayMs = 300;
    Pop.SetGreeting(slow);
    Start(1, kFourMessages);
    TTestClient mail;
    mail.Connect(PopPort);
    mail.Send("CAPA\r\nUSER joe\r\n");
    mail.WaitFor("welcome here\r\n");
    EXPECT_EQ(mail.Got, "+OK fake POP3 server ready\r\n+OK capability list follows\r\n"
                        "USER\r\nUIDL\r\nTOP\r\n.\r\n+OK joe is welcome here\r\n");
    Stop(Client);
}

// The central server cannot be reached (its port is closed): a stamped
// message is neither shown as good nor deleted, even where bad mail is
// deleted, and it is checked again in the next session; the rest of the
// mailbox is served.
TEST_F(PopSafetyTest, AStampThatCannotBeCheckedWaitsOnTheServer) {
    const std::string stamped =
        Text(std::string(kStamp) + "From: someone@x.test\r\nSubject: s\r\n");
    const std::string stranger = Text("From: stranger@x.test\r\nSubject: b\r\n");
    const std::string friendly = Text("From: friend@x.test\r\nSubject: f\r\n");
    Start(0, {{stamped, "stamped"}, {stranger, "stranger"}, {friendly, "friend"}});
    for (int session = 1; session <= 2; ++session) {
        SCOPED_TRACE(session);
        EXPECT_EQ(StatAndQuit(), "+OK 1 " + std::to_string(friendly.size()) + "\r\n");
        EXPECT_EQ(Pop.MailboxUids(), (std::vector<std::string>{"stamped", "friend"}));
    }
    const std::vector<std::string> commands = Pop.Commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "TOP 1 0"), 2);
    Stop(Client);
}

// A mailbox that cannot be read whole: the mail program's command is
// refused as a temporary failure naming the cause, never answered with an
// empty mailbox, and nothing is deleted.
TEST_F(PopSafetyTest, AMailboxThatCannotBeReadIsATemporaryFailure) {
    struct TCase {
        const char* Verb;
        const char* Reply;
        const char* Cause;
    };
    const TCase cases[] = {
        {"STAT", "+OK 1099511627776 0\r\n", "the mail server's STAT reply cannot be used"},
        {"LIST", "+OK\r\n1 10\r\n1 10\r\n.\r\n", "the mail server's LIST reply numbers"},
        {"TOP", "-ERR mailbox busy\r\n", "the mail server did not give the headers of message 1"},
    };
    Start(0, kFourMessages);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Verb);
        Pop.Script(c.Verb, TFakeReply::Say(c.Reply));
        TTestClient mail;
        LogIn(mail);
        const std::string reply = Ask(mail, "STAT", false);
        EXPECT_EQ(reply.rfind(std::string("-ERR [SYS/TEMP] ") + c.Cause, 0), 0u) << reply;
        mail.WaitClosed();
        EXPECT_TRUE(Pop.DeletedUids().empty());
    }
    Stop(Client);
}

} // namespace
