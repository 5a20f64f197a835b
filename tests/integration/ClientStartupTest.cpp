// The real CorvessaClient program at its start and its end, as a new user
// and a hostile tester meet it: no display, no notification area, files
// that are folders, FIFOs, unreadable or junk, a kill in the middle of
// saving, a runtime folder someone else prepared. Exit codes, messages,
// and the files left behind.
#include "corvessa_version.h"
#include "platform/DamagedFile.h"
#include "platform/IniFile.h"
#include "tests/integration/ClientBinaries.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QThread>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Each entry of a folder as it stands: kind, mode and, for a file, its
// content. ErrorLog.txt is left out: it takes the reasons.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
    // Keys are file names. Each value is the lstat mode in decimal, plus ':' and the content for a
    // regular file, so a folder, FIFO or link compares by kind and mode alone.
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name == "ErrorLog.txt")
            continue;
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        std::string text = std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode)) {
            std::string data;
            ReadDataFile(entry.path().string(), data);
            text += ":" + data;
        }
        entries[name] = text;
    }
    return entries;
}

// Returns "(none)" for an absent name. That value never starts with mode digits, so it differs
// from any existing entry.
std::string Entry(const std::string& folder, const std::string& name) {
    auto all = Snapshot(folder);
    auto it = all.find(name);
    return it == all.end() ? std::string("(none)") : it->second;
}

// What must run as root for a file without read permission to stay
// unreadable: the client without the capabilities that pass every
// permission test.
QStringList WithoutOverride() {
    // A non-root run gets nothing to prepend. As root, setpriv drops every inheritable capability
    // and removes dac_override and dac_read_search from the bounding set, so a mode 0 file stays
    // closed to the client.
    if (::geteuid() != 0)
        return {};
    return {"setpriv", "--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search", "--"};
}

// What names the case, and Make turns the given path into that kind of entry. Reason is the text
// the client must give after the path in its "Cannot read" message.
struct TOddFile {
    const char* What;
    std::function<void(const std::string&)> Make;
    const char* Reason;
};

const TOddFile kOddFiles[] = {
    {"a folder", [](const std::string& p) { fs::create_directory(p); }, "it is a folder"},
    {"a FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); },
     "it is a FIFO (named pipe), not a regular file"},
    {"unreadable",
     [](const std::string& p) {
         // Each caller removes the path before Make runs, so the small settings body is always
         // written before every permission is taken away.
         if (!fs::exists(p))
             std::ofstream(p) << "[LOCAL]\r\nHoldtime=4\r\n";
         ::chmod(p.c_str(), 0);
     },
     "Permission denied"},
};

class ClientStartupTest : public TClientProcessTest {
protected:
    void SetUp() override {
        // Both fake providers run before each test, so Pop.Port() and Smtp.Port() are known when
        // an account file is written.
        Pop.Start();
        Smtp.Start();
    }

    // Starts the client and waits for its end, at most a minute.
    TProgramResult RunToEnd(const QStringList& wrapper = {},
                            const QProcessEnvironment* env = nullptr) {
        // With no env given, the home's program environment is used. A client still running after
        // a minute is killed and reported as -1 with "did not end" on standard error; a crash also
        // counts as -1.
        QProcess* client = Binaries.Start({}, env ? *env : Home.ProgramEnvironment(), wrapper);
        if (!client->waitForFinished(60000)) {
            client->kill();
            client->waitForFinished(10000);
            return {-1, "", "did not end"};
        }
        return {client->exitStatus() == QProcess::NormalExit ? client->exitCode() : -1,
                client->readAllStandardOutput().toStdString(),
                client->readAllStandardError().toStdString()};
    }

    // Ends a serving client with SIGTERM and returns what it wrote.
    TProgramResult Terminate(QProcess* client) {
        client->terminate();
        EXPECT_TRUE(client->waitForFinished(30000));
        return {client->exitStatus() == QProcess::NormalExit ? client->exitCode() : -1,
                client->readAllStandardOutput().toStdString(),
                client->readAllStandardError().toStdString()};
    }

    void ClearHome() {
        // Empties the home and runtime folders but keeps the folders themselves, so each case of a
        // loop starts without the files of the one before.
        for (const std::string& folder : {Home.Path(), Home.RuntimePath()})
            for (const auto& entry : fs::directory_iterator(folder))
                fs::remove_all(entry.path());
    }

