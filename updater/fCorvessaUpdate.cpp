/*
 * The updater window and its work. The constructor fills in defaults and builds the widgets.
 * FormCreate then picks the site, gives up early when it cannot be reached or a scheduled run is
 * not due, loads the skin and Updater.ini, and either queues a hidden check or shows the stored
 * news. CheckAndUpdate fetches Information.rtf, plans and vets the file list, and passes each file
 * through Download, which verifies its signature before renaming it into place, and then through
 * Install, which stops the client first. Closing the window starts the client again if Install
 * stopped it, and the destructor writes the settings back.
 */
#include "updater/fCorvessaUpdate.h"

#include "client/shell/uSkins.h"
#include "platform/AppFolder.h"
#include "platform/AtomicFile.h"
#include "platform/ClientQuit.h"
#include "platform/Clock.h"
#include "platform/ErrorLog.h"
#include "platform/Events.h"
#include "platform/IniFile.h"
#include "platform/Prompter.h"
#include "platform/Pump.h"
#include "shared/RZEditValue.h"
#include "shared/uRZUtil.h"
#include "shared/uUpdateSite.h"
#include "updater/uHints.h"
#include "updater/uRtfText.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QDir>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

const char kInformationFile[] = "Information.rtf";
const char kSettingsFile[] = "Updater.ini";
const char kClientSettingsFile[] = "CorvessaClient.Ini";
const char kClientProgram[] = "CorvessaClient";
// Name of the client's single-instance lock; CloseClient waits until nobody holds it.
const char kClientInstanceLock[] = "PalvenorRunning";
// The name a new copy of the running updater is given; per the comment in Install, the client puts
// it in place on its next start.
const char kUpdaterReplacement[] = "UpdateCorvessa.eee";
// What an installer is told when the screens of scheduled updates are
// hidden.
const char kInstallerSilentArgument[] = "--silent";
// A signature is 64 bytes; anything much longer is not one.
constexpr size_t kMaxSignatureBytes = 1024;

// Returns the same pointer, so a widget can be made, named and stored in one expression; the
// object names are what the style sheet selector in BuildWindow matches.
template <typename T> T* Named(T* widget, const char* name) {
    widget->setObjectName(name);
    return widget;
}

// The hourglass for as long as the object lives.
struct TWaitCursor {
    // Qt keeps override cursors on a stack, so nested waits (Install's inside CheckAndUpdate's)
    // each undo only their own.
    TWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~TWaitCursor() { QApplication::restoreOverrideCursor(); }
};

// A start that fails is not reported to the user; the error log says why.
void StartProgram(const std::string& program, const QStringList& arguments,
                  const std::string& folder) {
    QProcess process;
    process.setProgram(QString::fromStdString(program));
    process.setArguments(arguments);
    process.setWorkingDirectory(QString::fromStdString(folder));
    // startDetached lets the program outlive this process; the local QProcess only carries the
    // settings for the start.
    if (!process.startDetached())
        WriteErrorLog("Cannot start " + program + ": " + process.errorString().toStdString());
}

// Reads until Read returns 0, but stops once more than kMaxSignatureBytes have arrived, so at most
// kMaxSignatureBytes plus one block is held; whatever was read is judged later by VerifySignature.
std::string ReadSignature(TWinInet& inet) {
    std::string signature;
    char block[TWinInet::BlockSize];
    while (size_t n = inet.Read(block, sizeof block)) {
        signature.append(block, n);
        if (signature.size() > kMaxSignatureBytes)
            break;
    }
    return signature;
}

} // namespace

// --- the up-down control ---

TUpDown::TUpDown(TRZEditValue* associate, int min, int max, QWidget* parent)
    : QWidget(parent), Associate_(associate), Min_(min), Max_(max) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The up arrow adds 1 and the down arrow subtracts 1; auto-repeat sends clicked again for as
    // long as an arrow is held.
    for (auto [arrow, step] : {std::pair{Qt::UpArrow, 1}, std::pair{Qt::DownArrow, -1}}) {
        auto* button = new QToolButton(this);
        button->setArrowType(arrow);
        button->setAutoRepeat(true);
        button->setFixedSize(16, 11);
        // step gets its own capture because a structured binding cannot be captured by a lambda
        // before C++20.
        connect(button, &QToolButton::clicked, this, [this, step = step] { Click(step); });
        layout->addWidget(button);
    }
}

