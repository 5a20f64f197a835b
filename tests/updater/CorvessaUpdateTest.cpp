// The updater's window against a local update site: the check, the
// signatures, the install, the schedule, and the client stopped and started
// again.
#include "platform/AtomicFile.h"
#include "platform/ClientQuit.h"
#include "platform/Clock.h"
#include "platform/IniFile.h"
#include "platform/Prompter.h"
#include "platform/Pump.h"
#include "shared/RZEditValue.h"
#include "tests/support/TestHome.h"
#include "tests/support/UpdateSite.h"
#include "updater/fCorvessaUpdate.h"
#include "updater/uHints.h"

#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStackedWidget>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

using TLines = std::vector<std::string>;

// An installer that says how it was run.
const char kInstaller[] = "#!/bin/sh\necho \"ran $*\" > \"$CORVESSA_HOME/ran.txt\"\n";

// Builds the text of an information file. Each header line ends in CRLF, an empty CRLF line ends
// the header, then the news follows. Information({"P;1;x"}) gives "P;1;x\r\n\r\nNews of the
// day\r\n"; an empty header gives a file that starts with the empty line.
std::string Information(const TLines& header, const TLines& news = {"News of the day"}) {
    std::string text;
    for (const std::string& line : header)
        text += line + "\r\n";
    text += "\r\n";
    for (const std::string& line : news)
        text += line + "\r\n";
    return text;
}

// Home is built before Site, so the site's python3 child starts with the temporary variables
// already set. Form is declared after Clock and Prompter, so it is destroyed before the objects
// whose addresses MakeForm gives it.
class CorvessaUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set with qputenv rather than TScopedEnv, so it stays set for the rest of the process.
        qputenv("CORVESSA_NONINTERACTIVE", "1");
        // Saved because the updater changes the current folder; TearDown restores it.
        OldFolder = QDir::currentPath();
        Programs = Home.Path() + "/programs";
        fs::create_directories(Programs);
        // A fixed moment makes the Last Checked dates and day numbers predictable.
        Clock.Set(QDateTime(QDate(2026, 12, 13), QTime(10, 0)));
        // The site and key written here make signatures by the test key verify. Cases that test
        // the key overwrite this setting.
        Home.WriteFile("Updater.ini", "[Main]\r\nUpdate Site=" + Site.Base() +
                                          "\r\nUpdate Key=" + TUpdateSite::TestKeyHex() + "\r\n");
    }

    void TearDown() override {
        // The form goes first, while the folder it made current still exists.
        Form.reset();
        // The updater made the program folder the current one, and it goes
        // with the test.
        QDir::setCurrent(OldFolder);
    }

    std::unique_ptr<TCorvessaUpdate> MakeForm() {
        TUpdaterOptions options;
        options.AppFolder = Home.Path();
        options.ProgramFolder = Programs;
        options.Clock = &Clock;
        options.Prompter = &Prompter;
        options.Locale = QLocale("en_US");
        // By default BuiltInSite is empty and InstalledPrograms is false. The tests for the
        // placeholder site and for packaged programs change them before calling MakeForm.
        options.BuiltInSite = BuiltInSite;
        options.InstalledPrograms = InstalledPrograms;
        // Records the requested pause instead of sleeping, so blinking costs no time. It also
        // samples the hint's colour at each pause for the blink test.
        options.Pause = [this](int ms) {
            Pauses.push_back(ms);
            if (Form && Form->Hint)
                HintColours.push_back(Form->Hint->Colour().name().toStdString());
        };
        return std::make_unique<TCorvessaUpdate>(options);
    }

    // A form past start-up, for the installed version given.
    TCorvessaUpdate& Started(const std::vector<std::string>& args = {"CorvessaPE;1.2.3"}) {
        // FormCreate returns whether the window goes on; a manual start is expected to go on.
        Form = MakeForm();
        EXPECT_TRUE(Form->FormCreate(args));
        return *Form;
    }

    void SetSetting(const std::string& key, const std::string& value) {
        // Writes straight to the file. A form that is still alive may write its own values back
        // when destroyed, so tests reset the form before changing settings.
        TIniFile(Home.File("Updater.ini")).WriteString("Main", key, value);
    }

    int Today() const { return Clock.Today(); }
    bool InPrograms(const std::string& name) const { return fs::exists(Programs + "/" + name); }
    // Sorted so comparisons do not depend on directory order.
    std::vector<std::string> ProgramFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(Programs))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> Messages() const {
        std::vector<std::string> texts;
        for (const auto& shown : Prompter.History)
            texts.push_back(shown.text);
        return texts;
    }

    QString OldFolder;
    TTestHome Home;
    TUpdateSite Site;
    std::string Programs;
    TManualClock Clock;
    TScriptedPrompter Prompter;
    std::unique_ptr<TCorvessaUpdate> Form;
    std::vector<int> Pauses;
    std::vector<std::string> HintColours;
    // A build without a site of its own, programs in a folder of their own.
    std::string BuiltInSite;
    bool InstalledPrograms = false;
};

