#include "tests/support/TestHome.h"

#include "platform/AtomicFile.h"

#include <QDir>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

TTestHome::TTestHome()
    : HadHome_(qEnvironmentVariableIsSet("CORVESSA_HOME")),
      HadRuntime_(qEnvironmentVariableIsSet("CORVESSA_RUNTIME_DIR")) {
    if (!Dir_.isValid())
        throw std::runtime_error("cannot create a temporary folder");
    OldHome_ = qgetenv("CORVESSA_HOME");
    OldRuntime_ = qgetenv("CORVESSA_RUNTIME_DIR");
    Home_ = Dir_.path().toStdString() + "/home";
    Runtime_ = Dir_.path().toStdString() + "/run";
    QDir().mkpath(QString::fromStdString(Home_));
    QDir().mkpath(QString::fromStdString(Runtime_));
    qputenv("CORVESSA_HOME", QByteArray::fromStdString(Home_));
    qputenv("CORVESSA_RUNTIME_DIR", QByteArray::fromStdString(Runtime_));
}

TTestHome::~TTestHome() {
    if (HadHome_)
        qputenv("CORVESSA_HOME", OldHome_);
    else
        qunsetenv("CORVESSA_HOME");
    if (HadRuntime_)
        qputenv("CORVESSA_RUNTIME_DIR", OldRuntime_);
    else
        qunsetenv("CORVESSA_RUNTIME_DIR");
}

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