    std::string Log() const { return Home.ReadFile("ErrorLog.txt"); }
};

TEST_F(ClientStartupTest, WithoutADisplayItServesAndSaysWhere) {
    WriteAccount();
    QProcessEnvironment env = Home.ProgramEnvironment();
    // With none of these three set, the client has neither a display nor a platform hint.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(name);
    QProcess* client = Binaries.Start({}, env);
    ASSERT_TRUE(WaitUntilServing(client)) << client->readAllStandardError().toStdString();
    // A full POP3 listing through the client shows that it relays, not only that it accepts
    // connections.
    EXPECT_EQ(CurlPop(PopPort).ExitCode, 0);

    TProgramResult end = Terminate(client);
    EXPECT_EQ(end.ExitCode, 0);
    EXPECT_NE(end.Err.find("no display, so it serves without its window"), std::string::npos)
        << end.Err;
    // The end summary gives each protocol's listen address and the upstream host as written in the
    // account file, localhost for POP3.
    EXPECT_NE(end.Out.find("\"Home Mail\": SMTP on 127.0.0.1:" + std::to_string(SmtpPort) +
                           " for 127.0.0.1:" + std::to_string(Smtp.Port()) +
                           ", POP3 on 127.0.0.1:" + std::to_string(PopPort) +
                           " for localhost:" + std::to_string(Pop.Port())),
              std::string::npos)
        << end.Out;
    EXPECT_NE(end.Out.find("Central server: localhost, UDP ports"), std::string::npos) << end.Out;
}

TEST_F(ClientStartupTest, RefusalsEndWithTheirCodeAndSayWhyOnStandardError) {
    const std::string accounts = Home.File("PVAccounts.ini");
    struct TCase {
        std::string What;
        std::function<void()> Arrange;
        int Code;
        std::string Message;
        // When true, the whole home folder must be unchanged by the run; when false, only the
        // account file is compared.
        bool FilesKept = true;
    };
    std::vector<TCase> cases;
    // The settings it loaded are saved as at every end; the port test
    // writes its result there too.
    cases.push_back({"no account", [this] { WriteSettings(""); }, 4,
                     "Nothing to serve: there is no account in " + accounts, false});
    // odd is captured by reference into kOddFiles, a namespace-scope table, so it outlives the
    // loop.
    for (const TOddFile& odd : kOddFiles)
        cases.push_back({std::string("account file ") + odd.What,
                         [this, &odd, accounts] {
                             WriteAccount();
                             fs::remove(accounts);
                             odd.Make(accounts);
                         },
                         5, "Cannot read " + accounts + ": " + odd.Reason});
    cases.push_back(
        {"junk account file",
         [this] {
             WriteAccount();
             Home.WriteFile("PVAccounts.ini", "not an ini file\r\n\x01\x02\x03 at all\r\n");
         },
         5, "Cannot use " + accounts + ": it holds no account section, so it is no account file"});
    // taken outlives every case so its lambda can use it. Only the port case makes it listen, on
    // the SmtpPort WriteAccount just chose, and it is closed after each case.
    QTcpServer taken;
    cases.push_back({"port in use",
                     [this, &taken] {
                         WriteAccount();
                         taken.listen(QHostAddress::LocalHost, SmtpPort);
                     },
                     6, "Cannot serve the account \"Home Mail\": Cannot listen on port ", false});

    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        ClearHome();
        c.Arrange();
        // The snapshot is taken after Arrange, so only what the client itself changed can make the
        // comparison fail.
        const auto before = Snapshot(Home.Path());
        const std::string accountsBefore = Entry(Home.Path(), "PVAccounts.ini");
        TProgramResult result =
            RunToEnd(c.What == "account file unreadable" ? WithoutOverride() : QStringList{});
        EXPECT_EQ(result.ExitCode, c.Code) << result.Err;
        EXPECT_NE(result.Err.find("Corvessa Client: " + c.Message), std::string::npos)
            << result.Err;
        // The log also gets the message. Snapshot leaves ErrorLog.txt out, so the log does not
        // count as a change.
        EXPECT_NE(Log().find(c.Message), std::string::npos) << Log();
        if (c.FilesKept)
            EXPECT_EQ(Snapshot(Home.Path()), before);
        else
            EXPECT_EQ(Entry(Home.Path(), "PVAccounts.ini"), accountsBefore);
        taken.close();
    }
}