TEST_F(CorvessaUpdateTest, TheInstalledVersionFetchesNothingElse) {
    // The second header line names another program and is ignored. The listed version equals the
    // installed one, so nothing beyond the information file and its signature is fetched.
    Site.Put("Information.rtf", Information({"CorvessaPE;1.2.3;Setup.eee", "Other;9;Other.eee"}));
    Site.Put("Setup.eee", kInstaller);
    TCorvessaUpdate& form = Started();
    EXPECT_EQ(form.lLastChecked->text().toStdString(), "Last Checked: Never");
    form.Button1Click();

    EXPECT_EQ(Site.Paths(), (TLines{"/Information.rtf", "/Information.rtf.sig"}));
    // The streamed message runs only on failure, so front() is never called on an empty list.
    EXPECT_TRUE(Messages().empty()) << Messages().front();
    EXPECT_EQ(form.StatusText(), "SUCCESS");
    EXPECT_EQ(form.News(), TLines{"News of the day"});
    // The label shows the clock's day in the en_US short date form.
    EXPECT_EQ(form.lLastChecked->text().toStdString(), "Last Checked: 12/13/2026");
    EXPECT_EQ(form.lLastVersion->text().toStdString(), "Last Version: 1.2.3");
    EXPECT_EQ(form.LastChecked, Today());
    EXPECT_FALSE(form.ClientClosed);
    EXPECT_TRUE(ProgramFiles().empty());
    // The verified information file is stored in the program folder, not in programs.
    EXPECT_EQ(Home.ReadFile("Information.rtf"),
              Information({"CorvessaPE;1.2.3;Setup.eee", "Other;9;Other.eee"}));

    // Settings are written when the form is destroyed, so the file is read after the reset.
    Form.reset();
    TIniFile ini(Home.File("Updater.ini"));
    EXPECT_EQ(ini.ReadString("Main", "Last Checked", ""), "12/13/2026");
    EXPECT_EQ(ini.ReadString("Main", "Last Date", ""), "12/13/2026");
    EXPECT_EQ(ini.ReadString("Main", "Last Version", ""), "1.2.3");
    EXPECT_EQ(ini.ReadString("Main", "Last Program", ""), "CorvessaPE");
    EXPECT_EQ(ini.ReadString("Main", "Update Site", ""), Site.Base()); // not the program's to write
}

