// Outlook Express and Outlook 200x accounts made by Wine itself (wine reg
// add in a prefix made by wineboot), listed, installed, re-checked and
// uninstalled by the Configure program, and read back with wine reg query.
#include "platform/IniFile.h"
#include "tests/configure/ConfigureProgram.h"
#include "tests/configure/DesktopHome.h"
#include "tests/configure/WinePrefix.h"
#include "tests/support/TestHome.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

// The lines of a query, sorted: Wine lists a key's values in its own order.
std::vector<std::string> Lines(const std::string& text) {
    // Splits on LF, drops empty lines and keeps a last line that has no LF: "a\n\nb" gives {"a",
    // "b"}. Sorting lets two queries be compared whatever order Wine lists the values in.
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        if (end > pos)
            lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Adds a client home and a desktop to the shared-prefix fixture. Configure sets WINEPREFIX so the
// Configure program reads the same registry the test writes with wine reg.
class WineAdaptersTest : public TWineTest {
protected:
    TConfigureRun Configure(const QStringList& args) {
        QProcessEnvironment env = Home.ProgramEnvironment();
        env.insert("WINEPREFIX", QString::fromStdString(Wine->Path()));
        return RunConfigure(env, args);
    }

    TTestHome Home;
    TDesktopHome Desktop;
};

TEST_F(WineAdaptersTest, AccountsMadeByWineAreRedirectedAndRestored) {
    const QString oe = "HKCU\\Software\\Microsoft\\Internet Account Manager\\Accounts\\00000007";
    const QString office =
        "HKCU\\Software\\Microsoft\\Office\\Outlook\\OMI Account Manager\\Accounts\\00000008";
    // The Outlook Express account has no SMTP Port and the Office account has no POP3 Port. The
    // install writes both, and after uninstall they must hold the defaults checked at the end.
    const QStringList adds[] = {
        {"add", oe, "/v", "Account Name", "/d", "Wine Home", "/f"},
        {"add", oe, "/v", "SMTP Email Address", "/d", "me@wine.example", "/f"},
        {"add", oe, "/v", "POP3 Server", "/d", "pop.wine.example", "/f"},
        {"add", oe, "/v", "SMTP Server", "/d", "smtp.wine.example", "/f"},
        {"add", oe, "/v", "POP3 Port", "/t", "REG_DWORD", "/d", "995", "/f"},
        {"add", oe, "/v", "POP3 Secure Connection", "/t", "REG_DWORD", "/d", "1", "/f"},
        {"add", office, "/v", "Account Name", "/d", "Wine Office", "/f"},
        {"add", office, "/v", "Email", "/d", "me@office.example", "/f"},
        {"add", office, "/v", "POP3 Server", "/t", "REG_BINARY", "/d",
         "70006f0070002e006f00660066006900630065000000000000000000", "/f"},
        {"add", office, "/v", "SMTP Server", "/d", "smtp.office.example", "/f"},
        {"add", office, "/v", "SMTP Port", "/t", "REG_DWORD", "/d", "587", "/f"},
    };
    Wine->KeepServer();
    for (const QStringList& add : adds)
        ASSERT_EQ(Wine->Reg(add), 0) << add.join(' ').toStdString();
    // These two queries are the baseline that the final comparison extends.
    const std::string oeBefore = Wine->Query(oe);
    const std::string officeBefore = Wine->Query(office);
    // Stopping the server writes the registry files before the Configure program reads them.
    Wine->StopServer();

    TConfigureRun run = Configure({"--list"});
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    // The output is searched rather than compared whole, because the listing may hold other items.
    EXPECT_NE(run.Out.find("[ ] Outlook Express: Wine Home\n"), std::string::npos) << run.Out;
    EXPECT_NE(run.Out.find("[ ] Outlook 2000 or Express Imported: Wine Office\n"),
              std::string::npos)
        << run.Out;

    for (const char* item :
         {"Outlook Express: Wine Home", "Outlook 2000 or Express Imported: Wine Office"}) {
        run = Configure({"--install", item});
        EXPECT_EQ(run.ExitCode, 0) << item << ": " << run.Err;
    }
    // What Wine's programs now see.
    Wine->KeepServer();
    const std::string oeNow = Wine->Query(oe);
    const std::string officeNow = Wine->Query(office);
    Wine->StopServer();
    // Both hosts become LOCALHOST and the ports become the ones the install assigned. The secure
    // flag drops to 0, while PVAccounts.ini keeps TLS as POP Security.
    for (const char* line :
         {"    POP3 Server    REG_SZ    LOCALHOST\n", "    SMTP Server    REG_SZ    LOCALHOST\n",
          "    SMTP Port    REG_DWORD    0x9c4\n", "    POP3 Port    REG_DWORD    0x9c5\n",
          "    POP3 Secure Connection    REG_DWORD    0x0\n"})
        EXPECT_NE(oeNow.find(line), std::string::npos) << line << oeNow;
    // Binary text of the value's own size (28 bytes).
    const std::string binary = "    POP3 Server    REG_BINARY    "
                               "4C004F00430041004C0048004F00530054" +
                               std::string(22, '0') + "\n";
    // The Office POP3 Server stays REG_BINARY, and the expected text is padded with zeros to the
    // old value's length.
    for (const std::string& line : {binary, std::string("    SMTP Port    REG_DWORD    0x9c6\n"),
                                    std::string("    POP3 Port    REG_DWORD    0x9c7\n")})
        EXPECT_NE(officeNow.find(line), std::string::npos) << line << officeNow;
    // PVAccounts.ini keeps what was replaced: the OE host, its port 995 and TLS, the host read
    // from the Office binary value, and the Office SMTP port 587.
    TIniFile accounts(Home.File("PVAccounts.ini"));
    EXPECT_EQ(accounts.ReadString("Outlook Express: Wine Home", "POP Host", ""),
              "pop.wine.example");
    EXPECT_EQ(accounts.ReadString("Outlook Express: Wine Home", "OLD POP Port", ""), "995");
    EXPECT_EQ(accounts.ReadString("Outlook Express: Wine Home", "POP Security", ""), "TLS");
    EXPECT_EQ(accounts.ReadString("Outlook 2000 or Express Imported: Wine Office", "POP Host", ""),
              "pop.office");
    EXPECT_EQ(
        accounts.ReadString("Outlook 2000 or Express Imported: Wine Office", "OLD SMTP Port", ""),
        "587");

    // The client's re-check at its start keeps both.
    run = Configure({"SETUP"});
    // A SETUP run must not fail or report either account as uninstalled, and afterwards the
    // listing has no unchecked item.
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Err.find("has been uninstalled"), std::string::npos) << run.Err;
    EXPECT_EQ(Configure({"--list"}).Out.find("[ ]"), std::string::npos);

    for (const char* item :
         {"Outlook Express: Wine Home", "Outlook 2000 or Express Imported: Wine Office"}) {
        run = Configure({"--uninstall", item});
        EXPECT_EQ(run.ExitCode, 0) << item << ": " << run.Err;
    }
    // After both uninstalls no section is left in PVAccounts.ini.
    EXPECT_EQ(accounts.ReadSections(), std::vector<std::string>{});
    // The values as they were; those that were missing now hold the
    // defaults the accounts used.
    Wine->KeepServer();
    // The values the install added stay, holding the standard defaults: 0x19 is SMTP port 25 and
    // 0x6e is POP3 port 110.
    EXPECT_EQ(Lines(Wine->Query(oe)), Lines(oeBefore + "    SMTP Port    REG_DWORD    0x19\n"));
    EXPECT_EQ(Lines(Wine->Query(office)),
              Lines(officeBefore + "    POP3 Port    REG_DWORD    0x6e\n"));
}

} // namespace
