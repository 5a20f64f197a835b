// Incoming mail classified by the real client program: account A sends a
// stamped message through the client to account B, the reference central
// server validates the stamp when B fetches its mail, and Python's poplib
// is B's mail program, against a scripted provider. What is shown, marked,
// held, deleted and answered at QUIT.
#include "platform/Clock.h"
#include "tests/integration/ClientBinaries.h"
#include "tests/server/CentralProcess.h"
#include "tests/support/FakeProvider.h"
#include "tests/support/TestHome.h"

#include <QByteArray>
#include <QDate>
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <tuple>

namespace {

// Logs in, lists, retrieves every listed message and quits; prints the
// listing, each message's subject line and the reply to QUIT.
const char kMailProgram[] = R"PY(
import poplib, sys
p = poplib.POP3("127.0.0.1", int(sys.argv[1]), timeout=60)
p.user("joe")
p.pass_("pw")
listing = p.list()[1]
print("list", " ".join(line.split()[0].decode() for line in listing))
for line in listing:
    n = int(line.split()[0])
    lines = p.retr(n)[1]
    subject = next((l.decode() for l in lines if l.lower().startswith(b"subject:")), "")
    print("retr", n, subject)
print("quit", p.quit().decode())
)PY";

constexpr char kAddressA[] = "a@home.test";
constexpr char kAddressB[] = "b@work.test";

const TFakeMessage kFriend = {"From: Friend <friend@x.test>\r\nSubject: hello friend\r\n\r\nhi\r\n",
                              "u2"};
const TFakeMessage kStranger = {"From: stranger@x.test\r\nSubject: who am I\r\n\r\nhi\r\n", "u3"};
const TFakeMessage kOdd = {"From: odd+tag@x.test\r\nSubject: <b>Tom & \"Jerry\"</b>\r\n\r\nhi\r\n",
                           "u6"};
const TFakeMessage kList = {"From: news@lists.test\r\nList-Id: <news.lists.test>\r\n"
                            "Subject: weekly news\r\n\r\nnews\r\n",
                            "u4"};

class PopChallengeFixture : public ::testing::Test {
protected:
    // The client serves account A (whose mail goes out through SmtpA) and
    // account B (whose mailbox is PopB), with the central server; both
    // providers speak TLS in the mode Tls.
    void StartServing(const std::string& local) {
        Central = std::make_unique<TCentralProcess>();
        ProviderTls = std::make_unique<TProviderTls>(Tls);
        ProviderTls->Secure(SmtpA);
        ProviderTls->Secure(PopB);
        ProviderTls->Secure(SmtpB);
        SmtpA.Start();
        PopB.SetLogin("joe", "pw");
        PopB.Start();
        // B's provider takes mail only with B's login; when it is down, its
        // port is closed.
        SmtpB.SetLogin("joe", "pw");
        quint16 smtpB = FreeTcpPort();
        if (SmtpBUp) {
            SmtpB.Start();
            smtpB = SmtpB.Port();
        }
        SmtpPortA = FreeTcpPort();
        PopPortB = FreeTcpPort();
        Home.WriteFile("PVAccounts.ini", AccountSection("Account A", SmtpPortA, FreeTcpPort(),
                                                        SmtpA.Port(), FreeTcpPort(), kAddressA, 1) +
                                             ProviderTls->AccountKeys() +
                                             AccountSection("Account B", FreeTcpPort(), PopPortB,
                                                            smtpB, PopB.Port(), kAddressB, 2) +
                                             ProviderTls->AccountKeys());
        Home.WriteFile("CorvessaClient.Ini",
                       CentralSection(*Central) + "[LOCAL]\r\nAppendToOutgoing=0\r\n" + local);
        Home.WriteFile("Whitelist.lst", "friend@x.test\r\n");
        Client = Binaries.Start();
        ASSERT_TRUE(TClientBinaries::WaitUntilAccepting(Client, {SmtpPortA, PopPortB}))
            << Client->readAllStandardError().toStdString();
    }

    // A message from A to B, as A's provider got it: stamped by the client.
    TFakeMessage StampedFromA() {
        Home.WriteFile("mail.txt", "From: a@home.test\r\nTo: b@work.test\r\n"
                                   "Subject: stamped\r\n\r\nHello B\r\n");
        const TProgramResult sent =
            Curl({QString("smtp://127.0.0.1:%1").arg(SmtpPortA), "--mail-from", kAddressA,
                  "--mail-rcpt", kAddressB, "-T", QString::fromStdString(Home.File("mail.txt"))});
        EXPECT_EQ(sent.ExitCode, 0) << sent.Err;
        const std::vector<TFakeMail> mails = SmtpA.Mails();
        EXPECT_EQ(mails.size(), 1u);
        EXPECT_EQ(mails.empty() ? std::string() : mails[0].Data.substr(0, 12), "x-CORVESSA: ");
        return {mails.empty() ? std::string() : mails[0].Data, "u1"};
    }