TEST_F(CorvessaUpdateTest, AnotherVersionIsFetchedVerifiedInstalledAndRun) {
    struct TCase {
        std::string Installed;
        bool Force;
        int HideScreens;
        std::string Ran;
    };
    // Any version that differs from the listed one updates, a newer installed one too. HideScreens
    // is the Visible Update setting, and 1 passes --silent to the installer. Button3 reinstalls
    // even the same version.
    const TCase cases[] = {
        {"1.2.4", false, 0, "ran "},
        {"1.2.2", false, 1, "ran --silent"},
        {"1.2.3", true, 0, "ran "}, // "Force Re-Update"
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Installed);
        Form.reset(); // its settings are saved before the next are set
        // Each case starts with an empty programs folder and an empty ran.txt, so the later wait
        // sees only this run's installer.
        fs::remove_all(Programs);
        fs::create_directories(Programs);
        Home.WriteFile("ran.txt", "");
        Site.ClearRequests();
        // Spaces around the fields and a lower-case program name still match the installed
        // program.
        Site.Put("Information.rtf", Information({" corvessape ; 1.2.3 ; Setup.eee "}));
        Site.Put("Setup.eee", kInstaller);
        SetSetting("Visible Update", std::to_string(c.HideScreens));

        TCorvessaUpdate& form = Started({"CorvessaPE;" + c.Installed});
        if (c.Force)
            form.Button3Click();
        else
            form.Button1Click();

        EXPECT_TRUE(Messages().empty()) << Messages().front();
        EXPECT_EQ(Site.Paths(), (TLines{"/Information.rtf", "/Information.rtf.sig", "/Setup.eee",
                                        "/Setup.eee.sig"}));
        // The .eee suffix is dropped, so Setup.eee is installed as Setup and made executable
        // (0755).
        EXPECT_EQ(ProgramFiles(), TLines{"Setup"});
        struct stat st {};
        ASSERT_EQ(::stat((Programs + "/Setup").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        // The installer runs apart from the form, so this polls up to 20 s for its output.
        PumpUntil([&] { return !Home.ReadFile("ran.txt").empty(); }, 20000,
                  "the installer did not run");
        EXPECT_EQ(Home.ReadFile("ran.txt"), c.Ran + "\n");
        EXPECT_EQ(form.StatusText(), "SUCCESS");
        EXPECT_EQ(form.LastChecked, Today());
        EXPECT_TRUE(form.ClientClosed);
        // After the install the window is back on its first panel.
        EXPECT_EQ(form.PanelArea->currentWidget(), form.Panel1);
    }
}

TEST_F(CorvessaUpdateTest, WhatEachKindOfUpdateFileBecomes) {
    // A header line with no file name produces no file. The three files named show the three ways
    // a fetched file is handled.
    Site.Put("Information.rtf", Information({"CorvessaPE;2;notes.txt", "CorvessaPE;2;Configure.eee",
                                             "CorvessaPE;2;UpdateCorvessa.eee", "CorvessaPE;2;"}));
    Site.Put("notes.txt", "plain");
    Site.Put("Configure.eee", "new configure");
    Site.Put("UpdateCorvessa.eee", "new updater");
    // An existing Configure, to show that it is overwritten.
    std::ofstream(Programs + "/Configure") << "old configure";
    TCorvessaUpdate& form = Started();
    form.Button1Click();

    EXPECT_TRUE(Messages().empty()) << Messages().front();
    // A plain file stays as fetched; Configure is replaced, not run; the
    // updater's own file waits for the client to put it in place.
    EXPECT_EQ(ProgramFiles(), (TLines{"Configure", "UpdateCorvessa.eee", "notes.txt"}));
    EXPECT_EQ(Home.ReadFile("programs/notes.txt"), "plain");
    EXPECT_EQ(Home.ReadFile("programs/Configure"), "new configure");
    EXPECT_EQ(Home.ReadFile("programs/UpdateCorvessa.eee"), "new updater");
    // ran.txt stays absent, so no fetched file was run.
    EXPECT_FALSE(Home.Exists("ran.txt"));
    EXPECT_EQ(form.LastVersion, "2");
    EXPECT_TRUE(form.ClientClosed); // closed for every file, plain ones too
}

TEST_F(CorvessaUpdateTest, NothingUnverifiedIsUsed) {
    // goodInfo lists one installer. oldInfo is a different stored copy, used to show that a
    // refused download does not replace it.
    const std::string goodInfo = Information({"CorvessaPE;2;Setup.eee"});
    const std::string oldInfo = Information({"CorvessaPE;1;Old.eee"}, {"Old news"});
    struct TCase {
        const char* Name;
        std::function<void(TUpdateSite&)> Arrange;
        std::string Message;
        TLines Paths;
    };
    // all is the full fetch order. A refused information file stops the fetch after its signature,
    // and a missing file stops it before its signature.
    const TLines all = {"/Information.rtf", "/Information.rtf.sig", "/Setup.eee", "/Setup.eee.sig"};
    const TLines infoOnly = {"/Information.rtf", "/Information.rtf.sig"};
    const TCase cases[] = {
        {"unsigned file", [](TUpdateSite& s) { s.Remove("Setup.eee.sig"); },
         "(404) ERROR RETRIEVING SIGNATURE: Setup.eee.sig - the file is not signed and was not "
         "used.",
         all},
        {"tampered file", [](TUpdateSite& s) { s.PutRaw("Setup.eee", "#!/bin/sh\nrm -rf ~\n"); },
         "BAD SIGNATURE: Setup.eee does not carry a valid signature of the update key and was "
         "not used.",
         all},
        {"signature of another file",
         [](TUpdateSite& s) { s.PutRaw("Setup.eee.sig", TUpdateSite::Sign("other")); },
         "BAD SIGNATURE: Setup.eee does not carry a valid signature of the update key and was "
         "not used.",
         all},
        {"short signature", [](TUpdateSite& s) { s.PutRaw("Setup.eee.sig", "abc"); },
         "BAD SIGNATURE: Setup.eee does not carry a valid signature of the update key and was "
         "not used.",
         all},
        {"tampered information",
         [&](TUpdateSite& s) {
             // PutRaw keeps the old signature, which no longer matches the new text.
             s.PutRaw("Information.rtf", Information({"CorvessaPE;3;Evil.eee"}));
         },
         "BAD SIGNATURE: Information.rtf does not carry a valid signature of the update key and "
         "was not used.",
         infoOnly},
        {"unsigned information", [](TUpdateSite& s) { s.Remove("Information.rtf.sig"); },
         "(404) ERROR RETRIEVING SIGNATURE: Information.rtf.sig - the file is not signed and was "
         "not used.",
         infoOnly},
        {"missing file",
         [](TUpdateSite& s) { s.Remove("Setup.eee"); },
         "(404) ERROR RETRIEVING FILE: Setup.eee",
         {"/Information.rtf", "/Information.rtf.sig", "/Setup.eee"}},
        {"name outside the folder",
         [](TUpdateSite& s) {
             // The list is signed correctly, yet the second entry's name leaves the folder, so the
             // whole list is refused before any update file is fetched.
             s.Put("Information.rtf", Information({"CorvessaPE;2;Setup.eee", "CorvessaPE;2;../x"}));
         },
         "REFUSED FILE NAME: ../x - an update file must be a plain file name; nothing was "
         "installed.",
         infoOnly},
        {"no empty line after the header",
         [](TUpdateSite& s) { s.Put("Information.rtf", "CorvessaPE;2;Setup.eee\r\nNews\r\n"); },
         "Information.rtf has no empty line after its list of update files.", infoOnly},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case restores a good site before Arrange breaks one part of it, and clears the
        // prompts and the request log.
        Form.reset();
        Prompter.History.clear();
        Site.ClearRequests();
        Site.Put("Information.rtf", goodInfo);
        Site.Put("Setup.eee", kInstaller);
        // A stored information file that differs from the site's, so a refused download can be
        // seen to keep it.
        Home.WriteFile("Information.rtf", oldInfo);
        c.Arrange(Site);

        TCorvessaUpdate& form = Started();
        form.Button1Click();
        EXPECT_EQ(Messages(), TLines{c.Message});
        EXPECT_EQ(Site.Paths(), c.Paths);
        EXPECT_TRUE(ProgramFiles().empty()) << ProgramFiles().front();
        // A refused check is not recorded as a check: LastChecked stays 0, which means never.
        EXPECT_EQ(form.LastChecked, 0);
        EXPECT_FALSE(form.ClientClosed);
        EXPECT_EQ(form.PanelArea->currentWidget(), form.Panel1);
        // Only the two cases about Information.rtf's own signature refuse the information file
        // itself, so only there is the old copy checked.
        bool informationRefused = c.Message.find("SIGNATURE: Information.rtf") != std::string::npos;
        if (informationRefused) {
            EXPECT_EQ(Home.ReadFile("Information.rtf"), oldInfo); // the old one stays
        }
        // The temporary download name must not be left behind in any case.
        EXPECT_FALSE(Home.Exists(".Information.rtf.download"));
    }
}

TEST_F(CorvessaUpdateTest, TheUpdateKeyDecidesWhichSignaturesCount) {
    // An empty header means nothing to install, so a verified information file alone ends the
    // check.
    Site.Put("Information.rtf", Information({}));
    struct TCase {
        std::string Key; // "Update Key"; "-" for none
        std::string Message;
    };
    // The test key verifies. No key falls back to the built-in one, which is not the test key.
    // Sixty-four 1s are well formed but wrong. abc is refused before any request is made.
    const TCase cases[] = {
        {TUpdateSite::TestKeyHex(), ""},
        {"-", "BAD SIGNATURE: Information.rtf does not carry a valid signature of the update key "
              "and was not used."}, // the built-in key is not the test key
        {std::string(64, '1'), "BAD SIGNATURE: Information.rtf does not carry a valid signature "
                               "of the update key and was not used."},
        {"abc", "The Update Key in Updater.ini is not 64 hexadecimal digits; nothing was fetched."},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Key);
        Form.reset();
        Prompter.History.clear();
        Site.ClearRequests();
        TIniFile ini(Home.File("Updater.ini"));
        // "-" stands for deleting the key rather than writing it.
        if (c.Key == "-")
            ini.DeleteKey("Main", "Update Key");
        else
            ini.WriteString("Main", "Update Key", c.Key);
        Started().Button1Click();
        EXPECT_EQ(Messages(), c.Message.empty() ? TLines{} : TLines{c.Message});
        // Only the malformed key prevents every request.
        EXPECT_EQ(Site.Paths().empty(), c.Key == "abc");
    }
}

