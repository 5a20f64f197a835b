// The tray library: icon manager, skins and help.
#include "client/shell/uHelp.h"
#include "client/shell/uIconMgr.h"
#include "client/shell/uSkins.h"

#include "platform/AppFolder.h"
#include "shared/uRZUtil.h"
#include "tests/support/TestHome.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QImage>
#include <QPushButton>
#include <QWidget>
#include <gtest/gtest.h>

namespace {

// The tip separates its lines with "\n\r", LF then CR; TrayToolTip turns each pair into one
// newline.
const std::string Normal = "Corvessa\n\rLeft-Click Toggles Preview\n\rRight-Click for Menu";

// Counts the calls of the hooks TogglePreview gets for turning the preview menu on and off. The
// lambdas capture this, so the log must outlive them.
struct TMenuLog {
    int On = 0, Off = 0;
    std::function<void()> OnHook() {
        return [this] { ++On; };
    }
    std::function<void()> OffHook() {
        return [this] { ++Off; };
    }
};

// The normal picture, tip and state.
void ExpectNormal(const TIconState& s) {
    EXPECT_EQ(s.Icon, 1);
    EXPECT_EQ(s.Tip, Normal);
    EXPECT_EQ(s.State, 0);
}

// Splits the text with SplitLines and counts the pieces; used on ErrorLog.txt to check that a
// message was logged once.
size_t CountLines(const std::string& text) {
    std::vector<std::string> lines;
    SplitLines(text, lines);
    return lines.size();
}

} // namespace

// Each case starts from a fresh state and makes one Show call, then checks the picture number,
// tip, state and GoodWaitingShown. IsPreviewState must be true exactly when the state is 2.
TEST(IconState, EachPictureWithItsTipAndState) {
    struct Case {
        const char* name;
        std::function<void(TIconState&)> show;
        int icon;
        std::string tip;
        int state;
        bool goodWaiting;
    } cases[] = {
        {"GoodWaiting", [](TIconState& s) { s.ShowGoodWaiting(); }, 2, "Good Mail Waiting", 1,
         true},
        {"PreviewReady", [](TIconState& s) { s.ShowPreviewReady(); }, 3, "Preview Ready", 2, false},
        // These change the picture and tip but keep the state.
        {"Working", [](TIconState& s) { s.ShowWorking(); }, 4, "Working", 0, false},
        {"NoConnection", [](TIconState& s) { s.ShowNoConnection(); }, 5, "No Internet Connection",
         0, false},
        {"MessageTip", [](TIconState& s) { s.ShowMessageTip("3 challenges sent"); }, 6,
         "3 challenges sent", 0, false},
    };
    // A default-constructed state is already the normal one.
    ExpectNormal(TIconState());
    for (const Case& c : cases) {
        TIconState s;
        c.show(s);
        EXPECT_EQ(s.Icon, c.icon) << c.name;
        EXPECT_EQ(s.Tip, c.tip) << c.name;
        EXPECT_EQ(s.State, c.state) << c.name;
        EXPECT_EQ(s.GoodWaitingShown, c.goodWaiting) << c.name;
        EXPECT_EQ(s.IsPreviewState(), c.state == 2) << c.name;
    }

    // Working over good mail keeps the good-mail state; ShowNormal clears it.
    TIconState s;
    // ShowWorking changes only the picture and tip, so state 1 and the good-mail flag survive.
    // ShowNormal returns true here because it really returns to normal.
    s.ShowGoodWaiting();
    s.ShowWorking();
    EXPECT_EQ(s.State, 1);
    EXPECT_TRUE(s.GoodWaitingShown);
    EXPECT_TRUE(s.ShowNormal());
    ExpectNormal(s);
    EXPECT_FALSE(s.GoodWaitingShown);
}

