/*
 * Reads and writes a Wine prefix's registry files, user.reg and system.reg, through a
 * key-and-value interface like the Windows registry. TRegFile parses a file into key blocks that
 * keep their raw text, so untouched keys are written back byte for byte and only changed keys are
 * rendered again in Wine's format. TRegistry picks the file by root key, reloads it when its
 * modification time or size has changed, and resolves key names against the open key. Each change
 * is applied to a copy in memory and the whole file is then written, which is refused while a
 * wineserver runs in the prefix.
 */
#include "configure/uRegistry.h"

#include "platform/AsciiText.h"
#include "platform/AtomicFile.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The first line of a file, line end aside, must equal this or Parse fails.
const char kHeader[] = "WINE REGISTRY Version 2";
// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr uint64_t kTicks1601To1970 = 116444736000000000ULL;
// Divides 100-ns ticks into the Unix seconds that Render writes on each key line.
constexpr uint64_t kTicksPerSecond = 10000000ULL;

using TUnits = std::u16string;

// --- UTF-8 <-> UTF-16 -------------------------------------------------

TUnits Utf8ToUnits(const std::string& text) {
    TUnits out;
    // "é" as C3 A9 gives n = 2 and cp = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        uint32_t cp = c;
        size_t n = 1;
        if (c >= 0xC2 && c <= 0xDF)
            n = 2, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF)
            n = 3, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4)
            n = 4, cp = c & 0x07;
        // The length check comes first, so a sequence cut off at the end of the text is never read
        // past it.
        bool valid = i + n <= text.size();
        for (size_t k = 1; valid && k < n; ++k) {
            auto cc = static_cast<unsigned char>(text[i + k]);
            valid = (cc & 0xC0) == 0x80;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // n == 1 with a byte of 0x80 or more covers stray continuation bytes and the lead bytes
        // C0, C1 and F5 to FF.
        if (!valid || (c >= 0x80 && n == 1)) {
            // Not UTF-8: take the byte as Latin-1, so nothing is lost.
            out.push_back(c);
            ++i;
            continue;
        }
        // U+1F600 becomes 0xF600 after the subtraction, then D83D and DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += n;
    }
    return out;
}

void AppendUtf8(std::string& out, uint32_t cp) {
    // Surrogate units that arrive unpaired are written in the three-byte form like any other unit
    // below 0x10000.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string UnitsToUtf8(const TUnits& units) {
    std::string out;
    for (size_t i = 0; i < units.size(); ++i) {
        uint32_t u = units[i];
        // Only a high unit followed by a low one is joined; either alone passes through as its own
        // value.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        AppendUtf8(out, u);
    }
    return out;
}

std::string UnitsToBytes(const TUnits& units) {
    std::string out;
    for (char16_t u : units) {
        // Low byte first: "A" becomes 41 00.
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    }
    return out;
}

TUnits BytesToUnits(const std::string& data) {
    TUnits out;
    // An odd last byte is dropped.
    for (size_t i = 0; i + 1 < data.size(); i += 2)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                            (static_cast<unsigned char>(data[i + 1]) << 8)));
    return out;
}

// --- Wine's escapes ---------------------------------------------------

bool IsHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}
bool IsOctal(char c) {
    return c >= '0' && c <= '7';
}

