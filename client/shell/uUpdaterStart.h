#pragma once
// The client's part in updating: the updater that a finished update left
// beside the programs is put in place at start, the daily silent check,
// and the user's "Auto-Update". The updater runs as a program of its own;
// the client only starts it.

#include "platform/Events.h"

#include <QObject>
#include <string>

class QTimer;
class TClock;

class TUpdaterStart : public QObject {
    Q_OBJECT
public:
    TUpdaterStart(std::string programFolder, TClock& clock, QObject* parent = nullptr);

    // At the client's start, in the program folder appFolder, for the
    // version tag versionTag: waits (with the event loop running) for an
    // updater that is still at work, puts a fetched updater in place and
    // finds whether there is one; with one, the daily check begins.
    // updated: the client was started by a finished update, so there is no
    // check today.
    void Prepare(const std::string& appFolder, const std::string& versionTag, bool updated);
    bool Available() const { return Available_; }

    // Starts the updater with args (one command line), unless it runs.
    void Run(const std::string& args);
    // The daily check: once a day, while allowed, a silent run.
    void DailyCheck();
    // The window was activated or the icon returned to normal: the daily
    // check may run again.
    void AllowDailyCheck() { DailyCheckAllowed_ = Available_; }
    bool DailyCheckAllowed() const { return DailyCheckAllowed_; }
    void SetDailyCheckAllowed(bool allowed) { DailyCheckAllowed_ = allowed; }
    // The arguments of the last start asked for; empty until then.
    const std::string& PendingArgs() const { return PendingArgs_; }
    void Stop();

private:
    void StartProcess();

    std::string ProgramFolder_;
    TClock& Clock_;
    std::string AppFolder_;
    std::string VersionTag_;
    bool Available_ = false;
    bool DailyCheckAllowed_ = false;
    int LastCheckDay_ = 0;
    std::string PendingArgs_;
    QTimer* Timer_ = nullptr;
    // Held by a running updater; one that has crashed holds it no more.
    THeldEvent Running_{"UpdaterRunning"};
};