TEST(IconState, MessageTipIsCutAndSurvivesOneShowNormal) {
    TIconState s;
    s.ShowPreviewReady();
    std::string hundred(100, 'x');
    // The 100-character tip is cut to its first 63 characters, and HoldTip is set.
    s.ShowMessageTip(hundred);
    EXPECT_EQ(s.Tip, hundred.substr(0, 63));
    EXPECT_TRUE(s.HoldTip);

    // Because the tip is held, the first ShowNormal returns false. It keeps the picture, the tip
    // and state 2, and clears HoldTip, so the second call resets everything and returns true.
    EXPECT_FALSE(s.ShowNormal()); // the message stays for one round
    EXPECT_EQ(s.Icon, 6);
    EXPECT_EQ(s.Tip, hundred.substr(0, 63));
    EXPECT_EQ(s.State, 2);
    EXPECT_FALSE(s.HoldTip);

    EXPECT_TRUE(s.ShowNormal());
    ExpectNormal(s);

    // 63 characters, not 63 bytes, and never half a character.
    std::string accents;
    // 70 two-byte characters make 140 bytes. CutTip keeps 63 characters, which is 126 bytes;
    // cutting at 63 bytes would split a character.
    for (int i = 0; i < 70; ++i)
        accents += "\xC3\xA9"; // e acute
    EXPECT_EQ(CutTip(accents), accents.substr(0, 126));
    // A tip of exactly 63 characters, or a shorter one, is returned unchanged.
    EXPECT_EQ(CutTip(std::string(63, 'y')), std::string(63, 'y'));
    EXPECT_EQ(CutTip("short"), "short");
}

// "\n\r", "\r\n" and a lone "\r" each become one "\n".
TEST(IconState, TrayShowsEachLineBreakOnce) {
    EXPECT_EQ(TrayToolTip(Normal).toStdString(),
              "Corvessa\nLeft-Click Toggles Preview\nRight-Click for Menu");
    EXPECT_EQ(TrayToolTip("a\r\nb\rc").toStdString(), "a\nb\nc");
}

TEST(TogglePreview, TwoClicksWithPreviewGoToPreviewAndBack) {
    TTestHome home;
    TIconMgr icons;
    TMenuLog menu;
    // With the preview enabled, the first click enters the preview state with the "Preview Ready"
    // tip and the second returns to state 0 with picture 1. Each click calls the On hook and never
    // the Off hook, so On ends at 2 and Off at 0.
    TogglePreview(icons, true, menu.OnHook(), menu.OffHook());
    EXPECT_TRUE(icons.IsPreviewState());
    EXPECT_EQ(icons.Current().Tip, "Preview Ready");
    TogglePreview(icons, true, menu.OnHook(), menu.OffHook());
    EXPECT_EQ(icons.State(), 0);
    EXPECT_EQ(icons.Current().Icon, 1);
    EXPECT_EQ(menu.On, 2);
    EXPECT_EQ(menu.Off, 0);

    // Leaving the preview returns to good mail when that was shown.
    icons.ShowGoodWaiting();
    // The preview is entered from good mail, so leaving it restores state 1 and picture 2 instead
    // of normal.
    TogglePreview(icons, true, menu.OnHook(), menu.OffHook());
    EXPECT_TRUE(icons.IsPreviewState());
    TogglePreview(icons, true, menu.OnHook(), menu.OffHook());
    EXPECT_EQ(icons.State(), 1);
    EXPECT_EQ(icons.Current().Icon, 2);
}

