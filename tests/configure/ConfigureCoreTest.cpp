// The installer's core without a window: the scan and its verification,
// the apply step, pending changes, the manual account, the close steps and
// the uninstall run, with real files in a temporary program folder and a
// scripted mail program behind one table entry.
#include "configure/uAutoStart.h"
#include "configure/uConfigureCommands.h"
#include "configure/uConfigureCore.h"
#include "configure/uRunningPrograms.h"
#include "platform/AtomicFile.h"
#include "platform/Events.h"
#include "platform/Prompter.h"
#include "tests/configure/DesktopHome.h"
#include "tests/support/TestHome.h"

#include <QProcess>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

namespace {

// Index of the installer table entry that TScriptedProgram takes over; the tests that read or wrap
// Installers[kThunderbird] rely on this same index.
constexpr int kThunderbird = 9;

// A mail program whose accounts point at the client or at the provider.
struct TScriptedProgram {
    // Duplicates are allowed: the scan test lists "Home" three times and expects the core to show
    // Home, Home(1) and Home(2).
    std::vector<std::string> Accounts; // listed by the scan
    // Keyed by the name after the prefix. A name that is missing reads as false, because
    // operator[] inserts a default false entry.
    std::map<std::string, bool> Redirected;
    // The address that both OnInstall and OnVerify report. A verified account whose stored address
    // differs gets rewritten with this one.
    std::string Address = "me@example.org";
    // When set, OnInstall fails before touching Redirected or the record.
    bool Refuse = false;

    // Drops the first 13 characters, the length of "Thunderbird: ", so "Thunderbird: Home" yields
    // "Home". A shorter AccountName makes substr throw std::out_of_range.
    static std::string Name(const rAccountVars& r) { return r.AccountName.substr(13); }

    // Replaces the four callbacks of one table entry with scripted ones. The lambdas capture this,
    // so the program must outlive the core; in the fixture Core is declared after Program and is
    // destroyed first.
    void Attach(TConfigureCore& core) {
        TInstallers& e = core.Installers[kThunderbird];
        // Adds one list item per scripted account under the entry index the core passes in. It
        // returns whether any account was found.
        e.OnFind = [this, &core](int entry) {
            for (const std::string& a : Accounts)
                core.AddListItem("Thunderbird: " + a, entry, false);
            return !Accounts.empty();
        };
        // On success it marks the account redirected and fills in provider hosts, old ports
        // 587/995 and the address. The apply test later reads OldSmtpPort 587 back from the store.
        e.OnInstall = [this](rAccountVars& r) {
            if (Refuse)
                return false;
            Redirected[Name(r)] = true;
            r.SmtpHost = "smtp.example.org";
            r.PopHost = "pop.example.org";
            r.OldSmtpPort = 587;
            r.OldPopPort = 995;
            r.EmailAddress = Address;
            return true;
        };
        // Uninstalling never fails here; it only clears the redirect flag.
        e.OnUninstall = [this](rAccountVars& r) {
            Redirected[Name(r)] = false;
            return true;
        };
        // Verification reports the current address and succeeds only while the account is still
        // marked as redirected.
        e.OnVerify = [this](rAccountVars& r) {
            r.EmailAddress = Address;
            return Redirected[Name(r)];
        };
    }
};

// Each test gets its own temporary home folder and desktop settings, a scripted prompter and the
// scripted mail program behind one table entry.
class ConfigureCoreTest : public ::testing::Test {
protected:
    // Writes the registry file before the core is built, so every test starts with the vendor key
    // present. The scan test later overwrites it to show the program is then skipped.
    void SetUp() override {
        // The vendor's key the scan looks for before it asks the adapter.
        std::filesystem::create_directories(Home.WinePrefixPath());
        WriteFileAtomically(Home.WinePrefixPath() + "/user.reg",
                            "WINE REGISTRY Version 2\n\n[Software\\\\Mozilla\\\\Mozilla "
                            "ThunderBird] 1700000000\n#time=1\n");
        Core = MakeCore();
    }

    // Builds a fresh core that rereads the files in the home folder. Tests call it again to start
    // over after they change files or the autostart entry. The client path matches the autostart
    // expectations in the close-steps test.
    std::unique_ptr<TConfigureCore> MakeCore() {
        TConfigureOptions options;
        options.HomeFolder = Home.Path();
        options.ClientProgram = "/opt/corvessa/CorvessaClient";
        options.Prompter = &Prompter;
        auto core = std::make_unique<TConfigureCore>(options);
        Program.Attach(*core);
        return core;
    }