    // B's mail program fetches everything it is shown.
    std::string FetchB() {
        const TProgramResult run = Python(kMailProgram, {QString::number(PopPortB)});
        EXPECT_EQ(run.ExitCode, 0) << run.Err;
        return run.Out;
    }

    std::vector<std::string> TopsSince(size_t from) const {
        const std::vector<std::string> all = PopB.Commands();
        std::vector<std::string> tops;
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].rfind("TOP ", 0) == 0)
                tops.push_back(all[i]);
        return tops;
    }

    static std::string Today() { return std::to_string(DayNumber(QDate::currentDate())); }

    TFakeTls Tls = TFakeTls::None;
    std::unique_ptr<TProviderTls> ProviderTls;
    TTestHome Home;
    std::unique_ptr<TCentralProcess> Central;
    TFakeProvider SmtpA{TFakeProtocol::Smtp};
    TFakeProvider PopB{TFakeProtocol::Pop3};
    TFakeProvider SmtpB{TFakeProtocol::Smtp};
    bool SmtpBUp = true;
    quint16 SmtpPortA = 0, PopPortB = 0;
    TClientBinaries Binaries{Home};
    QProcess* Client = nullptr;
};

// Each test runs with the providers plain and again over TLS.
class PopChallengeTest : public PopChallengeFixture,
                         public ::testing::WithParamInterface<TFakeTls> {
protected:
    void SetUp() override { Tls = GetParam(); }
};

// The text of a message as sent: its body decoded when it is base64.
std::string BodyOf(const TFakeMail& mail) {
    const size_t at = mail.Data.find("\r\n\r\n");
    const std::string body = mail.Data.substr(at + 4);
    if (mail.Data.find("Content-Transfer-Encoding: base64") < at)
        return QByteArray::fromBase64(QByteArray::fromStdString(body)).toStdString();
    return body;
}

// Good mail held back from nothing; the rest held on the server, and the
// unknown senders (not the list) challenged through the account's own SMTP
// server, with the login of the POP3 session.
TEST_P(PopChallengeTest, ChallengeModeShowsGoodMailAndChallengesUnknownSenders) {
    StartServing("Msg Handling=1\r\nResponse Messages=2\r\n");
    PopB.SetMailbox({StampedFromA(), kFriend, kStranger, kList, kOdd});

    // The stamp's tag stands for "G" in the subject of stamped good mail.
    EXPECT_EQ(FetchB(), "list 1 2\n"
                        "retr 1 Subject: [Corvessa] stamped\n"
                        "retr 2 Subject: [W] hello friend\n"
                        "quit +OK fake POP3 server signing off (0 messages deleted)\n");
    EXPECT_EQ(Central->Requests("validate").size(), 1u);
    EXPECT_EQ(PopB.MailboxUids(), (std::vector<std::string>{"u1", "u2", "u3", "u4", "u6"}));
    EXPECT_EQ(Home.ReadFile("Invitations.lst"), "odd+tag@x.test\x1f"
                                                "2=" +
                                                    Today() +
                                                    ":<b>Tom & \"Jerry\"</b>\r\n"
                                                    "stranger@x.test\x1f"
                                                    "2=" +
                                                    Today() + ":who am I\r\n");
    const std::vector<TFakeMail> mails = SmtpB.Mails();
    ASSERT_EQ(mails.size(), 2u) << Home.ReadFile("ErrorLog.txt");
    std::vector<std::string> to;
    for (const TFakeMail& mail : mails) {
        EXPECT_EQ(mail.From, "<b@work.test>");
        ASSERT_EQ(mail.Recipients.size(), 1u);
        to.push_back(mail.Recipients[0]);
        EXPECT_NE(mail.Data.find("\r\nFrom: b@work.test\r\n"), std::string::npos) << mail.Data;
        EXPECT_NE(mail.Data.find("\r\nAuto-Submitted: auto-replied\r\n"), std::string::npos);
        EXPECT_NE(mail.Data.find("\r\nContent-Type: text/html"), std::string::npos);
    }
    std::sort(to.begin(), to.end());
    EXPECT_EQ(to, (std::vector<std::string>{"<odd+tag@x.test>", "<stranger@x.test>"}));
    const TFakeMail& odd = mails[0].Recipients[0] == "<odd+tag@x.test>" ? mails[0] : mails[1];
    // The subject ends in the challenge's token, which a reply quotes.
    EXPECT_NE(odd.Data.find("Subject: [Corvessa] <b>Tom & \"Jerry\"</b> [#"), std::string::npos)
        << odd.Data;
    const std::string page = BodyOf(odd);
    EXPECT_NE(page.find("<LI>Subject:       &lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt;</LI>"),
              std::string::npos)
        << page;
    // This build has no web site: the page asks for a reply.
    EXPECT_NE(page.find("Please reply to this message"), std::string::npos) << page;
    // Authenticated with the mail program's POP3 login.
    const std::vector<std::string> commands = SmtpB.Commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "AUTH LOGIN"), commands.end());
    EXPECT_NE(std::find(commands.begin(), commands.end(), "am9l"), commands.end()); // "joe"

    // The next session reads only the new message, asks the central server
    // nothing, and challenges only the new sender.
    const size_t before = PopB.Commands().size();
    PopB.AddMessage("From: other@x.test\r\nSubject: me too\r\n\r\nhi\r\n", "u5");
    EXPECT_EQ(FetchB(), "list 1 2\n"
                        "retr 1 Subject: [Corvessa] stamped\n"
                        "retr 2 Subject: [W] hello friend\n"
                        "quit +OK fake POP3 server signing off (0 messages deleted)\n");
    EXPECT_EQ(TopsSince(before), std::vector<std::string>{"TOP 6 30"});
    EXPECT_EQ(Central->Requests("validate").size(), 1u);
    const std::vector<TFakeMail> after = SmtpB.Mails();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[2].Recipients, std::vector<std::string>{"<other@x.test>"});
    const std::string invitations = Home.ReadFile("Invitations.lst");
    EXPECT_EQ(std::count(invitations.begin(), invitations.end(), '\n'), 3);
}

