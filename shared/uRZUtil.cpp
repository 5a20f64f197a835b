#include "shared/uRZUtil.h"

#include "corvessa_version.h"
#include "platform/Prompter.h"
#include "platform/Pump.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <pwd.h>
#include <set>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

bool IsBreak(char c) {
    return c == '\r' || c == '\n';
}

} // namespace

std::string CleanNumber(const std::string& text) {
    std::string result;
    bool pointSeen = false;
    for (char c : text) {
        if (c == '\0')
            break;
        if (c >= '0' && c <= '9') {
            result += c;
        } else if (c == '-') {
            if (result.empty())
                result += c;
        } else if (c == '.') {
            if (!pointSeen) {
                pointSeen = true;
                if (result.empty())
                    result += '0';
                result += c;
            }
        }
    }
    if (result.empty() || result == "-")
        return "0";
    return result;
}

int CleanStrToInt(const std::string& text) {
    return StrToInt(CleanNumber(text));
}

double CleanStrToFloat(const std::string& text) {
    // A fixed full stop, not the locale's separator: the texts come from
    // protocol lines and ini files, which always use the full stop.
    std::string clean = CleanNumber(text);
    double value = 0;
    auto [ptr, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value);
    if (ec != std::errc() || ptr != clean.data() + clean.size())
        throw EConvertError("'" + clean + "' is not a valid floating point value");
    return value;
}

double RoundToDecimals(int digits, double value) {
    // nearbyint rounds in the current mode, ties to even by default.
    if (digits <= 0)
        return std::nearbyint(value);
    double scale = std::pow(10.0, digits);
    return std::nearbyint(value * scale) / scale;
}

std::string StripLeadingChar(char ch, const std::string& text) {
    size_t i = 0;
    while (i < text.size() && text[i] == ch)
        ++i;
    return text.substr(i);
}

std::string RemoveChars(const std::string& text, const std::string& chars) {
    std::string result;
    for (char c : text) {
        if (c == '\0')
            break;
        if (chars.find(c) == std::string::npos)
            result += c;
    }
    return result;
}

std::string TrimTrailingLineBreaks(const std::string& text) {
    size_t end = text.size();
    while (end > 1 && IsBreak(text[end - 1]))
        --end;
    return text.substr(0, end);
}

std::string RemoveFirst(const std::string& sub, const std::string& text) {
    if (sub.empty())
        return text;
    size_t at = text.find(sub);
    if (at == std::string::npos)
        return text;
    return text.substr(0, at) + text.substr(at + sub.size());
}

void NextToken(std::string& source, char delim, std::string& token) {
    try {
        size_t i = 0;
        while (i < source.size() && source[i] != delim && source[i] != '\0')
            ++i;
        // Both parts are built before either is stored, so a caller that
        // passes one variable as both Source and Token still gets the token.
        std::string before = source.substr(0, i);
        std::string after = i < source.size() ? source.substr(i + 1) : std::string();
        source = std::move(after);
        token = std::move(before);
    } catch (const std::exception& e) {
        AppPrompter().ShowMessage(std::string("SYSTEM ERROR:") + e.what(), TMsgKind::Error);
        throw EAbort();
    }
}

int ComparePrefix(const std::string& text, const std::string& prefix) {
    if (text.empty() && prefix.empty())
        return 0;
    size_t n;
    if (prefix.size() < text.size()) {
        n = prefix.size();
    } else {
        if (text.empty())
            return -1;
        n = text.size();
    }
    for (size_t i = 0; i < n; ++i) {
        char a = LowerCharAscii(text[i]), b = LowerCharAscii(prefix[i]);
        if (a != b)
            return static_cast<unsigned char>(a) < static_cast<unsigned char>(b) ? -1 : 1;
    }
    return 0;
}

void SplitLines(const std::string& text, std::vector<std::string>& list) {
    size_t length = 0, breaks = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!IsBreak(text[i])) {
            ++length;
            continue;
        }
        ++breaks;
        if (length > 0 || breaks > 2) {
            list.push_back(text.substr(i - length, length));
            length = 0;
            breaks = 0;
        }
    }
    if (length > 0)
        list.push_back(text.substr(text.size() - length));
}

int FindPrefixIndex(const std::vector<std::string>& list, const std::string& key) {
    for (size_t i = 0; i < list.size(); ++i)
        if (ComparePrefix(list[i], key) == 0)
            return static_cast<int>(i);
    return -1;
}

bool FindPrefix(const std::vector<std::string>& list, const std::string& key, int& index) {
    index = FindPrefixIndex(list, key);
    return index != -1;
}

