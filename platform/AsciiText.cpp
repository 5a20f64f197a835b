/*
 * Implements the ASCII-only case folding, trimming, comparison and integer parsing. Bytes outside
 * A..Z and a..z pass through unchanged, so folding never alters UTF-8 text.
 */
#include "platform/AsciiText.h"

#include "platform/Exceptions.h"

#include <charconv>

#include <algorithm>

std::string LowerCaseAscii(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        c = LowerCharAscii(c);
    return out;
}

std::string UpperCaseAscii(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        c = UpperCharAscii(c);
    return out;
}

std::string TrimText(const std::string& text) {
    size_t b = 0, e = text.size();
    // Bytes are tested as unsigned, so UTF-8 bytes 0x80 and above are kept; only 0x00 to 0x20 are
    // trimmed.
    while (b < e && static_cast<unsigned char>(text[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ')
        --e;
    return text.substr(b, e - b);
}

bool SameTextAscii(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CompareTextAscii(a, b) == 0;
}

int CompareTextAscii(const std::string& a, const std::string& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // Both sides are folded before comparing, so "a" against "B" gives -1; bytes above 0x7F
        // order by their unsigned value.
        auto x = static_cast<unsigned char>(LowerCharAscii(a[i]));
        auto y = static_cast<unsigned char>(LowerCharAscii(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool ParseDecimalInt(const std::string& text, int& value) {
    const char* first = text.data();
    const char* last = first + text.size();
    // from_chars takes a "-" itself but no "+"; after a "+" a digit must come.
    if (first != last && *first == '+' && last - first > 1 && first[1] != '-')
        ++first;
    int parsed = 0;
    auto [ptr, ec] = std::from_chars(first, last, parsed);
    // from_chars reports a value outside int as an error, so "2147483648" fails; ptr != last
    // rejects trailing text such as "12a".
    if (first == last || ec != std::errc() || ptr != last)
        return false;
    value = parsed;
    return true;
}

bool ParseDecimalInt(const std::string& text, int low, int high, int& value) {
    int parsed = 0;
    if (!ParseDecimalInt(text, parsed) || parsed < low || parsed > high)
        return false;
    value = parsed;
    return true;
}

int StrToInt(const std::string& text) {
    int value = 0;
    if (!ParseDecimalInt(text, value))
        throw EConvertError("'" + text + "' is not a valid integer value");
    return value;
}
