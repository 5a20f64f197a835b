// Outgoing mail through the real CorvessaClient program: the reference
// central server authorizes and stamps, scripted providers take the mail,
// and real mail clients (curl, Python's smtplib) send it.
#include "client/outgoing/uSmtpNotice.h"
#include "client/server/uUDPSock.h"
#include "shared/uRZUtil.h"
#include "tests/integration/ClientBinaries.h"
#include "tests/server/CentralProcess.h"
#include "tests/support/FakeProvider.h"
#include "tests/support/TestHome.h"

#include <gtest/gtest.h>
#include <memory>

namespace {

using Strings = std::vector<std::string>;

// The stamp line in front of a message as the provider got it, and the
// message behind it.
struct TStamped {
    std::string Stamp;
    std::string Message;
};
TStamped SplitStamp(const std::string& data) {
    const size_t end = data.find("\r\n");
    if (end == std::string::npos)
        return {std::string(), data};
    return {data.substr(0, end), data.substr(end + 2)};
}

// The addresses of the STAMP requests the central server got, after the
// authorization code: "<code>:<recipients>".
Strings StampRequests(const TCentralProcess& central) {
    Strings requests;
    for (const std::string& request : central.Requests("stamp"))
        requests.push_back(request.substr(request.find("STAMP ") + 6));
    return requests;
}

std::string Recipients(const std::string& stampRequest) {
    return stampRequest.substr(stampRequest.find(':') + 1);
}

// Python's smtplib in three sessions: a plain message followed by a second
// one, an HTML message, and a pipelined session typed by hand.
const char kThreeSessionsScript[] = R"PY(
import smtplib, socket, sys
port = int(sys.argv[1])
plain = "From: a@home.test\r\nSubject: plain\r\nContent-Type: text/plain\r\n\r\nHello\r\n"
html = ("From: a@home.test\r\nSubject: html\r\nContent-Type: text/html\r\n\r\n"
        "<html><body><p>Hi</p></body></html>\r\n")
s = smtplib.SMTP("127.0.0.1", port, timeout=60)
s.ehlo("me")
print("features", " ".join(sorted(s.esmtp_features)))
print("starttls", s.docmd("STARTTLS")[0])
s.sendmail("a@home.test", ["T@X.test"], plain)
s.sendmail("a@home.test", ["u@x.test"], plain.replace("Subject: plain", "Subject: second"))
s.sendmail("a@home.test", ["x@x.test"], plain.replace("Subject: plain", "Subject: third"))
s.quit()
s = smtplib.SMTP("127.0.0.1", port, timeout=60)
s.sendmail("a@home.test", ["v@x.test"], html)
s.quit()
c = socket.create_connection(("127.0.0.1", port), 60)
replies = c.makefile("rb")
def reply():
    while True:
        line = replies.readline().decode()
        if line[3:4] != "-":
            return line
reply()
c.sendall(b"EHLO raw\r\n")
reply()
# One group, and the message before the "354", as some programs send it.
c.sendall(b"MAIL FROM:<a@home.test>\r\nrcpt to:<w@x.test>\r\ndata\r\n"
          b"Subject: piped\r\n\r\npiped body\r\n.\r\nQUIT\r\n")
last = [reply() for _ in range(5)][-1]
print("last", last.strip())
print("closed", replies.read() == b"")
)PY";

// Each test runs with the providers plain and again over TLS.
class SmtpStampingTest : public ::testing::TestWithParam<TFakeTls> {
protected:
    // The client serves two accounts, each with a provider of its own.
    void StartServing(std::vector<std::string> centralArgs = {}, bool appendNotice = true) {
        Central = std::make_unique<TCentralProcess>(std::move(centralArgs));
        // Kept for the test: the providers read their certificates at
        // each connection.
        Tls = std::make_unique<TProviderTls>(GetParam());
        Tls->Secure(ProviderA);
        Tls->Secure(ProviderB);
        const std::string& keys = Tls->AccountKeys();
        ProviderA.Start();
        ProviderB.Start();
        SmtpA = FreeTcpPort();
        SmtpB = FreeTcpPort();
        const quint16 popA = FreeTcpPort(), popB = FreeTcpPort();
        Home.WriteFile("PVAccounts.ini",
                       AccountSection("Account A", SmtpA, popA, ProviderA.Port(), FreeTcpPort(),
                                      kAddressA, 1) +
                           keys +
                           AccountSection("Account B", SmtpB, popB, ProviderB.Port(), FreeTcpPort(),
                                          kAddressB, 2) +
                           keys);
        Home.WriteFile("CorvessaClient.Ini",
                       CentralSection(*Central) +
                           "[LOCAL]\r\nAppendToOutgoing=" + (appendNotice ? "1" : "0") + "\r\n");
        Client = Binaries.Start();
        // The POP3 ports are made after the SMTP ones; a connection there
        // asks nothing of the central server.
        ASSERT_TRUE(TClientBinaries::WaitUntilAccepting(Client, {popA, popB}))
            << Client->readAllStandardError().toStdString();
    }