// How an account of a two-account file is set up for the start.
enum TAccountState {
    // Each state is applied to one section of a two-account file in the test below.
    asGood,
    asPopBusy,        // its POP3 port is held by another program
    asSmtpBusy,       // its SMTP port is held by another program
    asNoPortNumber,   // its "POP Port" is out of range
    asOnePortForBoth, // its "SMTP Port" and "POP Port" are the same
    asFirstsPort,     // its "POP Port" is the first account's
};

TEST_F(ClientStartupTest, AnAccountThatCannotBeServedStopsOnlyItself) {
    const std::string message = "From: a@example.org\r\nSubject: one\r\n\r\nfirst body\r\n";
    // The provider holds one message, so a served account can list it and retrieve number 1.
    Pop.AddMessage(message, "u1");
    struct TCase {
        std::string What;
        TAccountState First, Second;
        int Code; // 0: it serves
    };
    // Every case with code 0 has exactly one good account. Among the failing cases, 5 is expected
    // when any section is unusable and 6 when each account only met a busy port.
    const std::vector<TCase> cases = {
        {"POP3 port of the second busy", asGood, asPopBusy, 0},
        {"SMTP port of the first busy", asSmtpBusy, asGood, 0},
        {"the first's POP Port no port number", asNoPortNumber, asGood, 0},
        {"the second on the first's POP3 port", asGood, asFirstsPort, 0},
        {"both busy", asPopBusy, asSmtpBusy, 6},
        {"both sections unusable", asNoPortNumber, asOnePortForBoth, 5},
        {"one busy, one section unusable", asSmtpBusy, asNoPortNumber, 5},
    };
    const std::string names[] = {"Home Mail", "Work"};

    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        ClearHome();
        WriteSettings("Msg Handling=4\r\n"); // the mailbox as the provider has it
        const TAccountState states[] = {c.First, c.Second};
        // Each section's own fresh ports, kept as drawn even when a state writes another value
        // into the file.
        quint16 smtp[2], pop[2];
        // Servers through which the test makes ports busy. They listen until this case ends.
        std::vector<std::unique_ptr<QTcpServer>> held;
        std::string file;
        // For account i, the first part must directly follow its name on the error line and every
        // other part must appear on that line. Empty means the account should serve.
        std::vector<std::string> reasons[2];
        for (int i = 0; i < 2; ++i) {
            smtp[i] = FreeTcpPort();
            pop[i] = FreeTcpPort();
            std::string section = AccountSection(names[i], smtp[i], pop[i], Smtp.Port(), Pop.Port(),
                                                 "me" + std::to_string(i) + "@example.org", i + 1) +
                                  AccountKeys;
            // Listens on the port from the test itself, so the client meets it busy, and records
            // the reason the client must give.
            auto hold = [&](quint16 port) {
                held.push_back(std::make_unique<QTcpServer>());
                ASSERT_TRUE(held.back()->listen(QHostAddress::LocalHost, port));
                reasons[i] = {"Cannot listen on port " + std::to_string(port) + " (127.0.0.1)"};
            };
            // Rewrites this section's "POP Port=<pop[i]>" line. The key must be present, since a
            // failed find would give npos as the position.
            auto setPop = [&](const std::string& value) {
                const std::string key = "POP Port=" + std::to_string(pop[i]) + "\r\n";
                section.replace(section.find(key), key.size(), "POP Port=" + value + "\r\n");
            };
            switch (states[i]) {
            case asGood:
                break;
            case asPopBusy:
                hold(pop[i]);
                break;
            case asSmtpBusy:
                hold(smtp[i]);
                break;
            case asNoPortNumber:
                // 70000 is above 65535, the largest TCP port number.
                setPop("70000");
                reasons[i] = {"\"POP Port\" 70000 in PVAccounts.ini is not a port number"};
                break;
            case asOnePortForBoth:
                setPop(std::to_string(smtp[i]));
                reasons[i] = {"\"SMTP Port\" and \"POP Port\" in PVAccounts.ini are both " +
                              std::to_string(smtp[i])};
                break;
            case asFirstsPort:
                // Only the second section takes this state, reusing the port the first account
                // listens on. The expected error is then a failed listen that names the other
                // account.
                setPop(std::to_string(pop[0]));
                reasons[i] = {"Cannot listen on port " + std::to_string(pop[0]) + " (127.0.0.1)",
                              "; the account \"Home Mail\" listens on it"};
                break;
            }
            file += section;
        }
        Home.WriteFile("PVAccounts.ini", file);

        TProgramResult result;
        if (c.Code == 0) {
            // good is the index of the one good account: 0 when the first is asGood, otherwise 1.
            const int good = c.First == asGood ? 0 : 1;
            const int stopped = 1 - good;
            QProcess* client = Binaries.Start();
            // Waits only for the good account's ports, since the stopped account's ports stay
            // closed.
            ASSERT_TRUE(TClientBinaries::WaitUntilAccepting(client, {smtp[good], pop[good]}))
                << client->readAllStandardError().toStdString();
            // A whole POP3 dialogue through the account that is served.
            TProgramResult list = CurlPop(pop[good]);
            TProgramResult retr = CurlPop(pop[good], "1");
            EXPECT_EQ(list.ExitCode, 0) << list.Err;
            // The relayed listing and message must match what curl gets directly from the
            // provider.
            EXPECT_EQ(list.Out, CurlPop(Pop.Port()).Out);
            EXPECT_EQ(retr.ExitCode, 0) << retr.Err;
            EXPECT_EQ(retr.Out, CurlPop(Pop.Port(), "1").Out);
            EXPECT_NE(retr.Out.find("first body"), std::string::npos) << retr.Out;
            // The stopped account opened neither of its ports (but for
            // one that the test, or the other account, holds).
            for (quint16 port : {smtp[stopped], pop[stopped]}) {
                // A port that the good account or a test-held server listens on accepts anyway.
                // Every other port of the stopped account must refuse.
                bool taken = port == pop[good];
                for (const auto& h : held)
                    taken = taken || h->serverPort() == port;
                EXPECT_TRUE(taken || !Accepts(port)) << port;
            }
            result = Terminate(client);
            // The end summary lists the served account and leaves out the stopped one.
            EXPECT_NE(result.Out.find("\"" + names[good] +
                                      "\": SMTP on 127.0.0.1:" + std::to_string(smtp[good])),
                      std::string::npos)
                << result.Out;
            EXPECT_EQ(result.Out.find("\"" + names[stopped] + "\": SMTP"), std::string::npos)
                << result.Out;
        } else {
            // With no account to serve, the client must end by itself.
            result = RunToEnd();
            const std::string end = "Not one of the 2 installed accounts can be served, so the "
                                    "client ends";
            EXPECT_NE(result.Err.find("Corvessa Client: " + end), std::string::npos) << result.Err;
            EXPECT_NE(Log().find(end), std::string::npos) << Log();
        }
        EXPECT_EQ(result.ExitCode, c.Code) << result.Err;
        // Standard error and the error log name each stopped account and why.
        for (int i = 0; i < 2; ++i) {
            if (reasons[i].empty())
                continue;
            // Built so that the reason must follow the account's name directly.
            const std::string said =
                "Corvessa Client: Cannot serve the account \"" + names[i] + "\": " + reasons[i][0];
            const size_t at = result.Err.find(said);
            ASSERT_NE(at, std::string::npos) << result.Err;
            // The line runs to the next newline. Without one, find gives npos and substr takes the
            // rest of the text.
            const std::string line = result.Err.substr(at, result.Err.find('\n', at) - at);
            for (const std::string& part : reasons[i])
                EXPECT_NE(line.find(part), std::string::npos) << line;
            // The log holds the same line without the "Corvessa Client: " prefix.
            EXPECT_NE(Log().find(line.substr(std::string("Corvessa Client: ").size())),
                      std::string::npos)
                << Log();
        }
    }
}

