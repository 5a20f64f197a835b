#pragma once
// The real CorvessaClient program in a temporary program folder, with a
// scripted provider behind its ports, and curl as the mail program.
#include "tests/support/FakeProvider.h"
#include "tests/support/TestHome.h"

#include <QProcess>
#include <QStringList>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

quint16 FreeTcpPort();
bool Accepts(quint16 port);

struct TCurlResult {
    int ExitCode;
    std::string Out;
};
TCurlResult Curl(const QStringList& args);
// curl as a POP3 mail program with the user joe: the listing, or one
// message by its number.
TCurlResult CurlPop(quint16 port, const QString& path = "", const QStringList& extra = {});

class TClientProcessTest : public ::testing::Test {
protected:
    void TearDown() override;

    // Writes an account "Home Mail" served on fresh local ports towards the
    // two providers (the POP3 one at popPort when given), and the settings
    // (a closed central server port, so its check fails at once; local:
    // lines of the LOCAL section).
    void WriteAccount(const std::string& local = "", quint16 popPort = 0);
    // Writes the settings only, as WriteAccount does.
    void WriteSettings(const std::string& local);
    QProcess* StartClient(const QStringList& args = {});
    bool WaitUntilServing(QProcess* client);
    // Starts the client and waits until it serves; fails the test if not.
    QProcess* Serve();
    void Stop(QProcess* client);

    TTestHome Home;
    TFakeProvider Pop{TFakeProtocol::Pop3};
    TFakeProvider Smtp{TFakeProtocol::Smtp};
    quint16 SmtpPort = 0, PopPort = 0, OtherPort = 0;
    std::vector<std::unique_ptr<QProcess>> Clients;
};
