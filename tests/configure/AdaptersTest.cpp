// The mail-program adapters through the installer's own table and core:
// a Wine prefix of our own making (tests/data/configure/wine: a user.reg
// with an account or more of every Windows program, and their files), and
// native Thunderbird profiles in a home folder of the test's own. Each
// account is listed, installed, verified by a scan and uninstalled, and
// the mail program's settings are compared with what they were.
#include "configure/uConfigureCore.h"
#include "configure/uMozillaAdapters.h"
#include "configure/uRegistry.h"
#include "configure/uThunderbirdProfiles.h"
#include "platform/AtomicFile.h"
#include "platform/Prompter.h"
#include "tests/configure/DesktopHome.h"
#include "tests/support/TestHome.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

using Strings = std::vector<std::string>;

// Account keys as the copied user.reg names them, without a leading backslash; TRegFile takes them
// so, and TRegistry.OpenKey gets one put in front.
const char kOeHome[] = "Software\\Microsoft\\Internet Account Manager\\Accounts\\00000001";
const char kOeWork[] = "Software\\Microsoft\\Internet Account Manager\\Accounts\\00000002";
const char kXpMail[] = "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging "
                       "Subsystem\\Profiles\\Outlook\\9375CFF0413111D3B88A00104B2A6676\\00000002";
// Files of the mail programs, relative to the Wine prefix.
const char kNs4Prefs[] = "drive_c/Program Files/Netscape/Communicator/Users/joe/prefs.js";
const char kNs72Prefs[] = "drive_c/Documents and Settings/Default/Application "
                          "Data/Mozilla/Profiles/default/k2x9.slt/prefs.js";
const char kTbPrefs[] =
    "drive_c/users/tester/AppData/Roaming/Thunderbird/Profiles/x1y2.default/prefs.js";
const char kEudoraIni[] = "drive_c/Eudora/eudora.ini";
const char kPegasusPop[] = "drive_c/pmail/Mail/Admin/pop.pnd";
const char kPegasusSmtp[] = "drive_c/pmail/Mail/Admin/smtp.snd";

