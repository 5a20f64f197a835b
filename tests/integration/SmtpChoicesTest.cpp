// The user's choices when no stamp can be had, made in the client's own
// dialogs: the window answers the filter's questions with them. In-process
// with the real core and window, the reference central server, a scripted
// provider and curl as the mail program.
#include "client/outgoing/dlgNoValidate.h"
#include "client/proxy/uBBSocket.h"
#include "client/shell/fPalvenorClient.h"
#include "platform/Pump.h"
#include "tests/shell/ClientFixture.h"
#include "tests/support/FakeProvider.h"

#include <QProcess>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace {

class SmtpChoicesTest : public TClientFixture {
protected:
    std::unique_ptr<TClient> StartedClient() {
        TClient::TOptions options;
        static_cast<TClientCoreOptions&>(options) = CoreOptions();
        auto client = std::make_unique<TClient>(options);
        EXPECT_TRUE(client->Start({}));
        return client;
    }

    // Sends a message to two recipients through the client; curl's exit
    // code. The event loop runs meanwhile: the client serves in this thread.
    int SendThrough(quint16 port) {
        Home.WriteFile("mail.txt", kMessage);
        QProcess curl;
        curl.start("curl",
                   {"-s", "-S", "--max-time", "60", QString("smtp://127.0.0.1:%1").arg(port),
                    "--mail-from", "me@home.test", "--mail-rcpt", "one@x.test", "--mail-rcpt",
                    "two@x.test", "-T", QString::fromStdString(Home.File("mail.txt"))});
        PumpUntil([&] { return curl.state() == QProcess::NotRunning; }, 90000, "curl hangs");
        return curl.exitCode();
    }

    static constexpr char kMessage[] = "Subject: many\r\n\r\nbody\r\n";
};

TEST_F(SmtpChoicesTest, TheStampFailureDialogSendsUnstampedOrKeepsTheMessage) {
    TCentralProcess central({"--max-recipients", "1"});
    UseCentral(central);
    TFakeProvider provider(TFakeProtocol::Smtp);
    provider.Start();
    Home.WriteFile("PVAccounts.ini", "[Home]\r\nInstalled=1\r\nSMTP Host=127.0.0.1\r\n"
                                     "OLD SMTP Port=" +
                                         std::to_string(provider.Port()) +
                                         "\r\nPOP Host=127.0.0.1\r\nSerial=1\r\n");
    auto client = StartedClient();
    const quint16 port = client->Core().Accounts()[0].Account->SmtpListener->Port();

    std::vector<TServerQuestion> asked;
    int answer = TooManyAdrsSendNow;
    SetServerAnswerHook([&](const TServerQuestion& q) {
        asked.push_back(q);
        return answer;
    });
    EXPECT_EQ(SendThrough(port), 0);
    answer = TooManyAdrsSendLater;
    EXPECT_NE(SendThrough(port), 0);
    SetServerAnswerHook(nullptr);

    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].Caption, "Failure Issuing Stamp");
    EXPECT_EQ(asked[0].Message, TooManyAdrsMessage("550 Too many recipients: 2, at most 1", false));
    EXPECT_EQ(asked[0].DefaultResult, TooManyAdrsSendLater);
    // Sent now, without a stamp; the second one stayed with the mail program.
    const std::vector<TFakeMail> mails = provider.Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].Data, kMessage);
}

// A session's server-unavailable question reaches the window's dialog
// through the client's request carrier, and the user's choice comes back
// as the answer.
TEST_F(SmtpChoicesTest, TheBypassQuestionIsTheWindowsDialog) {
    Home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n");
    auto client = StartedClient();
    TRequestCarrier* carrier = client->Core().SessionServices().Carrier;
    ASSERT_NE(carrier, nullptr);
    std::vector<TServerQuestion> asked;
    SetServerAnswerHook([&](const TServerQuestion& q) {
        asked.push_back(q);
        return NoValidateBypass;
    });
    auto answered = std::make_shared<std::optional<TSessionAnswer>>();
    carrier->Carry({7, rq::AskBypassServer{TNoValidateWording::nwOutgoing}},
                   [answered](const TSessionAnswer& answer) { *answered = answer; });
    // Asked from the event loop, never inside the session's call.
    EXPECT_TRUE(asked.empty());
    EXPECT_FALSE(answered->has_value());
    PumpUntil([&] { return answered->has_value(); }, 10000, "the question is not answered");
    SetServerAnswerHook(nullptr);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].Caption, "Bypass Corvessa?");
    EXPECT_EQ(asked[0].DefaultResult, NoValidateTryLater);
    EXPECT_EQ((*answered)->Id, 7u);
    EXPECT_TRUE((*answered)->Yes);
    EXPECT_FALSE((*answered)->Unasked);
}

} // namespace