// With the preview disabled, each click calls the Off hook once and never the On hook. Normal and
// good mail keep their picture. A preview already showing is ended, which leaves the normal state.
TEST(TogglePreview, WithoutPreviewTheMenuIsOffAndTheIconStays) {
    TTestHome home;
    struct Case {
        const char* name;
        std::function<void(TIconMgr&)> before;
        int state, icon;
    } cases[] = {
        {"normal", [](TIconMgr&) {}, 0, 1},
        {"good mail", [](TIconMgr& i) { i.ShowGoodWaiting(); }, 1, 2},
        // The setting changed while the preview was on: the click ends it.
        {"preview", [](TIconMgr& i) { i.ShowPreviewReady(); }, 0, 1},
    };
    for (const Case& c : cases) {
        TIconMgr icons;
        c.before(icons);
        TMenuLog menu;
        TogglePreview(icons, false, menu.OnHook(), menu.OffHook());
        EXPECT_EQ(icons.State(), c.state) << c.name;
        EXPECT_EQ(icons.Current().Icon, c.icon) << c.name;
        EXPECT_EQ(menu.Off, 1) << c.name;
        EXPECT_EQ(menu.On, 0) << c.name;
    }
}

TEST(IconMgr, WithoutATrayKeepsStateAndLogsOnce) {
    // The test needs a desktop with no system tray; anywhere else it is skipped.
    if (QSystemTrayIcon::isSystemTrayAvailable())
        GTEST_SKIP() << "this desktop has a notification area";
    TTestHome home;
    QWidget window;
    TIconMgr icons(&window);
    EXPECT_FALSE(icons.HasTrayIcon());
    // With no tray icon, the window passed in is still given an icon.
    EXPECT_FALSE(window.windowIcon().isNull());

    int normals = 0;
    // OnShowNormal runs only when ShowNormal really returns to normal.
    icons.OnShowNormal = [&] { ++normals; };
    icons.ShowWorking();
    icons.ShowMessageTip("Held");
    // The held tip makes this ShowNormal a no-op, so the counter stays at 0.
    icons.ShowNormal(); // held: no return to normal yet
    EXPECT_EQ(normals, 0);
    EXPECT_EQ(icons.Current().Tip, "Held");
    icons.ShowNormal();
    EXPECT_EQ(normals, 1);
    EXPECT_EQ(icons.Current().Tip, Normal);

    // Several Show calls were made without a tray, yet ErrorLog.txt holds exactly one line, and
    // that line names the missing notification area.
    std::string log = home.ReadFile("ErrorLog.txt");
    EXPECT_EQ(CountLines(log), 1u) << log;
    EXPECT_NE(log.find("No notification area"), std::string::npos) << log;
}

TEST(IconMgr, TrayMouseEventsBecomeSignals) {
    TTestHome home;
    TIconMgr icons;
    std::vector<std::string> seen;
    QObject::connect(&icons, &TIconMgr::LeftClicked, [&] { seen.push_back("left"); });
    QObject::connect(&icons, &TIconMgr::DoubleClicked, [&] { seen.push_back("double"); });
    QObject::connect(&icons, &TIconMgr::MenuRequested,
                     [&](const QPoint&) { seen.push_back("menu"); });
    // Trigger maps to LeftClicked, DoubleClick to DoubleClicked and Context to MenuRequested.
    // MiddleClick emits nothing, so exactly three entries are seen, in call order.
    icons.TrayActivated(QSystemTrayIcon::Trigger);
    icons.TrayActivated(QSystemTrayIcon::DoubleClick);
    icons.TrayActivated(QSystemTrayIcon::Context);
    icons.TrayActivated(QSystemTrayIcon::MiddleClick);
    EXPECT_EQ(seen, (std::vector<std::string>{"left", "double", "menu"}));
}

// Pictures 1 to 6 must each draw at widths 16, 22 and 24. At 24 pixels each must differ from every
// earlier one.
TEST(IconMgr, SixDistinctPicturesAtTraySizes) {
    std::vector<QImage> seen;
    for (int n = 1; n <= 6; ++n) {
        QIcon icon = TIconMgr::Picture(n);
        for (int size : {16, 22, 24}) {
            QImage image = icon.pixmap(size, size).toImage();
            // ASSERT ends the test here, because a null image has no width to compare.
            ASSERT_FALSE(image.isNull()) << "ICON" << n << " at " << size;
            EXPECT_EQ(image.width(), size) << "ICON" << n << " drawn for " << size;
        }
        QImage at24 = icon.pixmap(24, 24).toImage();
        for (const QImage& other : seen)
            EXPECT_NE(at24, other) << "ICON" << n << " looks like an earlier one";
        seen.push_back(at24);
    }
}