void TUpDown::SetPosition(int position) {
    // Keeps the position in [Min_, Max_]: for UpDown1 (0 to 30), 35 becomes 30 and -1 becomes 0.
    Position_ = std::clamp(position, Min_, Max_);
}

void TUpDown::Click(int step) {
    // The arrows start from what the edit shows, which the user may have
    // typed meanwhile.
    SetPosition(Associate_->IntValue() + step);
    // Written back after clamping: with 30 shown, the up arrow gives 31, which is clamped, so the
    // edit stays at 30.
    Associate_->SetIntValue(Position_);
}

// --- the window ---

TCorvessaUpdate::TCorvessaUpdate(TOptions options)
    : QWidget(nullptr), Options_(std::move(options)),
      Clock_(Options_.Clock ? Options_.Clock : &TClock::System()),
      Prompter_(Options_.Prompter ? Options_.Prompter : &AppPrompter()) {
    // Each empty or unset option gets its default here, so the rest of the class reads Options_
    // without checking it.
    if (Options_.AppFolder.empty())
        Options_.AppFolder = ::AppFolder();
    if (Options_.ProgramFolder.empty())
        Options_.ProgramFolder = ExecutableFolder();
    if (!Options_.BuiltInSite)
        Options_.BuiltInSite = kUpdateSiteReal ? std::string(kUpdateSite) : std::string();
    if (!Options_.InstalledPrograms)
        Options_.InstalledPrograms = IsInstalledProgramFolder(Options_.ProgramFolder);
    setObjectName("CorvessaUpdate");
    BuildWindow();
}

// AppFolder is only set once FormCreate gets past the site check, so runs that ended before that
// write no settings.
TCorvessaUpdate::~TCorvessaUpdate() {
    // FormDestroy.
    if (!AppFolder.empty())
        SaveSettings();
    Hint.reset();
    Inet.reset();
}

