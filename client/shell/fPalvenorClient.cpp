#include "client/shell/fPalvenorClient.h"

#include "client/proxy/uBBSocket.h"
#include "client/proxy/uThreadTimer.h"
#include "client/responses/uWhitelist.h"
#include "client/server/uServerRequests.h"
#include "client/shell/uDiagnostics.h"
#include "client/shell/uIconMgr.h"
#include "platform/AppException.h"
#include "platform/AppFolder.h"
#include "platform/AtomicFile.h"
#include "platform/ClientQuit.h"
#include "platform/Clock.h"
#include "platform/ErrorLog.h"
#include "platform/IniFile.h"
#include "platform/Prompter.h"
#include "platform/Pump.h"
#include "shared/uRZUtil.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

// SETUP re-checks the installed accounts and closes by itself; a run that
// takes longer than this has hung, and the client goes on without it.
constexpr int kSetupWaitMs = 120000;
// Configure signals just before it exits: once its process is gone, this
// long is allowed for the signal to show before the client stops waiting.
constexpr int kConfigureGraceMs = 1000;
// The idle handler's daily check needs no finer grain than this.
constexpr int kIdleCheckMs = 30000;
// The listeners take connections from this machine only: a proxy open to
// the network would let anyone on the LAN use the user's mail accounts.
const char kListenHost[] = "127.0.0.1";

const char kUpdaterName[] = "UpdateCorvessa";
const char kUpdaterReplacement[] = "UpdateCorvessa.eee";
const char kConfigureName[] = "Configure";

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

} // namespace

TClient::TClient(TOptions options)
    : QWidget(nullptr), Options_(std::move(options)),
      Clock_(Options_.Clock ? Options_.Clock : &TClock::System()),
      Prompter_(Options_.Prompter ? Options_.Prompter : &AppPrompter()) {
    if (Options_.ProgramFolder.empty())
        Options_.ProgramFolder = ExecutableFolder();
    setObjectName("Client");
    BuildWindow();
}

TClient::~TClient() {
    Shutdown();
}

std::string TClient::IniPath(const char* name) const {
    return JoinPath(AppFolder, name);
}

bool TClient::Start(const std::vector<std::string>& args) {
    const std::string first = args.empty() ? std::string() : args.front();

    // 1. The program folder is the current directory from now on.
    AppFolder = ::AppFolder();
    QDir::setCurrent(QString::fromStdString(AppFolder));
    QApplication::setOverrideCursor(Qt::WaitCursor);
    struct RestoreCursor {
        ~RestoreCursor() { QApplication::restoreOverrideCursor(); }
    } restoreCursor;

    // 2. No automatic update check on the day of an update.
    if (first == "UPDATED")
        LastUpdateDay = Clock().Today();

    // 3. An exception that leaves an event handler is logged ("<class>:
    // <message>", with a beep) and the client goes on: the platform's
    // default handler does just that.

    // 4.
    SelectedAccount = -1;
    VersionText = TrimText(GetFileVersionText());
    VersionTag = "CorvessaPE;" + VersionText;
    setWindowTitle(QString::fromStdString("Corvessa Client (v." + VersionText + ")"));

    // 5. One client at a time. The lock is the kernel's, so a client that
    // crashed never blocks the next one.
    InstanceLock_ = std::make_unique<TSingleInstanceLock>("PalvenorRunning");
    if (!InstanceLock_->TryAcquire()) {
        InstanceLock_.reset();
        Prompter().ShowMessage("Only one Corvessa Client can run at a time.");
        return false;
    }
    InstanceOwner = true;
    QuitServer_ = new TClientQuitServer(this);
    connect(QuitServer_, &TClientQuitServer::QuitRequested, this, &TClient::RequestQuit);
    if (!QuitServer_->Listen())
        WriteErrorLog("Cannot open the local socket " + ClientSocketPath() +
                      "; Configure and UpdateCorvessa cannot ask this client to quit");

    // 6.
    IconMgr_ = std::make_unique<TIconMgr>(this);
    IconMgr_->OnShowNormal = [this] { AutoUpdateAllowed = UpdaterAvailable; };
    WireTrayIcon();
    Accounts.clear();

    // 7.
    DiagnosticsShown = first == "SHOW";
    ShowDiagnosticControls(DiagnosticsShown);

    // 8.
    std::error_code ec;
    auto size = fs::file_size(IniPath(kAccountsIniName), ec);
    NoAccounts = ec || size == 0;

    // 9. and 10.
    RunConfigure(NoAccounts ? "PORTS" : "SETUP");

    // 11.
    LoadSettings();
    SettingsLoaded_ = true;

    // 12. Nothing to serve and no server to serve it with.
    if (NoAccounts && !Settings.PortTestPassed)
        return false;

    // 13.
    PalvenorRunning.Set();

    // 14. The pacing of authorizations counts down in 10 ms steps, also
    // while the main thread is blocked in a server request.
    Server_ = std::make_unique<TServerRequests>(
        [this]() -> TServerSettings { return Settings; },
        TServerRequests::Hooks{[this] { IconMgr_->ShowNormal(); },
                               [this] { IconMgr_->ShowNoConnection(); },
                               [this] { return CurrentEmailAddress(); }});
    PacingTimer_ = std::make_unique<TThreadTimer>();
    PacingTimer_->Period = 1;
    PacingTimer_->Resolution = 1;
    TServerRequests* server = Server_.get();
    PacingTimer_->AddEvent(10, [server](TTimeOutEvent&) { server->TransmitTimerTimer(); });
    PacingTimer_->Start();

    // 15.
    WhitelistLoad();

    // 16.
    ReloadAccounts();

    // 17.
    if (PreviewAvailable())
        PreviewMenuOn();
    else
        PreviewMenuOff();

    // 19.
    PrepareUpdater();
    if (UpdaterAvailable) {
        IdleTimer_ = new QTimer(this);
        connect(IdleTimer_, &QTimer::timeout, this, &TClient::IdleHandler);
        IdleTimer_->start(kIdleCheckMs);
    }
    return true;
}

