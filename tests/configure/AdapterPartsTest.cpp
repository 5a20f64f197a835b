// The pieces the adapters are made of: the prefs.js line model, text files
// that keep their line ends, registry values of every kind, and Windows
// paths turned into files of a Wine prefix.
#include "configure/uPrefsFile.h"
#include "configure/uRegValues.h"
#include "configure/uRegistry.h"
#include "configure/uTextLines.h"
#include "configure/uWinePaths.h"
#include "platform/AtomicFile.h"
#include "tests/support/TestHome.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Each line's value, then the same line with "NEW" put in: a quoted value stays quoted, a bare
// number or boolean stays bare.
TEST(PrefsFile, ValuesAreReadAndRewrittenInTheirOwnForm) {
    struct Case {
        const char* line;
        const char* value;
        const char* rewritten; // with "NEW"
    } cases[] = {
        {R"(user_pref("mail.server.server1.hostname", "pop.example.net");)", "pop.example.net",
         R"(user_pref("mail.server.server1.hostname", "NEW");)"},
        {R"(user_pref("mail.server.server1.port", 995);)", "995",
         R"(user_pref("mail.server.server1.port", NEW);)"},
        {R"(user_pref("mail.server.server1.isSecure", true);)", "true",
         R"(user_pref("mail.server.server1.isSecure", NEW);)"},
        {R"(user_pref("mail.server.server1.name", "a) b");)", "a", // cut at the ")"
         R"(user_pref("mail.server.server1.name", "NEW");)"},
        {R"(USER_PREF("x",   "  spaced  "  );)", "spaced", R"(USER_PREF("x", "NEW");)"},
    };
    // The last case shows that USER_PREF in capitals is accepted, blanks around the value are
    // dropped, and the rewrite keeps the capitals but uses normal spacing.
    for (const Case& c : cases) {
        EXPECT_EQ(PrefValue(c.line), c.value) << c.line;
        EXPECT_EQ(SetPrefValue(c.line, "NEW"), c.rewritten) << c.line;
    }
    // The third argument chooses a quoted text value or a bare one.
    EXPECT_EQ(PrefLine("a.b", "x", true), R"(user_pref("a.b", "x");)");
    EXPECT_EQ(PrefLine("a.b", "7", false), R"(user_pref("a.b", 7);)");
}

TEST(PrefsFile, LinesFoundByKeyAndByScan) {
    TTextLines lines;
    lines.SetText("# comment\n"
                  "user_pref(\"mail.server.server1.hostnameX\", \"no\");\n"
                  "user_pref(\"Mail.Server.Server1.Hostname\", \"yes\");\n"
                  "user_pref(\"mail.smtpserver.smtp1.port\", 25);\n");
    // pkOpen matches the key without its closing quote, so "hostnameX" at index 1 is found first;
    // pkClosed and pkClosedComma need the quote after the key and go on to index 2, whose key
    // differs only in letter case.
    EXPECT_EQ(FindPrefLine(lines, "mail.server.server1.hostname", TPrefKey::pkOpen), 1);
    EXPECT_EQ(FindPrefLine(lines, "mail.server.server1.hostname", TPrefKey::pkClosed), 2);
    EXPECT_EQ(FindPrefLine(lines, "mail.server.server1.hostname", TPrefKey::pkClosedComma), 2);
    EXPECT_EQ(FindPrefLine(lines, "mail.server.server2", TPrefKey::pkOpen), -1);

    std::string rest;
    // A comment line is no preference, so there is no rest to scan.
    EXPECT_FALSE(PrefScanRest(lines[0], rest));
    ASSERT_TRUE(PrefScanRest(lines[2], rest));
    EXPECT_TRUE(IsTextPref(rest, "mail.server.server1.hostname"));
    EXPECT_FALSE(IsNumberPref(rest, "mail.server.server1"));
    EXPECT_EQ(ScanTextValue(lines[2]), "yes");
    // PrefName keeps the line's own spelling, capitals included.
    EXPECT_EQ(PrefName(lines[2]), "Mail.Server.Server1.Hostname");
    ASSERT_TRUE(PrefScanRest(lines[3], rest));
    EXPECT_TRUE(IsNumberPref(rest, "mail.smtpserver.smtp1.port"));
    EXPECT_TRUE(IsSpacedNumberPref(rest, "mail.smtpserver.smtp1.port"));
    EXPECT_FALSE(IsTextPref(rest, "mail.smtpserver.smtp1.port"));
    EXPECT_EQ(ScanNumberValue(lines[3]), "25");
}