TEST_F(ClientStartupTest, FilesItCannotReadAreReportedAndLeftAloneWhileItServes) {
    struct TCase {
        std::string File;
        const TOddFile& Odd;
    };
    std::vector<TCase> cases;
    // All three odd kinds are tried for the settings file, but only the folder and FIFO for
    // Trust.PV and only the folder for Whitelist.lst.
    for (const TOddFile& odd : kOddFiles)
        cases.push_back({"CorvessaClient.Ini", odd});
    cases.push_back({"Trust.PV", kOddFiles[0]});
    cases.push_back({"Trust.PV", kOddFiles[1]});
    cases.push_back({"Whitelist.lst", kOddFiles[0]});

    for (const TCase& c : cases) {
        SCOPED_TRACE(c.File + " " + c.Odd.What);
        ClearHome();
        WriteAccount();
        fs::remove(Home.File(c.File));
        c.Odd.Make(Home.File(c.File));
        // The odd entry's kind, mode and any content, compared after the run to show the client
        // left it as it was.
        const std::string odd = Entry(Home.Path(), c.File);
        const std::string accounts = Home.ReadFile("PVAccounts.ini");
        const bool unreadable = std::string(c.Odd.What) == "unreadable";
        QProcess* client = Binaries.Start({}, Home.ProgramEnvironment(),
                                          unreadable ? WithoutOverride() : QStringList{});
        ASSERT_TRUE(WaitUntilServing(client)) << client->readAllStandardError().toStdString();
        TProgramResult end = Terminate(client);
        EXPECT_EQ(end.ExitCode, 0) << end.Err;
        const std::string message = "Cannot read " + Home.File(c.File) + ": " + c.Odd.Reason;
        EXPECT_NE(Log().find(message), std::string::npos) << Log();
        // Only the settings file has a fallback, and the message must say the defaults apply and
        // are not saved.
        if (c.File == "CorvessaClient.Ini") {
            EXPECT_NE(end.Err.find(message + "; the default settings apply and are not saved"),
                      std::string::npos)
                << end.Err;
        }
        EXPECT_EQ(Entry(Home.Path(), c.File), odd);
        // Serving must leave the account file byte for byte as written.
        EXPECT_EQ(Home.ReadFile("PVAccounts.ini"), accounts);
    }
}