// Reads an escaped text up to the unescaped endChar; pos ends after it.
// False when the line ends first.
bool ParseEscaped(const std::string& s, size_t& pos, char endChar, TUnits& out) {
    // Bytes that are not escaped become one unit each, by their byte value, without UTF-8
    // decoding.
    while (pos < s.size() && s[pos] != endChar) {
        if (s[pos] != '\\') {
            out.push_back(static_cast<unsigned char>(s[pos++]));
            continue;
        }
        if (++pos >= s.size())
            return false;
        char c = s[pos];
        const char* named = "abefnrtv";
        const char values[] = {'\a', '\b', 0x1b, '\f', '\n', '\r', '\t', '\v'};
        // Searches the eight letters only, so \e gives 0x1b.
        if (const char* hit = std::char_traits<char>::find(named, 8, c)) {
            out.push_back(static_cast<unsigned char>(values[hit - named]));
            ++pos;
        } else if (c == 'x') {
            size_t p = pos + 1;
            unsigned value = 0;
            int digits = 0;
            // At most four hex digits are read, matching DumpEscaped: \x00e9a is é followed by a,
            // while \xe9 alone is also é.
            while (digits < 4 && p < s.size() && IsHex(s[p])) {
                value = value * 16 + std::stoi(std::string(1, s[p]), nullptr, 16);
                ++p, ++digits;
            }
            // "\x" with no hex digit after it gives the letter x.
            if (digits == 0) {
                out.push_back('x');
                ++pos;
            } else {
                out.push_back(static_cast<char16_t>(value));
                pos = p;
            }
        } else if (IsOctal(c)) {
            unsigned value = 0;
            int digits = 0;
            // Up to three octal digits starting at the escaped character itself: \101 gives A, \0
            // gives a zero unit.
            while (digits < 3 && pos < s.size() && IsOctal(s[pos])) {
                value = value * 8 + (s[pos] - '0');
                ++pos, ++digits;
            }
            out.push_back(static_cast<char16_t>(value));
        } else {
            // Any other escaped character, such as \\, \" or \], stands for itself.
            out.push_back(static_cast<unsigned char>(c));
            ++pos;
        }
    }
    // The line ended without endChar.
    if (pos >= s.size())
        return false;
    ++pos;
    return true;
}

// Writes units the way Wine's server does: characters above 127 as \x
// escapes (four digits when a hex digit follows), control characters as C
// or octal escapes, and the backslash and the two given characters
// escaped. A final zero unit is left out.
std::string DumpEscaped(const TUnits& units, const char escape[2]) {
    // Indexed by control code: 7 a, 8 b, 9 t, 10 n, 11 v, 12 f, 13 r and 27 e; "." means an octal
    // escape.
    static const char escapes[33] = ".......abtnvfr.............e....";
    std::string out;
    char buf[16];
    for (size_t i = 0; i < units.size(); ++i) {
        char16_t u = units[i];
        bool more = i + 1 < units.size();
        if (u > 127) {
            // Four digits keep a following hex character out of the escape: é before a is written
            // \x00e9a, before z it is \xe9z.
            bool hexNext = more && units[i + 1] < 128 && IsHex(static_cast<char>(units[i + 1]));
            std::snprintf(buf, sizeof buf, hexNext ? "\\x%04x" : "\\x%x", unsigned(u));
            out += buf;
        } else if (u < 32) {
            // A zero at the end is the text's terminator; zeros inside the text are written as \0.
            if (u == 0 && !more)
                continue;
            if (escapes[u] != '.')
                std::snprintf(buf, sizeof buf, "\\%c", escapes[u]);
            else if (more && units[i + 1] >= '0' && units[i + 1] <= '7')
                std::snprintf(buf, sizeof buf, "\\%03o", unsigned(u));
            else
                std::snprintf(buf, sizeof buf, "\\%o", unsigned(u));
            out += buf;
        } else {
            // escape holds the caller's delimiters: the double quote for names and values, [ and ]
            // for key paths.
            if (u == '\\' || u == static_cast<unsigned char>(escape[0]) ||
                u == static_cast<unsigned char>(escape[1]))
                out += '\\';
            out += static_cast<char>(u);
        }
    }
    return out;
}