// Only .qss files in the Skins folder count as skins, so notes.txt is left out. The built-in
// Desert joins them, and the names are expected in alphabetical order.
TEST(Skins, ListsBuiltInAndFolderSkins) {
    TTestHome home;
    QDir().mkpath(QString::fromStdString(home.File("Skins")));
    home.WriteFile("Skins/Night.qss", "QWidget { color: white; }");
    home.WriteFile("Skins/Aqua.qss", "QWidget { color: blue; }");
    home.WriteFile("Skins/notes.txt", "not a skin");
    TSkinManager skins;
    // The default manager looks in the home's Skins folder.
    EXPECT_EQ(skins.SkinsFolder(), home.File("Skins"));
    EXPECT_EQ(skins.AvailableSkins(), (std::vector<std::string>{"Aqua", "Desert", "Night"}));

    // No folder at all: the built-in skin alone.
    TSkinManager bare(home.File("NoSuchFolder"));
    // A folder that does not exist gives the built-in skin alone.
    EXPECT_EQ(bare.AvailableSkins(), std::vector<std::string>{"Desert"});
}

// Installed programs bring skins in their shared folder; the user's own
// in the program folder come first.
TEST(Skins, TheSharedFolderAddsSkinsAndTheProgramFolderWins) {
    TTestHome home;
    QDir().mkpath(QString::fromStdString(home.File("Skins")));
    QDir().mkpath(QString::fromStdString(home.File("share/Skins")));
    home.WriteFile("Skins/Night.qss", "QWidget { color: white; }");
    home.WriteFile("share/Skins/night.qss", "QWidget { color: grey; }");
    home.WriteFile("share/Skins/Aqua.qss", "QWidget { color: blue; }");
    // With an empty first argument, the home's Skins folder is still read, as the white Night
    // sheet below shows. The shared folder is the third argument.
    TSkinManager skins("", nullptr, home.File("share/Skins"));
    // Night and night are one skin, listed once, even though they come from two folders.
    EXPECT_EQ(skins.AvailableSkins(), (std::vector<std::string>{"Aqua", "Desert", "Night"}));
    std::string skin;
    // StyleSheet fills its second argument with the listed name in its listed case, so "aqua"
    // comes back as "Aqua".
    EXPECT_EQ(skins.StyleSheet("Night", &skin), "QWidget { color: white; }");
    EXPECT_EQ(skin, "Night");
    EXPECT_EQ(skins.StyleSheet("aqua", &skin), "QWidget { color: blue; }");
    EXPECT_EQ(skin, "Aqua");
    // A build tree's programs have no shared folder.
    EXPECT_EQ(TSkinManager::InstalledSkinsFolder(), "");
}