TEST_F(ClientStartupTest, AJunkWhitelistIsSetAsideWholeAndTheLogSaysWhereAndWhy) {
    WriteAccount();
    // An address, then what a stray program might leave: read as a
    // whitelist, its first line would be all that is left of it.
    const std::string junk = "friend@x.com\r\n\x7F"
                             "ELF\x02\x01\x01" +
                             std::string(3, '\0') + std::string(200, '\xFF');
    Home.WriteFile("Whitelist.lst", junk);
    QProcess* client = StartClient();
    ASSERT_TRUE(WaitUntilServing(client)) << client->readAllStandardError().toStdString();
    EXPECT_EQ(Terminate(client).ExitCode, 0);

    const std::string path = Home.File("Whitelist.lst");
    // Exactly one set-aside copy must exist, holding the junk byte for byte, and the original path
    // must be gone.
    const std::vector<std::string> copies = DamagedCopies(path);
    ASSERT_EQ(copies.size(), 1u);
    std::string kept;
    ReadDataFile(copies[0], kept);
    EXPECT_TRUE(kept == junk);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_NE(Log().find(path + " cannot be used (it holds NUL bytes): it has been set aside as " +
                         copies[0] + ". While that copy is there, the whitelist counts as lost"),
              std::string::npos)
        << Log();
}

TEST_F(ClientStartupTest, AHugeSettingsFileIsReadOnceAndNotWrittenUnchanged) {
    WriteAccount();
    // Every key the client writes, with the values it would write, and
    // 50 MB that are none of its business.
    std::string settings =
        "[SERVER]\r\nHost=localhost\r\nAuthPort=" + std::to_string(FreeTcpPort()) +
        "\r\nForewardPort=2601\r\nVerify Port=2602\r\nTrust Port=2603\r\n"
        "[LOCAL]\r\nMsg Handling=1\r\nAppendToOutgoing=1\r\nResponse Messages=2\r\n"
        "Holdtime=3\r\nAddHeader=0\r\nNoDeleteBounce=0\r\n"
        "Recruitment Message File=recruit-1.txt\r\nRecruitMsgType=1\r\nCurrent Skin=Desert\r\n"
        "Challenges Per Hour=30\r\n[SOMEONE ELSE]\r\n";
    // Each filler line is 502 bytes ("; ", 498 x's, CRLF). Lines are added until the text reaches
    // 50 MiB, so it ends less than one line past that size.
    const std::string line = "; " + std::string(498, 'x') + "\r\n";
    settings.reserve(settings.size() + 50 * 1024 * 1024);
    while (settings.size() < 50u * 1024 * 1024)
        settings += line;
    Home.WriteFile("CorvessaClient.Ini", settings);
    // The inode before and after shows whether the file was replaced by a new one.
    struct stat before {};
    ::stat(Home.File("CorvessaClient.Ini").c_str(), &before);

    QProcess* client = StartClient();
    ASSERT_TRUE(WaitUntilServing(client)) << client->readAllStandardError().toStdString();
    EXPECT_EQ(Terminate(client).ExitCode, 0);
    struct stat after {};
    ::stat(Home.File("CorvessaClient.Ini").c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino); // not replaced
    // EXPECT_TRUE keeps a failure from printing both 50 MB strings.
    EXPECT_TRUE(Home.ReadFile("CorvessaClient.Ini") == settings);
}