    Strings Whitelist() const {
        Strings lines;
        SplitLines(Home.ReadFile("Whitelist.lst"), lines);
        return lines;
    }

    // What the stamp server answers when the client of the account with
    // this address checks the stamp in a message it received.
    std::string Validate(const std::string& stampLine, const std::string& address) const {
        const std::string value = TrimText(stampLine.substr(stampLine.find(':') + 1));
        TPlainUDPSocket socket(0, Central->VerifyPort);
        socket.SetRemoteHost("127.0.0.1");
        socket.OpenSocket();
        return socket.Request("VALIDATE " + value.substr(0, value.find(':')) + ":" + address, 5000);
    }

    QStringList CurlSmtp(quint16 port, const Strings& recipients, const std::string& file) {
        QStringList args{"-v", QString("smtp://127.0.0.1:%1").arg(port), "--mail-from",
                         QString::fromStdString(kAddressA)};
        for (const std::string& r : recipients)
            args << "--mail-rcpt" << QString::fromStdString(r);
        return args << "-T" << QString::fromStdString(Home.File(file));
    }

    void CheckThreeSessions(bool appendNotice) {
        const TProgramResult run = Python(kThreeSessionsScript, {QString::number(SmtpA)});
        ASSERT_EQ(run.ExitCode, 0) << run.Err;
        if (appendNotice) {
            // The provider offered STARTTLS, CHUNKING and BINARYMIME too.
            EXPECT_NE(run.Out.find("features pipelining size\n"), std::string::npos) << run.Out;
        }
        EXPECT_NE(run.Out.find("starttls 454\n"), std::string::npos) << run.Out;
        EXPECT_NE(run.Out.find("last 221 "), std::string::npos) << run.Out;
        EXPECT_NE(run.Out.find("closed True"), std::string::npos) << run.Out;
        for (const std::string& command : ProviderA.Commands())
            EXPECT_NE(UpperCaseAscii(command), "STARTTLS");

        const std::vector<TFakeMail> mails = ProviderA.Mails();
        ASSERT_EQ(mails.size(), 5u);
        // The three messages of the first session, each stamped (with an
        // authorization of its own) and carrying the notice.
        int i = 0;
        for (const char* subject : {"plain", "second", "third"}) {
            const TStamped stamped = SplitStamp(mails[static_cast<size_t>(i)].Data);
            EXPECT_TRUE(IsStampHeader(stamped.Stamp)) << mails[static_cast<size_t>(i)].Data;
            EXPECT_EQ(stamped.Message, "From: a@home.test\r\nSubject: " + std::string(subject) +
                                           "\r\nContent-Type: text/plain\r\n\r\nHello\r\n" +
                                           (appendNotice ? PlainNotice() : ""));
            ++i;
        }
        const TStamped html = SplitStamp(mails[3].Data);
        EXPECT_TRUE(IsStampHeader(html.Stamp)) << mails[3].Data;
        EXPECT_EQ(html.Message, "From: a@home.test\r\nSubject: html\r\nContent-Type: text/html"
                                "\r\n\r\n<html><body><p>Hi</p>" +
                                    (appendNotice ? HtmlNotice() : "") + "</body></html>\r\n");
        const TStamped piped = SplitStamp(mails[4].Data);
        EXPECT_TRUE(IsStampHeader(piped.Stamp)) << mails[4].Data;
        EXPECT_EQ(piped.Message, "Subject: piped\r\n\r\npiped body\r\n");

        const Strings requests = StampRequests(*Central);
        ASSERT_EQ(requests.size(), 5u);
        EXPECT_EQ(Recipients(requests[0]), "T@X.test");
        EXPECT_EQ(Recipients(requests[1]), "u@x.test");
        EXPECT_EQ(Recipients(requests[2]), "x@x.test");
        EXPECT_EQ(Recipients(requests[4]), "w@x.test");
        // Every recipient of every message is a correspondent.
        EXPECT_EQ(Whitelist(), (Strings{"t@x.test", "u@x.test", "v@x.test", "w@x.test", "x@x.test"}));
        // Each message's stamp is good for its own recipient.
        EXPECT_EQ(Validate(SplitStamp(mails[2].Data).Stamp, "x@x.test"), "OK");
    }