// Apply returns the skin it applied, makes it CurrentSkin and sets it as the application's style
// sheet. Across the steps, Changed is emitted only when the applied skin differs from the one
// before, and never on the first Apply.
TEST(Skins, ApplyChoosesTheSheetAndSignalsChanges) {
    TTestHome home;
    QDir().mkpath(QString::fromStdString(home.File("Skins")));
    const std::string night = "QWidget { background-color: #101018; color: #e0e0e0; }";
    home.WriteFile("Skins/Night.qss", night);
    home.WriteFile("Outside.qss", "QWidget { color: red; }");
    TSkinManager skins;
    // The Desert sheet is read before any Apply, so the application's sheet can be compared with
    // it whenever Desert is applied. An empty sheet would make that comparison prove nothing.
    std::string desert = skins.StyleSheet("Desert");
    ASSERT_FALSE(desert.empty());
    std::vector<std::string> changed;
    QObject::connect(&skins, &TSkinManager::Changed,
                     [&](const QString& skin) { changed.push_back(skin.toStdString()); });

    struct Step {
        std::string name;
        std::string applied;
        bool signalled;
    } steps[] = {
        {"Night", "Night", false}, // the first Apply restores the saved skin
        {"night", "Night", false}, // names match without regard to case
        {"Desert", "Desert", true},      {"Night", "Night", true},
        {"Missing", "Desert", true},     // an unknown skin falls back
        {"../Outside", "Desert", false}, // never a path out of the folder
        {"", "Desert", false},
    };
    for (const Step& step : steps) {
        size_t before = changed.size();
        EXPECT_EQ(skins.Apply(step.name), step.applied) << step.name;
        EXPECT_EQ(skins.CurrentSkin(), step.applied) << step.name;
        // Only Night's or Desert's sheet may be set, so the sheet in Outside.qss, outside the
        // folder, can never be applied.
        EXPECT_EQ(qApp->styleSheet().toStdString(), step.applied == "Night" ? night : desert)
            << step.name;
        EXPECT_EQ(changed.size() - before, step.signalled ? 1u : 0u) << step.name;
        if (step.signalled && !changed.empty()) {
            EXPECT_EQ(changed.back(), step.applied);
        }
    }
    // Clears the style sheet so that later tests run unstyled.
    qApp->setStyleSheet(QString());
}

TEST(Skins, DesertParsesCleanly) {
    // Static because the handler lambda must not capture anything to convert to a function
    // pointer. It is cleared so that an earlier run leaves nothing in it.
    static std::vector<std::string> warnings;
    warnings.clear();
    QtMessageHandler old =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type != QtDebugMsg)
                warnings.push_back(text.toStdString());
        });
    TTestHome home;
    TSkinManager skins;
    skins.Apply("Desert");
    QPushButton button("Styled");
    // Polishing and grabbing the button make Qt parse and draw the Desert sheet, so any complaint
    // about it is emitted now.
    button.ensurePolished();
    button.grab();
    // The old handler is restored before the checks so that later Qt messages are not captured.
    qInstallMessageHandler(old);
    qApp->setStyleSheet(QString());
    for (const std::string& w : warnings)
        EXPECT_EQ(w.find("style"), std::string::npos) << w;
}

namespace {

// Collects the URLs QDesktopServices would open, so no real viewer starts. setUrlHandler calls the
// slot by name, so Open must be a slot and the class needs moc, hence the IconMgrTest.moc include
// at the end.
class TUrlCatcher : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> Opened;
public slots:
    void Open(const QUrl& url) { Opened.push_back(url); }
};

} // namespace

TEST(Help, OpensTheProgramFoldersPageAtTheContext) {
    TTestHome home;
    TUrlCatcher catcher;
    // Every file URL goes to the catcher until it is unset below, before the checks.
    QDesktopServices::setUrlHandler("file", &catcher, "Open");
    home.WriteFile(HelpFileName, "an old page");

    // Each context opens the help file with a "ctx" fragment followed by its number.
    EXPECT_TRUE(ShowHelpContext(150));
    EXPECT_TRUE(ShowHelpContext(60));
    QDesktopServices::unsetUrlHandler("file");

    ASSERT_EQ(catcher.Opened.size(), 2u);
    EXPECT_EQ(catcher.Opened[0].toLocalFile().toStdString(), home.File(HelpFileName));
    EXPECT_EQ(catcher.Opened[0].fragment().toStdString(), "ctx150");
    EXPECT_EQ(catcher.Opened[1].fragment().toStdString(), "ctx60");

    // The outdated page was replaced by this build's, which has every context.
    std::string page = home.ReadFile(HelpFileName);
    // The replaced page must have an anchor id for each context the program uses.
    for (int context : {10, 60, 70, 150})
        EXPECT_NE(page.find("id=\"ctx" + std::to_string(context) + "\""), std::string::npos)
            << context;
}

#include "IconMgrTest.moc"
