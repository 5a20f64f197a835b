// The Wine registry layer: the text format as Wine writes it, and a round
// trip through a real Wine prefix (wineboot, wine reg add, our changes,
// wine reg query).
#include "configure/uRegistry.h"
#include "platform/AtomicFile.h"
#include "tests/configure/WinePrefix.h"
#include "tests/support/TestHome.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

// As Wine 8 writes it, with every kind of value and escape.
const char kUserReg[] =
    "WINE REGISTRY Version 2\n"
    ";; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n"
    "\n"
    "#arch=win64\n"
    "\n"
    "[Control Panel\\\\Desktop] 1797128545\n"
    "#time=1dd8aa8cb35fc04\n"
    "\"Wallpaper\"=\"\"\n"
    "\n"
    "[Software\\\\Test\\\\Sub Key] 1797128568\n"
    "#time=1dd8aa8d8995670\n"
    "@=\"default\"\n"
    "\"Bin\"=hex:01,02,ff\n"
    "\"Dw\"=dword:12345678\n"
    "\"Exp\"=str(2):\"%PATH%;x\"\n"
    "\"Long\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,\\\n"
    "  17,18,19\n"
    "\"Multi\"=str(7):\"a\\0b\\0\"\n"
    "\"Str\"=\"hello \\\"q\\\" \\\\ back\"\n"
    "\"Uni\"=\"Gr\\xfc\\x00dfe \\x20ac\"\n"
    "\n"
    "[Software\\\\Wine] 1797128545\n"
    "#time=1dd8aa8cb38aa6c\n"
    "#class=\"cls\"\n"
    "\"Version\"=\"win10\"\n";

// Gives the registry's internal text bytes for UTF-8 input, so expected values can be written as
// UTF-8 literals.
std::string Utf16(const std::string& utf8) {
    return Utf8ToRegText(utf8);
}