    static constexpr char kAddressA[] = "a@home.test";
    static constexpr char kAddressB[] = "b@work.test";
    TTestHome Home;
    std::unique_ptr<TCentralProcess> Central;
    std::unique_ptr<TProviderTls> Tls;
    TFakeProvider ProviderA{TFakeProtocol::Smtp};
    TFakeProvider ProviderB{TFakeProtocol::Smtp};
    quint16 SmtpA = 0, SmtpB = 0;
    TClientBinaries Binaries{Home};
    QProcess* Client = nullptr;
};

TEST_P(SmtpStampingTest, MessageGoesStampedAndItsRecipientsAreWhitelisted) {
    StartServing();
    // No content type: no notice, though the setting asks for one.
    const std::string message = "From: a@home.test\r\nTo: Ann@One.test, b@work.test\r\n"
                                "Subject: hi\r\n\r\nHello\r\n.dot line\r\n";
    Home.WriteFile("mail.txt", message);
    const TProgramResult sent = Curl(CurlSmtp(SmtpA, {"Ann@One.test", kAddressB}, "mail.txt"));
    ASSERT_EQ(sent.ExitCode, 0) << sent.Err;

    const std::vector<TFakeMail> mails = ProviderA.Mails();
    ASSERT_EQ(mails.size(), 1u);
    const TStamped stamped = SplitStamp(mails[0].Data);
    EXPECT_TRUE(IsStampHeader(stamped.Stamp)) << mails[0].Data;
    EXPECT_EQ(stamped.Message, message);
    const Strings requests = StampRequests(*Central);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Recipients(requests[0]), "Ann@One.test,b@work.test");
    EXPECT_EQ(Whitelist(), (Strings{"ann@one.test", "b@work.test"}));

    // Account B receives the message: the stamp is good for its address,
    // and for nobody the message was not sent to.
    EXPECT_EQ(Validate(stamped.Stamp, kAddressB), "OK");
    EXPECT_EQ(Validate(stamped.Stamp, "c@else.test"), "NO");
}

// The three sessions above, the first with three messages: every message
// stamped, every recipient whitelisted, notices in every message when the
// user wants them and in none when not.
TEST_P(SmtpStampingTest, EveryMessageOfASessionIsStampedAndCarriesTheNotice) {
    for (int i = 0; i < 3; ++i)
        ProviderA.Script("EHLO", TFakeReply::Say("250-fake.test\r\n250-PIPELINING\r\n"
                                                 "250-STARTTLS\r\n250-CHUNKING\r\n"
                                                 "250-BINARYMIME\r\n250 SIZE 1000000\r\n"));
    StartServing({}, true);
    CheckThreeSessions(true);
}

TEST_P(SmtpStampingTest, NoNoticesWhenTheUserDoesNotWantThem) {
    StartServing({}, false);
    CheckThreeSessions(false);
}

// Two sessions of two accounts open at once, both in their DATA phase
// before either sends its message.
const char kTwoAtOnce[] = R"PY(
import smtplib, sys
a = smtplib.SMTP("127.0.0.1", int(sys.argv[1]), timeout=60)
b = smtplib.SMTP("127.0.0.1", int(sys.argv[2]), timeout=60)
a.ehlo("a"); b.ehlo("b")
a.mail("a@home.test"); b.mail("b@work.test")
a.rcpt("Xavier@Far.test"); b.rcpt("yolanda@near.test"); a.rcpt("b@work.test")
for s in (a, b):
    code, text = s.docmd("DATA")
    assert code == 354, (code, text)
