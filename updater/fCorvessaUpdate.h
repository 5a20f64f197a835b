#pragma once
// The updater's window "Corvessa Update": it fetches "Information.rtf" from
// the update site, decides from its header block which update files the
// installed client needs, fetches and checks them, installs them and starts
// the client again. Started by the client, once a day with "SILENT"
// (scheduled) and from its menu without (manual).

#include "updater/uUpdateInfo.h"
#include "updater/uUpdateSignature.h"
#include "updater/uWinInet.h"

#include <QLocale>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QButtonGroup;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QStackedWidget;
class QStatusBar;
class QToolButton;
class TBigHint;
class TClock;
class TPrompter;
class TRZEditValue;
class TSkinManager;

struct TUpdaterOptions {
    // The data files ("Updater.ini", "Information.rtf", the client's
    // settings); the program folder of the three programs when empty.
    std::string AppFolder;
    // Where the programs are and where update files go; the updater's own
    // folder when empty.
    std::string ProgramFolder;
    TClock* Clock = nullptr;       // the system clock when none
    TPrompter* Prompter = nullptr; // the program's prompter when none
    // The pauses of the no-connection notice; the event loop runs for the
    // time when none.
    std::function<void(int ms)> Pause;
    // Whose short date format "Updater.ini" uses; the system's when none.
    std::optional<QLocale> Locale;
    // The build's own update site (kUpdateSite), or empty when the build
    // has none; the build's setting when not given.
    std::optional<std::string> BuiltInSite;
    // Whether the programs were installed under a prefix (a package), so
    // that the package manager replaces them; from the program folder's
    // place when not given.
    std::optional<bool> InstalledPrograms;
};

// What the window says when there is no update site to ask, and when a
// package manager, not the updater, replaces the programs.
inline constexpr char kNoUpdateSiteText[] =
    "This build of Corvessa has no update site, so it cannot look for updates.";
inline constexpr char kPackagedProgramsText[] =
    "The package manager updates the programs of this installation: here you find the "
    "news, and data files are fetched.";
inline constexpr char kProgramsFromPackageText[] =
    "New programs are out: your package manager installs them.";

// An up-down control bound to an edit control: its arrows step the edit's
// number within a range.
class TUpDown : public QWidget {
public:
    TUpDown(TRZEditValue* associate, int min, int max, QWidget* parent = nullptr);
    int Position() const { return Position_; }
    void SetPosition(int position);
    void Click(int step);

private:
    TRZEditValue* Associate_;
    int Min_, Max_;
    int Position_ = 0;
};

class TCorvessaUpdate : public QWidget {
    Q_OBJECT
public:
    using TOptions = TUpdaterOptions;
    explicit TCorvessaUpdate(TOptions options = {});
    // Saves the settings, unless the program ended before it knew its
    // folder (no connection).
    ~TCorvessaUpdate() override;

    // The start-up decision for the command line (without the program
    // name). False when the program is to end at once: no connection, a
    // scheduled run that is not due, or scheduled runs switched off.
    bool FormCreate(const std::vector<std::string>& args);
    // Shows the window as start-up decided: minimised for a scheduled run
    // with hidden screens, whose check then starts by itself.
    void ShowForm();

    void CheckAndUpdate();
    // Fetches site + urlPath into folder/localName, with its signature
    // checked before it takes that name.
    void Download(const std::string& urlPath, const std::string& folder,
                  const std::string& localName, const TDownloadProgress& onProgress);
    void Install(const std::string& file);
    void CloseClient();
    void RestartClient();
    void ShowProgress(int status);
    void ShowLastInfo(const std::string& version, int date);
    void ShowInformation();
    void LoadSettings();
    void SaveSettings();
    void LoadSkin();
    void FormActivate();
    void evAutoDaysChange();
    void Button1Click();
    void Button2Click();
    void Button3Click();

    // The site's base address, ending in "/".
    const std::string& SiteBase() const { return SiteBase_; }
    std::string StatusText() const;
    std::vector<std::string> News() const;
    bool StartsMinimized() const { return StartMinimized_; }
    const std::string& ProgramFolder() const { return Options_.ProgramFolder; }
    bool InstalledPrograms() const { return *Options_.InstalledPrograms; }
    // Where update files go: beside the programs, or into the data folder
    // when a package manager keeps the programs.
    std::string UpdateFolder() const;

    // --- state ---
    std::unique_ptr<TWinInet> Inet;
    std::string ProgramName;
    std::string InstalledVersion;
    std::string AppFolder; // empty until start-up has come past the connection check
    std::string LastVersion;
    int LastChecked = 0;
    bool Silent = false;
    std::unique_ptr<TBigHint> Hint;
    bool ClientClosed = false;

    // --- controls ---
    QLabel* lLastChecked = nullptr;
    QLabel* lLastVersion = nullptr;
    QLabel* lScheduledUpdate = nullptr;
    // Why the window cannot do all it offers: no update site, or programs
    // that a package manager keeps. Hidden when neither holds.
    QLabel* lNote = nullptr;
    QLabel* Label1 = nullptr;
    QPlainTextEdit* RichEdit1 = nullptr;
    // The panel with the buttons and the options, and in its place during
    // a download the progress bar (the status bar says which file).
    QStackedWidget* PanelArea = nullptr;
    QWidget* Panel1 = nullptr;
    QWidget* DownloadPage = nullptr;
    QProgressBar* ProgressBar1 = nullptr;
    QPushButton* Button1 = nullptr;
    QPushButton* Button3 = nullptr;
    QPushButton* Button2 = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    TRZEditValue* evAutoDays = nullptr;
    TUpDown* UpDown1 = nullptr;
    QGroupBox* rgVisibleUpdate = nullptr;
    QButtonGroup* rgVisibleUpdateItems = nullptr;
    QStatusBar* StatusBar1 = nullptr;
    QLabel* StatusText1 = nullptr;

    // "Hide Auto-Update Screens?": 0 NO, 1 YES.
    int VisibleUpdateIndex() const;
    void SetVisibleUpdateIndex(int index);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

private:
    void BuildWindow();
    // Greys out what cannot work without an update site, and says why.
    void ShowLimits();
    void Status(const std::string& text);
    void SetNews(const std::vector<std::string>& lines);
    TUpdateKey UpdateKey() const;
    void FormClose();
    TClock& Clock() const { return *Clock_; }
    TPrompter& Prompter() const { return *Prompter_; }
    QLocale Locale() const;
    int Today() const;

    TOptions Options_;
    TClock* Clock_;
    TPrompter* Prompter_;
    TUpdaterSettings Settings_;
    std::string SiteBase_;
    TSkinManager* SkinManager_ = nullptr;
    bool StartMinimized_ = false;
    bool Checking_ = false;
    bool NewInstallationShown_ = false;
};