std::string DumpValueLine(const std::string& name, const TRegValueData& v) {
    std::string line =
        name.empty() ? std::string("@=") : "\"" + DumpEscaped(Utf8ToUnits(name), "\"\"") + "\"=";
    const std::string& d = v.Data;
    if (v.Type == REG_SZ || v.Type == REG_EXPAND_SZ || v.Type == REG_MULTI_SZ) {
        // Only properly terminated texts are written as texts.
        if (d.size() >= 2 && d.size() % 2 == 0 && d[d.size() - 1] == 0 && d[d.size() - 2] == 0) {
            char buf[32];
            if (v.Type != REG_SZ) {
                // REG_SZ is written as a bare quoted string; REG_EXPAND_SZ gives str(2): and
                // REG_MULTI_SZ str(7):.
                std::snprintf(buf, sizeof buf, "str(%x):", unsigned(v.Type));
                line += buf;
            }
            return line + "\"" + DumpEscaped(BytesToUnits(d), "\"\"") + "\"\n";
        }
    } else if (v.Type == REG_DWORD && d.size() == 4) {
        uint32_t dw = 0;
        // Little-endian: bytes 01 00 00 00 give dword:00000001.
        for (int i = 3; i >= 0; --i)
            dw = (dw << 8) | static_cast<unsigned char>(d[i]);
        char buf[32];
        std::snprintf(buf, sizeof buf, "dword:%08x\n", dw);
        return line + buf;
    }
    char buf[32];
    // Everything left over, including a wrongly sized number, is written as hex bytes with its
    // type.
    if (v.Type == REG_BINARY)
        std::snprintf(buf, sizeof buf, "hex:");
    else
        std::snprintf(buf, sizeof buf, "hex(%x):", unsigned(v.Type));
    line += buf;
    // count is the width of the current line; once it passes 76 the line is continued with a
    // backslash and a two-blank indent, so count restarts at 2.
    size_t count = line.size();
    for (size_t i = 0; i < d.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(d[i]));
        line += buf;
        count += 2;
        if (i + 1 < d.size()) {
            line += ',';
            if (++count > 76) {
                line += "\\\n  ";
                count = 2;
            }
        }
    }
    return line + "\n";
}

// Parses the data part of a value line (after "="); more continuation
// lines of a hex value come through nextLine. False on a malformed value.
template <class NextLine> bool ParseValueData(std::string s, NextLine nextLine, TRegValueData& v) {
    // s is taken by value because nextLine replaces it with each continuation line.
    size_t pos = 0;
    auto starts = [&](const char* p) { return s.compare(pos, std::strlen(p), p) == 0; };
    uint32_t type = REG_SZ;
    if (starts("str(")) {
        char* end = nullptr;
        type = static_cast<uint32_t>(std::strtoul(s.c_str() + pos + 4, &end, 16));
        pos = end - s.c_str();
        if (s.compare(pos, 3, "):\"") != 0)
            return false;
        // pos moves over "):" and lands on the opening quote, which the text branch below takes.
        pos += 2;
    }
    if (pos < s.size() && s[pos] == '"') {
        ++pos;
        TUnits units;
        if (!ParseEscaped(s, pos, '"', units))
            return false;
        // The terminating zero unit is added back so the data ends in two zero bytes, as
        // DumpValueLine requires for writing it as a text again.
        units.push_back(0);
        v.Type = type;
        v.Data = UnitsToBytes(units);
        return true;
    }
    if (starts("dword:")) {
        char* end = nullptr;
        // The number is stored as four little-endian bytes.
        unsigned long dw = std::strtoul(s.c_str() + pos + 6, &end, 16);
        v.Type = REG_DWORD;
        v.Data.clear();
        for (int i = 0; i < 4; ++i)
            v.Data += static_cast<char>((dw >> (8 * i)) & 0xFF);
        return true;
    }
    if (starts("hex:")) {
        type = REG_BINARY;
        pos += 4;
    } else if (starts("hex(")) {
        char* end = nullptr;
        type = static_cast<uint32_t>(std::strtoul(s.c_str() + pos + 4, &end, 16));
        pos = end - s.c_str();
        if (s.compare(pos, 2, "):") != 0)
            return false;
        pos += 2;
    } else {
        return false;
    }
    v.Type = type;
    v.Data.clear();
    // Blanks are skipped, a backslash brings in the next line, and then a pair of hex digits with
    // an optional comma after it makes one byte; the line's end ends the value.
    for (;;) {
        while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t'))
            ++pos;
        if (pos >= s.size())
            return true;
        if (s[pos] == '\\') {
            if (!nextLine(s))
                return false;
            pos = 0;
            continue;
        }
        // A single hex digit or any other character makes the value malformed.
        if (pos + 1 >= s.size() || !IsHex(s[pos]) || !IsHex(s[pos + 1]))
            return false;
        v.Data += static_cast<char>(std::stoi(s.substr(pos, 2), nullptr, 16));
        pos += 2;
        if (pos < s.size() && s[pos] == ',')
            ++pos;
    }
}