TEST(TextLines, LineEndsAreKeptAndInsertedLinesTakeTheUsualOne) {
    struct Case {
        const char* text;
        const char* inserted; // "x" before line 1 and "y" at the end
    } cases[] = {
        {"a\r\nb\r\nc", "a\r\nx\r\nb\r\nc\r\ny"},
        {"a\nb\r\nc\n", "a\nx\nb\r\nc\ny\n"},
        {"a\n\n\nb\n", "a\nx\n\n\nb\ny\n"},
        {"a", "a\nx\ny"},
        {"", "x\ny\n"},
    };
    for (const Case& c : cases) {
        TTextLines lines;
        lines.SetText(c.text);
        EXPECT_EQ(lines.Text(), c.text);
        lines.Insert(lines.Count() > 0 ? 1 : 0, "x");
        lines.Insert(lines.Count(), "y");
        EXPECT_EQ(lines.Text(), c.inserted) << c.text;
    }

    TTestHome home;
    const std::string path = home.File("prefs.js");
    ASSERT_TRUE(WriteFileAtomically(path, "a\r\nb\n"));
    // Owner-only permissions, which Save must keep, as checked below.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    TTextLines lines;
    ASSERT_TRUE(lines.Load(path));
    EXPECT_TRUE(lines.Set(1, "B"));
    // Set reports a change only; the same text again gives false.
    EXPECT_FALSE(lines.Set(1, "B"));
    lines.Save(path);
    std::string text;
    ReadWholeFile(path, text);
    // The new second line keeps that line's LF while the first keeps its CRLF.
    EXPECT_EQ(text, "a\r\nB\n");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Loading a missing file gives false, while saving into a missing folder throws.
    EXPECT_FALSE(lines.Load(home.File("missing")));
    EXPECT_THROW(lines.Save(home.File("no/such/folder/prefs.js")), EFileWriteError);
}