TEST(RegFile, ReadsEveryKindOfValueAndWritesBackUnchangedKeysByteForByte) {
    TRegFile reg;
    ASSERT_TRUE(reg.Parse(kUserReg));
    // Parsing and writing back without changes must reproduce the input exactly, header, comments
    // and time stamps included.
    EXPECT_EQ(reg.Text(), kUserReg);
    // Key lookup ignores case; this spelling differs from the file's in case only.
    const std::string key = "software\\TEST\\sub key";
    ASSERT_TRUE(reg.KeyExists(key));
    // "Software\Test" has no block of its own in the file but counts as existing because a subkey
    // lies below it. A mere name prefix such as "Tes" does not.
    EXPECT_TRUE(reg.KeyExists("Software\\Test")); // only through its subkey
    EXPECT_FALSE(reg.KeyExists("Software\\Tes"));
    // Subkey names come back in sorted order, with their spelling from the file.
    EXPECT_EQ(reg.SubKeys("Software"), (std::vector<std::string>{"Test", "Wine"}));
    EXPECT_EQ(reg.SubKeys(""), (std::vector<std::string>{"Control Panel", "Software"}));

    auto value = [&](const char* name) { return *reg.Value(key, name); };
    // An empty name reads the "@" default value. Value names also match without regard to case, as
    // "bin" finding "Bin" shows.
    EXPECT_EQ(value(""), (TRegValueData{REG_SZ, Utf16("default")}));
    EXPECT_EQ(value("bin"), (TRegValueData{REG_BINARY, std::string("\x01\x02\xff", 3)}));
    // A DWORD is stored as its 4 bytes in little-endian order: 0x12345678 becomes 78 56 34 12.
    EXPECT_EQ(value("Dw"), (TRegValueData{REG_DWORD, std::string("\x78\x56\x34\x12", 4)}));
    EXPECT_EQ(value("Exp"), (TRegValueData{REG_EXPAND_SZ, Utf16("%PATH%;x")}));
    // The hex value continued over a backslash line break is read as one value: 0x00 to 0x19 makes
    // 26 bytes.
    EXPECT_EQ(value("Long").Data.size(), 26u);
    EXPECT_EQ(value("Multi"), (TRegValueData{REG_MULTI_SZ, Utf16(std::string("a\0b\0", 4))}));
    EXPECT_EQ(RegTextToUtf8(value("Str").Data), "hello \"q\" \\ back");
    EXPECT_EQ(RegTextToUtf8(value("Uni").Data), "Gr\xc3\xbc\xc3\x9f"
                                                "e \xe2\x82\xac");
    EXPECT_FALSE(reg.Value(key, "Missing"));

    // A changed key is written as Wine writes it, with a new time stamp;
    // the others stay as they were.
    reg.FixedTime = 0x1dd8b0000000000ULL;
    reg.SetValue(key, "Uni",
                 {REG_SZ, Utf16("\xc3\xbc"
                                "b \xe2\x82\xac"
                                "1")});
    reg.SetValue(key, "new", {REG_BINARY, std::string(30, '\x7f')});
    reg.DeleteValue(key, "Exp");
    const std::string text = reg.Text();
    TRegFile again;
    ASSERT_TRUE(again.Parse(text));
    EXPECT_EQ(RegTextToUtf8(again.Value(key, "Uni")->Data), "\xc3\xbc"
                                                            "b \xe2\x82\xac"
                                                            "1");
    EXPECT_EQ(again.Value(key, "new")->Data, std::string(30, '\x7f'));
    EXPECT_FALSE(again.Value(key, "Exp"));
    const std::string block = text.substr(text.find("[Software\\\\Test"));
    // The header's number is derived from the stamp, taken as 100 ns ticks since 1601, minus the
    // ticks up to 1970, divided by 10,000,000 to give seconds.
    const uint64_t seconds = (*reg.FixedTime - 116444736000000000ULL) / 10000000ULL;
    EXPECT_EQ(block.substr(0, block.find("@=")), "[Software\\\\Test\\\\Sub Key] " +
                                                     std::to_string(seconds) +
                                                     "\n#time=1dd8b0000000000\n");
    // Wine breaks long hex lines: here 23 bytes stand on the first line, then a backslash, a
    // newline and two spaces, then the last 7 of the 30.
    EXPECT_NE(text.find("\"new\"=hex:7f,7f,7f,7f,7f,7f,7f,7f,7f,7f,7f,7f,7f,7f,7f,7f,7f,7f,7f,7f,"
                        "7f,7f,7f,\\\n  7f,7f,7f,7f,7f,7f,7f\n"),
              std::string::npos);
    // A hex digit after an escaped character makes Wine write four digits.
    EXPECT_NE(text.find("\"Uni\"=\"\\x00fcb \\x20ac1\"\n"), std::string::npos) << text;
    // Everything before the changed key, and everything from the Wine key on, must match the input
    // byte for byte.
    const std::string unchanged =
        std::string(kUserReg).substr(0, std::string(kUserReg).find("[Software\\\\Test"));
    EXPECT_EQ(text.substr(0, unchanged.size()), unchanged);
    EXPECT_EQ(text.substr(text.find("\n[Software\\\\Wine]")),
              std::string(kUserReg).substr(std::string(kUserReg).find("\n[Software\\\\Wine]")));

    // New keys go where Wine would put them; deleting takes the subkeys.
    again.CreateKey("Software\\Alpha");
    // Deleting uses a case-insensitive name and removes "Sub Key" below it too. The new Alpha key
    // sorts before Wine, and a reparse gives the same order.
    again.DeleteKey("software\\test");
    EXPECT_EQ(again.SubKeys("Software"), (std::vector<std::string>{"Alpha", "Wine"}));
    TRegFile third;
    ASSERT_TRUE(third.Parse(again.Text()));
    EXPECT_EQ(third.SubKeys("Software"), (std::vector<std::string>{"Alpha", "Wine"}));
    // A file that does not start with Wine's header line is refused.
    EXPECT_FALSE(third.Parse("REGEDIT4\n[HKEY_CURRENT_USER]\n"));
}