// Lower-cased path components, for the order Wine writes keys in: a key
// comes before its subkeys, siblings by name with letter case ignored.
int ComparePaths(const std::string& a, const std::string& b) {
    // "a" against "a\b": the first components are equal, a has no more, so the result is -1 and
    // the parent comes first. Comparing whole components also puts "a\b" before "a b", where a
    // plain string compare would not, since the blank sorts below the backslash.
    size_t i = 0, j = 0;
    for (;;) {
        size_t ea = a.find('\\', i), eb = b.find('\\', j);
        std::string ca = LowerCaseAscii(a.substr(i, ea == std::string::npos ? ea : ea - i));
        std::string cb = LowerCaseAscii(b.substr(j, eb == std::string::npos ? eb : eb - j));
        if (int c = ca.compare(cb); c != 0)
            return c;
        if (ea == std::string::npos || eb == std::string::npos)
            return (ea == std::string::npos ? 0 : 1) - (eb == std::string::npos ? 0 : 1);
        i = ea + 1;
        j = eb + 1;
    }
}

bool IsUnder(const std::string& path, const std::string& parent) {
    // Under the root every key with a path lies.
    if (parent.empty())
        return !path.empty();
    // The backslash check keeps "Soft" from counting as a parent of "Software".
    return path.size() > parent.size() && path[parent.size()] == '\\' &&
           SameTextAscii(path.substr(0, parent.size()), parent);
}

std::string TrimSlashes(const std::string& path) {
    size_t b = path.find_first_not_of('\\');
    // A path that is empty or only backslashes is the root.
    if (b == std::string::npos)
        return "";
    size_t e = path.find_last_not_of('\\');
    return path.substr(b, e - b + 1);
}

} // namespace

// "A" becomes 41 00 00 00, terminator included.
std::string Utf8ToRegText(const std::string& text) {
    TUnits units = Utf8ToUnits(text);
    units.push_back(0);
    return UnitsToBytes(units);
}

// Everything from the first zero unit on is dropped, so only the first string of a REG_MULTI_SZ
// comes back.
std::string RegTextToUtf8(const std::string& data) {
    TUnits units = BytesToUnits(data);
    if (auto zero = units.find(char16_t(0)); zero != TUnits::npos)
        units.resize(zero);
    return UnitsToUtf8(units);
}

// --- TRegFile ------------------------------------------------------------

bool TRegFile::Parse(const std::string& text, std::string* errorText) {
    // Each parse starts from scratch; on failure the fail lambda also clears the header and keys.
    Header_.clear();
    Keys_.clear();
    Changed_ = false;
    auto fail = [&](const std::string& why) {
        Header_.clear();
        Keys_.clear();
        if (errorText)
            *errorText = why;
        return false;
    };
    // Lines with their ends, so unchanged text is given back byte for byte.
    std::vector<std::string> lines;
    // Each line keeps its "\n"; a last line without one is kept as it is.
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    auto bare = [](std::string line) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        return line;
    };
    // Line ends are stripped for the test, so a file with CR LF ends is also accepted.
    if (lines.empty() || bare(lines[0]) != kHeader)
        return fail("not a Wine registry file (no \"" + std::string(kHeader) + "\" line)");

    size_t i = 0;
    // Header_ takes every line before the first one starting with "[".
    while (i < lines.size() && (lines[i].empty() || lines[i][0] != '['))
        Header_ += lines[i++];
    while (i < lines.size()) {
        TKey key;
        std::string head = bare(lines[i]);
        size_t pos = 1;
        TUnits path;
        // Only the path between "[" and the unescaped "]" is used; the seconds after it are
        // written anew by Render.
        if (!ParseEscaped(head, pos, ']', path))
            return fail("malformed key line " + std::to_string(i + 1));
        key.Path = TrimSlashes(UnitsToUtf8(path));
        // Raw collects the key line and every line up to the next "[", blank lines included, for
        // unchanged output.
        key.Raw = lines[i++];
        std::string trailer;
        while (i < lines.size() && (lines[i].empty() || lines[i][0] != '[')) {
            const std::string& raw = lines[i];
            std::string line = bare(raw);
            key.Raw += raw;
            ++i;
            if (line.empty()) {
                trailer += raw;
                continue;
            }
            trailer.clear();
            // The key's time in hex 100-ns ticks since 1601.
            if (line.rfind("#time=", 0) == 0) {
                key.Time = std::strtoull(line.c_str() + 6, nullptr, 16);
            } else if (line[0] == '@' || line[0] == '"') {
                TValue value;
                value.Raw = raw;
                size_t p = 1;
                if (line[0] == '"') {
                    TUnits name;
                    if (!ParseEscaped(line, p, '"', name))
                        return fail("malformed value name at line " + std::to_string(i));
                    value.Name = UnitsToUtf8(name);
                }
                // After the name, "=" must follow directly.
                if (p >= line.size() || line[p] != '=')
                    return fail("malformed value at line " + std::to_string(i));
                // Continuation lines of a hex value are added to both raw texts, so they are not
                // lost, and i moves past them.
                auto next = [&](std::string& s) {
                    if (i >= lines.size())
                        return false;
                    value.Raw += lines[i];
                    key.Raw += lines[i];
                    s = bare(lines[i++]);
                    return true;
                };
                if (!ParseValueData(line.substr(p + 1), next, value.Data))
                    return fail("malformed value at line " + std::to_string(i));
                key.Values.push_back(std::move(value));
            } else {
                // Kept so that Render writes them again.
                key.Meta.push_back(line); // "#class=...", "#link", comments
            }
        }
        Keys_.push_back(std::move(key));
    }
    return true;
}