void TCorvessaUpdate::BuildWindow() {
    setWindowTitle("Corvessa Update");
    auto* layout = new QVBoxLayout(this);

    auto* top = new QHBoxLayout;
    auto* last = new QVBoxLayout;
    lLastChecked = Named(new QLabel(this), "lLastChecked");
    lLastVersion = Named(new QLabel(this), "lLastVersion");
    last->addWidget(lLastChecked);
    last->addWidget(lLastVersion);
    top->addLayout(last);
    top->addStretch();
    lScheduledUpdate = Named(new QLabel("Scheduled Update", this), "lScheduledUpdate");
    lScheduledUpdate->setStyleSheet(
        "QLabel#lScheduledUpdate { background: yellow; color: black; padding: 2px 6px; }");
    QFont bold = lScheduledUpdate->font();
    bold.setBold(true);
    lScheduledUpdate->setFont(bold);
    lScheduledUpdate->hide();
    top->addWidget(lScheduledUpdate, 0, Qt::AlignTop);
    layout->addLayout(top);

    lNote = Named(new QLabel(this), "lNote");
    lNote->setWordWrap(true);
    lNote->hide();
    layout->addWidget(lNote);

    Label1 = Named(new QLabel("Current Messages", this), "Label1");
    layout->addWidget(Label1);
    RichEdit1 = Named(new QPlainTextEdit(this), "RichEdit1");
    RichEdit1->setReadOnly(true);
    layout->addWidget(RichEdit1, 1);

    PanelArea = Named(new QStackedWidget(this), "PanelArea");
    Panel1 = Named(new QWidget(PanelArea), "Panel1");
    auto* panel = new QHBoxLayout(Panel1);
    panel->setContentsMargins(0, 0, 0, 0);
    auto* buttons = new QVBoxLayout;
    // A doubled ampersand shows as one; a single one would mark a shortcut letter.
    Button1 = Named(new QPushButton("Check && Update", Panel1), "Button1");
    Button1->setToolTip("Check and Update only if necessary");
    Button3 = Named(new QPushButton("Force Re-Update", Panel1), "Button3");
    Button3->setToolTip("Re-update even if current");
    Button2 = Named(new QPushButton("Quit", Panel1), "Button2");
    Button2->setToolTip("Exit this Dialog");
    for (QPushButton* b : {Button1, Button3, Button2})
        buttons->addWidget(b);
    buttons->addStretch();
    panel->addLayout(buttons);

    GroupBox1 = Named(new QGroupBox("Automatic Update Options", Panel1), "GroupBox1");
    auto* options = new QVBoxLayout(GroupBox1);
    auto* every = new QHBoxLayout;
    every->addWidget(new QLabel("Automatic Update every ", GroupBox1));
    evAutoDays = Named(new TRZEditValue(GroupBox1), "evAutoDays");
    evAutoDays->setToolTip("Set Automatic Update Interval.  Set Zero for no automatic updating,");
    evAutoDays->setFixedWidth(40);
    evAutoDays->SetPrompter(Prompter_);
    every->addWidget(evAutoDays);
    // The arrows move the interval between 0 and 30 days.
    UpDown1 = new TUpDown(evAutoDays, 0, 30, GroupBox1);
    UpDown1->setObjectName("UpDown1");
    every->addWidget(UpDown1);
    every->addWidget(new QLabel("Day(s)", GroupBox1));
    every->addStretch();
    options->addLayout(every);
    rgVisibleUpdate =
        Named(new QGroupBox("Hide Auto-Update Screens?", GroupBox1), "rgVisibleUpdate");
    rgVisibleUpdate->setToolTip("Suppress Update Installation Screens");
    auto* choices = new QHBoxLayout(rgVisibleUpdate);
    // Button ids follow the order of the items: 0 is NO and 1 is YES, and VisibleUpdateIndex() ==
    // 1 is what means the screens are hidden.
    rgVisibleUpdateItems = new QButtonGroup(rgVisibleUpdate);
    int id = 0;
    for (const char* item : {"NO", "YES"}) {
        auto* radio = new QRadioButton(item, rgVisibleUpdate);
        rgVisibleUpdateItems->addButton(radio, id++);
        choices->addWidget(radio);
    }
    choices->addStretch();
    options->addWidget(rgVisibleUpdate);
    panel->addWidget(GroupBox1, 1);
    PanelArea->addWidget(Panel1);

    DownloadPage = Named(new QWidget(PanelArea), "DownloadPage");
    auto* download = new QVBoxLayout(DownloadPage);
    download->addStretch();
    ProgressBar1 = Named(new QProgressBar(DownloadPage), "ProgressBar1");
    download->addWidget(ProgressBar1);
    download->addStretch();
    PanelArea->addWidget(DownloadPage);
    PanelArea->setCurrentWidget(Panel1);
    layout->addWidget(PanelArea);

    StatusBar1 = Named(new QStatusBar(this), "StatusBar1");
    StatusText1 = Named(new QLabel(StatusBar1), "StatusText1");
    StatusBar1->addWidget(StatusText1, 1);
    StatusBar1->setSizeGripEnabled(false);
    layout->addWidget(StatusBar1);

    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
    connect(Button3, &QPushButton::clicked, this, [this] { Button3Click(); });
    connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
    connect(evAutoDays, &TRZEditValue::OnChange, this, [this] { evAutoDaysChange(); });
    // Checks NO, so VisibleUpdateIndex never reads -1 (no button checked) before the settings are
    // loaded.
    SetVisibleUpdateIndex(0);
    resize(560, 470);
}

int TCorvessaUpdate::VisibleUpdateIndex() const {
    return rgVisibleUpdateItems->checkedId();
}

void TCorvessaUpdate::SetVisibleUpdateIndex(int index) {
    // Stored values out of range are pulled to the nearest choice: 5 checks YES and -3 checks NO.
    if (QAbstractButton* b = rgVisibleUpdateItems->button(std::clamp(index, 0, 1)))
        b->setChecked(true);
}

QLocale TCorvessaUpdate::Locale() const {
    // The locale the settings file is read and written with; a caller may fix one, and otherwise
    // the system's is used.
    return Options_.Locale ? *Options_.Locale : QLocale::system();
}

int TCorvessaUpdate::Today() const {
    // Days are whole numbers from the clock, so intervals are plain differences, as in the
    // schedule check of FormCreate; DayDate turns one back into a date.
    return Clock().Today();
}

void TCorvessaUpdate::Status(const std::string& text) {
    StatusText1->setText(QString::fromStdString(text));
}

std::string TCorvessaUpdate::StatusText() const {
    return StatusText1->text().toStdString();
}

void TCorvessaUpdate::SetNews(const std::vector<std::string>& lines) {
    QStringList text;
    for (const std::string& line : lines)
        text << QString::fromStdString(line);
    // Lines are joined with '\n', and News splits them back the same way.
    RichEdit1->setPlainText(text.join('\n'));
}