TEST_F(ClientStartupTest, AKillDuringShutDownLeavesTheOldSettingsOrTheNew) {
    // The old file lacks most keys; the shut-down writes them all.
    WriteAccount("Holdtime=9\r\n");
    const std::string old = Home.ReadFile("CorvessaClient.Ini");
    QElapsedTimer shutdown;
    {
        // The block runs one orderly start and end, timed from the SIGTERM.
        QProcess* client = Serve();
        ASSERT_NE(client, nullptr);
        shutdown.start();
        Terminate(client);
    }
    // How long an orderly end takes here: the kills fall within it.
    const qint64 window = std::max<qint64>(shutdown.nsecsElapsed() / 1000, 1000);
    const std::string fresh = Home.ReadFile("CorvessaClient.Ini");
    // fresh must differ from old and hold a key only the shut-down writes, so every kill result
    // can be matched to one of the two.
    ASSERT_NE(fresh, old);
    ASSERT_NE(fresh.find("Current Skin=Desert"), std::string::npos);

    // 40 kills keep the suite quick; CORVESSA_KILL_RUNS=200 for a thorough run.
    const int runs = qEnvironmentVariableIntValue("CORVESSA_KILL_RUNS") > 0
                         ? qEnvironmentVariableIntValue("CORVESSA_KILL_RUNS")
                         : 40;
    // The fixed seed repeats the same delays on every run of the test.
    std::mt19937 random(12345);
    std::uniform_int_distribution<qint64> when(0, window * 3 / 2);
    int oldSeen = 0, freshSeen = 0, leftovers = 0;
    // Counts home entries whose name contains ".unfinished-save.".
    auto unfinished = [this] {
        int n = 0;
        for (const auto& entry : fs::directory_iterator(Home.Path()))
            n += entry.path().filename().string().find(".unfinished-save.") != std::string::npos;
        return n;
    };
    for (int i = 0; i < runs; ++i) {
        // Each run restores the old settings, so every shut-down has new keys to write.
        Home.WriteFile("CorvessaClient.Ini", old);
        QProcess* client = StartClient();
        ASSERT_TRUE(WaitUntilServing(client)) << "run " << i;
        // The start removed what the kill before left.
        ASSERT_EQ(unfinished(), 0) << "run " << i;
        // SIGTERM starts the orderly end, and SIGKILL follows after the random delay.
        client->terminate();
        QThread::usleep(static_cast<unsigned long>(when(random)));
        client->kill();
        client->waitForFinished(30000);
        const std::string now = Home.ReadFile("CorvessaClient.Ini");
        // Whatever the moment of the kill, the file must be one whole version, never a mix or a
        // truncation.
        ASSERT_TRUE(now == old || now == fresh) << "run " << i << ":\n" << now;
        ++(now == old ? oldSeen : freshSeen);
        // Leftovers are only counted here. The next start must remove them, which the check after
        // WaitUntilServing enforces.
        leftovers += unfinished();
    }
    std::cout << "[          ] " << runs << " kills: " << oldSeen << " old, " << freshSeen
              << " new settings, " << leftovers << " unfinished saves left\n";
    // A last orderly run must clear any unfinished save the final kill left.
    QProcess* last = Serve();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(unfinished(), 0);
    Terminate(last);
}