// A file that cannot be read fails the test without stopping it, and whatever text holds is
// returned.
std::string Read(const std::string& path) {
    std::string text;
    EXPECT_TRUE(ReadWholeFile(path, text)) << path;
    return text;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    // Only the first occurrence is replaced; when from is missing the failure is recorded and text
    // comes back unchanged.
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// The values of one key, by name.
std::map<std::string, TRegValueData> KeyValues(const TRegFile& reg, const std::string& key) {
    std::map<std::string, TRegValueData> values;
    for (const std::string& name : reg.ValueNames(key))
        values[name] = *reg.Value(key, name);
    return values;
}

// The four bytes little-endian, as a REG_DWORD holds them: 2500 = 0x09C4 gives C4 09 00 00.
TRegValueData Dword(uint32_t n) {
    std::string data;
    for (int i = 0; i < 4; ++i)
        data += static_cast<char>((n >> (8 * i)) & 0xFF);
    return {REG_DWORD, data};
}

// Text at the even offsets of a binary value of the given size.
TRegValueData BinaryText(const std::string& text, size_t size) {
    // Each character at an even offset, zeros elsewhere: ("AB", 6) gives A 0 B 0 0 0.
    std::string data(size, '\0');
    for (size_t i = 0; i < text.size(); ++i)
        data[2 * i] = text[i];
    return {REG_BINARY, data};
}

class AdaptersTest : public ::testing::Test {
protected:
    // Each test starts from its own copy of the Wine data, so changes never reach the source tree,
    // and Activate fills the item list before the test body runs; the first test reads that list
    // without a scan of its own.
    void SetUp() override {
        fs::copy(TestSourceDir() + "/tests/data/configure/wine", Home.WinePrefixPath(),
                 fs::copy_options::recursive);
        TConfigureOptions options;
        options.HomeFolder = Home.Path();
        options.Prompter = &Prompter;
        Core = std::make_unique<TConfigureCore>(options);
        Core->Activate();
    }

    std::string Original(const std::string& file) const {
        return Read(TestSourceDir() + "/tests/data/configure/wine/" + file);
    }
    std::string Now(const std::string& file) const {
        return Read(Home.WinePrefixPath() + "/" + file);
    }
    void Write(const std::string& file, const std::string& text) const {
        ASSERT_TRUE(WriteFileAtomically(Home.WinePrefixPath() + "/" + file, text));
    }
    // With no text the current user.reg is parsed; a parse failure fails the test.
    TRegFile Registry(const std::string& text = "") const {
        TRegFile reg;
        EXPECT_TRUE(reg.Parse(text.empty() ? Now("user.reg") : text));
        return reg;
    }

    Strings Marks() const {
        Strings marks;
        for (const TCheckItem& item : Core->Items())
            marks.push_back((item.Checked ? "[x] " : "[ ] ") + item.Text);
        return marks;
    }

    // What APPLY CHANGES does for one item; true when it is installed
    // afterwards.
    bool Apply(const std::string& item, bool install) {
        int i = Core->FindItem(item);
        EXPECT_GE(i, 0) << item;
        if (i < 0)
            return false;
        // Checks or unchecks the item as a click would, then applies only that item; the result is
        // the store's Installed flag, false also when the store has no such section.
        Core->ClickCheck(i, install);
        Core->ApplyItem(i);
        return Store().ReadAccount(item) && Store().AcctRec.Installed;
    }

    // A scan verifies the installed accounts: true when the item stays
    // checked and nothing was said.
    bool Verified(const std::string& item) {
        // Any message the scan adds makes the verification fail.
        const size_t said = Prompter.History.size();
        Core->ScanAccounts();
        int i = Core->FindItem(item);
        return i >= 0 && Core->Items()[i].Checked && Prompter.History.size() == said;
    }

    TPVAccounts& Store() { return Core->AccountStore(); }
    std::string Key(const std::string& section, const std::string& key) {
        // "(none)" stands for a key the section lacks.
        return Store().ReadString(section, key, "(none)");
    }

    TTestHome Home;
    TDesktopHome Desktop;
    TScriptedPrompter Prompter;
    // Declared last, so it is destroyed first, while the Prompter it was handed still exists.
    std::unique_ptr<TConfigureCore> Core;
};

TEST_F(AdaptersTest, ScanListsTheAccountsOfEveryProgram) {
    // An account name seen a second time gets "(1)" after it, as with Home and 00000001.
    EXPECT_EQ(Marks(), (Strings{
                           "[ ] Outlook Express: Home",
                           "[ ] Outlook Express: Home: work",
                           "[ ] Outlook Express: Home(1)",
                           "[ ] Outlook Express: Imap",
                           "[ ] Outlook: 00000001",
                           "[ ] Outlook: 00000002",
                           "[ ] Outlook: 00000001(1)",
                           "[ ] Outlook 2000 or Express Imported: Office",
                           "[ ] XP- Outlook: XP Mail",
                           "[ ] XP- Outlook: Short",
                           "[ ] XPb- Outlook: XPb Mail",
                           "[ ] Qualcomm: Eudora - Dominant",
                           "[ ] Qualcomm: Eudora - Work",
                           "[ ] Pegasus Mail",
                           "[ ] Netscape 4.x: joe",
                           "[ ] Netscape 7.1: account",
                           "[ ] Netscape 7.2:(Main) Main Mail",
                           "[ ] Netscape 7.2: Second",
                           "[ ] Netscape 7.2: Fourth",
                           "[ ] Thunderbird 1.0 : (D)account1-Home mail",
                           "[ ] Thunderbird 1.0 : account2-Work",
                       }));
    // Nothing is said when every program's accounts are found.
    EXPECT_TRUE(Prompter.History.empty());

    // Thunderbird without a default account says so, and lists nothing.
    Write(kTbPrefs,
          Replaced(Now(kTbPrefs),
                   "user_pref(\"mail.accountmanager.defaultaccount\", \"account1\");\r\n", ""));
    // Eudora's ini file on a path with a blank is not found.
    TRegistry reg(Home.WinePrefixPath());
    ASSERT_TRUE(reg.OpenKey("\\Software\\Qualcomm\\Eudora\\Commandline", false));
    // The command line is not quoted.
    reg.WriteString("Current", "C:\\Program Files\\Eudora\\Eudora.exe C:\\Program "
                               "Files\\Eudora\\EUDORA.INI");
    Core->ScanAccounts();
    // One message only, the Thunderbird one; the Eudora miss is silent.
    ASSERT_EQ(Prompter.History.size(), 1u);
    EXPECT_EQ(Prompter.LastText(), "A Thunderbird default account designation is required.\r\n"
                                   "Set up a default in Thunderbird then try this again.");
    for (const TCheckItem& item : Core->Items())
        for (const char* gone : {"Thunderbird", "Qualcomm"})
            EXPECT_NE(item.Text.rfind(gone, 0), 0u) << item.Text;
}

TEST_F(AdaptersTest, OutlookExpressRedirectsAndRestoresTheRegistry) {
    // The registry before anything changes, for the exact comparison after the uninstall.
    const TRegFile before = Registry();

    // No "SMTP Port" value: the provider's port is taken as 25, and the
    // value is made with the local port.
    ASSERT_TRUE(Apply("Outlook Express: Home", true));
    TRegFile reg = Registry();
    auto values = KeyValues(reg, kOeHome);
    EXPECT_EQ(RegTextToUtf8(values["SMTP Server"].Data), "LOCALHOST");
    EXPECT_EQ(RegTextToUtf8(values["POP3 Server"].Data), "LOCALHOST");
    // The store is empty, so this first install takes the first pair, 2500 for SMTP and 2501 for
    // POP.
    EXPECT_EQ(values["SMTP Port"], Dword(2500));
    EXPECT_EQ(values["POP3 Port"], Dword(2501));
    const std::string home = "Outlook Express: Home";
    // The account's former hosts and e-mail address are kept in its store section.
    EXPECT_EQ(Key(home, "SMTP Host"), "smtp.home.example");
    EXPECT_EQ(Key(home, "POP Host"), "pop.home.example");
    EXPECT_EQ(Key(home, "OLD SMTP Port"), "25");
    EXPECT_EQ(Key(home, "OLD POP Port"), "110");
    EXPECT_EQ(Key(home, "eMail Address"), "me@home.example");
    EXPECT_EQ(Key(home, "POP Security"), "None");
    EXPECT_EQ(Key(home, "SMTP Security"), "None");
    // A plain account stores no old TLS setting.
    EXPECT_EQ(Key(home, "OLD POP TLS"), "(none)");
    // A scan right after the install accepts it without a message.
    EXPECT_TRUE(Verified(home));

    // The name after the first colon, colon and all; an account over TLS.
    const std::string work = "Outlook Express: Home: work";
    ASSERT_TRUE(Apply(work, true));
    values = KeyValues(Registry(), kOeWork);
    // Both secure flags are cleared, and the former settings are kept as OLD POP TLS and OLD SMTP
    // TLS.
    EXPECT_EQ(values["POP3 Secure Connection"], Dword(0));
    EXPECT_EQ(values["SMTP Secure Connection"], Dword(0));
    // The second installed account takes the next pair, 2502 and 2503.
    EXPECT_EQ(values["SMTP Port"], Dword(2502));
    EXPECT_EQ(Key(work, "POP Security"), "TLS");
    EXPECT_EQ(Key(work, "SMTP Security"), "STARTTLS"); // the SSL box on 587
    EXPECT_EQ(Key(work, "OLD POP TLS"), "1");
    EXPECT_EQ(Key(work, "OLD SMTP TLS"), "1");
    // OLD POP Port keeps the account's POP port from before the install.
    EXPECT_EQ(Key(work, "OLD POP Port"), "995");

    // No account carries the suffixed name; an account without a POP3
    // server (IMAP) is refused.
    EXPECT_FALSE(Apply("Outlook Express: Home(1)", true));
    EXPECT_FALSE(Apply("Outlook Express: Imap", true));

    // Uninstalled after the user pointed the SMTP side back by hand: that
    // side stays as the user set it.
    TRegistry registry(Home.WinePrefixPath());
    ASSERT_TRUE(registry.OpenKey("\\" + std::string(kOeHome), false));
    registry.WriteString("SMTP Server", "smtp.by-hand.example");
    // False after an uninstall: the store no longer shows the account installed.
    ASSERT_FALSE(Apply(home, false));
    ASSERT_FALSE(Apply(work, false));
    const TRegFile after = Registry();
    // The work account comes back exactly as it was.
    EXPECT_EQ(KeyValues(after, kOeWork), KeyValues(before, kOeWork));
    auto homeValues = KeyValues(before, kOeHome);
    // Expected: the values from before, with the hand-set server and the port value the install
    // created.
    homeValues["SMTP Server"] = {REG_SZ, Utf8ToRegText("smtp.by-hand.example")};
    homeValues["SMTP Port"] = Dword(25); // it exists now
    EXPECT_EQ(KeyValues(after, kOeHome), homeValues);
}

TEST_F(AdaptersTest, XpBinaryValuesKeepTheirSizeAndAreRestoredExactly) {
    const TRegFile before = Registry();
    const std::string item = "XP- Outlook: XP Mail";
    ASSERT_TRUE(Apply(item, true));
    auto values = KeyValues(Registry(), kXpMail);
    // 40 and 32 bytes are kept, with LOCALHOST in 16-bit units and zeros after it.
    EXPECT_EQ(values["POP3 Server"], BinaryText("LOCALHOST", 40));
    EXPECT_EQ(values["SMTP Server"], BinaryText("LOCALHOST", 32));
    // The store takes the server and address from the binary values as text.
    EXPECT_EQ(Key(item, "POP Host"), "pop.xp.example");
    EXPECT_EQ(Key(item, "eMail Address"), "xp@example.org");
    EXPECT_TRUE(Verified(item));
    ASSERT_FALSE(Apply(item, false));
    // Uninstalling restores every value of the key byte for byte.
    EXPECT_EQ(KeyValues(Registry(), kXpMail), KeyValues(before, kXpMail));

    // A binary server value too short for "LOCALHOST" and its closing zero
    // is refused before anything changes.
    const std::string reg = Now("user.reg");
    EXPECT_FALSE(Apply("XP- Outlook: Short", true));
    // user.reg is byte for byte the same after the refused install.
    EXPECT_EQ(Now("user.reg"), reg);
}

TEST_F(AdaptersTest, Outlook9xAccountUnderTwoOfficeVersionsIsRedirectedInBoth) {
    const TRegFile before = Registry();
    const std::string v10 =
        "Software\\Microsoft\\Office\\10.0\\Outlook\\Internet Account Manager\\Accounts\\00000001";
    const std::string v9 =
        "Software\\Microsoft\\Office\\9.0\\Outlook\\Internet Account Manager\\Accounts\\00000001";
    // One item, and both Office keys that hold account 00000001 get the local host and port.
    ASSERT_TRUE(Apply("Outlook: 00000001", true));
    const TRegFile reg = Registry();
    for (const std::string& key : {v10, v9}) {
        EXPECT_EQ(RegTextToUtf8(reg.Value(key, "POP3 Server")->Data), "LOCALHOST") << key;
        EXPECT_EQ(*reg.Value(key, "POP3 Port"), Dword(2501)) << key;
    }
    EXPECT_EQ(Key("Outlook: 00000001", "eMail Address"), "o9@example.org");
    EXPECT_TRUE(Verified("Outlook: 00000001"));
    ASSERT_FALSE(Apply("Outlook: 00000001", false));
    const TRegFile after = Registry();
    for (const std::string& key : {v10, v9}) {
        auto restored = KeyValues(before, key);
        restored["POP3 Port"] = Dword(110); // missing before: now the default
        // As with POP3 Port, a missing SMTP Port is now written as 25.
        restored["SMTP Port"] = Dword(25);
        EXPECT_EQ(KeyValues(after, key), restored) << key;
    }
}

TEST_F(AdaptersTest, EudoraPersonalities) {
    const std::string dominant = "Qualcomm: Eudora - Dominant";
    ASSERT_TRUE(Apply(dominant, true));
    const std::string installed = Now(kEudoraIni);
    // The Settings section's POPAccount keeps its user name with LOCALHOST as the host, and both
    // server names and ports point at the local ones.
    EXPECT_NE(installed.find("[Settings]\r\nPOPAccount=joe@LOCALHOST\r\nPOPServer=LOCALHOST\r\n"
                             "SMTPServer=LOCALHOST\r\nPopPort=2501\r\nSMTPPort=2500\r\n"),
              std::string::npos)
        << installed;
    EXPECT_EQ(Key(dominant, "OLD POP Host"), "pop.eudora.example");
    EXPECT_TRUE(Verified(dominant));
    ASSERT_FALSE(Apply(dominant, false));
    // After the uninstall eudora.ini is byte for byte the copied one.
    EXPECT_EQ(Now(kEudoraIni), Original(kEudoraIni));

    // A personality without ports and without "POPServer": the provider's
    // host is the one in "POPAccount".
    const std::string work = "Qualcomm: Eudora - Work";
    ASSERT_TRUE(Apply(work, true));
    // Without port entries the defaults 110 and 25 are stored.
    EXPECT_EQ(Key(work, "OLD POP Port"), "110");
    EXPECT_EQ(Key(work, "OLD SMTP Port"), "25");
    // POP Host is the part of POPAccount after "@".
    EXPECT_EQ(Key(work, "POP Host"), "mail.work.example");
    EXPECT_EQ(Key(work, "eMail Address"), "jw@work.example");
    EXPECT_TRUE(Verified(work));
    ASSERT_FALSE(Apply(work, false));
    // The uninstall leaves the ports written out and an empty POPServer, where the personality had
    // none before.
    EXPECT_NE(Now(kEudoraIni)
                  .find("[Persona-Work]\r\nPOPAccount=jw@mail.work.example\r\n"
                        "SMTPServer=smtp.work.example\r\n"
                        "ReturnAddress=jw@work.example\r\nPopPort=110\r\n"
                        "SMTPPort=25\r\nPOPServer=\r\n"),
              std::string::npos)
        << Now(kEudoraIni);
}

TEST_F(AdaptersTest, PegasusDefinitionFiles) {
    ASSERT_TRUE(Apply("Pegasus Mail", true));
    // Only the Host values change, the ports are written straight after the colon, and the comment
    // and User lines stay.
    EXPECT_EQ(Now(kPegasusPop), "# POP3 host definition\r\nHost     : LOCALHOST\r\n"
                                "Port     :2501\r\nUser     : peg\r\n");
    EXPECT_EQ(Now(kPegasusSmtp), "Host     : LOCALHOST\r\nPort     :2500\r\n");
    // The former POP host and the address are kept in the store.
    EXPECT_EQ(Key("Pegasus Mail", "POP Host"), "pop.pegasus.example");
    EXPECT_EQ(Key("Pegasus Mail", "eMail Address"), "peg@pegasus.example");
    EXPECT_TRUE(Verified("Pegasus Mail"));

    // The SMTP host changed by hand stays; the ports come back while they
    // still hold the local ones.
    Write(kPegasusSmtp, "Host     : smtp.by-hand.example\r\nPort     :2500\r\n");
    ASSERT_FALSE(Apply("Pegasus Mail", false));
    // The hand-set SMTP host stays while both ports come back, their lines now spaced differently.
    EXPECT_EQ(Now(kPegasusSmtp), "Host     : smtp.by-hand.example\r\nPort      :25\r\n");
    EXPECT_EQ(Now(kPegasusPop), "# POP3 host definition\r\nHost     : pop.pegasus.example\r\n"
                                "Port      :110\r\nUser     : peg\r\n");
    // The restored port line is no longer the install's form.
    rAccountVars record;
    record.AccountName = "Pegasus Mail";
    // A record with the install's ports, as the scan checks an installed account.
    record.SmtpPort = 2500;
    record.PopPort = 2501;
    EXPECT_FALSE(Core->Installers[iiPegasus].OnVerify(record));
}

TEST_F(AdaptersTest, Netscape4HostWithPort) {
    const std::string item = "Netscape 4.x: joe";
    ASSERT_TRUE(Apply(item, true));
    // Netscape 4 keeps host and port in one value, "LOCALHOST:port".
    EXPECT_EQ(Now(kNs4Prefs), "// Netscape User Preferences\r\n"
                              "user_pref(\"mail.identity.useremail\", \"joe@ns4.example\");\r\n"
                              "user_pref(\"network.hosts.pop_server\", \"LOCALHOST:2501\");\r\n"
                              "user_pref(\"network.hosts.smtp_server\", \"LOCALHOST:2500\");\r\n");
    EXPECT_EQ(Key(item, "OLD POP Port"), "995");
    EXPECT_EQ(Key(item, "POP Host"), "pop.example.net");
    // The port after LOCALHOST is not looked at.
    Write(kNs4Prefs, Replaced(Now(kNs4Prefs), "LOCALHOST:2501", "LOCALHOST:1234"));
    EXPECT_TRUE(Verified(item));
    ASSERT_FALSE(Apply(item, false));
    // The uninstall gives the file back byte for byte.
    EXPECT_EQ(Now(kNs4Prefs), Original(kNs4Prefs));
}

TEST_F(AdaptersTest, Netscape72MainAccountFirst) {
    const std::string main = "Netscape 7.2:(Main) Main Mail";
    const std::string second = "Netscape 7.2: Second";
    // The second account cannot go first: an error message, the item left unchecked and prefs.js
    // untouched.
    ASSERT_FALSE(Apply(second, true));
    EXPECT_EQ(Prompter.LastText(), kNetscapeMainFirstText);
    EXPECT_EQ(Prompter.History.back().kind, TMsgKind::Error);
    EXPECT_FALSE(Core->Items()[Core->FindItem(second)].Checked);
    EXPECT_EQ(Now(kNs72Prefs), Original(kNs72Prefs));

    // Main first, then the second succeeds.
    ASSERT_TRUE(Apply(main, true));
    ASSERT_TRUE(Apply(second, true));
    const std::string both = Now(kNs72Prefs);
    // A prefs.js line as written, with a CRLF end.
    auto line = [](const std::string& name, const std::string& value) {
        return "user_pref(\"" + name + "\", " + value + ");\r\n";
    };
    // The second server had no port line: one follows its host line.
    std::string expected = Original(kNs72Prefs);
    for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
             {line("mail.server.server1.hostname", "\"pop1.ns.example\""),
              line("mail.server.server1.hostname", "\"LOCALHOST\"")},
             {line("mail.server.server1.port", "110"), line("mail.server.server1.port", "2501")},
             {line("mail.server.server2.hostname", "\"pop2.ns.example\""),
              line("mail.server.server2.hostname", "\"LOCALHOST\"") +
                  line("mail.server.server2.port", "2503")},
             {line("mail.smtpserver.smtp1.hostname", "\"smtp.ns.example\""),
              line("mail.smtpserver.smtp1.hostname", "\"LOCALHOST\"")},
             {line("mail.smtpserver.smtp1.port", "25"), line("mail.smtpserver.smtp1.port", "2500")},
         })
        expected = Replaced(expected, from, to);
    EXPECT_EQ(both, expected);
    EXPECT_EQ(Key(second, "SMTP Host"), "smtp.ns.example"); // the main account's
    EXPECT_EQ(Key(second, "OLD POP Port"), "110");
    EXPECT_TRUE(Verified(main));
    EXPECT_TRUE(Verified(second));

    // Uninstalled in reverse order; all comes back except that server2 keeps the port line the
    // install added, now with 110.
    ASSERT_FALSE(Apply(second, false));
    ASSERT_FALSE(Apply(main, false));
    EXPECT_EQ(Now(kNs72Prefs),
              Replaced(Original(kNs72Prefs),
                       line("mail.server.server2.hostname", "\"pop2.ns.example\""),
                       line("mail.server.server2.hostname", "\"pop2.ns.example\"") +
                           line("mail.server.server2.port", "110")));

    // An SMTP port that already is a local one is left as it is.
    Write(kNs72Prefs, Replaced(Original(kNs72Prefs), line("mail.smtpserver.smtp1.port", "25"),
                               line("mail.smtpserver.smtp1.port", "2525")));
    // The main account installs anyway, and the line keeps 2525.
    ASSERT_TRUE(Apply(main, true));
    EXPECT_NE(Now(kNs72Prefs).find(line("mail.smtpserver.smtp1.port", "2525")), std::string::npos);
}

