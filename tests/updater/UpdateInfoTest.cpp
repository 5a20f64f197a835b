// The updater's decisions: which files the header block asks for, which
// names it accepts, what an update file becomes, and "Updater.ini" with its
// dates in every locale.
#include "platform/Clock.h"
#include "platform/IniFile.h"
#include "shared/uUpdateSite.h"
#include "tests/support/TestHome.h"
#include "updater/uUpdateInfo.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

using TLines = std::vector<std::string>;

TEST(UpdatePlan, VersionsMatchByTextAndTheHeaderEndsAtTheFirstEmptyLine) {
    // The fourth line would ask for After.eee for CorvessaPE, since "0" differs from every version
    // tried. No case expects that file, which shows that lines after the empty line are not read
    // as header.
    const TLines header = {"CorvessaPE;1.2.3;CorvessaClient.eee", "Other;9;Other.eee", "",
                           "CorvessaPE;0;After.eee"};
    struct TCase {
        std::string Program, Version;
        TLines Files;
    };
    // An empty program and version match nothing here, because no line before the empty one has an
    // empty program field.
    const TCase cases[] = {
        {"CorvessaPE", "1.2.3", {}},
        {"CorvessaPE", "1.2.4", {"CorvessaClient.eee"}},
        {"CorvessaPE", "1.2.2", {"CorvessaClient.eee"}}, // any difference counts
        {"corvessape", "1.2.3", {}},                     // letter case ignored
        {"CorvessaPE", "xxx", {"CorvessaClient.eee"}},   // "Force Re-Update"
        {"", "", {}},                                    // started without arguments
        {"Unknown", "1", {}},
    };
    for (const TCase& c : cases) {
        TUpdatePlan plan = PlanUpdate(header, c.Program, c.Version);
        EXPECT_EQ(plan.Files, c.Files) << c.Program << " " << c.Version;
    }

    // Blanks around the fields; File is the whole rest of the line; the
    // version remembered is that of the last line naming the program.
    TUpdatePlan plan =
        PlanUpdate({"  CorvessaPE ; 1.2.3 ; a;b.txt ", "corvessape;2.0;c.eee", ";1;noname.txt"},
                   "CorvessaPE", "1.2.3");
    // Worked case: the first line names the program but has the same version, so it adds nothing.
    // "corvessape;2.0" matches without regard to case and differs, so it adds c.eee.
    // ";1;noname.txt" has an empty program field and does not match "CorvessaPE".
    EXPECT_EQ(plan.Files, TLines{"c.eee"});
    // LastVersion comes from the last matching line, "2.0", and is kept even though an earlier
    // matching line had the current version.
    EXPECT_EQ(plan.LastVersion, "2.0");
    // The fields are trimmed, and everything after the second semicolon is the file, so "a;b.txt"
    // keeps its inner semicolon.
    plan = PlanUpdate({"  CorvessaPE ; 1.2.4 ; a;b.txt "}, "CorvessaPE", "1.2.3");
    EXPECT_EQ(plan.Files, TLines{"a;b.txt"});
    // A line with an empty program field is for a run without arguments.
    EXPECT_EQ(PlanUpdate({";1;noname.txt"}, "", "").Files, TLines{"noname.txt"});
    // A line with no file field still counts as differing, and it yields one empty file name
    // rather than no file.
    EXPECT_EQ(PlanUpdate({"CorvessaPE;1"}, "CorvessaPE", "2").Files, TLines{""});
}

// Removal drops the lines up to and including the first empty line and keeps later empty lines in
// the news. Header lines with no empty line after them throw EUpdateError, while a lone line
// without separators stays as it is.
TEST(UpdatePlan, HeaderBlockRemoval) {
    TLines lines = {"a;1;x", "b;2;y", "", "news", "", "more"};
    RemoveHeaderBlock(lines);
    EXPECT_EQ(lines, (TLines{"news", "", "more"}));
    lines = {"only"};
    RemoveHeaderBlock(lines);
    EXPECT_EQ(lines, TLines{"only"});
    lines = {"a;1;x", "b;2;y"};
    EXPECT_THROW(RemoveHeaderBlock(lines), EUpdateError);
}

// Blanks and semicolons are allowed. Names are refused for either slash, a leading dot, any "..",
// control characters, or a ".ini" ending in any letter case.
TEST(UpdatePlan, OnlyPlainFileNamesAreAccepted) {
    for (const char* good :
         {"CorvessaClient.eee", "notes.txt", "a;b.txt", "UpdateCorvessa.eee", "Read me.txt", "x"})
        EXPECT_TRUE(IsPlainFileName(good)) << good;
    for (const char* bad : {"", "../x", "..", "a/../b", "sub/file.eee", "/etc/passwd", "..\\x",
                            "a\\b", ".bashrc", ".", "a..b", "tab\there", "new\nline", "del\x7f",
                            "Updater.ini", "CorvessaClient.INI", "PVAccounts.ini"})
        EXPECT_FALSE(IsPlainFileName(bad)) << bad;
}