    // Renders each item in list order as a check mark plus its text, so one comparison checks
    // order, names and marks together.
    std::vector<std::string> Marks() const {
        std::vector<std::string> marks;
        for (const TCheckItem& item : Core->Items())
            marks.push_back((item.Checked ? "[x] " : "[ ] ") + item.Text);
        return marks;
    }

    // ASSERT_GE returns only from this helper, so the calling test records the failure and goes
    // on.
    void Check(const std::string& text, bool checked) {
        int i = Core->FindItem(text);
        ASSERT_GE(i, 0) << text;
        Core->ClickCheck(i, checked);
    }

    TTestHome Home;
    TDesktopHome Desktop; // no mail program of the user is looked at
    TScriptedPrompter Prompter;
    TScriptedProgram Program;
    // Declared before NothingRuns so it is constructed first, since NothingRuns is initialised
    // from it.
    const std::vector<TInstallers> NoMailPrograms;
    // Passed wherever the core must see no running mail program.
    TUnattendedRunningCheck NothingRuns{NoMailPrograms, false};
    std::unique_ptr<TConfigureCore> Core;
};

TEST(ConfigureModes, FirstArgument) {
    struct Case {
        const char* arg;
        TRunMode mode;
        bool viewRaw;
    } cases[] = {
        {"", TRunMode::rmInteractive, false},       {"setup", TRunMode::rmSetup, false},
        {"Ports", TRunMode::rmPorts, false},        {"UNINSTALL", TRunMode::rmUninstall, false},
        {"VIEWRAW", TRunMode::rmInteractive, true}, {"viewraw", TRunMode::rmInteractive, false},
        {"other", TRunMode::rmInteractive, false},
    };
    for (const Case& c : cases) {
        // Starts the flag at the opposite of the expected value, so the check proves ParseRunMode
        // writes the flag in every case. Mode words match in any case, but only the upper-case
        // "VIEWRAW" sets the flag.
        bool viewRaw = !c.viewRaw;
        EXPECT_EQ(ParseRunMode(c.arg, viewRaw), c.mode) << c.arg;
        EXPECT_EQ(viewRaw, c.viewRaw) << c.arg;
    }
}

TEST_F(ConfigureCoreTest, ScanListsManualAndFoundAccountsAndDropsChangedOnes) {
    // Three "Home" entries test the numbered suffixes. "Old" has an uninstalled section and
    // "Moved" and "Local" have installed ones.
    Program.Accounts = {"Home", "Home", "Home", "Work", "Old", "Moved", "Local"};
    // Work passes verification. Moved fails it and is dropped. Local passes, but its OLD POP Port
    // is dropped anyway, per the message expected below.
    Program.Redirected = {{"Work", true}, {"Moved", false}, {"Local", true}};
    Program.Address = "new@example.org";
    // "Not Mine" has the type spelled "manual" and is expected not to be listed. "Old" is listed
    // unchecked because its Installed is 0.
    Home.WriteFile("PVAccounts.ini",
                   "[Hand Made]\r\nAccount Type=Manual\r\nInstalled=1\r\nSerial=3\r\n"
                   "[Not Mine]\r\nAccount Type=manual\r\nInstalled=1\r\n"
                   "[Thunderbird: Work]\r\nAccount Name=Thunderbird: Work\r\nInstalled=1\r\n"
                   "eMail Address=old@example.org\r\nSerial=7\r\n"
                   "[Thunderbird: Old]\r\nInstalled=0\r\nSerial=9\r\n"
                   "[Thunderbird: Moved]\r\nAccount Name=Thunderbird: Moved\r\nInstalled=1\r\n"
                   "[Thunderbird: Local]\r\nAccount Name=Thunderbird: Local\r\nInstalled=1\r\n"
                   "OLD POP Port=2525\r\n");
    Core->Activate();

    EXPECT_EQ(Marks(),
              (std::vector<std::string>{"[x] Hand Made", "[ ] Thunderbird: Home",
                                        "[ ] Thunderbird: Home(1)", "[ ] Thunderbird: Home(2)",
                                        "[x] Thunderbird: Work", "[ ] Thunderbird: Old",
                                        "[ ] Thunderbird: Moved", "[ ] Thunderbird: Local"}));
    // 9 is the highest Serial in the file (3, 7, 9), counting the uninstalled Old section.
    EXPECT_EQ(Core->AccountStore().LastSerial, 9);
    // A verified account whose address changed is rewritten.
    TIniFile& ini = Core->AccountStore();
    EXPECT_EQ(ini.ReadString("Thunderbird: Work", "eMail Address", ""), "new@example.org");
    // One that no longer points at the client, or whose old ports are the
    // client's own, is dropped with a message, once.
    ASSERT_EQ(Prompter.History.size(), 2u);
    EXPECT_EQ(Prompter.History[0].text,
              "  The eMail Account: Thunderbird: Moved\r\nhas been uninstalled due to changes "
              "made in your eMail program's settings.\r\n  First check the settings in the "
              "email program. Restore them to their original pre-Corvessa state. You may then "
              "re-install the account for use with Corvessa.");
    EXPECT_EQ(Prompter.History[1].text, AccountChangedText("Thunderbird: Local"));
    EXPECT_FALSE(ini.SectionExists("Thunderbird: Moved"));
    EXPECT_FALSE(ini.SectionExists("Thunderbird: Local"));
    // A second scan adds no messages, because the dropped sections are already gone.
    Core->ScanAccounts();
    EXPECT_EQ(Prompter.History.size(), 2u);

    // Without the vendor's key in the registry, the program is not asked.
    WriteFileAtomically(Home.WinePrefixPath() + "/user.reg", "WINE REGISTRY Version 2\n");
    Core->ScanAccounts();
    EXPECT_EQ(Marks(), (std::vector<std::string>{"[x] Hand Made"}));
}

TEST_F(ConfigureCoreTest, ApplyInstallsAndUninstallsWhatTheMarksAsk) {
    // Home starts uninstalled, Work installed on ports 2500/2501 with serial 4, and Broken is
    // present but uninstalled.
    Program.Accounts = {"Home", "Work", "Broken"};
    Program.Redirected = {{"Work", true}};
    Home.WriteFile("PVAccounts.ini",
                   "[Thunderbird: Work]\r\nAccount Name=Thunderbird: Work\r\nInstalled=1\r\n"
                   "SMTP Port=2500\r\nPOP Port=2501\r\nSerial=4\r\nPOP Security=TLS\r\n"
                   "[Thunderbird: Broken]\r\nInstalled=0\r\nSerial=2\r\n"
                   "[Hand Made]\r\nAccount Type=Manual\r\nInstalled=1\r\n");
    Core->Activate();
    Check("Thunderbird: Home", true);
    Check("Thunderbird: Work", false);
    Check("Hand Made", false);
    EXPECT_TRUE(Core->ApplyEnabled());
    Program.Refuse = false;
    // Wraps the scripted install so that only Broken is refused. The old callback is captured by
    // value, so the wrapper does not call itself.
    Core->Installers[kThunderbird].OnInstall =
        [install = Core->Installers[kThunderbird].OnInstall](rAccountVars& r) {
            return r.AccountName != "Thunderbird: Broken" && install(r);
        };
    // Broken is marked only after the wrapper is in place.
    Check("Thunderbird: Broken", true);
    ASSERT_TRUE(Core->DoInstall(NothingRuns));

    TPVAccounts& store = Core->AccountStore();
    ASSERT_TRUE(store.ReadAccount("Thunderbird: Home"));
    const rAccountVars& r = store.AcctRec;
    EXPECT_TRUE(r.Installed);
    EXPECT_EQ(r.AccountType, "Auto");
    // Uninstalling Work freed 2500/2501, and Home gets that pair.
    EXPECT_EQ(r.SmtpPort, 2500); // the uninstalled account's pair is free again
    EXPECT_EQ(r.PopPort, 2501);
    // Serials go on from 4: Broken's refused install took 5 and Home's took 6.
    EXPECT_EQ(r.Serial, 6); // the refused install (applied first) used up 5
    EXPECT_EQ(r.OldSmtpPort, 587);
    EXPECT_TRUE(Program.Redirected["Home"]);
    EXPECT_FALSE(Program.Redirected["Work"]);
    EXPECT_FALSE(store.SectionExists("Thunderbird: Work"));
    EXPECT_FALSE(store.SectionExists("Hand Made"));
    // A refused install writes nothing and keeps its mark on the screen.
    EXPECT_FALSE(store.ReadBool("Thunderbird: Broken", "Installed", false));
    EXPECT_EQ(Marks(), (std::vector<std::string>{"[x] Thunderbird: Home", "[ ] Thunderbird: Work",
                                                 "[x] Thunderbird: Broken"}));
    // No pending change is reported after the apply, even though Broken's refused mark stays on
    // screen.
    EXPECT_FALSE(Core->ApplyEnabled());

    // A running mail program refuses the whole apply.
    Check("Thunderbird: Home", false);
    // Overriding the check to return false acts as a running mail program. DoInstall then shows
    // kProgramsRunningText and leaves Home's section in place.
    struct TRefuse : TRunningCheck {
        bool CheckRunningPrograms() override { return false; }
    } refuse;
    EXPECT_FALSE(Core->DoInstall(refuse));
    EXPECT_EQ(Prompter.LastText(), kProgramsRunningText);
    EXPECT_TRUE(store.SectionExists("Thunderbird: Home"));
}

TEST_F(ConfigureCoreTest, PendingChangesFollowTheMarksAgainstTheSnapshot) {
    Program.Accounts = {"A", "B"};
    Core->Activate();
    EXPECT_FALSE(Core->ItemPending(0));
    // Marking an unchecked item makes it differ from the snapshot taken at Activate.
    Core->ClickCheck(0, true);
    EXPECT_TRUE(Core->ApplyEnabled());
    EXPECT_TRUE(Core->ItemPending(0));
    EXPECT_FALSE(Core->ItemPending(1));
    Core->ClickCheck(1, true);
    Core->ClickCheck(0, false);
    EXPECT_TRUE(Core->ApplyEnabled());
    // With both marks back to their starting state, nothing differs and Apply is off again.
    Core->ClickCheck(1, false);
    EXPECT_FALSE(Core->ApplyEnabled());
    EXPECT_FALSE(Core->ItemPending(0));
}

TEST_F(ConfigureCoreTest, ManualAccountIsWrittenAtOnceAndShownAsPending) {
    Home.WriteFile("PVAccounts.ini", "[Taken]\r\nSMTP Port=2500\r\nSerial=6\r\n"
                                     "Account Type=Manual\r\nInstalled=1\r\n");
    Core->Activate();
    Core->BeginManualAccount();
    TPVAccounts& store = Core->AccountStore();
    // The Taken section holds 2500, so the new account's pair starts at 2502 and POP gets 2503.
    // The serial is Taken's 6 plus one.
    EXPECT_EQ(store.AcctRec.SmtpPort, 2502);
    EXPECT_EQ(store.AcctRec.Serial, 7);
    store.AcctRec.AccountName = "My ISP";
    store.AcctRec.SmtpHost = "smtp.isp.example";
    store.AcctRec.OldSmtpPort = 465;
    // Finishing writes the section at once as an installed Manual account and adds a checked list
    // item.
    ASSERT_TRUE(Core->FinishManualAccount());
    ASSERT_TRUE(store.ReadAccount("My ISP"));
    EXPECT_EQ(store.AcctRec.AccountType, "Manual");
    EXPECT_TRUE(store.AcctRec.Installed);
    EXPECT_EQ(store.AcctRec.PopPort, 2503);
    EXPECT_EQ(store.AcctRec.OldSmtpPort, 465);
    int item = Core->FindItem("My ISP");
    // Taken is item 0, so the new account is added after it.
    ASSERT_EQ(item, 1);
    EXPECT_TRUE(Core->Items()[item].Checked);
    EXPECT_TRUE(Core->ItemPending(item));
    EXPECT_TRUE(Core->ApplyEnabled());
    // Applying leaves it as it is; clearing its mark and applying erases it.
    Core->ApplyChanges();
    EXPECT_TRUE(store.SectionExists("My ISP"));
    Check("My ISP", false);
    Core->ApplyChanges();
    EXPECT_FALSE(store.SectionExists("My ISP"));
    EXPECT_EQ(Core->FindItem("My ISP"), -1);

    // Left without a name: nothing written, the serial is used up.
    Core->BeginManualAccount();
    store.AcctRec.AccountName.clear();
    // Without a name nothing is written, but the serial 8 taken by BeginManualAccount stays used.
    EXPECT_FALSE(Core->FinishManualAccount());
    EXPECT_EQ(store.ReadSections(), (std::vector<std::string>{"Taken"}));
    EXPECT_EQ(store.LastSerial, 8);
}

TEST_F(ConfigureCoreTest, CloseStepsWriteTheAutostartEntryOnlyWhenTheBoxWasChanged) {
    const std::string client = "/opt/corvessa/CorvessaClient";
    struct Case {
        const char* name;
        const char* existing; // nullptr: no entry
        bool mark;
        bool checked;
        const char* after; // nullptr: no entry
    } cases[] = {
        {"not touched", nullptr, false, true, nullptr},
        {"checked, none yet", nullptr, true, true, "/opt/corvessa/CorvessaClient"},
        {"checked, elsewhere", "/old/CorvessaClient", true, true, "/opt/corvessa/CorvessaClient"},
        {"cleared", "/old/CorvessaClient", true, false, nullptr},
        {"not touched, elsewhere", "/old/CorvessaClient", false, true, "/old/CorvessaClient"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from no entry, or from its own existing entry, and a fresh core.
        RemoveAutoStart();
        if (c.existing)
            WriteAutoStartEntry(c.existing);
        // Reset so that IsSet afterwards proves CloseSteps itself signalled the event.
        TNamedEvent("ConfigReady").Reset();
        auto core = MakeCore();
        core->Activate();
        // Activate reads whether an autostart entry exists into the checkbox state.
        EXPECT_EQ(core->AutoStartChecked, c.existing != nullptr);
        // The mark stands for the user having changed the box. Without it CloseSteps leaves any
        // entry as it is, even one pointing elsewhere.
        core->AutoStartChangedMark = c.mark;
        core->AutoStartChecked = c.checked;
        core->CloseSteps(false, NothingRuns);
        EXPECT_EQ(ReadAutoStart(), c.after ? c.after : "");
        EXPECT_TRUE(TNamedEvent("ConfigReady").IsSet());
    }
}

TEST_F(ConfigureCoreTest, ClosingWithPendingChangesAsksWhetherToApply) {
    Program.Accounts = {"A"};
    // No is tried first, then Yes, each on a fresh core with one pending install.
    for (TButton answer : {TButton::No, TButton::Yes}) {
        Core = MakeCore();
        Core->Activate();
        Core->ClickCheck(0, true);
        // Queued before closing, so the apply question gets this answer.
        Prompter.QueueAnswer(answer);
        Core->CloseSteps(false, NothingRuns);
        EXPECT_EQ(Prompter.LastText(), kApplyQuestion);
        EXPECT_EQ(Core->AccountStore().SectionExists("Thunderbird: A"), answer == TButton::Yes);
    }
    // Closing with the cancel result does not ask.
    Core->ClickCheck(0, false);
    Prompter.History.clear();
    Core->CloseSteps(true, NothingRuns);
    EXPECT_TRUE(Prompter.History.empty());
}

TEST_F(ConfigureCoreTest, UninstallRunByItsAnswer) {
    Program.Accounts = {"Home"};
    // Restores the redirect, the account sections, a set of files, the autostart entry and a fresh
    // core, so each run starts from the same state.
    auto prepare = [&] {
        Program.Redirected = {{"Home", true}};
        Home.WriteFile("PVAccounts.ini",
                       "[Thunderbird: Home]\r\nAccount Name=Thunderbird: Home\r\nInstalled=1\r\n"
                       "[Manual]\r\nAccount Type=Manual\r\nInstalled=1\r\n");
        for (const char* f :
             {"CorvessaClient.Ini", "Whitelist.lst", "ErrorLog.txt", "Trust.PV", "x.vmg", "x.pvw",
              "a.log", "UpdateCorvessa.eee", "corvessa12Update", "UpdateCorvessa", "keep.me"})
            Home.WriteFile(f, "x");
        WriteAutoStartEntry("/opt/corvessa/CorvessaClient");
        Core = MakeCore();
        Core->Activate();
    };
    int questionnaires = 0;
    auto questionnaire = [&] { ++questionnaires; };

    prepare();
    // Abandon returns 0 and changes nothing: the redirect, the account file and the autostart
    // entry all stay.
    EXPECT_EQ(Core->RunUninstall(TUninstallKind::ukAbandon, questionnaire, NothingRuns), 0);
    EXPECT_TRUE(Program.Redirected["Home"]);
    EXPECT_TRUE(Home.Exists("PVAccounts.ini"));
    EXPECT_NE(ReadAutoStart(), "");

    prepare();
    // Partial returns 1, uninstalls every account and removes the autostart entry. It keeps
    // Whitelist.lst and skips the questionnaire.
    EXPECT_EQ(Core->RunUninstall(TUninstallKind::ukPartial, questionnaire, NothingRuns), 1);
    EXPECT_EQ(questionnaires, 0);
    EXPECT_FALSE(Program.Redirected["Home"]);
    EXPECT_EQ(Core->AccountStore().ReadSections(), std::vector<std::string>{});
    EXPECT_TRUE(Home.Exists("Whitelist.lst"));
    EXPECT_EQ(ReadAutoStart(), "");

    prepare();
    // Complete also calls the questionnaire once and deletes every prepared file except keep.me.
    // The folder then holds exactly that one file, so the listing order does not matter.
    EXPECT_EQ(Core->RunUninstall(TUninstallKind::ukComplete, questionnaire, NothingRuns), 1);
    EXPECT_EQ(questionnaires, 1);
    EXPECT_FALSE(Program.Redirected["Home"]);
    std::vector<std::string> left;
    for (const auto& f : std::filesystem::directory_iterator(Home.Path()))
        left.push_back(f.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"keep.me"});

    // A mail program that goes on running stops the run before anything.
    prepare();
    struct TRefuse : TRunningCheck {
        bool CheckRunningPrograms() override { return false; }
    } refuse;
    // A failed running check stops the run before any change is made and shows
    // kUninstallFailedText.
    EXPECT_EQ(Core->RunUninstall(TUninstallKind::ukComplete, questionnaire, refuse), 0);
    EXPECT_EQ(Prompter.LastText(), kUninstallFailedText);
    EXPECT_TRUE(Program.Redirected["Home"]);
    EXPECT_TRUE(Home.Exists("Whitelist.lst"));
    EXPECT_NE(ReadAutoStart(), "");
}

TEST_F(ConfigureCoreTest, CommandLineAppliesOneItemLikeTheWindow) {
    Program.Accounts = {"Home", "Work"};
    Home.WriteFile("PVAccounts.ini", "[Hand]\r\nAccount Type=Manual\r\nInstalled=1\r\n");
    // Captures both streams into strings. Without a check argument it uses NothingRuns, so only
    // the refusal case passes its own.
    auto run = [&](std::vector<std::string> args, std::string* out = nullptr,
                   std::string* err = nullptr, TRunningCheck* check = nullptr) {
        std::ostringstream o, e;
        int rc = RunConfigureCommand(*Core, args, check ? *check : NothingRuns, o, e);
        if (out)
            *out = o.str();
        if (err)
            *err = e.str();
        return rc;
    };
    std::string out, err;
    EXPECT_EQ(run({"--list"}, &out), kExitDone);
    EXPECT_EQ(out, "[x] Hand\n[ ] Thunderbird: Home\n[ ] Thunderbird: Work\n");
    // The item name matches regardless of case.
    EXPECT_EQ(run({"--install", "thunderbird: home"}, &out), kExitDone);
    EXPECT_EQ(out, "Thunderbird: Home installed.\n");
    EXPECT_TRUE(Program.Redirected["Home"]);
    EXPECT_FALSE(Program.Redirected["Work"]);
    // Installing an item that is already installed still succeeds and reports "is installed".
    EXPECT_EQ(run({"--install", "Thunderbird: Home"}, &out), kExitDone);
    EXPECT_EQ(out, "Thunderbird: Home is installed.\n");
    EXPECT_EQ(run({"--install", "Nobody"}, nullptr, &err), kExitNotFound);
    EXPECT_NE(err.find("Nobody"), std::string::npos);

    Program.Refuse = true;
    EXPECT_EQ(run({"--install", "Thunderbird: Work"}, nullptr, &err), kExitRefused);
    EXPECT_NE(err.find("could not be installed"), std::string::npos) << err;
    // Running() supplies the names appended after kProgramsRunningText in the error output.
    struct TRefuse : TRunningCheck {
        bool CheckRunningPrograms() override { return false; }
        std::string Running() const override { return "Mozilla: Thunderbird"; }
    } refuse;
    EXPECT_EQ(run({"--uninstall", "Hand"}, nullptr, &err, &refuse), kExitRefused);
    EXPECT_EQ(err, std::string(kProgramsRunningText) + " Running: Mozilla: Thunderbird\n");
    // With nothing running, the same refused command now goes through.
    EXPECT_EQ(run({"--uninstall", "Hand"}, &out), kExitDone);
    EXPECT_FALSE(Core->AccountStore().SectionExists("Hand"));
    EXPECT_EQ(run({"--uninstall", "Thunderbird: Home"}), kExitDone);
    EXPECT_FALSE(Program.Redirected["Home"]);
    // An unknown option exits with kExitNotFound and prints the usage text to the error stream.
    EXPECT_EQ(run({"--bogus"}, nullptr, &err), kExitNotFound);
    EXPECT_NE(err.find("Usage"), std::string::npos);
}

} // namespace
