#pragma once
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Sets (or, with no value, removes) an environment variable for as long as
// it lives, and puts the old state back at the end.
class TScopedEnv {
public:
    TScopedEnv(const char* name, std::optional<std::string> value);
    ~TScopedEnv();
    TScopedEnv(const TScopedEnv&) = delete;
    TScopedEnv& operator=(const TScopedEnv&) = delete;

private:
    const char* Name_;
    std::optional<QByteArray> Old_;
};

// A fresh program folder and runtime folder for one test: sets
// CORVESSA_HOME and CORVESSA_RUNTIME_DIR, and puts the old values back at
// the end, so tests never see each other's files or named events. The
// desktop's settings ($XDG_CONFIG_HOME: the autostart entry) and the Wine
// prefix ($WINEPREFIX, not made) point into the same temporary folder, so
// no test touches the user's own.
class TTestHome {
public:
    TTestHome();
    ~TTestHome();
    TTestHome(const TTestHome&) = delete;
    TTestHome& operator=(const TTestHome&) = delete;

    const std::string& Path() const { return Home_; }
    const std::string& RuntimePath() const { return Runtime_; }
    const std::string& ConfigPath() const { return Config_; }
    const std::string& WinePrefixPath() const { return Wine_; }
    // Full path of a file in the program folder.
    std::string File(const std::string& name) const;
    void WriteFile(const std::string& name, const std::string& content) const;
    std::string ReadFile(const std::string& name) const;
    bool Exists(const std::string& name) const;
    // The environment of a program a test starts: this program folder and
    // these events, no one to ask, no screen.
    QProcessEnvironment ProgramEnvironment() const;

private:
    QTemporaryDir Dir_;
    std::string Home_;
    std::string Runtime_;
    std::string Config_;
    std::string Wine_;
    std::optional<TScopedEnv> HomeVariable_;
    std::optional<TScopedEnv> RuntimeVariable_;
    std::optional<TScopedEnv> ConfigVariable_;
    std::optional<TScopedEnv> WineVariable_;
};

// Folder of the built programs (CORVESSA_BIN_DIR set by ctest).
std::string TestBinDir();

// One way a data file may be damaged, for tables of tests of the readers:
// Make puts it at path (junk: the text of a file of the kind that its
// check refuses); the reader sets it aside, or else leaves it where it is,
// and says Reason (empty: the kind's own reason for its junk).
struct TDataFileDamage {
    const char* What;
    std::function<void(const std::string& path, const std::string& junk)> Make;
    bool SetAside;
    std::string Reason;
};
// Every such way: its junk, NUL bytes, oversized (sparse: the size alone
// decides), a folder, a FIFO, a read error, and no read permission (where
// the test does not run as root). good is the text of a good file, for the
// damages made from one.
std::vector<TDataFileDamage> DataFileDamages(const std::string& good);

// Writes content as the file at path, bytes as they are.
void WriteAt(const std::string& path, const std::string& content);
// Is copy the name of a set-aside copy of path: path + ".damaged-YYYYMMDD-HHMMSS"?
bool IsCopyName(const std::string& copy, const std::string& path);
// Root of the source tree (CORVESSA_SOURCE_DIR set by ctest).
std::string TestSourceDir();