// The extension is everything after the first full stop and is compared without regard to case, so
// "Setup.EEE" is an installer but "archive.eee.gz" is plain. Known program names come back in
// their own spelling, for example "configure" becomes "Configure".
TEST(UpdatePlan, WhatAnUpdateFileBecomes) {
    struct TCase {
        const char* File;
        TInstallKind Kind;
        const char* Program;
    };
    const TCase cases[] = {
        {"Setup.eee", TInstallKind::ikInstaller, "Setup"},
        {"Setup.EEE", TInstallKind::ikInstaller, "Setup"},
        {"notes.txt", TInstallKind::ikPlain, "notes"},
        {"archive.eee.gz", TInstallKind::ikPlain,
         "archive"}, // the extension is all after the first full stop
        {"CorvessaClient.eee", TInstallKind::ikOwnProgram, "CorvessaClient"},
        {"configure.eee", TInstallKind::ikOwnProgram, "Configure"},
        {"UpdateCorvessa.eee", TInstallKind::ikUpdaterItself, "UpdateCorvessa"},
        {"updatecorvessa.Eee", TInstallKind::ikUpdaterItself, "UpdateCorvessa"},
    };
    for (const TCase& c : cases) {
        TInstallStep step = PlanInstall(c.File);
        EXPECT_EQ(step.Kind, c.Kind) << c.File;
        EXPECT_EQ(step.Program, c.Program) << c.File;
    }

    // PutProgramInPlace moves "Setup.eee" over the existing "Setup", removes the ".eee" file and
    // leaves it executable. It returns false when there is no file to move.
    TTestHome home;
    home.WriteFile("Setup", "old");
    home.WriteFile("Setup.eee", "#!/bin/sh\n");
    ASSERT_TRUE(PutProgramInPlace(home.Path(), "Setup"));
    EXPECT_FALSE(home.Exists("Setup.eee"));
    EXPECT_EQ(home.ReadFile("Setup"), "#!/bin/sh\n");
    struct stat st {};
    ASSERT_EQ(::stat(home.File("Setup").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_FALSE(PutProgramInPlace(home.Path(), "Missing"));
}

// The day written reads back as the same day, whatever the locale's short
// date format, also where that format has a two-digit year.
TEST(SettingsDates, EveryLocaleReadsBackTheDayItWrote) {
    // These days straddle 2000 and the 2069/2070 turn, where a two-digit year in a locale's short
    // format could be read in the wrong century.
    const QDate days[] = {QDate(1999, 12, 31), QDate(2000, 1, 1),   QDate(2026, 2, 28),
                          QDate(2026, 12, 13), QDate(2069, 12, 31), QDate(2070, 1, 1)};
    // A fixed day is used instead of the clock, so that two-digit years resolve the same way on
    // any run date.
    const int today = DayNumber(QDate(2026, 12, 13));
    for (const char* name : {"en_US", "de_DE", "en_GB", "fr_FR", "ja_JP", "ko_KR", "ar_EG", "fa_IR",
                             "hi_IN", "nl_NL", "C"}) {
        // The locales differ in field order, separators and scripts, and "C" is included as well.
        QLocale locale(name);
        for (const QDate& day : days) {
            std::string text = FormatSettingsDate(DayNumber(day), locale);
            EXPECT_EQ(ParseSettingsDate(text, locale, today), DayNumber(day))
                << name << " " << text << " for " << day.toString(Qt::ISODate).toStdString();
        }
    }
    // The format keeps the locale's order and separators, with the year
    // in four digits.
    EXPECT_EQ(FormatSettingsDate(DayNumber(QDate(2026, 12, 13)), QLocale("en_US")), "12/13/2026");
    EXPECT_EQ(FormatSettingsDate(DayNumber(QDate(2026, 12, 13)), QLocale("de_DE")), "13.12.2026");
    // Day number 0 stands for no date and formats to an empty string.
    EXPECT_EQ(FormatSettingsDate(0, QLocale("en_US")), "");
}

TEST(SettingsDates, OldTwoDigitYearsAndOtherSpellings) {
    // The day passed in is the same for every case, and it decides the century of a two-digit
    // year: here 26 and 70 fall in the 2000s and 99 falls in the 1900s.
    const int today = DayNumber(QDate(2026, 12, 13));
    struct TCase {
        const char* Locale;
        const char* Text;
        QDate Day; // invalid: no date
    };
    const TCase cases[] = {
        {"en_US", "12/13/26", QDate(2026, 12, 13)}, // not 1926
        {"en_US", "1/2/99", QDate(1999, 1, 2)},
        {"en_US", "1/2/70", QDate(2070, 1, 2)},
        {"de_DE", "13.12.26", QDate(2026, 12, 13)},
        {"en_US", "2026-12-13", QDate(2026, 12, 13)}, // ISO reads anywhere
        {"de_DE", "  13.12.2026 ", QDate(2026, 12, 13)},
        {"en_US", "", QDate()},
        {"en_US", "never", QDate()},
        {"en_US", "13/13/2026", QDate()},
    };
    for (const TCase& c : cases) {
        // An invalid QDate stands for text that yields no date, which ParseSettingsDate reports as
        // 0.
        int expected = c.Day.isValid() ? DayNumber(c.Day) : 0;
        EXPECT_EQ(ParseSettingsDate(c.Text, QLocale(c.Locale), today), expected)
            << c.Locale << " " << c.Text;
    }
}

// The file holds a comment, the site, the key and an unknown key. Load fills in defaults for the
// missing keys (7 days, not visible, not checked) and takes the program from its argument.
TEST(UpdaterSettings, WrittenKeyByKeyAndReadBack) {
    TTestHome home;
    home.WriteFile("Updater.ini", "; kept\r\n[Main]\r\nUpdate Site=http://private.example/up\r\n"
                                  "Update Key=00ff\r\nOther=1\r\n");
    const std::string file = home.File("Updater.ini");
    const QLocale locale("en_US");
    const int today = DayNumber(QDate(2026, 12, 13));

    TUpdaterSettings settings;
    settings.Load(file, locale, today, "CorvessaPE");
    EXPECT_EQ(settings.LastChecked, 0);
    EXPECT_EQ(settings.LastProgram, "CorvessaPE");
    EXPECT_EQ(settings.AutoUpdateDays, 7);
    EXPECT_EQ(settings.VisibleUpdate, 0);
    EXPECT_EQ(settings.UpdateSite, "http://private.example/up");
    EXPECT_EQ(settings.UpdateKey, "00ff");

    // today - 1 is 12/12/2026, which en_US writes as "12/12/2026".
    settings.LastChecked = today - 1;
    settings.LastVersion = "1.2.3";
    settings.VisibleUpdate = 1;
    settings.AutoUpdateDays = 3;
    settings.Save(file, locale);
    // Save leaves the existing lines and their order alone. It appends the new keys with CRLF
    // endings and writes the day under both "Last Date" and "Last Checked".
    EXPECT_EQ(home.ReadFile("Updater.ini"),
              "; kept\r\n[Main]\r\nUpdate Site=http://private.example/up\r\n"
              "Update Key=00ff\r\nOther=1\r\nLast Date=12/12/2026\r\nLast Checked=12/12/2026\r\n"
              "Last Version=1.2.3\r\nLast Program=CorvessaPE\r\nVisible Update=1\r\n"
              "Auto Update Days=3\r\n");

    TUpdaterSettings again;
    again.Load(file, locale, today, "");
    EXPECT_EQ(again.LastChecked, today - 1);
    EXPECT_EQ(again.LastVersion, "1.2.3");
    EXPECT_EQ(again.VisibleUpdate, 1);
    EXPECT_EQ(again.AutoUpdateDays, 3);

    // "Last Checked" counts, not "Last Date".
    TIniFile(file).WriteString("Main", "Last Date", "1/1/2000");
    // Changing "Last Date" to 1/1/2000 leaves LastChecked as it was.
    again.Load(file, locale, today, "");
    EXPECT_EQ(again.LastChecked, today - 1);
}

// UpdateSiteBase trims the configured address and ends the result with one slash. Any non-blank
// configured address wins; otherwise the built-in one is used only when it is marked real, and ""
// means there is no site.
TEST(UpdaterSettings, SiteAddress) {
    struct TCase {
        std::string Configured, BuiltIn;
        bool BuiltInReal;
        std::string Base;
    };
    const TCase cases[] = {
        {"", "https://updates.corvessa.test/u", true, "https://updates.corvessa.test/u/"},
        // A build that keeps the placeholder has no site of its own.
        {"", "https://www.corvessa.example/update", false, ""},
        {"  ", "https://www.corvessa.example/update", false, ""},
        // One of the user's own counts in every build.
        {" http://127.0.0.1:8080/up ", "https://www.corvessa.example/update", false,
         "http://127.0.0.1:8080/up/"},
        {"https://a.example/", "https://updates.corvessa.test/u", true, "https://a.example/"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Configured + " / " + c.BuiltIn);
        EXPECT_EQ(UpdateSiteBase(c.Configured, c.BuiltIn, c.BuiltInReal), c.Base);
    }

    TTestHome home;
    // With no Updater.ini, UpdateSiteFor gives the same address as the one-argument UpdateSiteBase
    // with an empty configured value.
    EXPECT_EQ(UpdateSiteFor(home.Path()), UpdateSiteBase("")); // no Updater.ini: the build's
    home.WriteFile("Updater.ini", "[Main]\r\nUpdate Site=http://private.example/up\r\n");
    EXPECT_EQ(UpdateSiteFor(home.Path()), "http://private.example/up/");
}

} // namespace