std::vector<std::string> TCorvessaUpdate::News() const {
    std::vector<std::string> lines;
    QString text = RichEdit1->toPlainText();
    // An empty edit gives no lines rather than one empty line, so SetNews({}) followed by News()
    // gives an empty list, and so does a list holding a single empty line.
    if (text.isEmpty())
        return lines;
    for (const QString& line : text.split('\n'))
        lines.push_back(line.toStdString());
    return lines;
}

// --- start-up ---

bool TCorvessaUpdate::FormCreate(const std::vector<std::string>& args) {
    // The schedule marker is the second argument, trimmed and compared without regard to ASCII
    // case, so "PROGRAM;VERSION silent" counts; with one argument or none, the run is manual.
    const bool scheduled = args.size() > 1 && SameTextAscii(TrimText(args[1]), "SILENT");
    // 1. The site to ask is the one "Updater.ini" names, read before
    // anything else; the settings proper are loaded only after the check.
    SiteBase_ = UpdateSiteBase(
        TIniFile(JoinPath(Options_.AppFolder, kSettingsFile)).ReadString("Main", "Update Site", ""),
        *Options_.BuiltInSite, !Options_.BuiltInSite->empty());
    // Made even without a site, so Inet is set for Download and ShowProgress once FormCreate has
    // run.
    Inet = std::make_unique<TWinInet>();
    if (SiteBase_.empty()) {
        // Nothing to ask: a scheduled run ends without a word, since its
        // daily "no connection" would only ever alarm; a manual one opens
        // and says why it cannot check.
        if (scheduled)
            return false;
    } else if (!Inet->IsConnected(SiteBase_)) {
        Hint = std::make_unique<TBigHint>("INTERNET CONNECTION not available for Corvessa update.",
                                          10, 0);
        // Eleven blinks with one-second waits give the eleven-second notice; Options_.Pause, when
        // given, replaces the wait that pumps events.
        for (int i = 0; i < 11; ++i) {
            Hint->Blink();
            if (Options_.Pause)
                Options_.Pause(1000);
            else
                PumpFor(1000);
        }
        Hint.reset();
        // Returning false means main shows no window and ends with 0, and because AppFolder is
        // still empty, the destructor saves nothing.
        return false;
    }

    // 2.
    AppFolder = Options_.AppFolder;
    // The program folder becomes the working directory for the rest of the run.
    QDir::setCurrent(QString::fromStdString(AppFolder));
    LoadSkin();
    // The skin is applied first; then Updater.ini supplies the dates, the interval and the
    // visibility choice the window shows.
    LoadSettings();

    // 3.
    Silent = false;
    if (!args.empty()) {
        std::string rest = args[0], program;
        // NextToken splits the first argument at ';', giving the program name before it and the
        // version after it, both trimmed.
        NextToken(rest, ';', program);
        ProgramName = TrimText(program);
        InstalledVersion = TrimText(rest);
        // Only a run given PROGRAM;VERSION can be scheduled; the buttons reset Silent later.
        Silent = scheduled;
    }

    // 4.
    if (Silent) {
        int days = evAutoDays->IntValue();
        if (days == 0)
            return false;
        // Example: LastChecked 100, an interval of 7 days and today 106 give 6 < 7, so nothing
        // runs; on day 107 the check goes ahead. LastChecked 0 (never checked) always goes ahead.
        if (LastChecked > 0 && Today() - LastChecked < days)
            return false;
        lScheduledUpdate->show();
    }

    // 5.
    ShowLastInfo(LastVersion, LastChecked);

    // 6.
    if (Silent && VisibleUpdateIndex() == 1) {
        StartMinimized_ = true;
        // Queued, so the check starts only once main has shown the minimised window and app.exec
        // runs the event loop.
        QMetaObject::invokeMethod(this, &TCorvessaUpdate::CheckAndUpdate, Qt::QueuedConnection);
    } else {
        // A visible run shows the news from the last check's Information.rtf and waits for a
        // button.
        ShowInformation();
    }
    ShowLimits();
    return true;
}

void TCorvessaUpdate::ShowLimits() {
    const bool noSite = SiteBase_.empty();
    // Without a site, the note and the status say so and the check controls are disabled; with a
    // site, a package-installed program only gets the note. When both apply, the no-site text is
    // the one shown.
    if (noSite) {
        lNote->setText(kNoUpdateSiteText);
        Status(kNoUpdateSiteText);
    } else if (InstalledPrograms()) {
        lNote->setText(kPackagedProgramsText);
    }
    lNote->setVisible(noSite || InstalledPrograms());
    for (QWidget* w : std::initializer_list<QWidget*>{Button1, Button3, GroupBox1})
        w->setEnabled(!noSite);
}