uint64_t TRegFile::Now() const {
    // When set, FixedTime is used for every timestamp instead of the clock.
    if (FixedTime)
        return *FixedTime;
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // 100-ns ticks since 1601: one second after the Unix epoch gives 116444736010000000.
    return kTicks1601To1970 +
           static_cast<uint64_t>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100);
}

std::string TRegFile::Render(const TKey& key) const {
    char buf[64];
    std::string out = "[" + DumpEscaped(Utf8ToUnits(key.Path), "[]") + "] ";
    // A time before 1970 is written as 0 seconds; the #time line gives the full 64-bit value in
    // hex, the high half without leading zeros.
    uint64_t seconds =
        key.Time > kTicks1601To1970 ? (key.Time - kTicks1601To1970) / kTicksPerSecond : 0;
    std::snprintf(buf, sizeof buf, "%u\n#time=%x%08x\n", unsigned(seconds),
                  unsigned(key.Time >> 32), unsigned(key.Time & 0xFFFFFFFFu));
    out += buf;
    for (const std::string& meta : key.Meta)
        out += meta + "\n";
    for (const TValue& v : key.Values)
        out += v.Raw.empty() ? DumpValueLine(v.Name, v.Data) : v.Raw;
    return out;
}

std::string TRegFile::Text() const {
    std::string out = Header_;
    for (size_t k = 0; k < Keys_.size(); ++k) {
        const TKey& key = Keys_[k];
        // An unchanged key is copied as read, including the blank lines that followed it.
        if (!key.Dirty) {
            out += key.Raw;
            continue;
        }
        // Keys are set apart by one blank line, as Wine writes them.
        if (!out.empty() && out.size() >= 2 && out.compare(out.size() - 2, 2, "\n\n") != 0)
            out += "\n";
        out += Render(key);
        // Render ends in a line end, so this newline is the blank line after the key; none follows
        // the last key.
        if (k + 1 < Keys_.size())
            out += "\n";
    }
    return out;
}

int TRegFile::FindKey(const std::string& path) const {
    // Only keys with a block of their own are found, by exact path with ASCII letter case ignored.
    std::string p = TrimSlashes(path);
    for (size_t k = 0; k < Keys_.size(); ++k)
        if (SameTextAscii(Keys_[k].Path, p))
            return static_cast<int>(k);
    return -1;
}

bool TRegFile::KeyExists(const std::string& path) const {
    std::string p = TrimSlashes(path);
    // The empty path is the root, which always exists.
    if (p.empty())
        return true;
    // A key without values but with subkeys has no block of its own.
    for (const TKey& key : Keys_)
        if (SameTextAscii(key.Path, p) || IsUnder(key.Path, p))
            return true;
    return false;
}

std::vector<std::string> TRegFile::SubKeys(const std::string& path) const {
    std::string p = TrimSlashes(path);
    std::vector<std::string> names;
    for (const TKey& key : Keys_) {
        if (!IsUnder(key.Path, p))
            continue;
        // Blocks "A\B\C" and "A\b" under "A" give the one name "B": the first spelling kept,
        // letter case ignored when checking for repeats, then sorted.
        std::string rest = p.empty() ? key.Path : key.Path.substr(p.size() + 1);
        std::string name = rest.substr(0, rest.find('\\'));
        bool known = std::any_of(names.begin(), names.end(),
                                 [&](const std::string& n) { return SameTextAscii(n, name); });
        if (!known)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return CompareTextAscii(a, b) < 0;
    });
    return names;
}