TEST_F(AdaptersTest, ThunderbirdUnderWine) {
    const std::string home = "Thunderbird 1.0 : (D)account1-Home mail";
    const std::string work = "Thunderbird 1.0 : account2-Work";
    auto line = [](const std::string& name, const std::string& value) {
        return "user_pref(\"" + name + "\", " + value + ");\r\n";
    };

    // A POP3 account over TLS, not the default one: only its own lines
    // change, and come back byte for byte.
    ASSERT_TRUE(Apply(work, true));
    // The expected text: the copy with server2's host, port and socketType lines swapped.
    std::string expected = Original(kTbPrefs);
    expected = Replaced(expected, line("mail.server.server2.hostname", "\"pop.work.example\""),
                        line("mail.server.server2.hostname", "\"LOCALHOST\""));
    expected = Replaced(expected, line("mail.server.server2.port", "995"),
                        line("mail.server.server2.port", "2501"));
    // socketType 3 becomes 0, and the old 3 is kept as OLD POP TLS.
    expected = Replaced(expected, line("mail.server.server2.socketType", "3"),
                        line("mail.server.server2.socketType", "0"));
    EXPECT_EQ(Now(kTbPrefs), expected);
    EXPECT_EQ(Key(work, "eMail Address"), "tb@work.example"); // its first identity
    EXPECT_EQ(Key(work, "POP Security"), "TLS");
    EXPECT_EQ(Key(work, "OLD POP TLS"), "3");
    // SMTP is left alone for an account that is not the default one.
    EXPECT_EQ(Key(work, "SMTP Security"), "(none)");
    EXPECT_EQ(Key(work, "OLD POP Port"), "995");
    EXPECT_EQ(Key(work, "OLD POP Host"), "pop.work.example");
    EXPECT_TRUE(Verified(work));
    ASSERT_FALSE(Apply(work, false));
    EXPECT_EQ(Now(kTbPrefs), Original(kTbPrefs));

    // The default account, whose identity names no SMTP server, and whose
    // server has no port line: the default SMTP server is redirected, and
    // a port line is put before the host line (it stays, with 110).
    ASSERT_TRUE(Apply(home, true));
    // Here the port line goes in front of the host line, where Netscape 7.2 put it after.
    expected = Original(kTbPrefs);
    expected = Replaced(expected, line("mail.server.server1.hostname", "\"pop.home.example\""),
                        line("mail.server.server1.port", "2501") +
                            line("mail.server.server1.hostname", "\"LOCALHOST\""));
    expected = Replaced(expected, line("mail.smtpserver.smtp1.hostname", "\"smtp.home.example\""),
                        line("mail.smtpserver.smtp1.hostname", "\"LOCALHOST\""));
    expected = Replaced(expected, line("mail.smtpserver.smtp1.port", "587"),
                        line("mail.smtpserver.smtp1.port", "2500"));
    // try_ssl 2 becomes 0 and is kept as OLD SMTP TLS, while SMTP Security reads STARTTLS.
    expected = Replaced(expected, line("mail.smtpserver.smtp1.try_ssl", "2"),
                        line("mail.smtpserver.smtp1.try_ssl", "0"));
    EXPECT_EQ(Now(kTbPrefs), expected);
    // The SMTP host and port the default server had go to the store.
    EXPECT_EQ(Key(home, "SMTP Host"), "smtp.home.example");
    EXPECT_EQ(Key(home, "OLD SMTP Port"), "587");
    EXPECT_EQ(Key(home, "OLD POP Port"), "110");
    EXPECT_EQ(Key(home, "SMTP Security"), "STARTTLS");
    EXPECT_EQ(Key(home, "OLD SMTP TLS"), "2");
    EXPECT_EQ(Key(home, "POP Security"), "None");
    EXPECT_TRUE(Verified(home));
    ASSERT_FALSE(Apply(home, false));
    EXPECT_EQ(Now(kTbPrefs),
              Replaced(Original(kTbPrefs),
                       line("mail.server.server1.hostname", "\"pop.home.example\""),
                       line("mail.server.server1.port", "110") +
                           line("mail.server.server1.hostname", "\"pop.home.example\"")));
}