a.send(b"Subject: from a\r\n\r\nbody a\r\n.\r\n")
b.send(b"Subject: from b\r\n\r\nbody b\r\n.\r\n")
print(a.getreply()[0], b.getreply()[0])
a.quit(); b.quit()
)PY";

TEST_P(SmtpStampingTest, TwoSessionsAtOnceEachGetTheirOwnStampAndRecipients) {
    StartServing();
    const TProgramResult run = Python(kTwoAtOnce, {QString::number(SmtpA), QString::number(SmtpB)});
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(run.Out, "250 250\n");

    ASSERT_EQ(ProviderA.Mails().size(), 1u);
    ASSERT_EQ(ProviderB.Mails().size(), 1u);
    const TStamped a = SplitStamp(ProviderA.Mails()[0].Data);
    const TStamped b = SplitStamp(ProviderB.Mails()[0].Data);
    EXPECT_EQ(a.Message, "Subject: from a\r\n\r\nbody a\r\n");
    EXPECT_EQ(b.Message, "Subject: from b\r\n\r\nbody b\r\n");
    EXPECT_TRUE(IsStampHeader(a.Stamp));
    EXPECT_TRUE(IsStampHeader(b.Stamp));
    EXPECT_NE(a.Stamp, b.Stamp);

    // Each stamp was asked for with its own session's code and recipients.
    Strings requests = StampRequests(*Central);
    ASSERT_EQ(requests.size(), 2u);
    std::sort(requests.begin(), requests.end(), [](const std::string& x, const std::string& y) {
        return Recipients(x) < Recipients(y);
    });
    EXPECT_EQ(Recipients(requests[0]), "Xavier@Far.test,b@work.test");
    EXPECT_EQ(Recipients(requests[1]), "yolanda@near.test");
    EXPECT_NE(requests[0].substr(0, requests[0].find(':')),
              requests[1].substr(0, requests[1].find(':')));
    EXPECT_EQ(Validate(a.Stamp, kAddressB), "OK");
    EXPECT_EQ(Validate(b.Stamp, kAddressB), "NO");
    EXPECT_EQ(Validate(b.Stamp, "yolanda@near.test"), "OK");

    Strings whitelist = Whitelist();
    std::sort(whitelist.begin(), whitelist.end());
    EXPECT_EQ(whitelist, (Strings{"b@work.test", "xavier@far.test", "yolanda@near.test"}));
}

// A message that gets no stamp stays with the mail program: smtplib is told
// so with a temporary code at the message's end, and its session goes on
// to a clean end.
const char kHeldBackScript[] = R"PY(
import smtplib, sys
s = smtplib.SMTP("127.0.0.1", int(sys.argv[1]), timeout=20)
try:
    s.sendmail("a@home.test", ["one@x.test", "two@x.test"], "Subject: many\r\n\r\nbody\r\n")
    print("sent")
except smtplib.SMTPDataError as e:
    print("held", e.smtp_code, e.smtp_error.decode().replace("\n", "|"))
print("noop", s.noop()[0])
print("quit", s.quit()[0])
)PY";

TEST_P(SmtpStampingTest, TooManyRecipientsKeepsTheMessageWhenNobodyIsAsked) {
    StartServing({"--max-recipients", "1"});
    Home.WriteFile("mail.txt", "Subject: many\r\n\r\nbody\r\n");
    const TProgramResult sent = Curl(CurlSmtp(SmtpA, {"one@x.test", "two@x.test"}, "mail.txt"));
    EXPECT_NE(sent.ExitCode, 0);
    EXPECT_NE(sent.Err.find("< 451-4.3.0 No stamp could be had for this message: 550 Too many "
                            "recipients: 2, at most 1\r\n< 451 4.3.0 It was not sent; try again "
                            "later"),
              std::string::npos)
        << sent.Err;

    const TProgramResult run = Python(kHeldBackScript, {QString::number(SmtpA)});
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(run.Out, "held 451 4.3.0 No stamp could be had for this message: 550 Too many "
                       "recipients: 2, at most 1|4.3.0 It was not sent; try again later\n"
                       "noop 250\nquit 221\n");
    EXPECT_TRUE(ProviderA.Mails().empty());
    EXPECT_NE(Home.ReadFile("ErrorLog.txt")
                  .find("Failure Issuing Stamp: 550 Too many recipients: 2, at most 1\r\n"
                        "Corvessa accepts a maximum number of recipients"),
              std::string::npos)
        << Home.ReadFile("ErrorLog.txt");
}