std::vector<std::string> TRegFile::ValueNames(const std::string& path) const {
    std::vector<std::string> names;
    // In stored order; empty when the key has no block.
    if (int k = FindKey(path); k >= 0)
        for (const TValue& v : Keys_[k].Values)
            names.push_back(v.Name);
    return names;
}

std::optional<TRegValueData> TRegFile::Value(const std::string& path,
                                             const std::string& name) const {
    if (int k = FindKey(path); k >= 0)
        for (const TValue& v : Keys_[k].Values)
            if (SameTextAscii(v.Name, name))
                return v.Data;
    return std::nullopt;
}

TRegFile::TKey& TRegFile::TouchKey(const std::string& path) {
    std::string p = TrimSlashes(path);
    // A new block goes before the first key that sorts after it by ComparePaths, keeping Wine's
    // order. The returned reference points into Keys_ and holds only until the next insertion or
    // erasure there.
    int k = FindKey(p);
    if (k < 0) {
        TKey key;
        key.Path = p;
        auto at = std::find_if(Keys_.begin(), Keys_.end(),
                               [&](const TKey& other) { return ComparePaths(p, other.Path) < 0; });
        k = static_cast<int>(at - Keys_.begin());
        Keys_.insert(at, std::move(key));
    }
    TKey& key = Keys_[k];
    key.Dirty = true;
    key.Time = Now();
    Changed_ = true;
    return key;
}

void TRegFile::CreateKey(const std::string& path) {
    // A key that exists only through its subkeys gets no block of its own.
    if (!KeyExists(path))
        TouchKey(path);
}

void TRegFile::SetValue(const std::string& path, const std::string& name,
                        const TRegValueData& value) {
    TKey& key = TouchKey(path);
    for (TValue& v : key.Values) {
        // Clearing Raw makes Render dump the new data instead of the old text.
        if (SameTextAscii(v.Name, name)) {
            v.Data = value;
            v.Raw.clear();
            return;
        }
    }
    // Wine keeps values sorted by name; so do we, for a file that looks
    // like one Wine wrote.
    auto at = std::find_if(key.Values.begin(), key.Values.end(),
                           [&](const TValue& v) { return CompareTextAscii(name, v.Name) < 0; });
    // Inserted before the first name greater than it, with ASCII letter case ignored.
    key.Values.insert(at, TValue{name, value, ""});
}

bool TRegFile::DeleteValue(const std::string& path, const std::string& name) {
    int k = FindKey(path);
    if (k < 0)
        return false;
    auto& values = Keys_[k].Values;
    auto it = std::find_if(values.begin(), values.end(),
                           [&](const TValue& v) { return SameTextAscii(v.Name, name); });
    if (it == values.end())
        return false;
    values.erase(it);
    // The key is found, so this only marks it changed and gives it a new time.
    TouchKey(path);
    return true;
}

bool TRegFile::DeleteKey(const std::string& path) {
    std::string p = TrimSlashes(path);
    if (p.empty() || !KeyExists(p))
        return false;
    // The key and every key under it go, with letter case ignored.
    std::erase_if(
        Keys_, [&](const TKey& key) { return SameTextAscii(key.Path, p) || IsUnder(key.Path, p); });
    Changed_ = true;
    // The parent stays, even when it now has neither values nor subkeys.
    if (size_t cut = p.rfind('\\'); cut != std::string::npos && !KeyExists(p.substr(0, cut)))
        TouchKey(p.substr(0, cut));
    return true;
}

// --- prefix and server ---------------------------------------------------

std::string WinePrefix() {
    // WINEPREFIX when set and not empty, else $HOME/.wine, and "/.wine" when HOME is unset.
    if (const char* prefix = std::getenv("WINEPREFIX"); prefix && *prefix)
        return prefix;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.wine";
}

