#include "tests/support/TestHome.h"

#include "platform/AtomicFile.h"

#include <QDir>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

TScopedEnv::TScopedEnv(const char* name, std::optional<std::string> value) : Name_(name) {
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
    if (!Dir_.isValid())
        throw std::runtime_error("cannot create a temporary folder");
    Home_ = Dir_.path().toStdString() + "/home";
    Runtime_ = Dir_.path().toStdString() + "/run";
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
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("CORVESSA_HOME", QString::fromStdString(Home_));
    env.insert("CORVESSA_RUNTIME_DIR", QString::fromStdString(Runtime_));
    env.insert("CORVESSA_NONINTERACTIVE", "1");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    return env;
}

std::string TestBinDir() {
    const char* v = std::getenv("CORVESSA_BIN_DIR");
    return v ? std::string(v) : std::string();
}

std::string TestSourceDir() {
    const char* v = std::getenv("CORVESSA_SOURCE_DIR");
    return v ? std::string(v) : std::string();
}
