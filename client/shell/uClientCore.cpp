#include "client/shell/uClientCore.h"

#include "client/responses/uChallengeToken.h"
#include "client/server/uCentralClient.h"
#include "client/shell/uSessionBroker.h"
#include "client/shell/uUpdaterStart.h"

#include "client/incoming/uPopData3.h"
#include "client/outgoing/uSmtpSession.h"
#include "client/proxy/uBBSocket.h"
#include "client/proxy/uEngineHandler.h"
#include "client/responses/fRecruiterCore.h"
#include "client/responses/uWhitelist.h"
#include "client/server/uServerSettings.h"
#include "platform/AppException.h"
#include "platform/AppFolder.h"
#include "platform/AsciiText.h"
#include "platform/AtomicFile.h"
#include "platform/ClientQuit.h"
#include "platform/Clock.h"
#include "platform/ErrorLog.h"
#include "platform/IniFile.h"
#include "platform/Prompter.h"
#include "platform/Pump.h"
#include "platform/ScopedFlag.h"
#include "shared/uAccountVars.h"
#include "shared/uRZUtil.h"
#include "shared/uUpdateSite.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostInfo>
#include <QProcess>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utility>

namespace fs = std::filesystem;

namespace {

// SETUP re-checks the installed accounts and closes by itself; a run that
// takes longer than this has hung, and the client goes on without it.
constexpr int kSetupWaitMs = 120000;
// Configure signals just before it exits: once its process is gone, this
// long is allowed for the signal to show before the client stops waiting.
constexpr int kConfigureGraceMs = 1000;
// How often the interactive install's wait looks for the signal and for
// the installer.
constexpr int kConfigurePollMs = 10;
// How often the start-up's wait for Configure looks whether it still runs
// (the signal itself ends the wait at once).
constexpr int kConfigureCheckMs = 100;
// The listeners take connections from this machine only: a proxy open to
// the network would let anyone on the LAN use the user's mail accounts.
// Both loopbacks, since a mail program may try "localhost" as ::1 first
// (left out where the system has no IPv6).
const char kListenHost[] = "127.0.0.1,::1";
// How long a provider may take to answer a new connection before the mail
// program is told it cannot be reached. Tests shorten it with the
// environment variable CORVESSA_CONNECT_TIMEOUT_MS.
constexpr int kConnectTimeoutMs = 30000;
// Of each text for the diagnostic display, this much is shown at most
// (then its size), so a long chunk costs the display no more than a short
// one.
constexpr size_t kMaxDiagnosticText = 4096;

const char kConfigureName[] = "Configure";

// How the wait for the interactive installer ended.
enum TInstallWaitEnd { ewQuit = 0, ewSignalled = 1, ewGone = 2 };

// Whether a program started detached is still running.
bool ProcessAlive(qint64 pid) {
    if (pid <= 0)
        return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)
        return false;
    // A started program is not our child, and whoever inherits it may be
    // slow to reap it (or never do, as the first process of a container):
    // a zombie has ended all the same.
    std::string stat;
    if (!ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", stat))
        return true;
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

int ConnectTimeoutMs() {
    int ms = 0;
    const char* text = std::getenv("CORVESSA_CONNECT_TIMEOUT_MS");
    return text && ParseDecimalInt(text, 1, 3600000, ms) ? ms : kConnectTimeoutMs;
}

// The name the client gives in its own EHLO to the provider.
std::string HeloName() {
    const std::string name = QHostInfo::localHostName().toStdString();
    return name.empty() ? "localhost" : name;
}

// The error replies that tell a mail program why its connection is not
// served, in its own protocol.
std::string Pop3ErrorReply(const std::string& reason) {
    return "-ERR Corvessa: " + reason + "\r\n";
}

std::string SmtpErrorReply(const std::string& reason) {
    return "421 Corvessa: " + reason + "\r\n";
}

// The client may serve many connections at once; the soft limit of open
// files is often far below what the system allows the process.
void RaiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

// ---------------------------------------------------------------------------
// TSessionRegistry

void TSessionRegistry::Add(TPairData* session) {
    Sessions_.emplace_back(session);
}

std::vector<TPairData*> TSessionRegistry::Live() const {
    std::erase_if(Sessions_, [](const QPointer<TPairData>& s) { return s.isNull(); });
    std::vector<TPairData*> live;
    for (const QPointer<TPairData>& s : Sessions_)
        live.push_back(s.data());
    return live;
}

// ---------------------------------------------------------------------------
// TClientCore

TClientCore::TClientCore(TClientCoreOptions options)
    : Options_(std::move(options)), Clock_(Options_.Clock ? Options_.Clock : &TClock::System()),
      Prompter_(Options_.Prompter ? Options_.Prompter : &AppPrompter()) {
    if (Options_.ProgramFolder.empty())
        Options_.ProgramFolder = ExecutableFolder();
    setObjectName("ClientCore");
    Updater_ = new TUpdaterStart(Options_.ProgramFolder, *Clock_, this);
    OwnTray_.OnShowNormal = [this] { Updater_->AllowDailyCheck(); };
}

TClientCore::~TClientCore() {
    Shutdown();
}

std::string TClientCore::IniPath(const char* name) const {
    return JoinPath(AppFolder_, name);
}

bool TClientCore::Start(const std::vector<std::string>& args) {
    const std::string first = args.empty() ? std::string() : args.front();
    View_->ShowBusy(true);
    struct TNotBusy {
        TClientView* View;
        ~TNotBusy() { View->ShowBusy(false); }
    } notBusy{View_};

    Starting_ = true;
    struct TStarted {
        bool& Flag;
        ~TStarted() { Flag = false; }
    } started{Starting_};

    EnterProgramFolder();
    RaiseOpenFileLimit();
    // An exception that leaves an event handler is logged ("<class>:
    // <message>", with a beep) and the client goes on: the program's
    // handler does just that.
    DetermineVersion();
    if (!ClaimSingleInstance())
        return false;
    // Saves that a crash or a kill interrupted (of any of the programs)
    // left their temporary files; their writers are gone.
    RemoveUnfinishedSaves(AppFolder_);
    if (std::string note = RuntimeFolderNote(); !note.empty())
        Note(note);
    CreateTray();
    DiagnosticsShown_ = first == "SHOW";
    View_->ShowDiagnosticControls(DiagnosticsShown_);
    if (!CheckAccountFile())
        return false;
    RunConfigure(NoAccounts_ ? "PORTS" : "SETUP");
    LoadSettings();
    SettingsLoaded_ = true;
    if (!HasSomethingToServe())
        return Refuse(ceNothingToServe,
                      "Nothing to serve: there is no account in " + IniPath(kAccountsIniName) +
                          " and the server port test has not passed. Run Configure to test the "
                          "server ports and add an account.");
    PalvenorRunning_.Set();
    // The sessions get the challenge tokens through the broker.
    LoadChallengeTokens();
    StartCentralClient();
    WhitelistLoad();
    ReloadAccounts();
    if (!AccountsUnusable_.empty())
        return Refuse(ceFileUnusable, AccountsUnusable_);
    if (!ServesSomeAccount())
        return false;
    ShowPreviewAvailability();
    Updater_->Prepare(AppFolder_, VersionTag_, first == "UPDATED");
    return true;
}

// The program folder is the current directory from now on.
void TClientCore::EnterProgramFolder() {
    AppFolder_ = ::AppFolder();
    QDir::setCurrent(QString::fromStdString(AppFolder_));
}

void TClientCore::DetermineVersion() {
    VersionText_ = TrimText(GetFileVersionText());
    VersionTag_ = "CorvessaPE;" + VersionText_;
    View_->ShowVersion(VersionText_);
}

// One client at a time. The lock is the kernel's, so a client that crashed
// never blocks the next one.
bool TClientCore::ClaimSingleInstance() {
    InstanceLock_ = std::make_unique<TSingleInstanceLock>("PalvenorRunning");
    if (!InstanceLock_->TryAcquire()) {
        InstanceLock_.reset();
        return Refuse(ceAlreadyRunning, "Only one Corvessa Client can run at a time.", true);
    }
    InstanceOwner_ = true;
    QuitServer_ = new TClientQuitServer(this);
    connect(QuitServer_, &TClientQuitServer::QuitRequested, this, &TClientCore::RequestQuit);
    if (!QuitServer_->Listen())
        WriteErrorLog("Cannot open the local socket " + ClientSocketPath() +
                      "; Configure and UpdateCorvessa cannot ask this client to quit");
    return true;
}

void TClientCore::CreateTray() {
    if (TTrayIndicator* tray = View_->CreateTray()) {
        Tray_ = tray;
        Tray_->OnShowNormal = [this] { Updater_->AllowDailyCheck(); };
    }
    Accounts_.clear();
}

// A file that cannot be read ends the start before the installer runs: it
// cannot mend it, and the client would serve nothing.
bool TClientCore::CheckAccountFile() {
    const std::string path = IniPath(kAccountsIniName);
    if (std::string problem = AccountFileProblem(TIniFile(path, TIniFile::Once)); !problem.empty())
        return Refuse(ceFileUnusable, problem);
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    NoAccounts_ = ec || size == 0;
    return true;
}

std::string TClientCore::AccountFileProblem(const TIniFile& file) {
    if (file.Status() == TReadStatus::rsFailed)
        return "Cannot read " + file.FileName() + ": " + file.StatusText();
    // Text without a single section is something else than an account file
    // (written by another program, or damaged): serving none of it without
    // a word would look like a client that works.
    if (file.Status() == TReadStatus::rsRead && !file.Blank() && file.ReadSections().empty())
        return "Cannot use " + file.FileName() +
               ": it holds no account section, so it is no account file";
    return {};
}

bool TClientCore::Refuse(TClientExit code, const std::string& text, bool boxed) {
    ExitCode_ = code;
    Refusal_ = text;
    if (!boxed) {
        Note(text);
        return false;
    }
    Prompter().ShowMessage(text);
    // A box that nobody can see went to standard error already.
    if (!IsNonInteractive())
        std::fprintf(stderr, "Corvessa Client: %s\n", text.c_str());
    return false;
}

void TClientCore::Note(const std::string& text) {
    WriteErrorLog(text);
    std::fprintf(stderr, "Corvessa Client: %s\n", text.c_str());
}

std::string TClientCore::ServingSummary() const {
    auto port = [](int p) { return std::to_string(p); };
    std::string accounts;
    bool installed = false;
    for (const TAccountEntry& entry : Accounts_) {
        const TAccount* a = entry.Account.get();
        installed = installed || a;
        // One that is not served has said why on standard error.
        if (!entry.Served())
            continue;
        // The ports listened on (port 0 in the file lets the system choose).
        const int smtp = a->SmtpListener ? a->SmtpListener->Port() : a->SmtpPort;
        const int pop = a->PopListener ? a->PopListener->Port() : a->PopPort;
        // The IPv4 loopback stands for both: it is what mail programs are
        // told to use.
        accounts += "  \"" + entry.Name + "\": SMTP on 127.0.0.1:" + port(smtp) + " for " +
                    a->SmtpHost + ":" + port(a->OldSmtpPort ? a->OldSmtpPort : 25) +
                    ", POP3 on 127.0.0.1:" + port(pop) + " for " + a->PopHost + ":" +
                    port(a->OldPopPort ? a->OldPopPort : 110) + "\n";
    }
    std::string text = "Corvessa Client " + VersionText_ + ", program folder " + AppFolder_ + "\n";
    if (accounts.empty() && installed)
        text += "No account is served now.\n";
    else if (accounts.empty())
        text += "No account is installed, so nothing is served yet. Add one with the installer "
                "(Configure; ADD ACCOUNT in its window) or by hand in " +
                IniPath(kAccountsIniName) + " (see the README), then start the client again.\n";
    else
        text += "Serving (point the mail program at these local ports):\n" + accounts;
    const bool answering = Central_ && Central_->ServerState() == TCentralClient::ssReachable;
    text += "Central server: " + Settings_.Host + ", UDP ports " + port(Settings_.AuthPort) + ", " +
            port(Settings_.ForewardPort) + ", " + port(Settings_.VerifyPort) + ", " +
            port(Settings_.TrustPort) + (answering ? "" : " (not answering now)") + "\n";
    return text;
}

// Nothing to serve and no server to serve it with: the client ends.
bool TClientCore::HasSomethingToServe() const {
    return !NoAccounts_ || Settings_.PortTestPassed;
}

// The central server's requests, answered from the event loop, and the
// broker that carries the sessions' requests to it (and to the user, the
// sender of challenges, the preview window).
void TClientCore::StartCentralClient() {
    Central_ = std::make_unique<TCentralClient>(
        [this]() -> TServerSettings { return Settings_; },
        TCentralClient::Hooks{[this] { Tray_->ShowNormal(); },
                              [this] { Tray_->ShowNoConnection(); }});
    TSessionBroker::TParts parts;
    parts.Settings = &Settings_;
    parts.Tray = Tray_;
    parts.Central = Central_.get();
    parts.Recruiter = &Recruiter();
    parts.View = View_;
    parts.Questions = View_->ServerQuestions();
    parts.Prompter = Prompter_;
    parts.Whitelist = this;
    parts.Diagnostics = this;
    parts.Host = this;
    parts.Clock = Clock_;
    parts.Tokens = ChallengeKey_.get();
    parts.AppFolder = AppFolder_;
    parts.Serials = [this] { return GetAccountSerials(); };
    parts.ResponseMessagesOff = [this] { ResponseMessagesOff(); };
    Broker_ = std::make_unique<TSessionBroker>(std::move(parts));
}

void TClientCore::ShowPreviewAvailability() {
    View_->PreviewAvailabilityChanged(PreviewAvailable());
}

void TClientCore::RunConfigure(const std::string& argument) {
    ConfigReady_.Reset();
    qint64 pid = 0;
    if (!StartConfigure(argument, "The client goes on with the accounts installed so far.", pid))
        return;
    // No messages are processed here: the client has nothing to show yet.
    // The wait ends when Configure signals, when it ends without signalling,
    // or, for the hidden re-check, after a bound.
    QElapsedTimer running;
    QElapsedTimer gone;
    running.start();
    // The wait returns the moment the event is set; between its rounds the
    // installer's process and the bound are looked at.
    while (!ConfigReady_.Wait(kConfigureCheckMs)) {
        if (ConfigureEndedSilently(pid, gone)) {
            WriteErrorLog("Configure " + argument + " ended without signalling ConfigReady");
            return;
        }
        if (argument == "SETUP" && running.elapsed() > kSetupWaitMs) {
            WriteErrorLog("Configure SETUP did not signal ConfigReady within " +
                          std::to_string(kSetupWaitMs / 1000) + " s; going on without it");
            return;
        }
    }
}

bool TClientCore::StartConfigure(const std::string& argument, const std::string& goingOn,
                                 qint64& pid) {
    std::string program = JoinPath(ProgramFolder(), kConfigureName);
    QStringList args;
    if (!argument.empty())
        args << QString::fromStdString(argument);
    if (QProcess::startDetached(QString::fromStdString(program), args,
                                QString::fromStdString(AppFolder_), &pid))
        return true;
    WriteErrorLog("Configure could not be started: " + program);
    Prompter().ShowMessage("Corvessa Configure could not be started (" + program + ").\r\n" +
                               goingOn,
                           TMsgKind::Error);
    return false;
}

bool TClientCore::ConfigureEndedSilently(qint64 pid, QElapsedTimer& goneSince) {
    if (!goneSince.isValid()) {
        if (!ProcessAlive(pid))
            goneSince.start();
        return false;
    }
    return goneSince.elapsed() > kConfigureGraceMs;
}

void TClientCore::InstallInteractively() {
    // The wait below runs the event loop, so the buttons stay live: a
    // second click while Configure runs is ignored.
    if (InstallRunning_)
        return;
    TScopedFlag running(InstallRunning_);

    CloseAccounts();
    TNamedEvent configureWait("ConfigureWait");
    configureWait.Reset();
    qint64 pid = 0;
    if (StartConfigure("", "The accounts installed so far are served again.", pid)) {
        // As long as Configure runs, the user is working in it: no time
        // limit. The wait ends when it signals, when it has ended without
        // signalling, or when the client is asked to quit meanwhile (the
        // installer's uninstall does that), since the application's quit
        // ends every event loop, this one too.
        QEventLoop loop;
        QTimer poll;
        QElapsedTimer gone;
        connect(&poll, &QTimer::timeout, &loop, [&] {
            if (configureWait.IsSet())
                loop.exit(ewSignalled);
            else if (ConfigureEndedSilently(pid, gone))
                loop.exit(ewGone);
        });
        poll.start(kConfigurePollMs);
        const int how = loop.exec();
        poll.stop();
        if (how <= ewQuit) {
            configureWait.Reset();
            return; // the shut-down closes everything
        }
        if (how == ewGone)
            WriteErrorLog("Configure ended without signalling ConfigureWait");
    }
    configureWait.Reset();
    ReloadAccounts();
}

void TClientCore::Shutdown() {
    if (ShutDown_)
        return;
    ShutDown_ = true;
    Updater_->Stop();
    CloseAccounts();
    Broker_.reset();
    // Saves the trust list.
    Central_.reset();
    // Only a run that loaded the settings writes them back, so a second
    // instance never overwrites the first one's.
    if (SettingsLoaded_) {
        try {
            SaveSettings();
        } catch (const std::exception& e) {
            WriteErrorLog(std::string("Settings not saved: ") + e.what());
        }
    }
    Accounts_.clear();
    Whitelist_.reset();
    Tray_ = &OwnTray_;
    if (QuitServer_) {
        delete QuitServer_;
        QuitServer_ = nullptr;
    }
    if (InstanceOwner_) {
        PalvenorRunning_.Reset();
        InstanceLock_.reset();
        InstanceOwner_ = false;
    }
}

void TClientCore::RequestQuit() {
    Quitting_ = true;
    emit QuitRequested();
}

// --- settings ---

void TClientCore::LoadSettings() {
    if (AccountEditsPending_)
        SaveSettings();
    TScopedFlag loading(Loading_);
    TIniFile ini(IniPath(kClientIniName));
    // The defaults serve; the file itself is not written over (a file that
    // cannot be read refuses every write).
    if (ini.Status() == TReadStatus::rsFailed)
        Note("Cannot read " + ini.FileName() + ": " + ini.StatusText() +
             "; the default settings apply and are not saved");
    Settings_.Load(ini);
    AccountEditsPending_ = false;
    View_->SettingsLoaded();
}

void TClientCore::SaveSettings() {
    TIniFile ini(IniPath(kClientIniName));
    Settings_.Save(ini);
}

// --- accounts ---

void TClientCore::ReloadAccounts() {
    LoadAccounts();
    View_->AccountsReloaded();
}

void TClientCore::LoadAccounts() {
    // A fresh look at the central server with every load of the accounts.
    if (Central_)
        Central_->CheckServer([](bool) {});
    // The accounts' listeners go before the list is read again, so a port
    // that stays the same can be opened anew.
    Accounts_.clear();
    CurrentAccount_ = nullptr;
    ProcessPendingEvents();
    AccountsUnusable_.clear();
    // One look at the file for the whole pass: thousands of sections must
    // not cost a look at the disk for each key.
    TIniFile accountFile(IniPath(kAccountsIniName), TIniFile::Once);
    if (std::string problem = AccountFileProblem(accountFile); !problem.empty()) {
        // At start, the start ends with it; later the client goes on
        // without accounts, as with a file that cannot be read.
        AccountsUnusable_ = problem;
        if (!Starting_)
            Note(problem);
        return;
    }
    for (const std::string& name : accountFile.ReadSections())
        Accounts_.emplace_back().Name = name;
    // An account that cannot be served stops only itself: the others are
    // served all the same, and the next load (after an install or an edit
    // of the Advanced tab) tries it again.
    for (size_t i = 0; i < Accounts_.size(); ++i) {
        if (!LoadAccount(accountFile, static_cast<int>(i)))
            continue;
        TAccountEntry& entry = Accounts_[i];
        TAccount* account = entry.Account.get();
        if (std::string problem = SectionProblem(*account); !problem.empty()) {
            NotServe(entry, nsSectionUnusable, problem);
            continue;
        }
        TAccount* current = CurrentAccount_;
        try {
            CreateListeners(account);
        } catch (const ESocketError& e) {
            // Served whole or not at all: a mail program that can send but
            // never receive through an account (or the other way round)
            // would look like one that works.
            const int port = account->SmtpListener ? account->PopPort : account->SmtpPort;
            account->SmtpListener.reset();
            account->PopListener.reset();
            CurrentAccount_ = current;
            std::string why = e.what();
            for (size_t j = 0; j < i && port != 0; ++j) {
                const TAccount* other = Accounts_[j].Account.get();
                if (Accounts_[j].Served() && (other->SmtpPort == port || other->PopPort == port)) {
                    why += "; the account \"" + Accounts_[j].Name + "\" listens on it";
                    break;
                }
            }
            NotServe(entry, nsPortUnavailable, why);
        }
        AccountEditsPending_ = false;
    }
    ReportNotServed();
}

std::string TClientCore::SectionProblem(const TAccount& account) const {
    for (const auto& [key, port] : {std::pair{AccountKey::SmtpPort, account.SmtpPort},
                                    std::pair{AccountKey::PopPort, account.PopPort}}) {
        if (port < 0 || port > 65535)
            return "\"" + std::string(key) + "\" " + std::to_string(port) + " in " +
                   kAccountsIniName + " is not a port number";
    }
    // Port 0 lets the system choose one for each.
    if (account.SmtpPort != 0 && account.SmtpPort == account.PopPort)
        return "\"" + std::string(AccountKey::SmtpPort) + "\" and \"" + AccountKey::PopPort +
               "\" in " + kAccountsIniName + " are both " + std::to_string(account.PopPort) +
               ", and one port cannot serve both";
    return {};
}

void TClientCore::NotServe(TAccountEntry& entry, TNotServed kind, const std::string& why) {
    entry.NotServed = kind;
    entry.NotServedReason = why;
    Note("Cannot serve the account \"" + entry.Name + "\": " + why);
}

void TClientCore::ReportNotServed() {
    std::vector<const TAccountEntry*> stopped;
    for (const TAccountEntry& entry : Accounts_)
        if (entry.Account && !entry.Served())
            stopped.push_back(&entry);
    if (stopped.empty())
        return;
    // The tip holds a few words: which account, and as much of why as fits
    // (the error log has it whole).
    std::string tip;
    if (stopped.size() == 1) {
        tip = "\"" + stopped[0]->Name + "\" not served: " + stopped[0]->NotServedReason;
    } else {
        tip = std::to_string(stopped.size()) + " accounts not served:";
        for (const TAccountEntry* entry : stopped)
            tip += (entry == stopped[0] ? " \"" : ", \"") + entry->Name + "\"";
    }
    Tray_->ShowMessageTip(tip);
}

bool TClientCore::ServesSomeAccount() {
    int installed = 0;
    bool sectionUnusable = false;
    for (const TAccountEntry& entry : Accounts_) {
        if (entry.Served())
            return true;
        if (!entry.Account)
            continue;
        ++installed;
        sectionUnusable = sectionUnusable || entry.NotServed == nsSectionUnusable;
    }
    // No account installed: served as before, once the port test passed.
    if (installed == 0)
        return true;
    // A section that needs mending stops the client for good, where a port
    // in use may come free: with both, the file is what the user must see
    // to.
    return Refuse(sectionUnusable ? ceFileUnusable : cePortUnavailable,
                  installed == 1 ? std::string("The only installed account cannot be served, "
                                               "so the client ends")
                                 : "Not one of the " + std::to_string(installed) +
                                       " installed accounts can be served, so the client ends");
}

void TClientCore::CreateListeners(TAccount* account) {
    auto fill = [&](rSetup& setup, int localPort, const std::string& host, int remotePort,
                    int defaultPort) {
        setup.LocalPort = localPort;
        setup.LocalHost = kListenHost;
        setup.ConnectAtOnce = true;
        if (IsNumericAddress(host))
            setup.RemoteAddress = host;
        else
            setup.RemoteHost = host;
        setup.RemotePort = remotePort == 0 ? defaultPort : remotePort;
        setup.Account = account;
        setup.OnAccept = [this](TAccountRecord* a) { CurrentAccount_ = static_cast<TAccount*>(a); };
        setup.ConnectTimeoutMs = ConnectTimeoutMs();
    };
    auto watch = [this, name = account->Name](rSetup& setup, const char* protocol) {
        const std::string key = name + " (" + protocol + ")";
        setup.OnProviderStatus = [this, key](const std::string& where, const std::string& failure) {
            ProviderStatus(key, where, failure);
        };
        setup.OnUnencrypted = [this, key](const std::string& where, const std::string& why) {
            ProviderUnencrypted(key, where, why);
        };
    };
    auto secure = [&](rSetup& setup, TMailProtocol protocol, const std::string& security) {
        setup.Tls.Mode = ProviderTlsMode(security, setup.RemotePort);
        setup.Tls.Protocol = protocol;
        setup.Tls.HeloName = HeloName();
        setup.Tls.CaFile = account->CaFilePath(AppFolder());
    };

    rSetup smtp;
    fill(smtp, account->SmtpPort, account->SmtpHost, account->OldSmtpPort, 25);
    smtp.ErrorReply = SmtpErrorReply;
    watch(smtp, "SMTP");
    secure(smtp, mpSmtp, account->SmtpSecurity);
    smtp.Log = [this](const std::string& text) { AddDiagnosticLine(text); };
    smtp.OnError = [this](QObject*, QTcpSocket*, TErrorEvent, int& code) {
        SlaveSocketError(code);
    };
    // The session settles its start (the central server checked, an
    // authorization asked for) before it has the provider contacted.
    smtp.ConnectAtOnce = false;
    smtp.HandlerClass = [this](TAccountRecord* a) -> TPairData* {
        auto* session = new TEngineHandler(
            a, std::make_unique<TSmtpSession>(SessionServices()),
            [this](const std::string& line) { AddDiagnosticLine(line); }, Broker_.get());
        Sessions_.Add(session);
        return session;
    };
    CurrentAccount_ = account;
    account->SmtpListener = std::make_unique<TBBSocket>(smtp);

    rSetup pop;
    fill(pop, account->PopPort, account->PopHost, account->OldPopPort, 110);
    pop.ErrorReply = Pop3ErrorReply;
    watch(pop, "POP3");
    secure(pop, mpPop3, account->PopSecurity);
    pop.HandlerClass = [this](TAccountRecord* a) -> TPairData* {
        auto* session = new TPopData(a, SessionServices());
        Sessions_.Add(session);
        return session;
    };
    CurrentAccount_ = account;
    account->PopListener = std::make_unique<TBBSocket>(pop);
    account->PopListener->ConnectForward = [this](TBBSocket*, TPairSocket* pair) {
        PopSessionStart(pair);
    };
}

bool TClientCore::LoadAccount(const TIniFile& accountFile, int index) {
    TAccountEntry& entry = Accounts_.at(static_cast<size_t>(index));
    rAccountVars section;
    if (!ReadAccountVars(accountFile, entry.Name, section) || !section.Installed)
        return false;
    if (!entry.Account) {
        auto account = std::make_unique<TAccount>();
        account->Name = entry.Name;
        account->SmtpHost = section.SmtpHost;
        account->SmtpPort = section.SmtpPort;
        account->OldSmtpPort = section.OldSmtpPort;
        account->PopHost = section.PopHost;
        account->PopPort = section.PopPort;
        account->OldPopPort = section.OldPopPort;
        account->EmailAddress = section.EmailAddress;
        account->Serial = section.Serial;
        account->PopSecurity = section.PopSecurity;
        account->SmtpSecurity = section.SmtpSecurity;
        account->CaFile = TrimText(section.CaFile);
        entry.Account = std::move(account);
        AccountEditsPending_ = false;
    }
    return true;
}

rAccountVars TClientCore::AccountSection(int index) const {
    rAccountVars section;
    ReadAccountVars(TIniFile(IniPath(kAccountsIniName)),
                    Accounts_.at(static_cast<size_t>(index)).Name, section);
    return section;
}

void TClientCore::StoreAccountEdits(const std::string& section, const rAccountVars& edits) {
    TIniFile file(IniPath(kAccountsIniName));
    // If the installer has removed the section meanwhile, there is nothing
    // to store the edits in: writing would bring back a section without its
    // other keys.
    if (file.SectionExists(section))
        WriteAccountEdits(file, section, edits);
    else
        WriteErrorLog("Account \"" + section + "\" is no longer in " + kAccountsIniName +
                      "; its edits were not stored");
    AccountEditsPending_ = false;
    CloseAccounts();
    LoadAccounts();
    AccountEditsPending_ = false;
}

void TClientCore::CloseAccounts() {
    for (TAccountEntry& entry : Accounts_)
        entry.Account.reset();
    CurrentAccount_ = nullptr;
}

std::string TClientCore::CurrentEmailAddress() const {
    return CurrentAccount_ ? CurrentAccount_->EmailAddress : std::string();
}

std::string TClientCore::CurrentSmtpHost() const {
    return CurrentAccount_ ? CurrentAccount_->SmtpHost : std::string();
}

TSerialArray TClientCore::GetAccountSerials() const {
    TSerialArray serials;
    serials.reserve(Accounts_.size());
    for (const TAccountEntry& entry : Accounts_)
        serials.push_back(entry.Account ? entry.Account->Serial : 0);
    return serials;
}

// --- the central server ---

void TClientCore::AuthorizeForDisplay(std::function<void(const std::string& reply)> shown) {
    if (!Central_)
        return;
    QPointer<TClientCore> self(this);
    Central_->CheckServer([self, shown](bool reachable) {
        if (!self || !reachable)
            return;
        self->Central_->Authorize([shown](const TCentralOutcome& outcome, const std::string&) {
            shown(outcome.Answered() ? outcome.Reply : outcome.Why);
        });
    });
}

// --- whitelist ---

void TClientCore::WhitelistLoad() {
    if (!Whitelist_)
        Whitelist_ = std::make_unique<TWhitelist>(AppFolder_);
    Whitelist_->WhitelistLoad();
}

void TClientCore::WhitelistAdd(const std::string& address) {
    if (!Whitelist_)
        WhitelistLoad();
    Whitelist_->WhitelistAdd(address);
}

bool TClientCore::WhitelistContains(const std::string& address) {
    if (!Whitelist_)
        WhitelistLoad();
    return Whitelist_->WhitelistContains(address);
}

bool TClientCore::WhitelistLost(std::string* why) const {
    if (!Whitelist_) {
        Whitelist_ = std::make_unique<TWhitelist>(AppFolder_);
        Whitelist_->WhitelistLoad();
    }
    return Whitelist_->WhitelistLost(why);
}

// --- diagnostics ---

void TClientCore::AddDiagnosticLine(const std::string& text) {
    // Without "SHOW" the display does not exist, and nothing is kept.
    if (!DiagnosticsShown_)
        return;
    if (text.size() <= kMaxDiagnosticText) {
        View_->DiagnosticLine(text);
        return;
    }
    size_t cut = kMaxDiagnosticText;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut; // not inside a UTF-8 sequence
    View_->DiagnosticLine(text.substr(0, cut) + "\xE2\x80\xA6 (" + std::to_string(text.size()) +
                          " bytes)");
}

void TClientCore::ProviderStatus(const std::string& connection, const std::string& where,
                                 const std::string& failure) {
    if (failure.empty()) {
        Unreachable_.erase(connection);
        return;
    }
    // Once per outage: a mail program that polls every minute must not
    // fill the log (each entry beeps) nor keep the icon busy.
    std::string& known = Unreachable_[connection];
    if (known == failure)
        return;
    known = failure;
    WriteErrorLog(connection + ": " + failure);
    std::string tip = failure;
    tip[0] = UpperCaseAscii(tip.substr(0, 1))[0];
    Tray_->ShowMessageTip(tip);
}

void TClientCore::ProviderUnencrypted(const std::string& connection, const std::string& where,
                                      const std::string& why) {
    if (Unencrypted_.insert(connection).second)
        WriteErrorLog(connection + ": the connection to " + where + " is not encrypted: " + why);
}

void TClientCore::SlaveSocketError(int errorCode) {
    AddDiagnosticLine("SOCKET ERROR " + std::to_string(errorCode));
}

void TClientCore::PopSessionStart(TPairSocket* pair) {
    if (!pair)
        return;
    AddDiagnosticLine("Connected to: " + pair->peerAddress().toString().toStdString() + ":" +
                      std::to_string(pair->peerPort()));
}

// --- sessions ---

TSessionServices TClientCore::SessionServices() {
    return Broker_->Services();
}

const std::string& TClientCore::CapturedLogin() const {
    static const std::string none;
    return Broker_ ? Broker_->CapturedLogin() : none;
}

TPreviewStage TClientCore::PreviewStage() const {
    return Broker_ ? Broker_->PreviewStage() : pvIdle;
}

// The secret is read once, before any session: the keyring may take a
// moment to answer.
void TClientCore::LoadChallengeTokens() {
    ChallengeKey_ = std::make_unique<TChallengeKey>(
        LoadChallengeKey(AppFolder_, Recruiter().Keyring(), *Clock_));
    Recruiter().Key = ChallengeKey_.get();
}

TRecruiterSender& TClientCore::Recruiter() {
    if (!Responses_) {
        Responses_ = std::make_unique<TRecruiterSender>(AppFolder_, *Clock_, *Prompter_);
        Responses_->Progress = [this](int total) { return View_->CreateBatchProgress(total); };
    }
    return *Responses_;
}

void TClientCore::ResponseMessagesOff() {
    Settings_.ResponseMessages = rmNone;
    View_->SettingsLoaded();
}

bool TClientCore::DiagnosticAccount(std::string& name) const {
    return View_->SelectedAccountName(name);
}

void TClientCore::PostFreeObject(QObject* obj) {
    if (!obj)
        return;
    QMetaObject::invokeMethod(
        this, [this, obj] { FreeObjectMessage(obj); }, Qt::QueuedConnection);
}

void TClientCore::FreeObjectMessage(QObject* obj) {
    std::lock_guard<std::recursive_mutex> lock(DeferredFreeLock_);
    try {
        delete obj;
    } catch (...) {
        // Whatever goes wrong while an object goes, the client goes on.
    }
}

// --- the notification icon ---

bool TClientCore::IsPreviewState() const {
    return Tray_->IsPreviewState();
}
