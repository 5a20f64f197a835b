// The client's start-up, settings and account file, in-process with the
// stand-in installer from the build.
#include "platform/IniFile.h"
#include "tests/shell/ClientFixture.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

using ClientStartTest = TClientFixture;

const char kAccounts[] = "[Home Mail]\r\n"
                         "Account Name=Home Mail\r\n"
                         "Installed=1\r\n"
                         "OLD SMTP Port=0\r\n"
                         "OLD POP Port=995\r\n"
                         "SMTP Port=0\r\n"
                         "POP Port=0\r\n"
                         "SMTP Host=192.168.0.1\r\n"
                         "POP Host=pop.example.org\r\n"
                         "eMail Address=me@example.org\r\n"
                         "Serial=7\r\n"
                         "[Work]\r\n"
                         "Installed=0\r\n"
                         "Serial=8\r\n";

TEST_F(ClientStartTest, NoAccountFileAndNoPortTestEndsSilently) {
    auto client = MakeClient();
    EXPECT_FALSE(client->Start({}));
    EXPECT_TRUE(client->NoAccounts);
    EXPECT_TRUE(Prompter.History.empty());
    EXPECT_FALSE(client->PalvenorRunning.IsSet());
}

TEST_F(ClientStartTest, PassedPortTestServesWithoutAccounts) {
    Home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n");
    auto client = MakeClient();
    ASSERT_TRUE(client->Start({}));
    EXPECT_TRUE(client->PalvenorRunning.IsSet());
    EXPECT_TRUE(client->Accounts.empty());
    client->Shutdown();
    EXPECT_FALSE(client->PalvenorRunning.IsSet());
}

TEST_F(ClientStartTest, SettingsAreWrittenInTableOrderKeepingForeignKeys) {
    Home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n[LOCAL]\r\nSomeoneElses=x\r\n"
                                         "Holdtime=9\r\n");
    auto client = MakeClient();
    ASSERT_TRUE(client->Start({}));
    EXPECT_EQ(client->Settings.Holdtime, 9);
    client->Settings.RecruitMsgType = 0;
    client->Shutdown();

    TIniFile ini(Home.File("CorvessaClient.Ini"));
    EXPECT_EQ(ini.ReadSection("SERVER"),
              (std::vector<std::string>{"Host", "AuthPort", "ForewardPort", "Verify Port",
                                        "Trust Port"}));
    EXPECT_EQ(
        ini.ReadSection("LOCAL"),
        (std::vector<std::string>{"SomeoneElses", "Holdtime", "Msg Handling", "AppendToOutgoing",
                                  "Response Messages", "AddHeader", "NoDeleteBounce",
                                  "Recruitment Message File", "RecruitMsgType", "Current Skin"}));
    EXPECT_EQ(ini.ReadSection("PTEST"), (std::vector<std::string>{"Flag"}));
    EXPECT_EQ(ini.ReadString("SERVER", "Host", ""), "localhost");

    // A value written by one run is read back by the next.
    auto next = MakeClient();
    ASSERT_TRUE(next->Start({}));
    EXPECT_EQ(next->Settings.RecruitMsgType, 0);
}

TEST_F(ClientStartTest, AccountFileIsReadWithItsDefaultsAndSpellings) {
    Home.WriteFile("PVAccounts.ini", kAccounts);
    auto client = MakeClient();
    ASSERT_TRUE(client->Start({}));
    ASSERT_EQ(client->Accounts.size(), 2u);
    EXPECT_EQ(client->Accounts[1].Name, "Work");
    EXPECT_EQ(client->Accounts[1].Account, nullptr);
    TAccount* home = client->Accounts[0].Account.get();
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(home->Name, "Home Mail");
    EXPECT_EQ(home->OldSmtpPort, 0);
    EXPECT_EQ(home->OldPopPort, 995); // "OLD POP Port" read as "Old POP Port"
    EXPECT_EQ(home->SmtpHost, "192.168.0.1");
    EXPECT_EQ(home->EmailAddress, "me@example.org");
    EXPECT_EQ(client->GetAccountSerials(), (TSerialArray{7, 0}));
}

TEST_F(ClientStartTest, SecondInstanceShowsTheMessageAndTouchesNothing) {
    Home.WriteFile("PVAccounts.ini", kAccounts);
    auto first = MakeClient();
    ASSERT_TRUE(first->Start({}));
    std::string settings = Home.ReadFile("CorvessaClient.Ini");

    auto second = MakeClient();
    EXPECT_FALSE(second->Start({}));
    EXPECT_EQ(Prompter.LastText(), "Only one Corvessa Client can run at a time.");
    second->Shutdown();
    EXPECT_TRUE(first->PalvenorRunning.IsSet());
    EXPECT_EQ(Home.ReadFile("CorvessaClient.Ini"), settings);
}

TEST_F(ClientStartTest, UpdaterReplacementAndTheDailyCheck) {
    Home.WriteFile("PVAccounts.ini", kAccounts);
    std::ofstream(ProgramFolder + "/UpdateCorvessa") << "old";
    std::ofstream(ProgramFolder + "/UpdateCorvessa.eee") << "new";
    Clock.SetDay(46000);
    auto client = MakeClient();
    ASSERT_TRUE(client->Start({"UPDATED"}));
    EXPECT_TRUE(client->UpdaterAvailable);
    EXPECT_FALSE(fs::exists(ProgramFolder + "/UpdateCorvessa.eee"));
    std::ifstream in(ProgramFolder + "/UpdateCorvessa");
    std::string content;
    in >> content;
    EXPECT_EQ(content, "new");

    // No silent check on the day of an update, one on the next day.
    client->AutoUpdateAllowed = true;
    client->IdleHandler();
    EXPECT_TRUE(client->PendingUpdaterArgs.empty());
    Clock.AddDays(1);
    client->IdleHandler();
    EXPECT_EQ(client->PendingUpdaterArgs, client->VersionTag + " SILENT");
    EXPECT_FALSE(client->AutoUpdateAllowed);
}

} // namespace
