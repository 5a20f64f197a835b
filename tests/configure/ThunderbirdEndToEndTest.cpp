// A native Thunderbird profile with two POP3 accounts, found by the
// Configure program, one account pointed at the client, mail read through
// the real client with curl as Thunderbird would read it, and the profile
// put back as it was.
#include "platform/AtomicFile.h"
#include "platform/IniFile.h"
#include "tests/configure/ConfigureProgram.h"
#include "tests/configure/DesktopHome.h"
#include "tests/integration/ClientBinaries.h"
#include "tests/support/PopMailbox.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

class ThunderbirdEndToEndTest : public TClientProcessTest {
protected:
    TConfigureRun Configure(const QStringList& args) {
        return RunConfigure(Home.ProgramEnvironment(), args);
    }

    TDesktopHome Desktop;
};

// One account is pointed at the client. The test checks the listing, the install, the mail served
// and the byte-for-byte restore, in that order, since each step reads what the step before it
// left.
TEST_F(ThunderbirdEndToEndTest, FoundInstalledServedAndRestored) {
    // Both fake servers are started before the prefs text is built, because their ports go into
    // server1 and smtp1.
    Pop.SetLogin("joe", "pw");
    Pop.SetMailbox(kFourMessages);
    Pop.Start();
    Smtp.Start();
    // As Thunderbird writes it: LF line ends, preferences sorted.
    const std::string prefs =
        "// Mozilla User Preferences\n"
        "\n"
        "user_pref(\"mail.account.account1.identities\", \"id1\");\n"
        "user_pref(\"mail.account.account1.server\", \"server1\");\n"
        "user_pref(\"mail.account.account2.identities\", \"id2\");\n"
        "user_pref(\"mail.account.account2.server\", \"server2\");\n"
        "user_pref(\"mail.accountmanager.accounts\", \"account1,account2\");\n"
        "user_pref(\"mail.accountmanager.defaultaccount\", \"account1\");\n"
        "user_pref(\"mail.identity.id1.smtpServer\", \"smtp1\");\n"
        "user_pref(\"mail.identity.id1.useremail\", \"joe@example.org\");\n"
        "user_pref(\"mail.identity.id2.useremail\", \"joe@other.example\");\n"
        "user_pref(\"mail.server.server1.hostname\", \"127.0.0.1\");\n"
        "user_pref(\"mail.server.server1.name\", \"Home\");\n"
        "user_pref(\"mail.server.server1.port\", " +
        std::to_string(Pop.Port()) +
        ");\n"
        "user_pref(\"mail.server.server1.type\", \"pop3\");\n"
        "user_pref(\"mail.server.server1.userName\", \"joe\");\n"
        "user_pref(\"mail.server.server2.hostname\", \"pop.other.example\");\n"
        "user_pref(\"mail.server.server2.name\", \"Other\");\n"
        "user_pref(\"mail.server.server2.port\", 995);\n"
        "user_pref(\"mail.server.server2.socketType\", 3);\n"
        "user_pref(\"mail.server.server2.type\", \"pop3\");\n"
        "user_pref(\"mail.smtp.defaultserver\", \"smtp1\");\n"
        "user_pref(\"mail.smtpserver.smtp1.hostname\", \"127.0.0.1\");\n"
        "user_pref(\"mail.smtpserver.smtp1.port\", " +
        std::to_string(Smtp.Port()) + ");\n";
    // The folder name must match Path in profiles.ini, which IsRelative=1 makes relative to
    // .thunderbird.
    const std::string profile = Desktop.Path() + "/.thunderbird/k3j4.default-release";
    std::filesystem::create_directories(profile);
    ASSERT_TRUE(WriteFileAtomically(profile + "/prefs.js", prefs));
    ASSERT_TRUE(WriteFileAtomically(Desktop.Path() + "/.thunderbird/profiles.ini",
                                    "[Profile0]\nName=default-release\nIsRelative=1\n"
                                    "Path=k3j4.default-release\nDefault=1\n"));
    WriteSettings("Msg Handling=4\r\n"); // the mailbox as the provider has it

    TConfigureRun run = Configure({"--list"});
    // Both pop3 servers are listed and neither is installed. (D) marks account1 because
    // mail.accountmanager.defaultaccount names it, and each item joins the account key with the
    // server's name.
    EXPECT_EQ(run.Out, "[ ] Thunderbird default-release: (D)account1-Home\n"
                       "[ ] Thunderbird default-release: account2-Other\n");
    const QString item = "Thunderbird default-release: (D)account1-Home";
    // Only account1 is installed; account2 must come out unchanged.
    run = Configure({"--install", item});
    ASSERT_EQ(run.ExitCode, 0) << run.Err;

    TIniFile accounts(Home.File("PVAccounts.ini"));
    const std::string section = item.toStdString();
    // The ports the install chose are read back into the fixture's fields, and PopPort is the
    // proxied side of the reads below.
    SmtpPort = static_cast<quint16>(accounts.ReadInteger(section, "SMTP Port", 0));
    PopPort = static_cast<quint16>(accounts.ReadInteger(section, "POP Port", 0));
    // The old values come from prefs: server1's hostname and port, the port of smtp1 (the
    // smtpServer of id1, account1's identity) and id1's useremail.
    EXPECT_EQ(accounts.ReadInteger(section, "OLD POP Port", 0), Pop.Port());
    EXPECT_EQ(accounts.ReadString(section, "POP Host", ""), "127.0.0.1");
    EXPECT_EQ(accounts.ReadInteger(section, "OLD SMTP Port", 0), Smtp.Port());
    EXPECT_EQ(accounts.ReadString(section, "eMail Address", ""), "joe@example.org");
    std::string redirected;
    ReadWholeFile(profile + "/prefs.js", redirected);
    // Each line is searched for, not compared in place, so the order of lines is not checked.
    // Server2's port of 995 must survive, since account2 was not installed.
    for (const std::string& line : std::vector<std::string>{
             "user_pref(\"mail.server.server1.hostname\", \"LOCALHOST\");\n",
             "user_pref(\"mail.server.server1.port\", " + std::to_string(PopPort) + ");\n",
             "user_pref(\"mail.smtpserver.smtp1.hostname\", \"LOCALHOST\");\n",
             "user_pref(\"mail.smtpserver.smtp1.port\", " + std::to_string(SmtpPort) + ");\n",
             "user_pref(\"mail.server.server2.port\", 995);\n"})
        EXPECT_NE(redirected.find(line), std::string::npos) << line << redirected;

    // The client re-checks the account at its start (Configure SETUP, with
    // this home folder) and serves it.
    QProcess* client = Serve();
    ASSERT_NE(client, nullptr);
    // The section still exists, so the start-up re-check kept the account installed.
    EXPECT_TRUE(accounts.SectionExists(section));
    // For each path, the output read straight from the provider must equal the output read through
    // the client's port.
    for (QString path : {"", "1", "4"}) {
        TProgramResult direct = CurlPop(Pop.Port(), path);
        TProgramResult proxied = CurlPop(PopPort, path);
        // Without a working direct read there is nothing to compare against, so the test stops.
        ASSERT_EQ(direct.ExitCode, 0);
        EXPECT_EQ(proxied.ExitCode, 0) << proxied.Err;
        EXPECT_EQ(proxied.Out, direct.Out) << path.toStdString();
    }
    Stop(client);

    run = Configure({"--uninstall", item});
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    std::string restored;
    ReadWholeFile(profile + "/prefs.js", restored);
    // The restore is byte for byte: the original LF line ends and sorted order must come back too.
    EXPECT_EQ(restored, prefs);
    // Uninstall also drops the account's section from PVAccounts.ini.
    EXPECT_FALSE(accounts.SectionExists(section));
}

} // namespace