TEST_F(CorvessaUpdateTest, ScheduledRunsEndAtOnceUntilDue) {
    struct TCase {
        int Days;
        int CheckedDaysAgo; // -1: never
        bool Runs;
    };
    // A run is due when the days since the last check reach Days: with 7 days, a check 6 days ago
    // is not due and one 7 days ago is. Never checked is due unless Days is 0, which turns
    // scheduled runs off.
    const TCase cases[] = {
        {7, 6, false},  {7, 7, true},   {7, 30, true}, {7, -1, true},
        {0, 30, false}, {0, -1, false}, {1, 0, false}, {1, 1, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.Days) + " days, checked " + std::to_string(c.CheckedDaysAgo));
        // Dates in the settings are read with the en_US locale, the same one the form is given.
        QLocale us("en_US");
        SetSetting("Auto Update Days", std::to_string(c.Days));
        // Written in the two-digit-year M/d/yy form; -1 leaves it empty, which means never.
        SetSetting("Last Checked",
                   c.CheckedDaysAgo < 0
                       ? ""
                       : us.toString(Clock.Now().date().addDays(-c.CheckedDaysAgo), "M/d/yy")
                             .toStdString());
        Form = MakeForm();
        // The argument with spaces, like SILENT later, still marks a scheduled run. FormCreate
        // returns whether that run is due.
        EXPECT_EQ(Form->FormCreate({"CorvessaPE;1.2.3", " silent "}), c.Runs);
        if (c.Runs) {
            EXPECT_TRUE(Form->Silent);
            EXPECT_FALSE(Form->lScheduledUpdate->isHidden());
        }
        // Written back as read, also when the run ends at once.
        int checked = Form->LastChecked;
        // Destroying the form writes the settings. Loading them back must give the value the form
        // read, also when the run ended at once.
        Form.reset();
        TUpdaterSettings settings;
        // Loaded with the same locale and day number the form uses.
        settings.Load(Home.File("Updater.ini"), QLocale("en_US"), Today(), "");
        EXPECT_EQ(settings.LastChecked, checked);
        // Day numbers count whole days, so a check 6 days ago reads as Today() - 6; never reads as
        // 0.
        EXPECT_EQ(checked, c.CheckedDaysAgo < 0 ? 0 : Today() - c.CheckedDaysAgo);
    }
    // FormCreate only decides, so no case reached the site.
    EXPECT_TRUE(Site.Requests().empty());

    // A manual run is never "not due".
    SetSetting("Auto Update Days", "0");
    // Without the silent argument the form starts even with automatic updates off, and the
    // scheduled-update label stays hidden.
    EXPECT_FALSE(Started().Silent);
    EXPECT_TRUE(Form->lScheduledUpdate->isHidden());
}

