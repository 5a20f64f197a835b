/*
 * Starts a benchmark's programs with posix_spawnp and reads from /proc what they use. The
 * constructor builds argv and an environment of this process's entries followed by the extra ones.
 * It then wires standard output to the caller's, to a pipe that ReadLine reads line by line, or to
 * /dev/null. Stop sends SIGTERM and calls Wait, which reaps the child once and keeps its CPU time
 * from wait4, since /proc no longer describes it afterwards. TBenchCentral runs a server with
 * captured output and takes its ports from the lines printed before "ready".
 */
#include "bench/BenchProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Calls each with the /proc folder of every thread of pid.
template <class TEach> void ForEachThread(pid_t pid, const TEach& each) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    // When the process is gone the folder cannot be opened and each is never called.
    if (!dir)
        return;
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            each(tasks + "/" + entry->d_name);
    ::closedir(dir);
}

} // namespace

TBenchProcess::TBenchProcess(std::vector<std::string> args, const std::vector<std::string>& env,
                             TOutput output) {
    std::vector<char*> argv;
    // args is taken by value and outlives the spawn, so the char pointers into its strings stay
    // valid for posix_spawnp.
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
        environment.emplace_back(*e);
    // The extra entries come after the inherited ones.
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output == oCaptured) {
        if (::pipe(out) != 0)
            throw std::runtime_error("pipe");
        // In the child, the pipe's write end becomes standard output and the read end is closed,
        // so only the parent holds it.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
    } else if (output == oDropped) {
        // Standard output opens /dev/null, and standard error is then made a copy of it.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    const int rc = posix_spawnp(&Pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (output == oCaptured) {
        ::close(out[1]);
        Output_ = ::fdopen(out[0], "r");
    }
    if (rc != 0)
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
}

TBenchProcess::~TBenchProcess() {
    Stop();
    if (Output_)
        std::fclose(Output_);
}

bool TBenchProcess::ReadLine(std::string& line) {
    char buffer[512];
    // fgets reads at most 511 characters, so a longer line comes back in pieces over several
    // calls.
    if (!Output_ || !std::fgets(buffer, sizeof buffer, Output_))
        return false;
    line = buffer;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return true;
}

int TBenchProcess::Stop() {
    if (Stopped_ || Pid_ <= 0)
        return -1;
    ::kill(Pid_, SIGTERM);
    return Wait();
}

int TBenchProcess::Wait() {
    if (Stopped_ || Pid_ <= 0)
        return -1;
    // Set before reaping so that Stop, Wait and the destructor reap at most once.
    Stopped_ = true;
    int status = 0;
    rusage usage{};
    while (::wait4(Pid_, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    // rusage gives seconds and microseconds; at 100 ticks a second, 1.5 s becomes 150 ticks,
    // matching the units of /proc/PID/stat.
    auto ticks = [](const timeval& t) {
        return static_cast<long>((static_cast<double>(t.tv_sec) + t.tv_usec / 1e6) *
                                 static_cast<double>(::sysconf(_SC_CLK_TCK)));
    };
    EndTicks_ = ticks(usage.ru_utime) + ticks(usage.ru_stime);
    // A child ended by a signal, as SIGTERM from Stop may end it, gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long TBenchProcess::StatusKiB(const char* key) const {
    std::ifstream status("/proc/" + std::to_string(Pid_) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key, 0) == 0)
            return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    return -1;
}

long TBenchProcess::CpuTicks() const {
    if (EndTicks_ >= 0)
        return EndTicks_;
    std::ifstream stat("/proc/" + std::to_string(Pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name sits in parentheses and may itself hold spaces or ')', so the last ')'
    // marks where the numbered fields resume.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    // After the name: state is field 3; utime and stime are 14 and 15.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14)
            ticks += std::stol(field);
    return ticks;
}

long TBenchProcess::Wakeups() const {
    long switches = 0;
    // Sums voluntary and nonvoluntary context switches over every thread listed in /proc.
    ForEachThread(Pid_, [&](const std::string& task) {
        std::ifstream status(task + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                switches += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
    });
    return switches;
}

namespace {

std::vector<std::string> CentralArgs(const std::string& program, std::vector<std::string> args) {
    // Without a --base-port of its own, the server gets 0, meaning free ports.
    if (std::find(args.begin(), args.end(), "--base-port") == args.end()) {
        args.push_back("--base-port");
        args.push_back("0");
    }
    args.insert(args.begin(), program);
    return args;
}

} // namespace

TBenchCentral::TBenchCentral(const std::string& program, const std::string& state, bool durable)
    : TBenchCentral(program, durable ? std::vector<std::string>{"--state", state, "--durable"}
                                     : std::vector<std::string>{"--state", state}) {}

TBenchCentral::TBenchCentral(const std::string& program, std::vector<std::string> args)
    : Process_(CentralArgs(program, std::move(args)), {}, TBenchProcess::oCaptured) {
    // The server tells its ports, then "ready".
    for (std::string line; Process_.ReadLine(line) && line != "ready";) {
        // Each line is matched against all four prefixes; atoi reads the number after "Name ".
        auto port = [&](const char* name, int& into) {
            const std::string prefix = std::string(name) + " ";
            if (line.rfind(prefix, 0) == 0)
                into = std::atoi(line.c_str() + prefix.size());
        };
        port("AuthPort", AuthPort);
        port("ForewardPort", ForewardPort);
        port("Verify Port", VerifyPort);
        port("Trust Port", TrustPort);
    }
    // Output ended before a "Verify Port" line, so the server is taken as not started.
    if (VerifyPort == 0)
        throw std::runtime_error(program + " did not start");
}
