#pragma once
// The real programs of the system as a user runs them: CorvessaClient
// started with a test's program folder, and the outside clients (curl,
// Python) that talk to it.
#include "tests/support/TestHome.h"

#include <QProcess>
#include <QStringList>
#include <memory>
#include <string>
#include <vector>

quint16 FreeTcpPort();
// A connection to the port on loopback is accepted.
bool Accepts(quint16 port);

struct TProgramResult {
    int ExitCode;
    std::string Out;
    std::string Err;
};
// Runs a program to its end (at most a minute and a half).
TProgramResult RunProgram(const QString& program, const QStringList& args);
// curl, silent but for errors, with a time limit of its own.
TProgramResult Curl(const QStringList& args);
// Python 3 running the script with the arguments.
TProgramResult Python(const std::string& script, const QStringList& args = {});

// The CorvessaClient processes of one test, killed at its end if they
// still run.
class TClientBinaries {
public:
    explicit TClientBinaries(const TTestHome& home) : Home_(home) {}
    ~TClientBinaries();

    // Starts the client on the home's program folder, headless.
    QProcess* Start(const QStringList& args = {});
    // Until every port accepts; false when the client ended first or it
    // took far too long.
    static bool WaitUntilAccepting(QProcess* client, const std::vector<quint16>& ports);

private:
    const TTestHome& Home_;
    std::vector<std::unique_ptr<QProcess>> Clients_;
};