TEST_F(CorvessaUpdateTest, HiddenScheduledRunChecksAndClosesByItself) {
    // Visible Update 1 hides the screens, so the run starts minimized and closes itself when done.
    SetSetting("Visible Update", "1");
    Site.Put("Information.rtf", Information({"CorvessaPE;1.2.4;notes.txt"}));
    Site.Put("notes.txt", "n");
    Form = MakeForm();
    ASSERT_TRUE(Form->FormCreate({"CorvessaPE;1.2.3", "SILENT"}));
    EXPECT_TRUE(Form->StartsMinimized());
    // ShowForm starts the run, and the pump waits up to 30 s for the window to close.
    Form->ShowForm();
    PumpUntil([&] { return !Form->isVisible(); }, 30000, "the scheduled run did not close");
    EXPECT_TRUE(Messages().empty()) << Messages().front();
    EXPECT_EQ(Form->LastChecked, Today());
    EXPECT_EQ(Form->LastVersion, "1.2.4");
    EXPECT_EQ(Home.ReadFile("programs/notes.txt"), "n");
    // The blinking hint is gone once the run ends.
    EXPECT_EQ(Form->Hint, nullptr);
    EXPECT_FALSE(Form->ClientClosed); // the close started the client again

    // One that fails still says why, then closes.
    Prompter.History.clear();
    Form.reset();
    Site.Remove("Information.rtf");
    // The first run recorded today's check; clearing it makes the second run due again.
    SetSetting("Last Checked", "");
    Form = MakeForm();
    ASSERT_TRUE(Form->FormCreate({"CorvessaPE;1.2.3", "SILENT"}));
    Form->ShowForm();
    PumpUntil([&] { return !Form->isVisible(); }, 30000, "the scheduled run did not close");
    // The missing information file is still reported before the window closes, and nothing is
    // recorded.
    EXPECT_EQ(Messages(), TLines{"(404) ERROR RETRIEVING FILE: Information.rtf"});
    EXPECT_EQ(Form->LastChecked, 0);
}

