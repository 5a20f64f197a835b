/*
 * Makes one Wine prefix per test program, on first request, inside a temporary folder held in a
 * static until the program ends, and runs Wine programs against it. Every call goes through Run
 * with the prefix's environment, and KeepServer and StopServer bracket groups of registry calls.
 */
#include "tests/configure/WinePrefix.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <memory>

TWinePrefix* TWinePrefix::Shared() {
    static std::unique_ptr<QTemporaryDir> folder;
    static std::unique_ptr<TWinePrefix> prefix;
    // Because of tried, a failed first attempt is final: later calls return nullptr at once
    // without running wineboot again.
    static bool tried = false;
    if (tried)
        return prefix.get();
    tried = true;
    if (QStandardPaths::findExecutable("wine").isEmpty())
        return nullptr;
    folder = std::make_unique<QTemporaryDir>();
    std::unique_ptr<TWinePrefix> made(new TWinePrefix(folder->path().toStdString() + "/wine"));
    // The registry files are complete only once the server has ended.
    if (made->Run("wineboot", {"-i"}) == 0 && made->Run("wineserver", {"-w"}) == 0)
        prefix = std::move(made);
    return prefix.get();
}

QProcessEnvironment TWinePrefix::Environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("WINEPREFIX", QString::fromStdString(Path_));
    env.insert("WINEDEBUG", "-all");
    env.insert("WINEDLLOVERRIDES", "mscoree,mshtml=");
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    return env;
}

int TWinePrefix::Run(const QString& program, const QStringList& args, std::string* out) const {
    QProcess p;
    p.setProcessEnvironment(Environment());
    p.start(program, args);
    // 300000 ms is five minutes. A process still running then is killed and reaped, and -1 is
    // returned.
    if (!p.waitForFinished(300000)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    if (out)
        *out = p.readAllStandardOutput().toStdString();
    return p.exitCode();
}

int TWinePrefix::Reg(const QStringList& args, std::string* out) const {
    return Run("wine", QStringList{"reg"} + args, out);
}

// A failed query gives the text "(no such key)" instead of output, so comparing it with real
// values fails.
std::string TWinePrefix::Query(const QString& key) const {
    std::string out;
    if (Reg({"query", key, "/s"}, &out) != 0)
        return "(no such key)";
    std::string clean;
    for (char c : out)
        if (c != '\r')
            clean += c;
    return clean;
}

void TWinePrefix::KeepServer() const {
    Run("wineserver", {"-p"});
}

void TWinePrefix::StopServer() const {
    Run("wineserver", {"-k"});
    Run("wineserver", {"-w"});
}