// "Send Message to Non-Good Mail Senders": the user's own text goes out.
// The header value of name in a message's text ("" when it has none).
std::string HeaderOf(const std::string& data, const std::string& name) {
    const size_t at = data.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return std::string();
    const size_t from = at + name.size() + 4;
    return data.substr(from, data.find("\r\n", from) - from);
}

// A challenged sender answers by replying: the reply quotes the challenge's
// Message-ID. At the next session the held mail and the reply are shown,
// the sender is whitelisted, and nobody is challenged again. A forged reply
// (the sender's address without the token) changes nothing.
TEST_P(PopChallengeTest, AReplyToTheChallengeAnswersIt) {
    StartServing("Msg Handling=1\r\nResponse Messages=2\r\n");
    PopB.SetMailbox({kStranger});
    EXPECT_EQ(FetchB(), "list \nquit +OK fake POP3 server signing off (0 messages deleted)\n");
    ASSERT_EQ(SmtpB.Mails().size(), 1u) << Home.ReadFile("ErrorLog.txt");
    const std::string challengeId = HeaderOf(SmtpB.Mails()[0].Data, "Message-ID");
    ASSERT_FALSE(challengeId.empty()) << SmtpB.Mails()[0].Data;

    PopB.AddMessage("From: stranger@x.test\r\nSubject: Re: [Corvessa] who am I\r\n\r\nme\r\n",
                    "forged");
    EXPECT_EQ(FetchB(), "list \nquit +OK fake POP3 server signing off (0 messages deleted)\n");
    EXPECT_EQ(Home.ReadFile("Whitelist.lst"), "friend@x.test\r\n");

    PopB.AddMessage("From: Stranger <stranger@x.test>\r\nIn-Reply-To: " + challengeId +
                        "\r\nSubject: Re: [Corvessa] who am I\r\n\r\nIt's me.\r\n",
                    "reply");
    EXPECT_EQ(FetchB(), "list 1 2 3\n"
                        "retr 1 Subject: [W] who am I\n"
                        "retr 2 Subject: [W] Re: [Corvessa] who am I\n"
                        "retr 3 Subject: [R] Re: [Corvessa] who am I\n"
                        "quit +OK fake POP3 server signing off (0 messages deleted)\n");
    EXPECT_EQ(Home.ReadFile("Whitelist.lst"), "friend@x.test\r\nstranger@x.test\r\n");
    EXPECT_EQ(Home.ReadFile("Invitations.lst"), "");
    EXPECT_EQ(SmtpB.Mails().size(), 1u);
}

TEST_P(PopChallengeTest, RecruitmentModeSendsTheUsersText) {
    Home.WriteFile("recruit-1.txt", "Come and join me on Corvessa.\r\n");
    StartServing("Msg Handling=1\r\nResponse Messages=1\r\nRecruitMsgType=0\r\n");
    PopB.SetMailbox({kStranger, kOdd});
    FetchB();
    const std::vector<TFakeMail> mails = SmtpB.Mails();
    ASSERT_EQ(mails.size(), 2u) << Home.ReadFile("ErrorLog.txt");
    for (const TFakeMail& mail : mails) {
        EXPECT_EQ(BodyOf(mail), "Come and join me on Corvessa.\r\n");
        EXPECT_NE(mail.Data.find("\r\nContent-Type: text/plain"), std::string::npos);
        EXPECT_NE(mail.Data.find("\r\nAuto-Submitted: auto-replied\r\n"), std::string::npos);
    }
}

