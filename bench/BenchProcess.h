#pragma once
// Programs that a benchmark starts, and what /proc says of their use of
// the machine.

#include <cstdio>
#include <string>
#include <sys/types.h>
#include <vector>

class TBenchProcess {
public:
    // What becomes of its standard output (and, when dropped, its errors):
    // this program's own, read with ReadLine, or dropped.
    enum TOutput { oShared, oCaptured, oDropped };
    // Starts args[0] with the arguments after it; env entries ("NAME=value")
    // are added to this process's environment.
    TBenchProcess(std::vector<std::string> args, const std::vector<std::string>& env = {},
                  TOutput output = oShared);
    // Ends it (SIGTERM) and waits for it.
    ~TBenchProcess();
    TBenchProcess(const TBenchProcess&) = delete;
    TBenchProcess& operator=(const TBenchProcess&) = delete;

    pid_t Pid() const { return Pid_; }
    // The next line of its output, without the line end; false at the end.
    bool ReadLine(std::string& line);
    // SIGTERM and the wait; the exit status, or -1. Runs once.
    int Stop();
    // Waits until it has ended by itself; the exit status, or -1.
    int Wait();

    // Resident memory now and at its highest, in KiB.
    long RssKiB() const { return StatusKiB("VmRSS:"); }
    long PeakKiB() const { return StatusKiB("VmHWM:"); }
    // CPU time of all its threads, in clock ticks (also once it has ended).
    long CpuTicks() const;
    // How often any of its threads was put to sleep and woken again.
    long Wakeups() const;

private:
    long StatusKiB(const char* key) const;

    pid_t Pid_ = -1;
    std::FILE* Output_ = nullptr;
    bool Stopped_ = false;
    long EndTicks_ = -1;
};

// corvessa-central on free loopback ports, with its state in the file
// state (or as args say: with --base-port among them, on those ports); its
// ports as it told them.
class TBenchCentral {
public:
    TBenchCentral(const std::string& program, const std::string& state, bool durable = false);
    TBenchCentral(const std::string& program, std::vector<std::string> args);
    TBenchProcess& Process() { return Process_; }
    int AuthPort = 0, ForewardPort = 0, VerifyPort = 0, TrustPort = 0;

private:
    TBenchProcess Process_;
};
