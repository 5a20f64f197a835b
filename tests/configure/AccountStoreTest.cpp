// The account store, the autostart entry, the questionnaire's query and
// the process table, on real files and real processes.
#include "configure/uAutoStart.h"
#include "configure/uPVAccounts.h"
#include "configure/uQuestionnaire.h"
#include "configure/uRunningPrograms.h"
#include "tests/support/TestHome.h"

#include <QProcess>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace {

// Builds store text with sections A0, A1, ... whose SMTP ports come from the list; {2500, 2504}
// gives SMTP Port=2500 in [A0] and 2504 in [A1], each with POP Port=9.
std::string Sections(const std::vector<int>& smtpPorts) {
    std::string text;
    for (size_t i = 0; i < smtpPorts.size(); ++i)
        text += "[A" + std::to_string(i) + "]\r\nSMTP Port=" + std::to_string(smtpPorts[i]) +
                "\r\nPOP Port=9\r\n";
    return text;
}

TEST(AccountStore, PickPortsTakesTheFirstFreeEvenPortUpTo2600ThenThePairAbove) {
    std::vector<int> all;
    // Every even port from 2500 to 2600, 51 in all, so the pick has to move past 2600 to
    // 2602/2603.
    for (int p = 2500; p <= 2600; p += 2)
        all.push_back(p);
    struct Case {
        const char* name;
        std::string file;
        int smtp;
    } cases[] = {
        {"no file", "", 2500},
        {"gap at 2502", Sections({2500, 2504}), 2502},
        {"POP ports are not looked at", "[X]\r\nPOP Port=2500\r\n", 2500},
        {"all 51 taken", Sections(all), 2602},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh home for each case, so no case sees another's PVAccounts.ini.
        TTestHome home;
        if (!c.file.empty())
            home.WriteFile("PVAccounts.ini", c.file);
        TPVAccounts store(home.Path());
        int smtp = 0, pop = 0;
        store.PickPorts(smtp, pop);
        EXPECT_EQ(smtp, c.smtp);
        EXPECT_EQ(pop, c.smtp + 1);
    }
}

TEST(AccountStore, NewAccountWriteAndReadBack) {
    TTestHome home;
    home.WriteFile("PVAccounts.ini", "[Home]\r\nAccount Name=Home\r\nOld SMTP Port=587\r\n"
                                     "POP Security=TLS\r\nSMTP Port=2500\r\nSerial=4\r\n");
    TPVAccounts store(home.Path());
    // The section is written "[Home]", so finding it by "HOME" shows that section names match
    // whatever their letter case.
    ASSERT_TRUE(store.ReadAccount("HOME"));
    // Another writer's spelling is the same key; missing keys give their defaults.
    EXPECT_EQ(store.AcctRec.OldSmtpPort, 587);
    // The file has no old POP port, so the default 110 comes back.
    EXPECT_EQ(store.AcctRec.OldPopPort, 110);
    EXPECT_EQ(store.AcctRec.AccountType, "Auto");
    EXPECT_FALSE(store.AcctRec.Installed);

    store.AcctRec.OldPopHost = "kept";
    // Home already holds 2500, so NewAccount picks 2502/2503, and the serial follows LastSerial: 4
    // + 1 = 5.
    store.LastSerial = 4;
    store.NewAccount("Work");
    EXPECT_EQ(store.AcctRec.AccountName, "Work");
    EXPECT_EQ(store.AcctRec.SmtpPort, 2502);
    EXPECT_EQ(store.AcctRec.PopPort, 2503);
    EXPECT_EQ(store.AcctRec.Serial, 5);
    EXPECT_EQ(store.AcctRec.OldPopHost, "kept"); // the adapter sets what it uses
    store.WriteAccount("Work");
    // WriteAccount writes these twelve keys in this order, with the former host and ports spelled
    // "OLD".
    EXPECT_EQ(
        store.ReadSection("Work"),
        (std::vector<std::string>{"Account Name", "Account Type", "Installed", "OLD SMTP Port",
                                  "OLD POP Host", "OLD POP Port", "SMTP Port", "POP Port",
                                  "SMTP Host", "POP Host", "eMail Address", "Serial"}));
    // SMTP Host is written empty rather than left out, so the default "missing" is not returned.
    EXPECT_EQ(store.ReadString("Work", "SMTP Host", "missing"), "");

    // Rewriting a section keeps the keys the installer does not know.
    ASSERT_TRUE(store.ReadAccount("Home"));
    store.WriteAccount("Home");
    EXPECT_EQ(store.ReadString("Home", "POP Security", ""), "TLS");
    // A failed read leaves AcctRec as the last successful read filled it.
    EXPECT_FALSE(store.ReadAccount("Nowhere"));
    EXPECT_EQ(store.AcctRec.AccountName, "Home");
}

