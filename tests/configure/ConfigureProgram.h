#pragma once
// The Configure program run to its end, as a script or the client runs it.
#include <QProcessEnvironment>
#include <QStringList>
#include <string>

struct TConfigureRun {
    int ExitCode = -1; // -1: it crashed or did not end in time (the test fails)
    std::string Out;
    std::string Err;
};

TConfigureRun RunConfigure(const QProcessEnvironment& environment, const QStringList& args);