TEST_F(CorvessaUpdateTest, NoConnectionBlinksElevenTimesAndWritesNothing) {
    // A site on a port where nothing listens and no Last Checked, so the scheduled run is due and
    // cannot connect.
    const std::string settings =
        "[Main]\r\nUpdate Site=http://127.0.0.1:" + std::to_string(ClosedPort()) +
        "/\r\nAuto Update Days=3\r\n";
    Home.WriteFile("Updater.ini", settings);
    Form = MakeForm();
    EXPECT_FALSE(Form->FormCreate({"CorvessaPE;1.2.3", "SILENT"}));
    // Eleven one-second pauses are recorded rather than slept, and then FormCreate gives up.
    EXPECT_EQ(Pauses, std::vector<int>(11, 1000));
    // Period 0: every blink switches.
    EXPECT_EQ(HintColours.front(), "#ffffff");
    EXPECT_EQ(HintColours[1], "#ffff00");
    // The hint is removed when the attempts end.
    EXPECT_EQ(Form->Hint, nullptr);
    Form.reset();
    // The file stays byte for byte as written, so a failed run writes nothing back.
    EXPECT_EQ(Home.ReadFile("Updater.ini"), settings);
}

TEST_F(CorvessaUpdateTest, ManualStartShowsTheStoredNewsAndTheOptions) {
    std::string document;
    // The stored sample from the source tree; the start must show it without fetching anything.
    ASSERT_TRUE(ReadWholeFile(TestSourceDir() + "/tests/data/Information.rtf", document));
    Home.WriteFile("Information.rtf", document);
    TCorvessaUpdate& form = Started();
    EXPECT_TRUE(Site.Requests().empty());
    ASSERT_FALSE(form.News().empty());
    // Compared as raw bytes, escapes included, so the news text must pass through unchanged.
    EXPECT_EQ(form.News().front(),
              "Corvessa 1.2.3 \xE2\x80\x94 what\xE2\x80\x99s new in \xE2\x80\x9Cthis\xE2\x80\x9D "
              "release");
    EXPECT_EQ(form.windowTitle().toStdString(), "Corvessa Update");
    // Qt shows && as one literal ampersand, since a single & marks a shortcut.
    EXPECT_EQ(form.Button1->text().toStdString(), "Check && Update");

    // The first activation of a new installation says so, once.
    form.FormActivate();
    // The second activation adds no message.
    form.FormActivate();
    ASSERT_EQ(Messages().size(), 1u);
    // Only the first 39 characters, the opening sentence, are compared.
    EXPECT_EQ(Messages()[0].substr(0, 39), "Yours appears to be a new installation.");

    // Automatic updates off: the question of hidden screens is moot.
    EXPECT_EQ(form.evAutoDays->IntValue(), 7);
    EXPECT_TRUE(form.rgVisibleUpdate->isEnabled());
    form.evAutoDays->SetTextValue("0");
    EXPECT_FALSE(form.rgVisibleUpdate->isEnabled());
    // Click(-1) at 0 stays at 0 and Click(1) at 30 stays at 30, so the field is held to 0..30. The
    // later 29 turns the radio group back on.
    form.UpDown1->Click(-1);
    EXPECT_EQ(form.evAutoDays->IntValue(), 0);
    form.evAutoDays->SetIntValue(30);
    form.UpDown1->Click(1);
    EXPECT_EQ(form.evAutoDays->IntValue(), 30);
    form.UpDown1->Click(-1);
    EXPECT_EQ(form.evAutoDays->IntValue(), 29);
    EXPECT_TRUE(form.rgVisibleUpdate->isEnabled());
    form.SetVisibleUpdateIndex(1);
    // Destroying the form saves the edited values. Last Checked is written empty because nothing
    // was checked.
    Form.reset();
    TIniFile ini(Home.File("Updater.ini"));
    EXPECT_EQ(ini.ReadInteger("Main", "Auto Update Days", -1), 29);
    EXPECT_EQ(ini.ReadInteger("Main", "Visible Update", -1), 1);
    EXPECT_EQ(ini.ReadString("Main", "Last Checked", "x"), "");
}