// The provider's SMTP server is down: nobody is recorded as answered, and
// the user is told once.
TEST_P(PopChallengeTest, ServerDownRecordsNobodyAndSaysSoOnce) {
    SmtpBUp = false;
    StartServing("Msg Handling=1\r\nResponse Messages=2\r\n");
    PopB.SetMailbox({kStranger, kOdd});
    FetchB();
    EXPECT_FALSE(Home.Exists("Invitations.lst") && !Home.ReadFile("Invitations.lst").empty());
    const std::string log = Home.ReadFile("ErrorLog.txt");
    size_t count = 0;
    for (size_t at = 0; (at = log.find("Unable to Send Recruitment", at)) != std::string::npos;
         ++at)
        ++count;
    EXPECT_EQ(count, 1u) << log;
}

class PopBounceTest : public PopChallengeFixture,
                      public ::testing::WithParamInterface<std::tuple<TFakeTls, bool>> {
protected:
    void SetUp() override { Tls = std::get<0>(GetParam()); }
};

// A delivery failure of a challenge deletes the challenged sender's held
// mail at QUIT, unless the user keeps bounce-matches.
TEST_P(PopBounceTest, ADeliveryFailureOfAChallengeDeletesTheHeldMail) {
    const bool keep = std::get<1>(GetParam());
    Home.WriteFile("Invitations.lst", "held@x.test\x1f"
                                      "2=" +
                                          std::to_string(std::stoi(Today()) - 1) +
                                          ":my message\r\n");
    StartServing("Msg Handling=1\r\nResponse Messages=2\r\nNoDeleteBounce=" +
                 std::string(keep ? "1" : "0") + "\r\n");
    PopB.SetMailbox({
        {"From: held@x.test\r\nSubject: my message\r\n\r\nplease\r\n", "u1"},
        {"From: Mail Delivery System <MAILER-DAEMON@mx.test>\r\n"
         "Subject: Mail delivery failed: returning message to sender\r\n\r\n"
         "This message was created automatically by mail delivery software.\r\n\r\n"
         "A message that you sent could not be delivered to one or more of its\r\n"
         "recipients. This is a permanent error. The following address(es) failed:\r\n\r\n"
         "  held@x.test\r\n    mailbox unavailable\r\n",
         "u2"},
    });
    EXPECT_EQ(FetchB(), "list \nquit +OK fake POP3 server signing off (" +
                            std::string(keep ? "1" : "2") + " messages deleted)\n");
    EXPECT_EQ(PopB.MailboxUids(),
              keep ? std::vector<std::string>{"u1"} : std::vector<std::string>{});
    // Deleted mail marks the invitation, so that its expiry does not queue
    // the sender again; kept mail waits for it.
    EXPECT_EQ(Home.ReadFile("Invitations.lst").find(":\x1fmy message") != std::string::npos, !keep)
        << Home.ReadFile("Invitations.lst");
}

INSTANTIATE_TEST_SUITE_P(KeepOrNot, PopBounceTest,
                         ::testing::Combine(::testing::Values(TFakeTls::None, TFakeTls::Implicit),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             return TlsModeName({std::get<0>(info.param), info.index}) +
                                    (std::get<1>(info.param) ? "Kept" : "Deleted");
                         });

// "Display Good mail, Automatically delete Badmail": every message without
// a display number goes at QUIT; good mail stays.
TEST_P(PopChallengeTest, DeletingBadMailKeepsGoodMail) {
    StartServing("Msg Handling=0\r\nResponse Messages=0\r\n");
    PopB.SetMailbox({StampedFromA(), kFriend, kStranger, kList});
    EXPECT_EQ(FetchB(), "list 1 2\n"
                        "retr 1 Subject: [Corvessa] stamped\n"
                        "retr 2 Subject: [W] hello friend\n"
                        "quit +OK fake POP3 server signing off (2 messages deleted)\n");
    EXPECT_EQ(PopB.DeletedUids(), (std::vector<std::string>{"u3", "u4"}));
    EXPECT_FALSE(Home.Exists("Invitations.lst") && !Home.ReadFile("Invitations.lst").empty());
}

INSTANTIATE_TEST_SUITE_P(Provider, PopChallengeTest,
                         ::testing::Values(TFakeTls::None, TFakeTls::Implicit), TlsModeName);

} // namespace