TEST_F(ClientStartupTest, AFallbackRuntimeFolderThatIsNotPrivateIsNotUsed) {
    WriteAccount();
    const std::string tmp = Home.Path() + "/tmp";
    // The path the test expects the client to fall back on under TMPDIR once both runtime
    // variables are removed.
    const std::string fallback = tmp + "/corvessa-" + std::to_string(::getuid());
    QProcessEnvironment env = Home.ProgramEnvironment();
    env.remove("CORVESSA_RUNTIME_DIR");
    env.remove("XDG_RUNTIME_DIR");
    env.insert("TMPDIR", QString::fromStdString(tmp));

    struct TCase {
        std::string What;
        std::function<void()> Arrange;
        std::string Problem; // empty: the fallback is used
    };
    std::vector<TCase> cases = {
        {"missing", [] {}, ""},
        {"world-writable, with a lock planted in it",
         [&] {
             fs::create_directory(fallback);
             ::chmod(fallback.c_str(), 0777);
             std::ofstream(fallback + "/PalvenorRunning.lock") << "";
         },
         "its mode is 0777, not 0700"},
        {"a symbolic link",
         [&] {
             fs::create_directory(tmp + "/elsewhere");
             ::chmod((tmp + "/elsewhere").c_str(), 0700);
             fs::create_directory_symlink(tmp + "/elsewhere", fallback);
         },
         "it is a symbolic link"},
    };
    // Changing an owner needs root, so this case exists only then. The owner id set here must
    // match the one the message names.
    if (::geteuid() == 0)
        cases.push_back({"someone else's",
                         [&] {
                             fs::create_directory(fallback);
                             ::chmod(fallback.c_str(), 0700);
                             ::chown(fallback.c_str(), 65534, 65534);
                         },
                         "it belongs to user 65534"});

    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        // Each case starts from an empty tmp, which also removes replacement folders from earlier
        // cases.
        fs::remove_all(tmp);
        fs::create_directory(tmp);
        c.Arrange();
        // A lock someone holds in the folder would make the client think
        // another one runs.
        int planted = ::open((fallback + "/PalvenorRunning.lock").c_str(), O_RDONLY | O_CLOEXEC);
        // open fails, and nothing is locked, in the cases that put no lock file there.
        if (planted >= 0)
            ::flock(planted, LOCK_EX);
        const auto before =
            c.Problem.empty() ? std::map<std::string, std::string>() : Snapshot(fallback);

        QProcess* client = Binaries.Start({}, env);
        ASSERT_TRUE(WaitUntilServing(client)) << client->readAllStandardError().toStdString();
        TProgramResult end = Terminate(client);
        EXPECT_EQ(end.ExitCode, 0);
        // The lock is released only after the client ended, so it was held for the whole run.
        if (planted >= 0)
            ::close(planted);
        // A usable fallback must hold the lock file afterwards, and no safety note may appear.
        if (c.Problem.empty()) {
            EXPECT_TRUE(fs::exists(fallback + "/PalvenorRunning.lock"));
            EXPECT_EQ(end.Err.find("is not safe to use"), std::string::npos) << end.Err;
            continue;
        }
        EXPECT_EQ(Snapshot(fallback), before);
        // The note names the refused folder and its problem, then a replacement whose name starts
        // with the fallback path and a dash.
        const std::string note = "The runtime folder " + fallback + " is not safe to use (" +
                                 c.Problem + "); this run uses " + fallback + "-";
        EXPECT_NE(end.Err.find(note), std::string::npos) << end.Err;
        EXPECT_NE(Log().find(note), std::string::npos);
        // The events were in a private folder beside it.
        int fresh = 0;
        // Counts entries of tmp named like the replacement that are real folders of mode 0700
        // holding a lock file.
        for (const auto& entry : fs::directory_iterator(tmp)) {
            const std::string name = entry.path().string();
            if (name.rfind(fallback + "-", 0) == 0 && !fs::is_symlink(entry.path()) &&
                (fs::status(entry.path()).permissions() & fs::perms::all) == fs::perms::owner_all)
                fresh += fs::exists(name + "/PalvenorRunning.lock");
        }
        EXPECT_EQ(fresh, 1);
    }
}