// A build that keeps the placeholder update site, and no site in
// Updater.ini: a scheduled run ends at once without asking anyone or
// blinking; a manual one opens, says why it cannot check, and offers
// nothing that would.
TEST_F(CorvessaUpdateTest, WithoutAnUpdateSiteNothingIsAsked) {
    // No Update Site in the file and, by default, no built-in site.
    Home.WriteFile("Updater.ini", "[Main]\r\nAuto Update Days=1\r\n");
    Form = MakeForm();
    // The scheduled run ends at once, before any blink pause.
    EXPECT_FALSE(Form->FormCreate({"CorvessaPE;1.2.3", "SILENT"}));
    EXPECT_TRUE(Pauses.empty());

    TCorvessaUpdate& form = Started();
    // SiteBase is empty, and the note and the status give the same explanation.
    EXPECT_EQ(form.SiteBase(), "");
    EXPECT_FALSE(form.lNote->isHidden());
    EXPECT_EQ(form.lNote->text().toStdString(), kNoUpdateSiteText);
    EXPECT_EQ(form.StatusText(), kNoUpdateSiteText);
    EXPECT_FALSE(form.Button1->isEnabled());
    EXPECT_FALSE(form.Button3->isEnabled());
    EXPECT_FALSE(form.GroupBox1->isEnabled());
    // With the buttons disabled, a direct call still does nothing: no message, no request and no
    // file.
    form.Button1Click();
    form.FormActivate(); // no update to recommend
    EXPECT_TRUE(Messages().empty()) << Messages().front();
    EXPECT_EQ(form.LastChecked, 0);
    EXPECT_TRUE(Site.Requests().empty());
    EXPECT_FALSE(Home.Exists("Information.rtf"));

    // A site of the user's own counts in every build.
    Form.reset();
    // This setting alone enables checking in this build.
    SetSetting("Update Site", Site.Base());
    EXPECT_EQ(Started().SiteBase(), Site.Base());
    EXPECT_TRUE(Form->lNote->isHidden());
    EXPECT_TRUE(Form->Button1->isEnabled());
}

