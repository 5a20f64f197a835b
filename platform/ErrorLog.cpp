#include "platform/ErrorLog.h"

#include "platform/AppFolder.h"

#include <cstdio>
#include <mutex>

namespace {

std::mutex& LogMutex() {
    static std::mutex m;
    return m;
}

std::function<void()>& BeepHandler() {
    static std::function<void()> handler;
    return handler;
}

} // namespace

std::string FormatErrorLogEntry(const QDateTime& when, const std::string& text) {
    return when.toString("MM/dd hh:mm:ss:zzz").toStdString() + " " + text;
}

void WriteErrorLog(const std::string& text, const TClock& clock) {
    Beep();
    std::string line = FormatErrorLogEntry(clock.Now(), text) + "\r\n";
    std::lock_guard<std::mutex> lock(LogMutex());
    std::string path = JoinPath(AppFolder(), "ErrorLog.txt");
    if (FILE* f = std::fopen(path.c_str(), "ab")) {
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
    }
}

void Beep() {
    if (BeepHandler())
        BeepHandler()();
}

void SetBeepHandler(std::function<void()> handler) {
    BeepHandler() = std::move(handler);
}