TEST(AutoStart, EntryNamesTheClientQuotedAsDesktopEntriesRequire) {
    TTestHome home;
    EXPECT_EQ(ReadAutoStart(), "");
    // The second path holds a blank, quotes, "$", a backtick, "%" and a backslash, and each must
    // come back unchanged through the entry's quoting.
    for (std::string program : {std::string("/opt/corvessa/CorvessaClient"),
                                std::string("/home/a b/\"q\" $x `y` 50% \\z/CorvessaClient")}) {
        SCOPED_TRACE(program);
        WriteAutoStartEntry(program);
        EXPECT_EQ(AutoStartFile(), home.ConfigPath() + "/autostart/corvessa.desktop");
        EXPECT_EQ(ReadAutoStart(), program);
    }
    // Two levels of escaping: inside the quotes a '"' becomes \" and a backslash \\, then each
    // backslash is doubled again for the file, giving \\" and four backslashes; "%" becomes "%%".
    EXPECT_EQ(DesktopExecValue("/a b/c\"d\\e%"), "\"/a b/c\\\\\"d\\\\\\\\e%%\"");
    // Removing the entry succeeds and leaves nothing for ReadAutoStart.
    EXPECT_TRUE(RemoveAutoStart());
    EXPECT_EQ(ReadAutoStart(), "");
}

TEST(Questionnaire, QueryEncodingAsTheWebFormsDid) {
    EXPECT_EQ(BuildQuestionnaireQuery(-1, -1, "", ""), "?R=-1&T=-1&E=&C=");
    // A line break in the comment goes out as %0D%0A and a blank as "+".
    EXPECT_EQ(BuildQuestionnaireQuery(3, 0, "me@example.org", "Too slow\nok"),
              "?R=3&T=0&E=me@example.org&C=Too+slow%0D%0Aok");
    // Letters, digits and "!$'()*-._" pass unchanged; "&", "=", "%", "~", "/" and each non-ASCII
    // byte become "%XX" with upper-case hex.
    EXPECT_EQ(EncodeQueryValue("a&b=c%d!$'()*-._~/\xc3\xa9"), "a%26b%3Dc%25d!$'()*-._%7E%2F%C3%A9");
    EXPECT_EQ(QuestionnaireAddress("?R=1"),
              "https://www.corvessa.example/executables/answers.exe/exit?R=1");
}

// A real process that looks like a mail program to the check.
class TFakeMailProgram {
public:
    // Copies /bin/sleep under the given name, so the process table shows that name, and lets it
    // sleep 60 seconds; the destructor kills it and waits, so no process outlives the test.
    explicit TFakeMailProgram(const std::string& folder, const std::string& name) {
        std::string path = folder + "/" + name;
        std::filesystem::copy_file("/bin/sleep", path);
        Process.start(QString::fromStdString(path), {"60"});
        Process.waitForStarted();
    }
    ~TFakeMailProgram() {
        Process.kill();
        Process.waitForFinished();
    }
    QProcess Process;
};

TEST(RunningPrograms, MailProgramsByProcessNameOneLineEach) {
    TTestHome home;
    // Every call to these three throws, so the test fails if anything reached through the table
    // uses them.
    struct TNoContext : TInstallerContext {
        TRegistry& Registry() override { throw 0; }
        TPVAccounts& AccountStore() override { throw 0; }
        TPrompter& Prompter() override { throw 0; }
        void AddListItem(const std::string&, int, bool) override {}
        void ClearCheck(const std::string&) override {}
    } context;
    const std::vector<TInstallers> table = BuildInstallers(context);
    ASSERT_EQ(table.size(), size_t(iiInstallerCount));

    // Listed from a process table as given: Wine shows the Windows path.
    std::vector<TProcessInfo> processes = {
        {10, getuid(), "thunderbird", "thunderbird", ""},
        {11, getuid(), "thunderbird-bin", "thunderbird-bin", ""},
        {12, getuid(), "OUTLOOK.EXE", "OUTLOOK.EXE", ""},
        {13, getuid() + 1, "msimn.exe", "msimn.exe", ""}, // someone else's
        {14, getuid(), "bash", "bash", ""},
    };
    std::vector<TRunningItem> items = ListRunningPrograms(table, processes, false);
    // msimn.exe belongs to another user and bash is no mail program, so two lines remain; both
    // thunderbird processes fall under the one Thunderbird line.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].Text, "Microsoft: Outlook 9x");
    EXPECT_TRUE(items[0].Pids.empty()); // has to be closed by hand
    EXPECT_EQ(items[1].Text, "Mozilla: Thunderbird");
    EXPECT_EQ(items[1].Pids, (std::vector<pid_t>{10, 11}));
    // With the last argument true, each of the five processes gives an item, the other user's
    // included.
    EXPECT_EQ(ListRunningPrograms(table, processes, true).size(), processes.size());

    // The real process table, and a stop that ends the program.
    TFakeMailProgram thunderbird(home.Path(), "thunderbird");
    TUnattendedRunningCheck check(table, false);
    // False while the fake Thunderbird runs, and Running names it.
    EXPECT_FALSE(check.CheckRunningPrograms());
    EXPECT_EQ(check.Running(), "Mozilla: Thunderbird");
    items = ListRunningPrograms(table, ListProcesses(), false);
    ASSERT_EQ(items.size(), 1u);
    // StopProcesses reports one process stopped, and the wait below confirms it ended before the
    // check passes.
    EXPECT_EQ(StopProcesses(items[0].Pids), 1);
    ASSERT_TRUE(thunderbird.Process.waitForFinished(10000));
    EXPECT_TRUE(check.CheckRunningPrograms());
}

} // namespace