// Programs a package installed are the package manager's to replace: the
// check shows the news and fetches data files (into the data folder), and
// leaves every program, the updater's own among them, to the package.
TEST_F(CorvessaUpdateTest, PackagedProgramsAreLeftToThePackageManager) {
    // Marks the programs as installed by a package.
    InstalledPrograms = true;
    Site.Put("Information.rtf",
             Information({"CorvessaPE;2;notes.txt", "CorvessaPE;2;CorvessaClient.eee",
                          "CorvessaPE;2;Setup.eee", "CorvessaPE;2;UpdateCorvessa.eee"}));
    Site.Put("notes.txt", "plain");
    for (const char* program : {"CorvessaClient.eee", "Setup.eee", "UpdateCorvessa.eee"})
        Site.Put(program, kInstaller);
    TCorvessaUpdate& form = Started();
    EXPECT_FALSE(form.lNote->isHidden());
    EXPECT_EQ(form.lNote->text().toStdString(), kPackagedProgramsText);
    form.Button1Click();

    EXPECT_TRUE(Messages().empty()) << Messages().front();
    // Only the data file and its signature follow the information file; every .eee entry is
    // skipped before fetching.
    EXPECT_EQ(Site.Paths(),
              (TLines{"/Information.rtf", "/Information.rtf.sig", "/notes.txt", "/notes.txt.sig"}));
    EXPECT_TRUE(ProgramFiles().empty()) << ProgramFiles().front();
    // The data file lands in the program folder, not in programs.
    EXPECT_EQ(Home.ReadFile("notes.txt"), "plain");
    EXPECT_EQ(form.News(), TLines{"News of the day"});
    EXPECT_EQ(form.StatusText(), kProgramsFromPackageText);
    EXPECT_EQ(form.LastVersion, "2");
    EXPECT_EQ(form.LastChecked, Today());

    // With only programs to install, nothing at all is fetched but the news.
    Form.reset();
    Site.ClearRequests();
    // Only a program is listed, so the check fetches the news, says programs come from the
    // package, and leaves the client running.
    Site.Put("Information.rtf", Information({"CorvessaPE;3;CorvessaClient.eee"}));
    Started().Button1Click();
    EXPECT_EQ(Site.Paths(), (TLines{"/Information.rtf", "/Information.rtf.sig"}));
    EXPECT_EQ(Form->StatusText(), kProgramsFromPackageText);
    EXPECT_FALSE(Form->ClientClosed);
}

// The real client: stopped through its quit socket before anything is
// installed, started again when the window closes.
TEST_F(CorvessaUpdateTest, TheClientIsStoppedForAnInstallAndStartedWhenTheWindowCloses) {
    // The client's AuthPort points to a port where nothing listens.
    Home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n[SERVER]\r\nAuthPort=" +
                                             std::to_string(ClosedPort()) + "\r\n");
    // A link to the built client in the programs folder, so the updater has a program there to
    // start again.
    fs::create_symlink(TestBinDir() + "/CorvessaClient", Programs + "/CorvessaClient");
    QProcess client;
    client.start(QString::fromStdString(TestBinDir() + "/CorvessaClient"), {});
    ASSERT_TRUE(client.waitForStarted(10000));
    // The client's window shows it is up; this allows 60 s.
    PumpUntil([] { return ClientWindowExists(); }, 60000, "the client did not start");

    Site.Put("Information.rtf", Information({"CorvessaPE;1.2.4;notes.txt"}));
    Site.Put("notes.txt", "n");
    TCorvessaUpdate& form = Started();
    form.Button1Click();
    EXPECT_TRUE(Messages().empty()) << Messages().front();
    // Ended, not only asked to: its lock is free too.
    PumpUntil([&] { return client.state() == QProcess::NotRunning; }, 30000,
              "the client did not end");
    // A normal exit means it quit on request rather than being killed.
    EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
    EXPECT_FALSE(ClientWindowExists());
    EXPECT_TRUE(form.ClientClosed);

    // Closing the window starts the client again and clears ClientClosed.
    form.close();
    EXPECT_FALSE(form.ClientClosed);
    PumpUntil([] { return ClientWindowExists(); }, 60000, "the client was not started again");
    // Ends the restarted client so it does not outlive the test.
    EXPECT_TRUE(PostQuitToClient());
    PumpUntil([] { return !ClientWindowExists(); }, 30000, "the client did not end");
}

} // namespace
