#pragma once
// Which supported mail programs run now, from the process table (/proc):
// a mail program must not run while its settings are changed, since it
// would write its own copy back when it ends.

#include "configure/uInstallers.h"

#include <string>
#include <sys/types.h>
#include <vector>

struct TProcessInfo {
    pid_t Pid = 0;
    uid_t Uid = 0;
    std::string Name;        // the program's file name (argv[0] without its folder)
    std::string ShortName;   // the kernel's name of the process (at most 15 characters)
    std::string CommandLine; // arguments joined by blanks
};

// Every process the system shows.
std::vector<TProcessInfo> ListProcesses();

// One line of the running-programs list.
struct TRunningItem {
    std::string Text;        // "<Vendor>: <ProgramName>", or a raw process line
    std::vector<pid_t> Pids; // the processes a stop asks to end; empty: cannot be stopped
};

// The running mail programs of this user, one item per table entry that
// has a process ("Mozilla: Thunderbird"), sorted by text. With viewRaw
// every process is listed as "<name>: <command line>" instead.
std::vector<TRunningItem> ListRunningPrograms(const std::vector<TInstallers>& installers,
                                              const std::vector<TProcessInfo>& processes,
                                              bool viewRaw);

// Asks the processes to end (SIGTERM); only this user's own processes are
// touched. The number of processes asked.
int StopProcesses(const std::vector<pid_t>& pids);

// The box shown for an item that cannot be stopped by the installer.
std::string CannotStopText(const std::string& itemText);

// Whoever decides whether the installer may change mail programs' settings
// now: the running-programs dialog, or (without a display) a refusal that
// names what runs.
class TRunningCheck {
public:
    virtual ~TRunningCheck() = default;
    // True when no supported mail program runs (any more).
    virtual bool CheckRunningPrograms() = 0;
    // After a refusal: what runs, when known.
    virtual std::string Running() const { return {}; }
};

// Without anyone to ask: passes when nothing runs; otherwise refuses and
// keeps the names of what runs in Reason.
class TUnattendedRunningCheck : public TRunningCheck {
public:
    TUnattendedRunningCheck(const std::vector<TInstallers>& installers, bool viewRaw)
        : Installers_(installers), ViewRaw_(viewRaw) {}
    bool CheckRunningPrograms() override;
    std::string Running() const override { return Reason_; }

private:
    const std::vector<TInstallers>& Installers_;
    bool ViewRaw_;
    std::string Reason_;
};