bool WineServerRunning(const std::string& prefix) {
    // The server works in a folder named for the prefix's device and inode
    // ("server-<dev>-<inode>" in hex); its own processes show it as their
    // working folder.
    struct stat st {};
    // A prefix that cannot be examined counts as having no server.
    if (::stat(prefix.c_str(), &st) != 0)
        return false;
    char name[64];
    std::snprintf(name, sizeof name, "server-%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return false;
    bool running = false;
    // Only the numeric entries of /proc are processes; those whose cwd link cannot be read are
    // skipped.
    while (dirent* entry = ::readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0])))
            continue;
        char link[4096];
        std::string cwd = std::string("/proc/") + entry->d_name + "/cwd";
        ssize_t n = ::readlink(cwd.c_str(), link, sizeof link - 1);
        if (n <= 0)
            continue;
        std::string target(link, n);
        // The last component of the working folder is compared with the expected folder name.
        std::string base = target.substr(target.rfind('/') + 1);
        if (base == name) {
            running = true;
            break;
        }
    }
    ::closedir(proc);
    return running;
}

// --- TRegistry -----------------------------------------------------------

TRegistry::TRegistry(std::string prefix) : Prefix_(std::move(prefix)) {
    // Each root's file is loaded on first use by Current().
    User_.Path = Prefix_ + "/user.reg";
    Machine_.Path = Prefix_ + "/system.reg";
}

void TRegistry::SetRootKey(TRegRoot root) {
    Root_ = root;
    // Switching the root also closes the open key.
    Current_.clear();
}

TRegistry::TLoaded& TRegistry::Current() {
    // CurrentUser uses user.reg, any other root system.reg. The file is read again when it was
    // never loaded or its time or size differs from the last load; a missing, unreadable or
    // unparsable file leaves an empty TRegFile.
    TLoaded& loaded = Root_ == TRegRoot::CurrentUser ? User_ : Machine_;
    struct stat st {};
    int64_t stamp = -1, size = -1;
    if (::stat(loaded.Path.c_str(), &st) == 0) {
        // Stamp in nanoseconds, so changes within one second are still seen.
        stamp = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        size = st.st_size;
    }
    if (!loaded.Loaded || stamp != loaded.Stamp || size != loaded.Size) {
        std::string text;
        loaded.File = TRegFile();
        if (stamp >= 0 && ReadWholeFile(loaded.Path, text))
            loaded.File.Parse(text);
        loaded.Loaded = true;
        loaded.Stamp = stamp;
        loaded.Size = size;
    }
    return loaded;
}

std::string TRegistry::Resolve(const std::string& key) const {
    // A leading backslash makes the name start at the root: with "Software\X" open, "Y" resolves
    // to "Software\X\Y" and "\Y" to "Y".
    if (!key.empty() && key[0] == '\\')
        return TrimSlashes(key);
    std::string rest = TrimSlashes(key);
    if (Current_.empty())
        return rest;
    return rest.empty() ? Current_ : Current_ + "\\" + rest;
}

std::string TRegistry::WineRunningText() const {
    return "The settings of the Windows mail programs (the Wine registry in " + Prefix_ +
           ") cannot be changed while Wine runs there: Wine would write its own copy back "
           "when it ends.\r\nClose every Windows program (or run \"wineserver -k\") and try "
           "again.";
}

void TRegistry::Save(TLoaded& loaded) {
    // A file that did not exist at load time is not created.
    if (loaded.Stamp < 0)
        throw ERegistryException("No Wine registry file " + loaded.Path);
    // Checked on every save, since the server may have started after the file was read.
    if (WineServerRunning(Prefix_))
        throw ERegistryException(WineRunningText());
    std::string why;
    // The whole file is written, unchanged keys byte for byte.
    if (!WriteFileAtomically(loaded.Path, loaded.File.Text(), &why))
        throw ERegistryException("Cannot write " + loaded.Path + ": " + why);
    // What we wrote is what we hold: no need to read it again.
    struct stat st {};
    // Updating the stamp keeps the next Current() from reading the file again; when stat fails the
    // old stamp stays and the file is reloaded.
    if (::stat(loaded.Path.c_str(), &st) == 0) {
        loaded.Stamp = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        loaded.Size = st.st_size;
    }
}

// Applies one change to the file in memory and writes it; a refused write
// leaves the file in memory as it was, like the one on disk.
bool TRegistry::Change(TLoaded& loaded, const std::function<bool(TRegFile&)>& change) {
    // A full copy, so a failed save can put the memory back as it was.
    TRegFile before = loaded.File;
    if (!change(loaded.File))
        return false;
    try {
        Save(loaded);
    } catch (...) {
        loaded.File = std::move(before);
        throw;
    }
    return true;
}