TEST_P(SmtpStampingTest, DeniedAuthorizationEndsTheSessionBeforeTheProvider) {
    StartServing({"--deny-first", "3"});
    Home.WriteFile("mail.txt", "Subject: denied\r\n\r\nbody\r\n");
    const TProgramResult denied = Curl(CurlSmtp(SmtpA, {"one@x.test"}, "mail.txt"));
    EXPECT_NE(denied.ExitCode, 0);
    // In place of a greeting, a temporary refusal that says why.
    EXPECT_NE(denied.Err.find("< 421 4.3.0 No Authorization Received"), std::string::npos)
        << denied.Err;
    EXPECT_EQ(ProviderA.Connections(), 0);
    EXPECT_NE(Home.ReadFile("ErrorLog.txt").find("No Authorization Received"), std::string::npos)
        << Home.ReadFile("ErrorLog.txt");
    // The server grants the next session its authorization.
    EXPECT_EQ(Curl(CurlSmtp(SmtpA, {"one@x.test"}, "mail.txt")).ExitCode, 0);
    EXPECT_EQ(ProviderA.Mails().size(), 1u);
}

// Two mail programs send a large message that the provider refuses while it
// still comes, closing its connection after the refusal: smtplib, which
// reads nothing until its message is sent, and one that reads as it sends.
// Each gets the provider's own reply and then the end of its connection;
// each waits at most 20 s, far below any time-out of its own.
const char kRefusedWhileSendingScript[] = R"PY(
import select, smtplib, socket, sys
port = int(sys.argv[1])
line = "x" * 998 + "\r\n"
s = smtplib.SMTP("127.0.0.1", port, timeout=20)
try:
    s.sendmail("a@home.test", ["r@x.test"], "Subject: big\r\n\r\n" + line * 20000)
    print("sent")
except smtplib.SMTPDataError as e:
    print("refused", e.smtp_code, e.smtp_error.decode())
except Exception as e:
    print("failed", type(e).__name__, e)
print("closed", s.sock is None)

c = socket.create_connection(("127.0.0.1", port), 20)
replies = c.makefile("rb")
def reply():
    while True:
        text = replies.readline().decode()
        if text[3:4] != "-":
            return text.strip()
reply()
for command in ("EHLO raw", "MAIL FROM:<a@home.test>", "RCPT TO:<r@x.test>", "DATA"):
    c.sendall(command.encode() + b"\r\n")
    last = reply()
print("data", last)
c.setblocking(False)
chunk = ("Subject: raw\r\n\r\n" + line * 64).encode()
got = b""
while True:
    readable, writable, _ = select.select([c], [c], [], 20)
    if not readable and not writable:
        print("silent")
        break
    if readable:
        try:
            more = c.recv(65536)
        except ConnectionResetError:
            print("reset")
            break
        if not more:
            break
        got += more
    elif writable:
        try:
            c.send(chunk)
            chunk = (line * 64).encode()
        except BlockingIOError:
            pass
print("got", repr(got.decode()))
)PY";

TEST_P(SmtpStampingTest, AProviderThatRefusesWhileTheMessageComesIsHeardAtOnce) {
    const std::string accepted = "354 go ahead\r\n";
    TFakeReply refusal =
        TFakeReply::Say(accepted + "554 5.7.1 Message refused: looks like spam\r\n");
    refusal.Chunks = {accepted.size()};
    refusal.Close = true;
    ProviderA.Script("DATA", refusal);
    ProviderA.Script("DATA", refusal);
    StartServing();

    const TProgramResult run = Python(kRefusedWhileSendingScript, {QString::number(SmtpA)});
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(run.Out, "refused 554 5.7.1 Message refused: looks like spam\n"
                       "closed True\n"
                       "data 354 go ahead\n"
                       "got '554 5.7.1 Message refused: looks like spam\\r\\n'\n");
    EXPECT_TRUE(ProviderA.Mails().empty());
    EXPECT_EQ(ProviderA.Connections(), 2);
}

INSTANTIATE_TEST_SUITE_P(Provider, SmtpStampingTest,
                         ::testing::Values(TFakeTls::None, TFakeTls::Implicit), TlsModeName);

} // namespace
