// The POP3 filter in the real client program, with curl (and a hand-driven
// socket where curl cannot send what is needed) as the mail program and the
// scripted provider behind it.
#include "platform/Pump.h"
#include "tests/integration/ClientBinaries.h"
#include "tests/support/PopMailbox.h"
#include "tests/support/TestClient.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

constexpr int kWait = 20000;

const std::vector<TFakeMessage>& kMailbox = kFourMessages;

std::string Size(int n) {
    return FourMessagesSize(n);
}

// Message n as the good-mail view delivers it: its sender is whitelisted,
// and its subject says so.
std::string Marked(int n) {
    std::string text = kMailbox[static_cast<size_t>(n) - 1].Text;
    return text.insert(text.find("Subject: ") + 9, "[W] ");
}

std::string Sum(int a, int b) {
    return std::to_string(kMailbox[static_cast<size_t>(a) - 1].Text.size() +
                          kMailbox[static_cast<size_t>(b) - 1].Text.size());
}

// Each test runs with the provider plain and again over TLS.
class PopFilterTest : public TClientProcessTest, public ::testing::WithParamInterface<TFakeTls> {
protected:
    void Start(int msgHandling) {
        UseTls(GetParam());
        Pop.SetLogin("joe", "pw");
        Pop.SetMailbox(kMailbox);
        Pop.Start();
        Smtp.Start();
        std::string whitelist;
        for (const std::string& address : kFourMessagesWhitelist)
            whitelist += address + "\r\n";
        Home.WriteFile("Whitelist.lst", whitelist);
        WriteAccount("Msg Handling=" + std::to_string(msgHandling) + "\r\nResponse Messages=0\r\n");
        Client = Serve();
        ASSERT_NE(Client, nullptr);
    }

    long Count(const std::string& command) const {
        const std::vector<std::string> commands = Pop.Commands();
        return std::count(commands.begin(), commands.end(), command);
    }

    QProcess* Client = nullptr;
};

TEST_P(PopFilterTest, GoodMailIsShownNumberedWithoutGaps) {
    Start(1);
    // The provider's replies come in pieces cut inside their lines, to the
    // scan and to the mail program alike.
    TFakeReply split;
    split.Chunks = {5, 9, 3};
    split.PauseMs = 5;
    Pop.Script("LIST", split);
    Pop.Script("LIST", split);
    const TProgramResult list = CurlPop(PopPort);
    EXPECT_EQ(list.ExitCode, 0);
    EXPECT_EQ(list.Out, "1 " + Size(2) + "\r\n2 " + Size(4) + "\r\n");
    EXPECT_EQ(Count("TOP 1 0") + Count("TOP 4 0"), 2);

    const TProgramResult retr = CurlPop(PopPort, "2");
    EXPECT_EQ(retr.ExitCode, 0);
    EXPECT_EQ(retr.Out, Marked(4));
    EXPECT_EQ(Count("RETR 4"), 1);
    // The second session found every message known: no TOP at all.
    EXPECT_EQ(Count("TOP 1 0"), 1);
    EXPECT_EQ(Count("TOP 4 0"), 1);

    TTestClient mail;
    LogIn(mail);
    Say(mail, "STAT", "+OK 2 " + Sum(2, 4) + "\r\n");
    Say(mail, "retr 2", "+OK " + Size(4) + " octets\r\n" + Marked(4) + ".\r\n");
    EXPECT_EQ(Count("retr 4"), 1);
    Say(mail, "LIST 5", "-ERR no such message\r\n");
    EXPECT_EQ(Count("LIST 0"), 1);
    Say(mail, "DELE 1", "+OK message 2 deleted\r\n");
    Say(mail, "RSET", "+OK\r\n");
    const long uidls = Count("UIDL");
    Say(mail, "LIST 1", "+OK 1 " + Size(2) + "\r\n"); // rescanned before it goes
    EXPECT_EQ(Count("UIDL"), uidls + 1);
    Say(mail, "QUIT", "+OK fake POP3 server signing off (0 messages deleted)\r\n");
    Stop(Client);
}

TEST_P(PopFilterTest, BadMailViewAndAnEmptyMailbox) {
    Start(2);
    EXPECT_EQ(CurlPop(PopPort).Out, "1 " + Size(1) + "\r\n2 " + Size(3) + "\r\n");
    EXPECT_EQ(CurlPop(PopPort, "2").Out, kMailbox[2].Text);
    EXPECT_EQ(Count("RETR 3"), 1);
    {
        TTestClient mail;
        LogIn(mail);
        Say(mail, "STAT", "+OK 2 " + Sum(1, 3) + "\r\n");
    }
    Pop.SetMailbox({});
    TTestClient mail;
    LogIn(mail);
    Say(mail, "STAT", "+OK 0 0\r\n");
    Say(mail, "LIST", "+OK \r\n.\r\n");
}

// A login by AUTH PLAIN is filtered like one by USER and PASS, and STLS is
// neither offered to the mail program nor passed to the provider.
TEST_P(PopFilterTest, SaslLoginIsFilteredAndStlsNeverPasses) {
    Pop.EnableSasl(true);
    Pop.OfferStls(true);
    Start(1);
    const TProgramResult list = CurlPop(PopPort, "", {"--login-options", "AUTH=PLAIN", "--ssl"});
    EXPECT_EQ(list.ExitCode, 0);
    EXPECT_EQ(list.Out, "1 " + Size(2) + "\r\n2 " + Size(4) + "\r\n");
    const std::vector<std::string> commands = Pop.Commands();
    EXPECT_EQ(Count("USER joe"), 0);
    EXPECT_TRUE(std::any_of(commands.begin(), commands.end(),
                            [](const std::string& c) { return c.rfind("AUTH PLAIN", 0) == 0; }));

    TTestClient mail;
    mail.Connect(PopPort);
    mail.WaitFor("ready\r\n");
    mail.Got.clear();
    mail.Send("STLS\r\n");
    mail.WaitFor("\r\n");
    EXPECT_EQ(mail.Got.substr(0, 5), "-ERR ");
    EXPECT_EQ(Count("STLS"), 0);
}

// QUIT before the login ends nothing; a mail program that goes without QUIT
// leaves a session that its watchdog releases (the session saves its stamp
// cache as it goes).
TEST_P(PopFilterTest, SessionsEndWithOrWithoutQuit) {
    Start(0);
    {
        TTestClient mail;
        mail.Connect(PopPort);
        mail.WaitFor("ready\r\n");
        Say(mail, "USER joe", "+OK joe is welcome here\r\n");
        Say(mail, "QUIT", "+OK fake POP3 server signing off\r\n");
    }
    EXPECT_TRUE(Pop.DeletedUids().empty());
    PumpUntil([&] { return Home.Exists("HomeMail.vmg"); }, kWait);
    std::filesystem::remove(Home.File("HomeMail.vmg"));

    TTestClient mail;
    LogIn(mail);
    Say(mail, "STAT", "+OK 2 " + Sum(2, 4) + "\r\n");
    mail.Close();
    PumpUntil([&] { return Home.Exists("HomeMail.vmg"); }, kWait);
    // Nothing was deleted: the end-of-session work belongs to QUIT.
    EXPECT_TRUE(Pop.DeletedUids().empty());
}

INSTANTIATE_TEST_SUITE_P(Provider, PopFilterTest,
                         ::testing::Values(TFakeTls::None, TFakeTls::Implicit), TlsModeName);

} // namespace