TEST(RegValues, ReadAndWrittenByKind) {
    TTestHome home;
    fs::create_directories(home.WinePrefixPath());
    // A Wine registry file: the key name has its backslashes doubled, and each value line carries
    // its type (plain text, str(2), dword, hex, str(7)).
    ASSERT_TRUE(WriteFileAtomically(home.WinePrefixPath() + "/user.reg",
                                    "WINE REGISTRY Version 2\n\n[Software\\\\T] 1\n#time=1\n"
                                    "\"Text\"=\"pop.example\"\n"
                                    "\"Expand\"=str(2):\"%HOME%\"\n"
                                    "\"Number\"=dword:0000006e\n"
                                    "\"NumberText\"=\" 587 \"\n"
                                    "\"Binary\"=hex:70,00,e9,00,00,00,41,00\n"
                                    "\"Empty\"=hex:\n"
                                    "\"Multi\"=str(7):\"a\\0b\\0\"\n"));
    TRegistry reg(home.WinePrefixPath());
    ASSERT_TRUE(reg.OpenKey("\\Software\\T", false));
    struct Read {
        const char* name;
        TRegVariant::TKind kind;
        const char* text;
        bool number;
    } reads[] = {
        {"Text", TRegVariant::vkText, "pop.example", false},
        {"Expand", TRegVariant::vkText, "%HOME%", false},
        {"Number", TRegVariant::vkNumber, "110", true},
        {"NumberText", TRegVariant::vkText, " 587 ", true},
        {"Binary", TRegVariant::vkText,
         "p\xc3\xa9"
         "A",
         false},
        {"Empty", TRegVariant::vkEmpty, "", false},
        {"Multi", TRegVariant::vkEmpty, "", false},
        {"Missing", TRegVariant::vkEmpty, "", false},
    };
    // "Number" is dword 0x6e, which reads as 110; " 587 " stays text but still converts to a
    // number; an empty binary value, the str(7) value and a missing name all read as empty.
    for (const Read& r : reads) {
        TRegVariant v = ReadRegValue(reg, r.name);
        EXPECT_EQ(v.Kind, r.kind) << r.name;
        EXPECT_EQ(v.AsText(), r.text) << r.name;
        int n = 0;
        EXPECT_EQ(v.AsNumber(n), r.number) << r.name;
    }

    // "keep": a text value stays text (of its own type); a binary value
    // keeps its size; a new or other value becomes binary of twice the
    // text's length.
    WriteRegValue(reg, "Expand", "LOCALHOST", TRegWriteKind::rwKeep);
    EXPECT_EQ(*reg.ReadValue("Expand"), (TRegValueData{REG_EXPAND_SZ, Utf8ToRegText("LOCALHOST")}));
    WriteRegValue(reg, "Binary", "LOCALHOST", TRegWriteKind::rwKeep);
    // The binary value's 8 bytes hold only "LOCA" as 16-bit units, so the rest of LOCALHOST is
    // dropped.
    EXPECT_EQ(reg.ReadBinaryData("Binary"), std::string("L\0O\0C\0A\0", 8));
    WriteRegValue(reg, "New", "ab\xc3\xa9", TRegWriteKind::rwKeep);
    EXPECT_EQ(*reg.ReadValue("New"), (TRegValueData{REG_BINARY, std::string("a\0b\0\xe9\0", 6)}));
    WriteRegValue(reg, "Number", "2501", TRegWriteKind::rwNumber);
    EXPECT_EQ(reg.ReadInteger("Number"), 2501);
    // rwNumber throws EConvertError on text that is no number.
    EXPECT_THROW(WriteRegValue(reg, "Number", "x", TRegWriteKind::rwNumber), EConvertError);
    WriteRegValue(reg, "Text", "a", TRegWriteKind::rwText);
    EXPECT_EQ(reg.ReadString("Text"), "a");

    EXPECT_TRUE(RegValueHoldsText(reg, "Text", "LOCALHOST"));
    EXPECT_FALSE(RegValueHoldsText(reg, "Binary", "LOCALHOST")); // 8 bytes
    EXPECT_FALSE(RegValueHoldsText(reg, "Missing", "LOCALHOST"));
}

TEST(WinePaths, DriveLettersAndLetterCase) {
    TTestHome home;
    const std::string prefix = home.WinePrefixPath();
    // The prefix has drive_c but no "c:" link in dosdevices, while "d:" links to a folder outside
    // it, where "Mail" is spelled with a capital.
    fs::create_directories(prefix + "/drive_c/Program Files/Eudora");
    fs::create_directories(prefix + "/dosdevices");
    fs::create_directories(home.Path() + "/d-drive/Mail");
    fs::create_symlink(home.Path() + "/d-drive", prefix + "/dosdevices/d:");
    struct Case {
        const char* windows;
        std::string unix;
    } cases[] = {
        // No "c:" link: the prefix's own drive_c.
        {"C:\\PROGRAM FILES\\eudora\\EUDORA.INI",
         prefix + "/drive_c/Program Files/Eudora/EUDORA.INI"},
        {"c:/Program Files/./x/../Eudora", prefix + "/drive_c/Program Files/Eudora"},
        {"C:\\..\\..\\Program Files", prefix + "/drive_c/Program Files"},
        {"d:\\mail\\", prefix + "/dosdevices/d:/Mail"},
        {"  D:  ", prefix + "/dosdevices/d:"},
        {"\\\\server\\share\\x", ""},
        {"Eudora\\eudora.ini", ""},
        {"C:relative", ""},
        {"", ""},
    };
    // Each name takes the letter case on disk where a folder exists, a missing last name
    // (EUDORA.INI) is kept as written, "." and ".." are resolved without climbing above the drive,
    // "d:" stays under dosdevices rather than its link target, and blanks around the path are
    // ignored; UNC, relative, drive-relative and empty paths give "".
    for (const Case& c : cases)
        EXPECT_EQ(WinePathToUnix(prefix, c.windows), c.unix) << c.windows;
}

} // namespace
