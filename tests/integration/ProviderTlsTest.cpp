// The real client toward providers that speak TLS, implicit or after
// STLS/STARTTLS, with a CA and certificates made for the test: curl through
// the client gets what curl gets straight from the provider, the upgrade
// stays hidden from the mail program, and a certificate that does not
// verify, or an upgrade that is required but not offered, ends the
// connection before any login, with the reason told to the mail program
// and written to the error log.
#include "tests/integration/ClientBinaries.h"
#include "tests/server/CentralProcess.h"
#include "tests/support/TestClient.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

int Count(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// A login, or mail, reached the provider.
bool LoggedIn(const TFakeProvider& provider) {
    const std::vector<std::string> commands = provider.Commands();
    return std::any_of(commands.begin(), commands.end(), [](const std::string& c) {
        for (const char* verb : {"USER", "PASS", "APOP", "AUTH", "MAIL"})
            if (c.rfind(verb, 0) == 0)
                return true;
        return false;
    });
}

class ProviderTlsTest : public TClientProcessTest {
protected:
    // Serves the account with the central server up, the filter off, and
    // the account's keys as given.
    void Serve(const std::string& keys) {
        if (!Pop.Port())
            Pop.Start();
        if (!Smtp.Port())
            Smtp.Start();
        AccountKeys = keys;
        WriteAccount();
        Home.WriteFile("CorvessaClient.Ini",
                       CentralSection(Central) + "[LOCAL]\r\nMsg Handling=4\r\n");
        Client = TClientProcessTest::Serve();
        ASSERT_NE(Client, nullptr);
    }

    TProgramResult Send(const QString& url, const QStringList& extra = {}) {
        Home.WriteFile("mail.txt", kMessage);
        return Curl(extra + QStringList{"-v", url, "--mail-from", "me@example.org", "--mail-rcpt",
                                        "you@example.net", "-T",
                                        QString::fromStdString(Home.File("mail.txt"))});
    }
    TProgramResult SendThroughClient() {
        return Send(QString("smtp://127.0.0.1:%1").arg(SmtpPort));
    }
    TProgramResult ReadThroughClient(const QString& path = "") {
        return Curl(
            {"-v", "-u", "user:secret", QString("pop3://127.0.0.1:%1/%2").arg(PopPort).arg(path)});
    }

    static constexpr char kMessage[] =
        "From: me@example.org\r\nTo: you@example.net\r\nSubject: hi\r\n\r\nHello\r\n.dot line\r\n";
    TCentralProcess Central;
    QProcess* Client = nullptr;
};

class ProviderTlsModeTest : public ProviderTlsTest,
                            public ::testing::WithParamInterface<TFakeTls> {};

TEST_P(ProviderTlsModeTest, MailProgramGetsWhatTheProviderSentAndNeverSeesTheUpgrade) {
    const bool implicit = GetParam() == TFakeTls::Implicit;
    Pop.SetLogin("user", "secret");
    Pop.EnableApop(true);
    Pop.AddMessage("From: a@example.org\r\nSubject: one\r\n\r\nfirst body\r\n", "u1");
    Pop.AddMessage("From: b@example.org\r\nSubject: two\r\n\r\n.leading dot\r\nend\r\n", "u2");
    // Offered over TLS too, where the mail program must not see it either.
    Pop.OfferStls(true);
    Smtp.OfferStls(true);
    UseTls(GetParam());
    Serve(AccountKeys);

    const QStringList trust{"--cacert", QString::fromStdString(Tls->Certificates()->CaFile())};
    auto direct = [&](const QString& path) {
        return Curl(trust + QStringList{"-u", "user:secret", "--ssl-reqd",
                                        QString(implicit ? "pop3s://localhost:%1/%2"
                                                         : "pop3://localhost:%1/%2")
                                            .arg(Pop.Port())
                                            .arg(path)});
    };
    for (QString path : {"", "1", "2"}) {
        const TProgramResult straight = direct(path);
        const TProgramResult proxied = ReadThroughClient(path);
        ASSERT_EQ(straight.ExitCode, 0) << straight.Err;
        EXPECT_EQ(proxied.ExitCode, 0) << proxied.Err;
        EXPECT_EQ(proxied.Out, straight.Out) << path.toStdString();
    }

    // The greeting the mail program gets is the provider's own, with its
    // APOP time stamp, and its capabilities offer no upgrade.
    TTestClient mail;
    mail.Connect(PopPort);
    mail.WaitFor("\r\n");
    EXPECT_TRUE(Has(mail.Got, Pop.ApopTimestamp())) << mail.Got;
    mail.Got.clear();
    mail.Send("CAPA\r\n");
    mail.WaitFor("\r\n.\r\n");
    EXPECT_TRUE(Has(mail.Got, "UIDL\r\n")) << mail.Got;
    EXPECT_FALSE(Has(mail.Got, "STLS")) << mail.Got;
    mail.Send("QUIT\r\n");
    mail.WaitClosed();

    const TProgramResult straight =
        Send(QString(implicit ? "smtps://127.0.0.1:%1" : "smtp://127.0.0.1:%1").arg(Smtp.Port()),
             trust + QStringList{"--ssl-reqd"});
    ASSERT_EQ(straight.ExitCode, 0) << straight.Err;
    const TProgramResult proxied = SendThroughClient();
    EXPECT_EQ(proxied.ExitCode, 0) << proxied.Err;
    EXPECT_FALSE(Has(proxied.Err, "STARTTLS")) << proxied.Err;
    const std::vector<TFakeMail> mails = Smtp.Mails();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[1].From, mails[0].From);
    EXPECT_EQ(mails[1].Recipients, mails[0].Recipients);
    // Behind the stamp line in front of it.
    const std::string& sent = mails[1].Data;
    EXPECT_TRUE(
        sent.size() > mails[0].Data.size() &&
        sent.compare(sent.size() - mails[0].Data.size(), std::string::npos, mails[0].Data) == 0)
        << sent;

    EXPECT_FALSE(Has(Home.ReadFile("ErrorLog.txt"), "Home Mail")) << Home.ReadFile("ErrorLog.txt");
}