std::string TCorvessaUpdate::UpdateFolder() const {
    // A package-installed copy receives update files in the data folder, leaving its program
    // folder to the package manager (see step 4 of CheckAndUpdate).
    return InstalledPrograms() ? AppFolder : ProgramFolder();
}

void TCorvessaUpdate::ShowForm() {
    // StartMinimized_ is set only on the hidden scheduled path of FormCreate.
    if (StartMinimized_)
        showMinimized();
    else
        show();
}

bool TCorvessaUpdate::event(QEvent* e) {
    // Every activation calls FormActivate, which decides by itself whether to act.
    if (e->type() == QEvent::WindowActivate)
        FormActivate();
    return QWidget::event(e);
}

void TCorvessaUpdate::FormActivate() {
    // Once a run: the message box itself gives the activation back to the
    // window when it closes. A scheduled run with hidden screens asks the
    // user nothing of the kind, and a build without an update site has no
    // update to recommend.
    if (LastChecked != 0 || NewInstallationShown_ || StartMinimized_ || isMinimized() ||
        SiteBase_.empty())
        return;
    // LastChecked 0 is taken as a new installation; the flag is set before ShowMessage, so any
    // activation while or after the box is open finds it set.
    NewInstallationShown_ = true;
    Prompter().ShowMessage("Yours appears to be a new installation.\r\n"
                           "An update at this time is strongly recommended.\r\n\r\n"
                           "This is also a good time to select your\r\n"
                           "auto-update options on this screen.");
}

void TCorvessaUpdate::closeEvent(QCloseEvent* e) {
    // Every way of closing (Quit, the title bar, a scheduled run's own close) goes through
    // FormClose.
    FormClose();
    QWidget::closeEvent(e);
}

void TCorvessaUpdate::FormClose() {
    // Starts the client again only when Install stopped it during this run.
    RestartClient();
}

// --- settings ---

void TCorvessaUpdate::LoadSettings() {
    Settings_.Load(JoinPath(AppFolder, kSettingsFile), Locale(), Today(), ProgramName);
    LastChecked = Settings_.LastChecked;
    LastVersion = Settings_.LastVersion;
    SetVisibleUpdateIndex(Settings_.VisibleUpdate);
    evAutoDays->SetIntValue(Settings_.AutoUpdateDays);
    UpDown1->SetPosition(evAutoDays->IntValue());
    // Called directly, so the visibility choice is enabled or disabled to match the loaded
    // interval.
    evAutoDaysChange();
}

// The values the window holds are copied into Settings_ just before saving, so changes made in the
// controls are kept.
void TCorvessaUpdate::SaveSettings() {
    Settings_.LastChecked = LastChecked;
    Settings_.LastVersion = LastVersion;
    Settings_.LastProgram = ProgramName;
    Settings_.VisibleUpdate = VisibleUpdateIndex();
    Settings_.AutoUpdateDays = evAutoDays->IntValue();
    try {
        Settings_.Save(JoinPath(AppFolder, kSettingsFile), Locale());
    } catch (const std::exception& e) {
        WriteErrorLog(std::string("Cannot save the update settings: ") + e.what());
    }
}

void TCorvessaUpdate::LoadSkin() {
    // Uses the skin named in the client's own settings file, or the default skin when none is
    // named.
    std::string skin = TIniFile(JoinPath(AppFolder, kClientSettingsFile))
                           .ReadString("LOCAL", "Current Skin", TSkinManager::DefaultSkin);
    // Created once, with the window as its parent, which deletes it; a later LoadSkin reuses it.
    if (!SkinManager_)
        SkinManager_ = new TSkinManager(JoinPath(AppFolder, "Skins"), this);
    SkinManager_->Apply(skin);
}

void TCorvessaUpdate::evAutoDaysChange() {
    // With 0 days there are no scheduled runs, so whether their screens are hidden does not
    // matter.
    rgVisibleUpdate->setEnabled(evAutoDays->IntValue() != 0);
}

// --- what the window shows ---

