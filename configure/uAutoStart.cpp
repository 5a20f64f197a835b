/*
 * Manages the client's XDG autostart desktop entry: it finds the entry's path under the config
 * home, writes the entry with an Exec line built from a program path, reads back which program the
 * entry starts, and removes it. DesktopExecValue quotes and escapes a path for the Exec key.
 * DesktopExecProgram reads that path back once EntryValue has undone the file-level string
 * escapes. ReadAutoStart treats a missing file, Hidden=true or a missing Exec key as no autostart.
 */
#include "configure/uAutoStart.h"

#include "platform/AppFolder.h"
#include "platform/AsciiText.h"
#include "platform/AtomicFile.h"
#include "platform/Exceptions.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace {

// A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules require; without HOME the
// result is "/.config".
std::string ConfigHome() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
        return config;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.config";
}

// The value of key in the [Desktop Entry] group, string escapes undone.
std::string EntryValue(const std::string& text, const std::string& key, bool& found) {
    std::istringstream in(text);
    std::string line;
    bool inEntry = false;
    found = false;
    while (std::getline(in, line)) {
        // Drops a trailing CR so that files with CRLF line ends still match group headers and
        // keys.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line[0] == '[') {
            // Any other group header ends the Desktop Entry group, so keys of later groups are not
            // read.
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        size_t eq = line.find('=');
        // The key is compared after trimming, so "Exec = x" matches "Exec".
        if (!inEntry || eq == std::string::npos || TrimText(line.substr(0, eq)) != key)
            continue;
        std::string raw = TrimText(line.substr(eq + 1));
        std::string value;
        for (size_t i = 0; i < raw.size(); ++i) {
            // A backslash at the very end stays literal, and an unknown escape keeps only its
            // character: "a\sb" gives "a b" and "\x" gives "x".
            if (raw[i] != '\\' || i + 1 >= raw.size()) {
                value += raw[i];
                continue;
            }
            char c = raw[++i];
            value += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
        }
        found = true;
        return value;
    }
    // found stays false here, so callers can tell a missing key from an empty one.
    return "";
}

} // namespace

std::string AutoStartFile() {
    return JoinPath(JoinPath(ConfigHome(), "autostart"), "corvessa.desktop");
}

std::string DesktopExecValue(const std::string& program) {
    // Quoting first: inside double quotes, the quote, the backquote, the
    // dollar sign and the backslash are escaped with a backslash.
    std::string quoted = "\"";
    // Example: /opt/a$b becomes "/opt/a\$b" in quotes, and the second pass turns that backslash
    // into two.
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
        if (c == '%')
            quoted += '%'; // a literal percent sign is doubled (field codes)
    }
    quoted += '"';
    // Then the escaping of every string value of the file.
    std::string value;
    // The second pass doubles each backslash, including those added above, and writes a newline as
    // \n.
    for (char c : quoted) {
        if (c == '\\')
            value += "\\\\";
        else if (c == '\n')
            value += "\\n";
        else
            value += c;
    }
    return value;
}

std::string DesktopExecProgram(const std::string& execValue) {
    std::string program;
    size_t i = 0;
    // In the quoted form a backslash makes the next character literal, and the first unescaped
    // quote ends the program, so arguments after it are dropped. Unquoted, the program runs up to
    // the first space.
    if (!execValue.empty() && execValue[0] == '"') {
        for (i = 1; i < execValue.size() && execValue[i] != '"'; ++i) {
            if (execValue[i] == '\\' && i + 1 < execValue.size())
                ++i;
            program += execValue[i];
        }
    } else {
        program = execValue.substr(0, execValue.find(' '));
    }
    std::string out;
    // Collapses each doubled percent sign, so "50%%" gives "50%".
    for (size_t k = 0; k < program.size(); ++k) {
        out += program[k];
        if (program[k] == '%' && k + 1 < program.size() && program[k + 1] == '%')
            ++k;
    }
    return out;
}

std::string ReadAutoStart() {
    std::string text;
    if (!ReadWholeFile(AutoStartFile(), text))
        return "";
    bool found = false;
    // The found flag of the Hidden lookup is overwritten by the Exec lookup; only the latter
    // decides.
    if (SameTextAscii(EntryValue(text, "Hidden", found), "true"))
        return "";
    std::string exec = EntryValue(text, "Exec", found);
    return found ? DesktopExecProgram(exec) : "";
}

void WriteAutoStartEntry(const std::string& command) {
    std::string file = AutoStartFile();
    std::error_code ec;
    // A failure to create the folder is ignored here; the atomic write below then fails and
    // reports the reason.
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
    // No Hidden key is written, so ReadAutoStart sees the new entry as active.
    std::string text = "[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=Corvessa\n"
                       "Comment=Anti-spam filter for your mail programs\n"
                       "Exec=" +
                       DesktopExecValue(command) +
                       "\n"
                       "Terminal=false\n"
                       "X-GNOME-Autostart-enabled=true\n";
    std::string why;
    if (!WriteFileAtomically(file, text, &why))
        throw ECorvessa("Corvessa cannot be set to start with the desktop session (" + file +
                        "): " + why);
}

bool RemoveAutoStart() {
    std::error_code ec;
    std::filesystem::remove(AutoStartFile(), ec);
    // Also true when there was no file to begin with; the removal's own error is not checked.
    return !std::filesystem::exists(AutoStartFile(), ec);
}