INSTANTIATE_TEST_SUITE_P(Tls, ProviderTlsModeTest,
                         ::testing::Values(TFakeTls::Implicit, TFakeTls::StartTls), TlsModeName);

// POP3 over implicit TLS, SMTP over STARTTLS: the certificate is checked
// either way, the connection ends before any login, and each reason is
// told and logged (the log says each once, however often it recurs).
TEST_F(ProviderTlsTest, CertificatesThatDoNotVerifyEndTheConnectionBeforeAnyLogin) {
    TTestCertificates certificates;
    TTestCertificates* Certificates = &certificates;
    const TTestCertificates::TIssued good = Certificates->Localhost();
    Pop.SetTls(TFakeTls::Implicit, good.CertificateFile, good.KeyFile);
    Smtp.SetTls(TFakeTls::StartTls, good.CertificateFile, good.KeyFile);
    Serve("POP Security=TLS\r\nSMTP Security=STARTTLS\r\nCA File=" + Certificates->CaFile() +
          "\r\n");
    const struct {
        const char* Name;
        TTestCertificates::TIssued Certificate;
        std::string Reason;
    } cases[] = {
        {"another host", Certificates->Issue({"mail.example.net"}),
         "the host name did not match any of the valid hosts for this certificate"},
        {"expired", Certificates->Issue({"localhost", "127.0.0.1"}, -1),
         "the certificate has expired"},
        {"unknown CA",
         Certificates->Issue({"localhost", "127.0.0.1"}, 30, TTestCertificates::UnknownCa),
         "the root certificate of the certificate chain is self-signed, and untrusted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Pop.SetTls(TFakeTls::Implicit, c.Certificate.CertificateFile, c.Certificate.KeyFile);
        Smtp.SetTls(TFakeTls::StartTls, c.Certificate.CertificateFile, c.Certificate.KeyFile);
        const std::string pop = "no secure connection to localhost:" + std::to_string(Pop.Port()) +
                                ": the certificate does not verify: ";
        const std::string smtp =
            "no secure connection to 127.0.0.1:" + std::to_string(Smtp.Port()) +
            ": the certificate does not verify: ";
        for (int attempt = 0; attempt < 2; ++attempt) {
            const TProgramResult read = ReadThroughClient();
            EXPECT_NE(read.ExitCode, 0);
            EXPECT_TRUE(Has(read.Err, "< -ERR Corvessa: " + pop) && Has(read.Err, c.Reason))
                << read.Err;
            const TProgramResult sent = SendThroughClient();
            EXPECT_NE(sent.ExitCode, 0);
            EXPECT_TRUE(Has(sent.Err, "< 421 Corvessa: " + smtp) && Has(sent.Err, c.Reason))
                << sent.Err;
        }
        const std::string log = Home.ReadFile("ErrorLog.txt");
        EXPECT_EQ(Count(log, " Home Mail (POP3): " + pop), 1) << log;
        EXPECT_EQ(Count(log, " Home Mail (SMTP): " + smtp), 1) << log;
        EXPECT_TRUE(Has(log, c.Reason)) << log;
        Home.WriteFile("ErrorLog.txt", "");
    }
    EXPECT_FALSE(LoggedIn(Pop));
    EXPECT_FALSE(LoggedIn(Smtp));
    EXPECT_TRUE(Pop.Commands().empty());

    // The right certificate again: the mail gets through.
    Pop.SetTls(TFakeTls::Implicit, good.CertificateFile, good.KeyFile);
    Smtp.SetTls(TFakeTls::StartTls, good.CertificateFile, good.KeyFile);
    EXPECT_EQ(ReadThroughClient().ExitCode, 0);
    EXPECT_EQ(SendThroughClient().ExitCode, 0);
    EXPECT_EQ(Smtp.Mails().size(), 1u);
}

// A provider that speaks no TLS: refused where the account requires an
// upgrade or TLS from the start, before any login; where the account says
// nothing, served plain, and the error log says so once per side.
TEST_F(ProviderTlsTest, APlainProviderIsRefusedWhenTlsIsRequiredAndLoggedWhenNot) {
    const struct {
        const char* Keys;
        std::string PopReason;
        std::string SmtpReason;
    } cases[] = {
        {"POP Security=STARTTLS\r\nSMTP Security=STARTTLS\r\n",
         ": the provider does not offer STLS (-ERR TLS is not available here)\r\n",
         ": the provider does not offer STARTTLS\r\n"},
        {"POP Security=TLS\r\nSMTP Security=TLS\r\n",
         ": the TLS handshake failed: ", ": the TLS handshake failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Serve(c.Keys);
        const std::string pop = "no secure connection to localhost:" + std::to_string(Pop.Port());
        const std::string smtp = "no secure connection to 127.0.0.1:" + std::to_string(Smtp.Port());
        const TProgramResult read = ReadThroughClient();
        EXPECT_TRUE(Has(read.Err, "< -ERR Corvessa: " + pop + c.PopReason)) << read.Err;
        const TProgramResult sent = SendThroughClient();
        EXPECT_TRUE(Has(sent.Err, "< 421 Corvessa: " + smtp + c.SmtpReason)) << sent.Err;
        EXPECT_TRUE(Has(Home.ReadFile("ErrorLog.txt"), " Home Mail (POP3): " + pop + c.PopReason))
            << Home.ReadFile("ErrorLog.txt");
        EXPECT_FALSE(LoggedIn(Pop));
        EXPECT_FALSE(LoggedIn(Smtp));
        Stop(Client);
    }

    Home.WriteFile("ErrorLog.txt", "");
    Serve("");
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(ReadThroughClient().ExitCode, 0);
        EXPECT_EQ(SendThroughClient().ExitCode, 0);
    }
    EXPECT_EQ(Smtp.Mails().size(), 2u);
    const std::string log = Home.ReadFile("ErrorLog.txt");
    EXPECT_EQ(
        Count(log, " Home Mail (POP3): the connection to localhost:" + std::to_string(Pop.Port()) +
                       " is not encrypted: the provider does not offer STLS\r\n"),
        1)
        << log;
    EXPECT_EQ(
        Count(log, " Home Mail (SMTP): the connection to 127.0.0.1:" + std::to_string(Smtp.Port()) +
                       " is not encrypted: the provider does not offer STARTTLS\r\n"),
        1)
        << log;
}

} // namespace