// The client's top-level window on the X server: its state as xwininfo
// tells it ("IsViewable" once it is shown), or empty while there is none.
std::string WindowState(const QString& display) {
    // Finds the window by its title prefix in the root tree. The first field of that line is the
    // window id, and a second xwininfo call reads its Map State up to the end of the line ("Map
    // State: " is 11 characters).
    TProgramResult tree = RunProgram("xwininfo", {"-display", display, "-root", "-tree"});
    for (const QString& line : QString::fromStdString(tree.Out).split('\n')) {
        if (!line.contains("\"Corvessa Client (v."))
            continue;
        const QString id = line.trimmed().section(' ', 0, 0);
        TProgramResult info = RunProgram("xwininfo", {"-display", display, "-id", id});
        const size_t at = info.Out.find("Map State: ");
        if (at != std::string::npos)
            return info.Out.substr(at + 11, info.Out.find('\n', at) - at - 11);
    }
    return {};
}

TEST_F(ClientStartupTest, WithoutANotificationAreaTheWindowShowsAtStart) {
    // A real X server, with no desktop and so no notification area.
    QProcess xvfb;
    // With -displayfd 1, Xvfb picks a free display number and prints it on standard output.
    // -nolisten tcp keeps it off the network.
    xvfb.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"});
    ASSERT_TRUE(xvfb.waitForStarted(10000)) << "Xvfb (Debian's xvfb) is missing";
    QString number;
    // Reads until a whole line arrives, or until 30 seconds pass with no output. That line is the
    // display number.
    while (number.isEmpty() && xvfb.waitForReadyRead(30000))
        if (xvfb.canReadLine())
            number = QString::fromLatin1(xvfb.readLine()).trimmed();
    ASSERT_FALSE(number.isEmpty()) << xvfb.readAllStandardError().toStdString();
    const QString display = ":" + number;

    WriteAccount();
    QProcessEnvironment env = Home.ProgramEnvironment();
    env.remove("QT_QPA_PLATFORM");
    env.remove("WAYLAND_DISPLAY");
    env.insert("DISPLAY", display);
    // The X keyboard library hands strndup a buffer without a closing NUL,
    // which the address sanitizer's strict string checks take for an
    // overflow: a fault of that library, not of this program.
    QString asan = env.value("ASAN_OPTIONS");
    env.insert("ASAN_OPTIONS", asan.replace("strict_string_checks=1", "strict_string_checks=0"));
    QProcess* client = Binaries.Start({}, env);
    ASSERT_TRUE(WaitUntilServing(client)) << client->readAllStandardError().toStdString();
    std::string state;
    // Polls every 100 ms, up to 300 times, until the window is viewable or the client stops
    // running.
    for (int i = 0; i < 300 && state != "IsViewable" && client->state() == QProcess::Running; ++i) {
        state = WindowState(display);
        if (state != "IsViewable")
            QThread::msleep(100);
    }
    EXPECT_EQ(state, "IsViewable");
    EXPECT_NE(Log().find("No notification area"), std::string::npos);
    EXPECT_EQ(Terminate(client).ExitCode, 0);
    // Xvfb is a plain QProcess, not one of Clients, so the test stops it itself.
    xvfb.terminate();
    xvfb.waitForFinished(10000);
}

TEST_F(ClientStartupTest, HelpAndAWrongCommandLine) {
    TProgramResult help =
        RunProgram(QString::fromStdString(TestBinDir() + "/CorvessaClient"), {"--help"});
    EXPECT_EQ(help.ExitCode, 0);
    // Each text only has to occur somewhere in the help output, in any order.
    for (const char* text :
         {"Usage: CorvessaClient [SHOW | UPDATED]",
          "Exit codes:", "  5  a data file or the runtime folder cannot be used",
          "  6  not one installed account can be served", "An account that cannot be served"})
        EXPECT_NE(help.Out.find(text), std::string::npos) << help.Out;
    TProgramResult version =
        RunProgram(QString::fromStdString(TestBinDir() + "/CorvessaClient"), {"--version"});
    EXPECT_EQ(version.ExitCode, 0);
    // The whole output must be the program name, the version text from corvessa_version.h and a
    // newline.
    EXPECT_EQ(version.Out, "CorvessaClient " CORVESSA_VERSION_TEXT "\n");
    TProgramResult wrong =
        RunProgram(QString::fromStdString(TestBinDir() + "/CorvessaClient"), {"--frobnicate"});
    // An unknown option ends with code 2, apart from the data and serving codes 5 and 6.
    EXPECT_EQ(wrong.ExitCode, 2);
    EXPECT_NE(wrong.Err.find("unknown option --frobnicate"), std::string::npos) << wrong.Err;
}

} // namespace
