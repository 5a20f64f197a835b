// One account of "PVAccounts.ini", read and written the one way both
// programs use.
#include "platform/IniFile.h"
#include "shared/uAccountVars.h"
#include "tests/support/TestHome.h"

#include <gtest/gtest.h>

namespace {

using Strings = std::vector<std::string>;

TEST(AccountVarsTest, ReadsWithDefaultsInAnyLetterCase) {
    TTestHome home;
    // Keys and section name in other letter cases than the reader's.
    home.WriteFile(kAccountsIniName, "[Home]\r\nInstalled=1\r\nold smtp port=587\r\n"
                                     "Old Pop Port=995\r\nSMTP HOST=smtp.example.org\r\n");
    TIniFile file(home.File(kAccountsIniName));
    rAccountVars record;
    record.Serial = 42;
    // A missing section returns false and leaves the record as it was.
    EXPECT_FALSE(ReadAccountVars(file, "Missing", record));
    EXPECT_EQ(record.Serial, 42); // untouched

    ASSERT_TRUE(ReadAccountVars(file, "home", record));
    EXPECT_TRUE(record.Installed);
    EXPECT_EQ(record.OldSmtpPort, 587);
    EXPECT_EQ(record.OldPopPort, 995);
    EXPECT_EQ(record.SmtpHost, "smtp.example.org");
    // Keys absent from the file take defaults, and Serial, set to 42 earlier, is reset to 0, so a
    // successful read sets every field.
    EXPECT_EQ(record.AccountType, "Auto");
    EXPECT_EQ(record.SmtpPort, 0);
    EXPECT_EQ(record.PopHost, "");
    EXPECT_EQ(record.Serial, 0);
}

TEST(AccountVarsTest, WritesAllKeysInOrderAndEditsOnlyTheirOwn) {
    TTestHome home;
    // Keys already in the section, spelled in another case.
    home.WriteFile(kAccountsIniName, "[Mail]\r\nOld Smtp Port=1\r\nPOP Security=TLS\r\n");
    TIniFile file(home.File(kAccountsIniName));
    rAccountVars record;
    record.AccountName = "Mail";
    record.Installed = true;
    record.SmtpPort = 2500;
    record.PopPort = 2501;
    record.Serial = 3;
    WriteAccountVars(file, "Mail", record);
    // The two existing keys keep their place and spelling and are not doubled; the rest follow in
    // a fixed order.
    EXPECT_EQ(file.ReadSection("Mail"),
              (Strings{"Old Smtp Port", "POP Security", "Account Name", "Account Type", "Installed",
                       "OLD POP Host", "OLD POP Port", "SMTP Port", "POP Port", "SMTP Host",
                       "POP Host", "eMail Address", "Serial"}));
    EXPECT_EQ(file.ReadString("Mail", "Installed", ""), "1");
    // An empty host is written as an empty value, so the default "?" does not come back.
    EXPECT_EQ(file.ReadString("Mail", "SMTP Host", "?"), "");

    rAccountVars edits = record;
    edits.SmtpHost = "smtp.new.example";
    edits.OldPopPort = 110;
    edits.Serial = 99;         // not the Advanced tab's to change
    edits.AccountType = "Odd"; // nor this
    // The sides' security is the tab's too: a value is written, an empty
    // one (the client decides) removes the key.
    edits.SmtpSecurity = "STARTTLS";
    // Writes only the fields the Advanced tab owns: the hosts, ports and securities changed here,
    // not Serial or AccountType.
    WriteAccountEdits(file, "Mail", edits);
    rAccountVars back;
    ASSERT_TRUE(ReadAccountVars(file, "Mail", back));
    EXPECT_EQ(back.SmtpHost, "smtp.new.example");
    EXPECT_EQ(back.Serial, 3);
    EXPECT_EQ(back.AccountType, "Auto");
    EXPECT_EQ(back.SmtpSecurity, "STARTTLS");
    // PopSecurity is empty in edits, so the key found in the file is removed.
    EXPECT_FALSE(file.ValueExists("Mail", "POP Security"));
}

} // namespace