// The profiles of a native Thunderbird, in a profiles.ini of each kind.
class NativeThunderbirdTest : public ::testing::Test {
protected:
    // Makes a profile folder under the desktop home, with a prefs.js only when text is given.
    void Make(const std::string& folder, const std::string& text = "") const {
        fs::create_directories(Desktop.Path() + "/" + folder);
        if (!text.empty()) {
            ASSERT_TRUE(WriteFileAtomically(Desktop.Path() + "/" + folder + "/prefs.js", text));
        }
    }
    // Writes a profiles.ini into root, making the folder first.
    void Ini(const std::string& root, const std::string& text) const {
        fs::create_directories(Desktop.Path() + "/" + root);
        ASSERT_TRUE(WriteFileAtomically(Desktop.Path() + "/" + root + "/profiles.ini", text));
    }

    TTestHome Home;
    TDesktopHome Desktop;
};

TEST_F(NativeThunderbirdTest, ProfilesInTheOrderOfTheirRootsAndFiles) {
    // One POP3 account, account1, which is also the default.
    const std::string prefs = "user_pref(\"mail.accountmanager.accounts\", \"account1\");\n"
                              "user_pref(\"mail.accountmanager.defaultaccount\", \"account1\");\n"
                              "user_pref(\"mail.account.account1.identities\", \"id1\");\n"
                              "user_pref(\"mail.account.account1.server\", \"server1\");\n"
                              "user_pref(\"mail.server.server1.type\", \"pop3\");\n";
    // The usual root of a native Thunderbird under the home folder.
    const std::string tb = Desktop.Path() + "/.thunderbird";
    Make(".thunderbird/a1.default-release", prefs);
    Make("elsewhere/w0rk", prefs);
    Make(".thunderbird/empty"); // no prefs.js: never used
    Make(".thunderbird/fresh", "user_pref(\"mail.shell.checkDefaultClient\", false);\n");
    // Profile1 comes before Profile0 in the file and names an absolute path; Profile2 names
    // Profile0's folder again by an absolute path; the Install section names a default too.
    Ini(".thunderbird", "[General]\nStartWithLastProfile=1\n\n"
                        "[Profile1]\nName=work: mine\nIsRelative=0\nPath=" +
                            Desktop.Path() +
                            "/elsewhere/w0rk\n\n"
                            "[Profile0]\nName=default-release\nIsRelative=1\n"
                            "Path=a1.default-release\nDefault=1\n\n"
                            "[Profile2]\nName=again\nIsRelative=0\nPath=" +
                            tb +
                            "/a1.default-release\n\n"
                            "[Profile3]\nName=empty\nIsRelative=1\nPath=empty\n\n"
                            "[Profile4]\nName=fresh\nIsRelative=1\nPath=fresh\n\n"
                            "[InstallFDC34C9F024745EB]\nDefault=a1.default-release\n");
    Make("snap/thunderbird/common/.thunderbird/s.default", prefs);
    // No IsRelative key here, and the path is still taken relative to the root.
    Ini("snap/thunderbird/common/.thunderbird", "[Profile0]\nName=default\nPath=s.default\n");
    Make(".var/app/org.mozilla.Thunderbird/.thunderbird/f.default", prefs);
    Ini(".var/app/org.mozilla.Thunderbird/.thunderbird",
        "[Profile0]\nName=default\nIsRelative=1\nPath=f.default\n");

    Strings labels;
    for (const TThunderbirdProfile& p : FindThunderbirdProfiles(Desktop.Path()))
        labels.push_back(p.Label);
    // File order wins over section numbers, ":" in a name becomes "_", the second entry for the
    // same folder is dropped, and the snap and flatpak roots add their suffix.
    EXPECT_EQ(labels, (Strings{"work_ mine", "default-release", "fresh", "default (snap)",
                               "default (flatpak)"}));

    // Listed by the scan, without a message for the profile that has no
    // account yet; without a Wine registry at all.
    TScriptedPrompter prompter;
    TConfigureOptions options;
    options.HomeFolder = Home.Path();
    options.Prompter = &prompter;
    // The test home gets no Wine prefix here, so only native profiles can give items.
    TConfigureCore core(options);
    core.Activate();
    // Items are labelled with the profile's label and then the account text.
    Strings items;
    for (const TCheckItem& item : core.Items())
        items.push_back(item.Text);
    EXPECT_EQ(items, (Strings{"Thunderbird work_ mine: (D)account1-account1",
                              "Thunderbird default-release: (D)account1-account1",
                              "Thunderbird default (snap): (D)account1-account1",
                              "Thunderbird default (flatpak): (D)account1-account1"}));
    EXPECT_TRUE(prompter.History.empty());
    // The first item is tied to the native Thunderbird entry of the installer table.
    EXPECT_EQ(core.Items()[0].EntryIndex, iiNativeThunderbird);
}

} // namespace