void TCorvessaUpdate::ShowLastInfo(const std::string& version, int date) {
    // Day 0 stands for never checked; other days are shown as month/day/year.
    QString checked = date == 0 ? QString("Never") : DayDate(date).toString("MM/dd/yyyy");
    lLastChecked->setText("Last Checked: " + checked);
    lLastVersion->setText("Last Version: " + QString::fromStdString(version));
}

void TCorvessaUpdate::ShowInformation() {
    std::string document;
    // A missing or unreadable file leaves the news as it is.
    if (!ReadWholeFile(JoinPath(AppFolder, kInformationFile), document))
        return;
    std::vector<std::string> lines = RtfTextLines(document);
    try {
        RemoveHeaderBlock(lines);
    } catch (const EUpdateError&) {
        // The header block ran to the end: nothing is left to show.
    }
    SetNews(lines);
}

void TCorvessaUpdate::ShowProgress(int status) {
    // A scheduled run shows no page or bar; only the progress calls (status 2) blink the notice,
    // and only when CheckAndUpdate has made one.
    if (Silent) {
        if (status == 2 && Hint)
            Hint->Blink();
        return;
    }
    switch (status) {
    case 0:
        // A range of 0 to 0 makes the bar a busy indicator with no value until a size is known.
        ProgressBar1->setRange(0, 0);
        ProgressBar1->setValue(0);
        PanelArea->setCurrentWidget(DownloadPage);
        break;
    case 1:
        PanelArea->setCurrentWidget(Panel1);
        break;
    default: {
        int64_t total = Inet ? Inet->ContentLength() : -1;
        if (total > 0) {
            // In thousandths, so sizes beyond the range of int still fit.
            ProgressBar1->setRange(0, 1000);
            // Example: 3,000,000 of 12,000,000 bytes gives 3,000,000,000 / 12,000,000 = 250
            // thousandths, a quarter of the bar; the product is taken in 64 bits and capped at
            // 1000. With no known length, the bar stays busy.
            ProgressBar1->setValue(static_cast<int>(
                std::min<int64_t>(1000, static_cast<int64_t>(Inet->BytesRead()) * 1000 / total)));
        }
        break;
    }
    }
    // The download holds the main thread: let the window paint, but take
    // no input until it is over.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

// --- the check ---

void TCorvessaUpdate::Button1Click() {
    // A click is always a visible run, so the window stays open when the check ends.
    Silent = false;
    CheckAndUpdate();
}

void TCorvessaUpdate::Button3Click() {
    // The substituted version stays for the rest of the run, so a later Check & Update also
    // re-updates.
    InstalledVersion = "xxx";
    Silent = false;
    CheckAndUpdate();
}

void TCorvessaUpdate::Button2Click() {
    close();
}

TUpdateKey TCorvessaUpdate::UpdateKey() const {
    // An empty setting falls back to the built-in key; one that is set but malformed is an error
    // and never falls back.
    if (Settings_.UpdateKey.empty())
        return BuiltInUpdateKey();
    TUpdateKey key;
    if (!ParseUpdateKey(Settings_.UpdateKey, key))
        throw EUpdateError("The Update Key in Updater.ini is not 64 hexadecimal digits;"
                           " nothing was fetched.");
    return key;
}

void TCorvessaUpdate::CheckAndUpdate() {
    // A click that the waits below let through while a check runs starts
    // no second one.
    if (Checking_ || SiteBase_.empty())
        return;
    // Cleared only after the wait cursor and the notice are gone.
    Checking_ = true;

    // 1.
    if (Silent)
        Hint = std::make_unique<TBigHint>("Updating Corvessa from Internet", 8, 100);
    std::string failure;
    {
        // The cursor is restored when this block ends, before any error message is shown.
        TWaitCursor cursor;
        try {
            UpdateKey(); // a key that does not parse stops the check before anything is fetched

            // 2.
            SetNews({});
            Status("Getting information");
            // Information.rtf goes to the data folder with no progress display, replacing the copy
            // ShowInformation reads.
            Download(kInformationFile, AppFolder, kInformationFile, {});

            // 3.
            Status("Getting Software Update File");
            std::string document;
            if (!ReadWholeFile(JoinPath(AppFolder, kInformationFile), document))
                throw EUpdateError(std::string("Cannot read ") + kInformationFile);
            std::vector<std::string> lines = RtfTextLines(document);
            // The whole document is shown first, header included; step 6 replaces it with the news
            // alone.
            SetNews(lines);

            // 4. Every name is checked before anything is fetched, so a bad
            // one leaves the program folder as it was.
            TUpdatePlan plan = PlanUpdate(lines, ProgramName, InstalledVersion);
            // Programs a package manager keeps are its to replace: a copy
            // put in their place would be overwritten by the next package,
            // or would replace a program the package manager checks.
            bool programsSkipped = false;
            if (InstalledPrograms()) {
                // Only files whose kind is not ikPlain (the updater, own programs, installers) are
                // dropped; plain data files stay, and programsSkipped remembers the drop for the
                // status text.
                std::erase_if(plan.Files, [&](const std::string& file) {
                    const bool program =
                        !file.empty() && PlanInstall(file).Kind != TInstallKind::ikPlain;
                    programsSkipped = programsSkipped || program;
                    return program;
                });
            }
            for (const std::string& file : plan.Files) {
                // Because the whole list is checked first, one refused name stops the run before
                // the first download.
                if (!file.empty() && !IsPlainFileName(file))
                    throw EUpdateError("REFUSED FILE NAME: " + file +
                                       " - an update file must be a plain file name;"
                                       " nothing was installed.");
            }

            // 5.
            if (plan.Files.empty())
                Status(programsSkipped ? kProgramsFromPackageText : "No updates required.");

            // 6.
            RemoveHeaderBlock(lines);
            SetNews(lines);

            // 7.
            for (const std::string& file : plan.Files) {
                if (file.empty())
                    continue;
                Status("Retrieving File: " + file + " Please be patient");
                // Each file is fetched into the update folder and installed before the next one is
                // fetched; a failure stops the loop, and files already installed stay installed.
                Download(file, UpdateFolder(), file, [this](int s) { ShowProgress(s); });
                Status("Installing Update");
                Install(file);
            }

            // 8.
            LastVersion = plan.LastVersion;
            ShowLastInfo(LastVersion, Today());
            Status(programsSkipped ? kProgramsFromPackageText : "SUCCESS");
            LastChecked = Today();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // 9. A download that failed half-way leaves the buttons back in
        // place.
        PanelArea->setCurrentWidget(Panel1);
        // The notice of a scheduled run goes in every case.
        Hint.reset();
    }
    Checking_ = false;
    // A scheduled run shows its error too, then closes below, which restarts the client through
    // FormClose.
    if (!failure.empty())
        Prompter().ShowMessage(failure, TMsgKind::Error);

    // 10.
    if (Silent)
        close();
}

void TCorvessaUpdate::Download(const std::string& urlPath, const std::string& folder,
                               const std::string& localName, const TDownloadProgress& onProgress) {
    // The URL is SiteBase_ followed directly by the name, and the signature sits at the same URL
    // plus ".sig".
    const std::string url = SiteBase_ + urlPath;
    const std::string target = JoinPath(folder, localName);
    // Site names never begin with a full stop, so this name is never one of
    // theirs.
    const std::string temp = JoinPath(folder, "." + localName + ".download");
    // Closes the URL and the session however each fetch block is left, so the signature fetch
    // starts from a closed session.
    struct TCloseAlways {
        TWinInet& Inet;
        ~TCloseAlways() {
            Inet.CloseUrl();
            Inet.CloseSession();
        }
    };
    // Every failure after the download removes the temporary file, so the target is either the old
    // file or the verified new one.
    auto discard = [&temp] {
        std::error_code ec;
        fs::remove(temp, ec);
    };
    // Prefixes the messages with the connection's last error number.
    auto code = [this] { return "(" + std::to_string(Inet->LastError()) + ") "; };

    try {
        TCloseAlways close{*Inet};
        Inet->OpenSession();
        Inet->OpenUrl(url);
        // Example: Information.rtf is fetched as .Information.rtf.download in the same folder, so
        // the rename below stays within one file system.
        Inet->DownloadToFile(temp, onProgress);
    } catch (const std::exception&) {
        discard();
        throw EUpdateError(code() + "ERROR RETRIEVING FILE: " + urlPath);
    }

    std::string signature;
    try {
        TCloseAlways close{*Inet};
        Inet->OpenSession();
        Inet->OpenUrl(url + ".sig");
        // The text is not judged here; VerifySignature decides whether it signs the file.
        signature = ReadSignature(*Inet);
    } catch (const std::exception&) {
        discard();
        throw EUpdateError(code() + "ERROR RETRIEVING SIGNATURE: " + urlPath +
                           ".sig - the file is not signed and was not used.");
    }

    std::string data;
    if (!ReadWholeFile(temp, data)) {
        discard();
        throw EUpdateError("(" + std::to_string(errno) + ") ERROR RETRIEVING FILE: " + urlPath);
    }
    // UpdateKey() is read again for each file; CheckAndUpdate has already made sure it parses.
    if (!VerifySignature(data, signature, UpdateKey())) {
        discard();
        throw EUpdateError("BAD SIGNATURE: " + urlPath +
                           " does not carry a valid signature of the update key"
                           " and was not used.");
    }

    // A file that replaces another keeps its permission bits (a program
    // stays a program).
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0)
        ::chmod(temp.c_str(), old.st_mode & 07777);
    std::error_code ec;
    // std::filesystem::rename replaces an existing target in one step, so the target name never
    // goes missing.
    fs::rename(temp, target, ec);
    if (ec) {
        discard();
        throw EUpdateError("(" + std::to_string(ec.value()) +
                           ") ERROR RETRIEVING FILE: " + urlPath);
    }
}

// Called once Download has put the file in place. It stops the client for every file, plain ones
// included, then acts on the kind PlanInstall gives.
void TCorvessaUpdate::Install(const std::string& file) {
    // 1.
    CloseClient();
    // 2.
    bool hidden = VisibleUpdateIndex() == 1;
    QStringList arguments;
    // Installers get the silent argument only when the user chose to hide the update screens.
    if (hidden)
        arguments << kInstallerSilentArgument;
    // 3.
    Status("Retrieving file. Please be patient.");
    TWaitCursor cursor;
    // 4. and 5.
    TInstallStep step = PlanInstall(file);
    const std::string folder = UpdateFolder();
    switch (step.Kind) {
    case TInstallKind::ikPlain:
        // A plain file is already in place after Download; returning skips the status line and the
        // date.
        return;
    case TInstallKind::ikUpdaterItself:
        // This program is running: the client puts the new one in place when
        // it starts next, which is when this window closes.
        if (file != kUpdaterReplacement) {
            // A file not already named as the replacement is renamed to that name in the update
            // folder.
            std::error_code ec;
            fs::rename(JoinPath(folder, file), JoinPath(folder, kUpdaterReplacement), ec);
        }
        break;
    // The file is put in place under the program name PlanInstall gave; a failure is only logged,
    // and the run goes on.
    case TInstallKind::ikOwnProgram:
        // The client is started again when the window closes; Configure when
        // the client needs it.
        if (!PutProgramInPlace(folder, step.Program))
            WriteErrorLog("Cannot put " + file + " in place as " + step.Program);
        break;
    case TInstallKind::ikInstaller:
        if (!PutProgramInPlace(folder, step.Program))
            WriteErrorLog("Cannot put " + file + " in place as " + step.Program);
        // The installer starts detached, with the update folder as its working directory; the
        // updater does not wait for it.
        StartProgram(JoinPath(folder, step.Program), arguments, folder);
        break;
    }
    Status(file + " installed");
    // Any install other than a plain file counts as today's check, even if the check fails later.
    LastChecked = Today();
}

void TCorvessaUpdate::CloseClient() {
    // The loop runs only when the client has a window; ClientClosed is set either way, so closing
    // this window starts the client in both cases.
    if (ClientWindowExists()) {
        // No time limit: nothing may be replaced under a running client.
        // It has ended when its window is gone and it has let go of its
        // single-instance lock; a client started again any earlier would
        // find the old one still there and refuse to run.
        bool asked = false;
        for (;;) {
            bool window = ClientWindowExists();
            // asked turns true only when the quit was posted, so a failed post is tried again on
            // the next pass, and a successful one is never repeated.
            if (window && !asked)
                asked = PostQuitToClient();
            if (!window && !TSingleInstanceLock::HeldByAnyone(kClientInstanceLock))
                break;
            // Pumps events between checks, so the window keeps painting while it waits.
            PumpFor(10);
        }
    }
    ClientClosed = true;
}

void TCorvessaUpdate::RestartClient() {
    // ClientClosed is cleared after the start, so a second close does not start another client.
    if (!ClientClosed)
        return;
    // The client starts from the program folder, with the data folder as its working directory.
    StartProgram(JoinPath(ProgramFolder(), kClientProgram), {}, AppFolder);
    ClientClosed = false;
}
