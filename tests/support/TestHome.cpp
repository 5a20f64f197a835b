/*
 * Sets up files and environment for tests. TScopedEnv saves a variable's prior value and restores
 * or unsets it on destruction. TTestHome builds a temporary tree and holds four TScopedEnv objects
 * that point the program's folder variables into it. Those members are declared after Dir_, so
 * they are destroyed first and the variables are back before the folder is removed. The free
 * functions read ctest's variables, write raw files, recognise set-aside copy names and list the
 * ways a data file can be damaged.
 */
#include "tests/support/TestHome.h"

#include "platform/AtomicFile.h"
#include "platform/DamagedFile.h"

#include <QDir>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

// Only the pointer is kept, so name must stay valid for the object's whole life, as string
// literals do.
TScopedEnv::TScopedEnv(const char* name, std::optional<std::string> value) : Name_(name) {
    // Old_ stays empty when the variable was unset, which tells the destructor to unset it rather
    // than restore a value.
    if (qEnvironmentVariableIsSet(name))
        Old_ = qgetenv(name);
    if (value)
        qputenv(name, QByteArray::fromStdString(*value));
    else
        qunsetenv(name);
}

TScopedEnv::~TScopedEnv() {
    if (Old_)
        qputenv(Name_, *Old_);
    else
        qunsetenv(Name_);
}

TTestHome::TTestHome() {
    // Without a valid temporary folder every path below would point somewhere shared, so
    // construction stops here.
    if (!Dir_.isValid())
        throw std::runtime_error("cannot create a temporary folder");
    Home_ = Dir_.path().toStdString() + "/home";
    Runtime_ = Dir_.path().toStdString() + "/run";
    // Only the home and run folders are created; the config and Wine paths are just set.
    QDir().mkpath(QString::fromStdString(Home_));
    QDir().mkpath(QString::fromStdString(Runtime_));
    Config_ = Dir_.path().toStdString() + "/config";
    Wine_ = Dir_.path().toStdString() + "/wine";
    HomeVariable_.emplace("CORVESSA_HOME", Home_);
    RuntimeVariable_.emplace("CORVESSA_RUNTIME_DIR", Runtime_);
    ConfigVariable_.emplace("XDG_CONFIG_HOME", Config_);
    WineVariable_.emplace("WINEPREFIX", Wine_);
}

TTestHome::~TTestHome() = default;

std::string TTestHome::File(const std::string& name) const {
    return Home_ + "/" + name;
}

void TTestHome::WriteFile(const std::string& name, const std::string& content) const {
    std::ofstream out(File(name), std::ios::binary | std::ios::trunc);
    out << content;
}

std::string TTestHome::ReadFile(const std::string& name) const {
    std::string data;
    ReadWholeFile(File(name), data);
    return data;
}

bool TTestHome::Exists(const std::string& name) const {
    return QFile::exists(QString::fromStdString(File(name)));
}

QProcessEnvironment TTestHome::ProgramEnvironment() const {
    // Starts from this process's environment, which already carries the config and Wine variables
    // set by the TScopedEnv members, so those need no insert here.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("CORVESSA_HOME", QString::fromStdString(Home_));
    env.insert("CORVESSA_RUNTIME_DIR", QString::fromStdString(Runtime_));
    env.insert("CORVESSA_NONINTERACTIVE", "1");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    return env;
}

std::string TestBinDir() {
    const char* v = std::getenv("CORVESSA_BIN_DIR");
    // Empty when ctest did not set the variable.
    return v ? std::string(v) : std::string();
}

std::string TestSourceDir() {
    const char* v = std::getenv("CORVESSA_SOURCE_DIR");
    return v ? std::string(v) : std::string();
}

void WriteAt(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

bool IsCopyName(const std::string& copy, const std::string& path) {
    // The template. With path "a" the form is "a.damaged-00000000-000000", 25 characters, and its
    // first 10 (the path plus ".damaged-") must match exactly.
    const std::string form = path + ".damaged-00000000-000000";
    if (copy.size() != form.size() || copy.compare(0, path.size() + 9, form, 0, path.size() + 9))
        return false;
    // Every position holding '0' in the form needs a digit in copy, and the single '-' position
    // needs a non-digit.
    for (size_t i = path.size() + 9; i < form.size(); ++i)
        if ((form[i] == '0') != (copy[i] >= '0' && copy[i] <= '9'))
            return false;
    return true;
}

std::vector<TDataFileDamage> DataFileDamages(const std::string& good) {
    std::vector<TDataFileDamage> damages = {
        {"junk", [](const std::string& p, const std::string& junk) { WriteAt(p, junk); }, true, ""},
        {"NUL bytes",
         [good](const std::string& p, const std::string&) {
             WriteAt(p, good + std::string(4, '\0'));
         },
         true, "it holds NUL bytes"},
        {"oversized",
         [good](const std::string& p, const std::string&) {
             WriteAt(p, good);
             // Growing the file past kMaxDataFileSize leaves it sparse, so no large write is
             // needed.
             std::filesystem::resize_file(p, kMaxDataFileSize + 1);
         },
         true, "it is larger than 64 MB"},
        {"a folder",
         [](const std::string& p, const std::string&) { std::filesystem::create_directory(p); },
         false, "it is a folder"},
        {"a FIFO", [](const std::string& p, const std::string&) { ::mkfifo(p.c_str(), 0600); },
         false, "it is a FIFO (named pipe), not a regular file"},
        // A read error, which happens to root as well.
        {"a read error",
         [](const std::string& p, const std::string&) {
             // Reading /proc/self/mem from offset 0 fails because that address is not mapped. File
             // permissions cannot prevent this, so it fails for root too.
             std::filesystem::create_symlink("/proc/self/mem", p);
         },
         false, "Input/output error"},
    };
    // Root ignores permission bits and could still read a write-only file, so this case is added
    // only for other users.
    if (::geteuid() != 0)
        damages.push_back({"no read permission",
                           [good](const std::string& p, const std::string&) {
                               // Writes a good file, then chmod 0200 leaves it writable but not
                               // readable.
                               WriteAt(p, good);
                               ::chmod(p.c_str(), 0200);
                           },
                           false, "Permission denied"});
    return damages;
}
