#include "client/shell/uUpdaterStart.h"

#include "platform/AppFolder.h"
#include "platform/Clock.h"
#include "platform/ErrorLog.h"
#include "platform/Pump.h"
#include "shared/uUpdateSite.h"

#include <QProcess>
#include <QTimer>
#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

const char kUpdaterName[] = "UpdateCorvessa";
// What an update fetched for the updater itself, put in place at the
// client's next start (the updater cannot replace its own running file).
const char kUpdaterReplacement[] = "UpdateCorvessa.eee";
// The daily check needs no finer grain than this.
constexpr int kCheckMs = 30000;
// At start, how long an updater still at work is waited for.
constexpr int kRunningWaits = 15;

} // namespace

TUpdaterStart::TUpdaterStart(std::string programFolder, TClock& clock, QObject* parent)
    : QObject(parent), ProgramFolder_(std::move(programFolder)), Clock_(clock) {}

void TUpdaterStart::Prepare(const std::string& appFolder, const std::string& versionTag,
                            bool updated) {
    AppFolder_ = appFolder;
    VersionTag_ = versionTag;
    // No check on the day of an update.
    if (updated)
        LastCheckDay_ = Clock_.Today();
    Available_ = false;
    for (int i = 0; i < kRunningWaits && Running_.IsSet(); ++i)
        PumpFor(1000);
    const std::string updater = JoinPath(ProgramFolder_, kUpdaterName);
    const std::string replacement = JoinPath(ProgramFolder_, kUpdaterReplacement);
    std::error_code ec;
    if (fs::exists(replacement, ec)) {
        fs::remove(updater, ec);
        fs::rename(replacement, updater, ec);
        if (ec)
            WriteErrorLog("Cannot replace " + updater + ": " + ec.message());
        else
            ::chmod(updater.c_str(), 0755);
    }
    Available_ = fs::exists(updater, ec);
    if (!Available_)
        return;
    Timer_ = new QTimer(this);
    connect(Timer_, &QTimer::timeout, this, &TUpdaterStart::DailyCheck);
    Timer_->start(kCheckMs);
}

void TUpdaterStart::Run(const std::string& args) {
    if (Running_.IsSet())
        return;
    PendingArgs_ = args;
    QMetaObject::invokeMethod(this, &TUpdaterStart::StartProcess, Qt::QueuedConnection);
    DailyCheckAllowed_ = false;
}

void TUpdaterStart::StartProcess() {
    // A failed start is not reported.
    // The arguments travel as one command line ("CorvessaPE;<version>
    // SILENT"); each blank-separated word becomes one argument.
    QProcess::startDetached(QString::fromStdString(JoinPath(ProgramFolder_, kUpdaterName)),
                            QProcess::splitCommand(QString::fromStdString(PendingArgs_)),
                            QString::fromStdString(AppFolder_));
}

void TUpdaterStart::DailyCheck() {
    if (Clock_.Today() == LastCheckDay_ || !DailyCheckAllowed_)
        return;
    LastCheckDay_ = Clock_.Today();
    // Without an update site (a build that keeps the placeholder, and none
    // in Updater.ini) there is nobody to ask: no daily request, and no
    // daily notice that it failed. Tomorrow looks again.
    if (UpdateSiteFor(AppFolder_).empty())
        return;
    Run(VersionTag_ + " SILENT");
}

void TUpdaterStart::Stop() {
    if (Timer_)
        Timer_->stop();
}
