#pragma once
// The real programs of the system as a user runs them: CorvessaClient
// started with a test's program folder, and the outside clients (curl,
// Python) that talk to it.
#include "tests/support/FakeProvider.h"
#include "tests/support/TestHome.h"

#include <QProcess>
#include <QStringList>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <utility>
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
// curl as a POP3 mail program with the user joe: the listing, or one
// message by its number.
TProgramResult CurlPop(quint16 port, const QString& path = "", const QStringList& extra = {});
// Python 3 running the script with the arguments.
TProgramResult Python(const std::string& script, const QStringList& args = {});

// A section of PVAccounts.ini: an installed account served on the local
// ports smtp and pop, towards providers on loopback.
std::string AccountSection(const std::string& name, quint16 smtp, quint16 pop, quint16 smtpProvider,
                           quint16 popProvider, const std::string& address, int serial);

// The CorvessaClient processes of one test, killed at its end if they
// still run.
class TClientBinaries {
public:
    explicit TClientBinaries(const TTestHome& home) : Home_(home) {}
    ~TClientBinaries();

    // Starts the client on the home's program folder, headless.
    QProcess* Start(const QStringList& args = {});
    // Starts it with this environment, through wrapper (a command that
    // runs the rest of its arguments) when one is given.
    QProcess* Start(const QStringList& args, const QProcessEnvironment& env,
                    const QStringList& wrapper = {});
    // Until every port accepts; false when the client ended first or it
    // took far too long.
    static bool WaitUntilAccepting(QProcess* client, const std::vector<quint16>& ports);

    // Further environment of the clients started next, and a program that
    // starts them (with its arguments before the client's).
    std::vector<std::pair<QString, QString>> Env;
    QStringList Wrapper;

private:
    const TTestHome& Home_;
    std::vector<std::unique_ptr<QProcess>> Clients_;
};

// A test of the real client with one account "Home Mail" served on fresh
// local ports towards two scripted providers.
class TClientProcessTest : public ::testing::Test {
protected:
    // Writes the account (towards the providers at popPort and smtpPort
    // when given) and the settings (a closed central server port, so its
    // check fails at once; local: lines of the LOCAL section).
    void WriteAccount(const std::string& local = "", quint16 popPort = 0, quint16 smtpPort = 0);
    // Writes the settings only, as WriteAccount does.
    void WriteSettings(const std::string& local);
    QProcess* StartClient(const QStringList& args = {}) { return Binaries.Start(args); }
    bool WaitUntilServing(QProcess* client) {
        return TClientBinaries::WaitUntilAccepting(client, {SmtpPort, PopPort});
    }
    // Starts the client and waits until it serves; fails the test if not.
    QProcess* Serve();
    void Stop(QProcess* client);

    TTestHome Home;
    TFakeProvider Pop{TFakeProtocol::Pop3};
    TFakeProvider Smtp{TFakeProtocol::Smtp};
    quint16 SmtpPort = 0, PopPort = 0, OtherPort = 0;
    TClientBinaries Binaries{Home};
};