// --- against real Wine --------------------------------------------------

class WineRegistryTest : public TWineTest {
protected:
    // Both helpers run Wine's reg tool in the test prefix through the TWineTest fixture's Wine
    // object.
    int Reg(const QStringList& args) { return Wine->Reg(args); }
    std::string Query(const QString& key) { return Wine->Query(key); }

    TTestHome Home;
};

TEST_F(WineRegistryTest, ChangesMadeHereAreWhatWineSeesAndNothingElseMoves) {
    const QString key = "HKCU\\Software\\Corvessa Test\\Accounts\\0001";
    // These cover every value type plus a default value (/ve). A sibling key and a machine-wide
    // Run value must not change.
    const QStringList adds[] = {
        {"add", key, "/v", "Account Name", "/t", "REG_SZ", "/d", "Home \"mail\" \\ \xc3\xbc", "/f"},
        {"add", key, "/v", "SMTP Port", "/t", "REG_DWORD", "/d", "587", "/f"},
        {"add", key, "/v", "POP3 Server", "/t", "REG_BINARY", "/d",
         "70006f0070002e006500780061006d0070006c0065002e006f0072006700000000000000", "/f"},
        {"add", key, "/v", "Path", "/t", "REG_EXPAND_SZ", "/d", "%APPDATA%\\mail", "/f"},
        {"add", key, "/v", "List", "/t", "REG_MULTI_SZ", "/d", "one\\0two", "/f"},
        {"add", key, "/ve", "/d", "default", "/f"},
        {"add", "HKCU\\Software\\Corvessa Test\\Other", "/v", "Keep", "/d", "me", "/f"},
        {"add", "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "Other", "/d",
         "C:\\other.exe", "/f"},
    };
    // The server stays up between the calls, which makes them quick.
    Wine->KeepServer();
    for (const QStringList& add : adds)
        ASSERT_EQ(Reg(add), 0) << add.join(' ').toStdString();
    // Captured while the server still runs, as the baseline against which Wine's later view is
    // compared.
    const std::string before = Query("HKCU\\Software\\Corvessa Test");
    const std::string machineBefore =
        Query("HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");

    const std::string prefix = Wine->Path();
    TRegistry registry(prefix);
    // While Wine runs in the prefix, nothing is written.
    EXPECT_THROW(registry.OpenKey("\\Software\\Refused", true), ERegistryException);
    Wine->StopServer();
    ASSERT_FALSE(WineServerRunning(prefix));
    ASSERT_TRUE(registry.OpenKey("\\Software\\Corvessa Test\\Accounts\\0001", false));
    std::string userBefore;
    // The raw user.reg is kept so untouched blocks can be compared byte for byte after the
    // changes.
    ReadWholeFile(prefix + "/user.reg", userBefore);

    // What Wine wrote reads back as written.
    EXPECT_EQ(registry.ReadString("account name"), "Home \"mail\" \\ \xc3\xbc");
    EXPECT_EQ(registry.ReadInteger("SMTP Port"), 587);
    EXPECT_EQ(registry.ReadBinaryData("POP3 Server").size(), 36u);
    EXPECT_EQ(registry.ReadString("Path"), "%APPDATA%\\mail");
    EXPECT_EQ(registry.ReadBinaryData("List"), Utf8ToRegText(std::string("one\0two\0", 8)));
    EXPECT_EQ(registry.ReadString(""), "default");
    // Reading a DWORD as a string throws rather than converting it.
    EXPECT_THROW(registry.ReadString("SMTP Port"), ERegistryException);
    // Six names: the five named values plus the default one added with /ve.
    EXPECT_EQ(registry.GetValueNames().size(), 6u);

    // Our changes: one text, one number, one binary, one value gone, one
    // key added; and the local machine's autostart key.
    registry.WriteString("Account Name", "LOCALHOST \xe2\x82\xac");
    registry.WriteInteger("SMTP Port", 2500);
    registry.WriteBinaryData("POP3 Server", std::string("L\0O\0C\0A\0L\0\0\0", 12));
    ASSERT_TRUE(registry.DeleteValue("Path"));
    ASSERT_TRUE(registry.OpenKey("\\Software\\Corvessa Test\\Added", true));
    registry.WriteExpandString("New", "%TEMP%");
    // The machine root is chosen before opening the Run key, so that write goes to the local
    // machine's hive, not the user's.
    registry.SetRootKey(TRegRoot::LocalMachine);
    ASSERT_TRUE(registry.OpenKey("\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", false));
    registry.WriteString("Corvessa", "C:\\corvessa.exe");

    // The keys we did not touch are still there byte for byte.
    std::string userAfter;
    ReadWholeFile(prefix + "/user.reg", userAfter);
    const std::string untouched = "[Software\\\\Corvessa Test\\\\Other]";
    EXPECT_EQ(userAfter.substr(0, userAfter.find("[Software\\\\Corvessa Test")),
              userBefore.substr(0, userBefore.find("[Software\\\\Corvessa Test")));
    // Takes the Other key's block from its header up to the next blank line.
    auto block = [&](const std::string& text) {
        size_t at = text.find(untouched);
        return text.substr(at, text.find("\n\n", at) - at);
    };
    EXPECT_EQ(block(userAfter), block(userBefore));

    // Wine sees exactly the changed values and every other one as before.
    std::string expected = before;
    // Each expected change is applied to the baseline; a missing line fails the test with the
    // whole text shown.
    auto replace = [&](const std::string& from, const std::string& to) {
        size_t at = expected.find(from);
        ASSERT_NE(at, std::string::npos) << from << "\n" << expected;
        expected.replace(at, from.size(), to);
    };
    std::string after = Query("HKCU\\Software\\Corvessa Test");
    // 587 is 0x24b and 2500 is 0x9c4, as reg query prints DWORDs in hex.
    replace("    SMTP Port    REG_DWORD    0x24b\n", "    SMTP Port    REG_DWORD    0x9c4\n");
    // The new value is the 12 bytes given to WriteBinaryData, in the upper-case hex that reg query
    // prints.
    replace("70006F0070002E006500780061006D0070006C0065002E006F0072006700000000000000",
            "4C004F00430041004C000000");
    std::string path = "    Path    REG_EXPAND_SZ    %APPDATA%\\mail\n";
    replace(path, "");
    // The account name's line: Wine's console prints what is not ASCII in
    // its own way, so that line is compared by its start.
    size_t nameAt = expected.find("    Account Name    REG_SZ    ");
    ASSERT_NE(nameAt, std::string::npos);
    size_t nameEnd = expected.find('\n', nameAt);
    size_t afterNameAt = after.find("    Account Name    REG_SZ    LOCALHOST ");
    ASSERT_NE(afterNameAt, std::string::npos) << after;
    expected.replace(nameAt, nameEnd - nameAt,
                     after.substr(afterNameAt, after.find('\n', afterNameAt) - afterNameAt));
    // The added key appears in the query output just before Other, with its single expand-string
    // value.
    replace("\nHKEY_CURRENT_USER\\Software\\Corvessa Test\\Other",
            "\nHKEY_CURRENT_USER\\Software\\Corvessa Test\\Added\n"
            "    New    REG_EXPAND_SZ    %TEMP%\n\n"
            "HKEY_CURRENT_USER\\Software\\Corvessa Test\\Other");
    EXPECT_EQ(after, expected);

    std::string machineAfter = Query("HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
    EXPECT_NE(machineAfter.find("    Corvessa    REG_SZ    C:\\corvessa.exe\n"), std::string::npos)
        << machineAfter;
    // The value added earlier with reg is still there next to the new one.
    EXPECT_NE(machineAfter.find("    Other    REG_SZ    C:\\other.exe\n"), std::string::npos);
}

} // namespace