bool TRegistry::OpenKey(const std::string& key, bool canCreate) {
    std::string path = Resolve(key);
    TLoaded& loaded = Current();
    // A missing key fails unless canCreate; creating it is written at once, and a failed write
    // leaves the open key as it was.
    if (!loaded.File.KeyExists(path)) {
        if (!canCreate)
            return false;
        Change(loaded, [&](TRegFile& file) {
            file.CreateKey(path);
            return true;
        });
    }
    // The open key is kept as a path from the root, so later relative names resolve against it.
    Current_ = path;
    return true;
}

void TRegistry::CloseKey() {
    Current_.clear();
}

bool TRegistry::KeyExists(const std::string& key) {
    return Current().File.KeyExists(Resolve(key));
}

std::vector<std::string> TRegistry::GetKeyNames() {
    // Subkeys of the open key, or of the root when none is open.
    return Current().File.SubKeys(Current_);
}

std::vector<std::string> TRegistry::GetValueNames() {
    return Current().File.ValueNames(Current_);
}

bool TRegistry::ValueExists(const std::string& name) {
    return ReadValue(name).has_value();
}

std::optional<TRegValueData> TRegistry::ReadValue(const std::string& name) {
    return Current().File.Value(Current_, name);
}

std::string TRegistry::ReadString(const std::string& name) {
    auto v = ReadValue(name);
    if (!v)
        return "";
    // A missing value reads as empty, but a value of another type raises.
    if (v->Type != REG_SZ && v->Type != REG_EXPAND_SZ)
        throw ERegistryException("Invalid data type for '" + name + "'");
    return RegTextToUtf8(v->Data);
}

int32_t TRegistry::ReadInteger(const std::string& name) {
    auto v = ReadValue(name);
    // Unlike ReadString, a missing value raises too.
    if (!v || v->Type != REG_DWORD || v->Data.size() != 4)
        throw ERegistryException("Invalid data type for '" + name + "'");
    uint32_t dw = 0;
    for (int i = 3; i >= 0; --i)
        dw = (dw << 8) | static_cast<unsigned char>(v->Data[i]);
    return static_cast<int32_t>(dw);
}

std::string TRegistry::ReadBinaryData(const std::string& name) {
    auto v = ReadValue(name);
    return v ? v->Data : std::string();
}

void TRegistry::WriteValue(const std::string& name, const TRegValueData& value) {
    // Each write saves the whole file; writing into a key that has no block gives it one.
    Change(Current(), [&](TRegFile& file) {
        file.SetValue(Current_, name, value);
        return true;
    });
}

void TRegistry::WriteString(const std::string& name, const std::string& text) {
    // Stored with the terminating zero unit.
    WriteValue(name, {REG_SZ, Utf8ToRegText(text)});
}

void TRegistry::WriteExpandString(const std::string& name, const std::string& text) {
    WriteValue(name, {REG_EXPAND_SZ, Utf8ToRegText(text)});
}

void TRegistry::WriteInteger(const std::string& name, int32_t value) {
    std::string data;
    // Two's complement: -1 is stored as FF FF FF FF.
    auto dw = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        data += static_cast<char>((dw >> (8 * i)) & 0xFF);
    WriteValue(name, {REG_DWORD, data});
}

void TRegistry::WriteBinaryData(const std::string& name, const std::string& bytes) {
    WriteValue(name, {REG_BINARY, bytes});
}

bool TRegistry::DeleteValue(const std::string& name) {
    // False with nothing written when the key or value is missing.
    return Change(Current(), [&](TRegFile& file) { return file.DeleteValue(Current_, name); });
}

bool TRegistry::DeleteKey(const std::string& key) {
    std::string path = Resolve(key);
    // False when the key is missing or is the root.
    if (!Change(Current(), [&](TRegFile& file) { return file.DeleteKey(path); }))
        return false;
    // When the open key was deleted, or lies under the deleted key, names resolve from the root
    // again.
    if (SameTextAscii(Current_, path) || IsUnder(Current_, path))
        Current_.clear();
    return true;
}
