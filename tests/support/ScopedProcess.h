#pragma once
// Ends a helper process that a test had started (directly or through a
// program under test), however the test leaves: a failed assertion must
// not leave it running behind the test.

#include <csignal>
#include <fstream>
#include <string>
#include <sys/types.h>

class TPidFileGuard {
public:
    // The process writes its own number into path once it runs.
    explicit TPidFileGuard(std::string path) : Path_(std::move(path)) {}
    ~TPidFileGuard() {
        if (pid_t pid = Pid(); pid > 0)
            ::kill(pid, SIGTERM);
    }
    TPidFileGuard(const TPidFileGuard&) = delete;
    TPidFileGuard& operator=(const TPidFileGuard&) = delete;

    // The number in the file; 0 while there is none.
    pid_t Pid() const {
        std::ifstream in(Path_);
        pid_t pid = 0;
        in >> pid;
        return pid;
    }

private:
    std::string Path_;
};
