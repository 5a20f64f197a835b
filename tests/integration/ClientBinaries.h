#pragma once
// The real programs of the system as a user runs them: CorvessaClient
// started with a test's program folder, and the outside clients (curl,
// Python) that talk to it.
#include "tests/support/FakeProvider.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestHome.h"

#include <QProcess>
#include <QStringList>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class TTestClient;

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

// The name of a test run with the providers in this TLS mode: "Plain",
// "Tls", "StartTls".
std::string TlsModeName(const ::testing::TestParamInfo<TFakeTls>& info);

// Providers of a test in one TLS mode, each with a certificate of a test CA
// made for it, and the account keys that ask for that mode and trust the
// CA. None: plain, and the keys say so ("None"), so the client does not
// try an upgrade the providers cannot give.
class TProviderTls {
public:
    explicit TProviderTls(TFakeTls mode);
    // Before the provider starts.
    void Secure(TFakeProvider& provider);
    // Lines for an account's section, each ended by CR LF.
    const std::string& AccountKeys() const { return Keys_; }
    TTestCertificates* Certificates() const { return Certificates_.get(); }

private:
    TFakeTls Mode_;
    std::unique_ptr<TTestCertificates> Certificates_;
    TTestCertificates::TIssued Issued_;
    std::string Keys_ = "POP Security=None\r\nSMTP Security=None\r\n";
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
    // Both providers speak TLS in this mode (None: plain) with a
    // certificate of a test CA, and the account asks for the same and
    // trusts that CA ("CA File"). Call before starting the providers and
    // writing the account.
    void UseTls(TFakeTls mode);
    QProcess* StartClient(const QStringList& args = {}) { return Binaries.Start(args); }
    bool WaitUntilServing(QProcess* client) {
        return TClientBinaries::WaitUntilAccepting(client, {SmtpPort, PopPort});
    }
    // Starts the client and waits until it serves; fails the test if not.
    QProcess* Serve();
    void Stop(QProcess* client);
    // A mail program driven by hand on the account's POP3 port, logged in
    // as joe (password pw) at the scripted provider.
    void LogIn(TTestClient& mail);
    // Sends a command and takes the reply, which must be expected.
    static void Say(TTestClient& mail, const std::string& command, const std::string& expected);

    TTestHome Home;
    TFakeProvider Pop{TFakeProtocol::Pop3};
    TFakeProvider Smtp{TFakeProtocol::Smtp};
    quint16 SmtpPort = 0, PopPort = 0, OtherPort = 0;
    TClientBinaries Binaries{Home};
    // Made by UseTls.
    std::unique_ptr<TProviderTls> Tls;
    // Further keys of the account's section, each line ended by CR LF. By
    // default the provider's connections are plain, as the providers are.
    std::string AccountKeys = "POP Security=None\r\nSMTP Security=None\r\n";
};