void TClient::RunConfigure(const std::string& argument) {
    ConfigReady.Reset();
    qint64 pid = 0;
    if (!StartConfigure(argument, "The client goes on with the accounts installed so far.", pid))
        return;
    // No messages are processed here: the client has nothing to show yet.
    // The wait ends when Configure signals, when it ends without signalling,
    // or, for the hidden re-check, after a bound.
    QElapsedTimer running;
    QElapsedTimer gone;
    running.start();
    while (!ConfigReady.IsSet()) {
        if (ConfigureEndedSilently(pid, gone)) {
            WriteErrorLog("Configure " + argument + " ended without signalling ConfigReady");
            return;
        }
        if (argument == "SETUP" && running.elapsed() > kSetupWaitMs) {
            WriteErrorLog("Configure SETUP did not signal ConfigReady within " +
                          std::to_string(kSetupWaitMs / 1000) + " s; going on without it");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool TClient::StartConfigure(const std::string& argument, const std::string& goingOn, qint64& pid) {
    std::string program = JoinPath(ProgramFolder(), kConfigureName);
    QStringList args;
    if (!argument.empty())
        args << QString::fromStdString(argument);
    if (QProcess::startDetached(QString::fromStdString(program), args,
                                QString::fromStdString(AppFolder), &pid))
        return true;
    WriteErrorLog("Configure could not be started: " + program);
    Prompter().ShowMessage("Corvessa Configure could not be started (" + program + ").\r\n" +
                               goingOn,
                           TMsgKind::Error);
    return false;
}

bool TClient::ConfigureEndedSilently(qint64 pid, QElapsedTimer& goneSince) {
    if (!goneSince.isValid()) {
        if (!ProcessAlive(pid))
            goneSince.start();
        return false;
    }
    return goneSince.elapsed() > kConfigureGraceMs;
}

void TClient::Shutdown() {
    if (ShutDown_)
        return;
    ShutDown_ = true;
    if (IdleTimer_)
        IdleTimer_->stop();
    PacingTimer_.reset();
    CloseAccounts();
    // Saves the trust list.
    Server_.reset();
    // Only a run that loaded the settings writes them back, so a second
    // instance never overwrites the first one's.
    if (SettingsLoaded_) {
        try {
            SaveSettings();
        } catch (const std::exception& e) {
            WriteErrorLog(std::string("Settings not saved: ") + e.what());
        }
    }
    Accounts.clear();
    Whitelist_.reset();
    IconMgr_.reset();
    if (QuitServer_) {
        delete QuitServer_;
        QuitServer_ = nullptr;
    }
    if (InstanceOwner) {
        PalvenorRunning.Reset();
        InstanceLock_.reset();
        InstanceOwner = false;
    }
}

// --- settings ---

void TClient::LoadSettings() {
    if (SettingsChanged)
        SaveSettings();
    Loading = true;
    TIniFile ini(IniPath(kClientIniName));
    Settings.Load(ini);
    SettingsChanged = false;
    SettingsToControls();
    ShowPortStatus();
    ViewFilter = ViewFilterFor(Settings.MsgHandling);
    Loading = false;
}

void TClient::SaveSettings() {
    ControlsToSettings();
    TIniFile ini(IniPath(kClientIniName));
    Settings.Save(ini);
}

// --- accounts ---

void TClient::ReloadAccounts() {
    LoadAccounts();
    // An install may have removed or reordered sections: the Advanced tab
    // starts afresh unless the account it shows is still where it was.
    if (SelectedAccount >= static_cast<int>(Accounts.size()) ||
        (SelectedAccount >= 0 && Accounts[static_cast<size_t>(SelectedAccount)].Name != ShownName_))
        SelectedAccount = -1;
    TabSheet2Enter();
}

void TClient::LoadAccounts() {
    if (Server_)
        Server_->CreateServerSockets();
    // The accounts' listeners go before the list is read again, so a port
    // that stays the same can be opened anew. (The request sockets stay:
    // they were just made.)
    Accounts.clear();
    CurrentAccount = nullptr;
    ProcessPendingEvents();
    TIniFile accountFile(IniPath(kAccountsIniName));
    for (const std::string& name : accountFile.ReadSections())
        Accounts.push_back({name, nullptr});
    for (size_t i = 0; i < Accounts.size(); ++i) {
        if (!LoadAccount(accountFile, static_cast<int>(i)))
            continue;
        try {
            CreateListeners(Accounts[i].Account.get());
        } catch (const ESocketError&) {
            // A port in use: the loading stops at this account, and the
            // error goes where every unhandled one goes.
            HandleApplicationException("TBBSocket");
            break;
        }
        SettingsChanged = false;
    }
}

void TClient::CreateListeners(TAccount* account) {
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
        setup.OnAccept = [this](TAccount* a) { SetCurrentAccount(a); };
    };

    rSetup smtp;
    fill(smtp, account->SmtpPort, account->SmtpHost, account->OldSmtpPort, 25);
    smtp.UseHandler = false;
    smtp.ClientRoute = [this](std::string& text, bool& pass) { SmtpClientData(text, pass); };
    smtp.ServerRoute = [this](std::string& text, bool& pass) { SmtpServerData(text, pass); };
    smtp.Log = [this](const std::string& text) { AddDiagnosticLine(text); };
    smtp.OnError = [this](QObject*, QTcpSocket*, TErrorEvent, int& code) {
        SlaveSocketError(code);
    };
    CurrentAccount = account;
    account->SmtpListener = std::make_unique<TBBSocket>(smtp);
    account->SmtpListener->ConnectForward = [this](TBBSocket*, TPairSocket*) {
        SmtpAuthPending_ = false;
    };

    rSetup pop;
    fill(pop, account->PopPort, account->PopHost, account->OldPopPort, 110);
    pop.UseHandler = true;
    pop.HandlerClass = TPairData::Class<TPairData>();
    CurrentAccount = account;
    account->PopListener = std::make_unique<TBBSocket>(pop);
    account->PopListener->ConnectForward = [this](TBBSocket*, TPairSocket* pair) {
        PopSessionStart(pair);
    };
}

bool TClient::LoadAccount(const TIniFile& accountFile, int index) {
    TAccountEntry& entry = Accounts.at(static_cast<size_t>(index));
    const std::string& section = entry.Name;
    if (!accountFile.ReadBool(section, "Installed", false))
        return false;
    if (!entry.Account) {
        auto account = std::make_unique<TAccount>();
        account->Name = section;
        account->SmtpHost = accountFile.ReadString(section, "SMTP Host", "");
        account->SmtpPort = accountFile.ReadInteger(section, "SMTP Port", 0);
        account->OldSmtpPort = accountFile.ReadInteger(section, "Old SMTP Port", 25);
        account->PopHost = accountFile.ReadString(section, "POP Host", "");
        account->PopPort = accountFile.ReadInteger(section, "POP Port", 0);
        account->OldPopPort = accountFile.ReadInteger(section, "Old POP Port", 110);
        account->EmailAddress = accountFile.ReadString(section, "eMail Address", "");
        account->Serial = accountFile.ReadInteger(section, "Serial", 0);
        entry.Account = std::move(account);
        SettingsChanged = false;
    }
    return true;
}

void TClient::CloseAccounts() {
    if (Server_)
        Server_->CloseServerSockets();
    for (TAccountEntry& entry : Accounts)
        entry.Account.reset();
    CurrentAccount = nullptr;
}

// --- the central server ---

bool TClient::CheckServer() {
    return Server_ && Server_->CheckServer();
}

std::string TClient::Authorize() {
    return Server_ ? Server_->Authorize() : std::string();
}

std::string TClient::RequestStamp(const std::string& code, const std::string& recipients) {
    return Server_ ? Server_->RequestStamp(code, recipients) : std::string();
}

std::string TClient::ValidateStamp(const std::string& stampValue) {
    return Server_ ? Server_->ValidateStamp(stampValue) : std::string("NO");
}

// --- whitelist ---

void TClient::WhitelistLoad() {
    if (!Whitelist_)
        Whitelist_ = std::make_unique<TWhitelist>(AppFolder);
    Whitelist_->WhitelistLoad();
}

void TClient::WhitelistAdd(const std::string& address) {
    if (!Whitelist_)
        WhitelistLoad();
    Whitelist_->WhitelistAdd(address);
}

bool TClient::WhitelistContains(const std::string& address) {
    if (!Whitelist_)
        WhitelistLoad();
    return Whitelist_->WhitelistContains(address);
}

// --- SMTP routes ---

void TClient::SmtpClientData(std::string& text, bool&) {
    AddDiagnosticLine(MaskSecrets(text, SmtpAuthPending_));
}

void TClient::SmtpServerData(std::string& text, bool&) {
    // "334" asks the mail program for the next part of an AUTH exchange:
    // its answer is a secret.
    SmtpAuthPending_ = ComparePrefix(text, "334") == 0;
    AddDiagnosticLine(text);
}

std::string TClient::CurrentEmailAddress() const {
    return CurrentAccount ? CurrentAccount->EmailAddress : std::string();
}

std::string TClient::CurrentSmtpHost() const {
    return CurrentAccount ? CurrentAccount->SmtpHost : std::string();
}

TSerialArray TClient::GetAccountSerials() const {
    TSerialArray serials;
    serials.reserve(Accounts.size());
    for (const TAccountEntry& entry : Accounts)
        serials.push_back(entry.Account ? entry.Account->Serial : 0);
    return serials;
}

// --- updater ---

void TClient::PrepareUpdater() {
    UpdaterAvailable = false;
    for (int i = 0; i < 15 && UpdaterRunning.IsSet(); ++i)
        PumpFor(1000);
    std::string updater = JoinPath(ProgramFolder(), kUpdaterName);
    std::string replacement = JoinPath(ProgramFolder(), kUpdaterReplacement);
    std::error_code ec;
    if (fs::exists(replacement, ec)) {
        fs::remove(updater, ec);
        fs::rename(replacement, updater, ec);
        if (ec)
            WriteErrorLog("Cannot replace " + updater + ": " + ec.message());
        else
            ::chmod(updater.c_str(), 0755);
    }
    UpdaterAvailable = fs::exists(updater, ec);
}

void TClient::RunUpdater(const std::string& args) {
    if (UpdaterRunning.IsSet())
        return;
    PendingUpdaterArgs = args;
    QMetaObject::invokeMethod(this, &TClient::StartUpdaterMessage, Qt::QueuedConnection);
    AutoUpdateAllowed = false;
}

void TClient::StartUpdaterMessage() {
    // A failed start is not reported.
    // The arguments travel as one command line ("CorvessaPE;<version>
    // SILENT"); each blank-separated word becomes one argument.
    QProcess::startDetached(QString::fromStdString(JoinPath(ProgramFolder(), kUpdaterName)),
                            QProcess::splitCommand(QString::fromStdString(PendingUpdaterArgs)),
                            QString::fromStdString(AppFolder));
}

void TClient::IdleHandler() {
    if (Clock().Today() != LastUpdateDay && AutoUpdateAllowed) {
        LastUpdateDay = Clock().Today();
        RunUpdater(VersionTag + " SILENT");
    }
}