std::string ParentPath(const std::string& path, int levels) {
    // Both separators count, so Windows-style examples and Linux paths
    // take the same road.
    std::string result = path;
    if (!result.empty() && (result.back() == '\\' || result.back() == '/'))
        result.pop_back();
    while (levels > 0 && !result.empty() && result.back() != ':') {
        if (result.back() == '\\' || result.back() == '/')
            --levels;
        result.pop_back();
    }
    return result;
}

namespace {

std::string FindFileInTreeVisited(const std::string& dir, const std::string& fileName,
                                  std::set<fs::path>& visited) {
    std::error_code ec;
    fs::path candidate = fs::path(dir) / fileName;
    if (fs::is_regular_file(candidate, ec))
        return candidate.string();
    // A folder reached twice (through a link back up the tree) is not
    // searched again, so a looping tree cannot recurse without end.
    fs::path canonical = fs::canonical(dir, ec);
    if (ec || !visited.insert(canonical).second)
        return {};
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.')
            continue;
        std::string found =
            FindFileInTreeVisited((fs::path(dir) / name).string(), fileName, visited);
        if (!found.empty())
            return found;
    }
    return {};
}

} // namespace

std::string FindFileInTree(const std::string& dir, const std::string& fileName) {
    std::set<fs::path> visited;
    return FindFileInTreeVisited(dir, fileName, visited);
}

namespace {

// Windows file-name matching of the shell: '*' any run, '?' one character,
// ASCII letter case ignored; "*.*" matches every name, dotted or not.
bool MatchesFilePattern(const std::string& pattern, const std::string& name) {
    if (pattern == "*.*")
        return true;
    size_t p = 0, n = 0, starP = std::string::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() &&
                   (pattern[p] == '?' || LowerCharAscii(pattern[p]) == LowerCharAscii(name[n]))) {
            ++p;
            ++n;
        } else if (starP != std::string::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool DeleteMatching(const fs::path& path) {
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec) {
        fs::remove_all(path, ec);
        return !ec;
    }
    // The shell takes wildcards in the last name ("folder/*.ini"); letter
    // case is ignored there as on Windows, so "*.ini" also takes
    // "CorvessaClient.Ini". A pattern that matches nothing is a failure.
    std::string pattern = path.filename().string();
    if (pattern.find_first_of("*?") == std::string::npos)
        return false;
    fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::vector<fs::path> matches;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (MatchesFilePattern(pattern, it->path().filename().string()))
            matches.push_back(it->path());
    if (ec || matches.empty())
        return false;
    bool ok = true;
    for (const fs::path& match : matches) {
        fs::remove_all(match, ec);
        ok = ok && !ec;
    }
    return ok;
}

} // namespace

bool ShellDeletePath(const std::string& path) {
    bool ok = false;
    try {
        ok = !path.empty() && DeleteMatching(fs::path(path));
    } catch (...) {
        ok = false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ok;
}

std::string GetLoginUserName() {
    struct passwd pwd {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &pwd, buffer, sizeof buffer, &found) != 0 || !found || !found->pw_name)
        return {};
    // The name has always been read into a 64-byte buffer (63 characters
    // and the closing zero); a longer name gives the empty text.
    std::string name = found->pw_name;
    return name.size() < 64 ? name : std::string();
}

std::string GetFileVersionText() {
    std::string version = CORVESSA_VERSION_TEXT;
    return version.empty() ? std::string("version not available") : version;
}

bool IsNumericAddress(const std::string& text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || c == ' ' || c == '.'))
            return false;
    return true;
}

void WaitForEventPumping(const TWaitable& event, int seconds, const std::string& msg) {
    // The loop runs between tests, so the wait ends the moment a handler
    // sets the event. Seconds = 0 still gives one short round.
    constexpr int kLongestWaitSeconds = 24 * 24 * 3600; // keeps the milliseconds in an int
    int timeoutMs = seconds > 0 ? std::min(seconds, kLongestWaitSeconds) * 1000 : 90;
    try {
        PumpUntil([&event] { return event.IsSet(); }, timeoutMs, msg);
    } catch (const EPumpTimeOut&) {
        throw EWaitTimeOut(msg);
    }
}

std::string ScrambleText(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        auto b = static_cast<unsigned char>(static_cast<unsigned char>(c) + kScrambleOffset);
        c = static_cast<char>(static_cast<unsigned char>((b >> 1) | (b << 7)));
    }
    return out;
}

std::string UnscrambleText(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        auto b = static_cast<unsigned char>(c);
        b = static_cast<unsigned char>((b << 1) | (b >> 7));
        c = static_cast<char>(static_cast<unsigned char>(b - kScrambleOffset));
    }
    return out;
}
