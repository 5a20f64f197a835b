/*
 * Finds, reads and rewrites preference lines of a prefs.js file held as text lines, either by key
 * prefix or by scanning what follows a line's first double quote. Values are cut out with plain
 * character searches, not by parsing the line's syntax.
 */
#include "configure/uPrefsFile.h"

#include "configure/uTextLines.h"
#include "platform/AsciiText.h"

namespace {

bool BeginsWithText(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && SameTextAscii(text.substr(0, prefix.size()), prefix);
}

// For name "a.b", pkOpen gives user_pref("a.b and so also matches "a.bc"; pkClosedComma gives
// user_pref("a.b", which matches only that name.
std::string KeyText(const std::string& name, TPrefKey kind) {
    std::string key = "user_pref(\"" + name;
    if (kind != TPrefKey::pkOpen)
        key += '"';
    if (kind == TPrefKey::pkClosedComma)
        key += ',';
    return key;
}

// Drops text up to and including the first ch; nothing when there is none.
std::string After(const std::string& text, char ch) {
    size_t at = text.find(ch);
    return at == std::string::npos ? text : text.substr(at + 1);
}

} // namespace

int FindPrefLine(const std::vector<std::string>& lines, const std::string& name, TPrefKey kind) {
    const std::string key = KeyText(name, kind);
    for (size_t i = 0; i < lines.size(); ++i)
        if (BeginsWithText(lines[i], key))
            return static_cast<int>(i);
    return -1;
}

int FindPrefLine(const TTextLines& lines, const std::string& name, TPrefKey kind) {
    return FindPrefLine(lines.Texts(), name, kind);
}

std::string PrefValue(const std::string& line) {
    // Traced: user_pref("x", "pop.example.net"); becomes , "pop.example.net"); after the three
    // cuts, then , "pop.example.net" at the ")", then "pop.example.net" with the comma, quotes and
    // blanks removed. user_pref("x", 110); gives 110 the same way.
    std::string v = After(After(After(line, '('), '"'), '"');
    v = v.substr(0, v.find(')'));
    v.erase(0, v.find_first_not_of(','));
    std::erase(v, '"');
    return TrimText(v);
}

std::string SetPrefValue(const std::string& line, const std::string& value) {
    // Replacing 110 with 995 in user_pref("x", 110); gives user_pref("x", 995);. Without a comma,
    // nothing of the old line is kept.
    const size_t comma = line.rfind(',');
    const std::string kept = comma == std::string::npos ? std::string() : line.substr(0, comma + 1);
    const bool quoted =
        comma != std::string::npos && line.find('"', comma + 1) != std::string::npos;
    return kept + " " + (quoted ? "\"" + value + "\"" : value) + ");";
}

std::string PrefLine(const std::string& name, const std::string& value, bool text) {
    return "user_pref(\"" + name + "\", " + (text ? "\"" + value + "\"" : value) + ");";
}

bool PrefScanRest(const std::string& line, std::string& rest) {
    const size_t quote = line.find('"');
    // The whole part before the quote must match, so leading blanks or a blank before the quote
    // reject the line.
    if (quote == std::string::npos || !SameTextAscii(line.substr(0, quote), "User_Pref("))
        return false;
    rest = line.substr(quote + 1);
    return true;
}

bool IsTextPref(const std::string& rest, const std::string& name) {
    return BeginsWithText(rest, name + "\", \"");
}

// This also matches text lines and spaced lines, since "name", begins both; a caller testing
// IsTextPref first keeps them apart.
bool IsNumberPref(const std::string& rest, const std::string& name) {
    return BeginsWithText(rest, name + "\",");
}

bool IsSpacedNumberPref(const std::string& rest, const std::string& name) {
    return BeginsWithText(rest, name + "\", ");
}

std::string ScanTextValue(const std::string& line) {
    const size_t comma = line.find(',');
    // user_pref("x", "abc"); gives "abc"); after trimming, then abc with the leading quotes
    // dropped and the cut at the next quote.
    std::string v = TrimText(comma == std::string::npos ? std::string() : line.substr(comma + 1));
    v.erase(0, v.find_first_not_of('"'));
    return TrimText(v.substr(0, v.find('"')));
}

std::string ScanNumberValue(const std::string& line) {
    const size_t comma = line.find(',');
    std::string v = comma == std::string::npos ? std::string() : line.substr(comma + 1);
    return TrimText(v.substr(0, v.find(')')));
}

// The text between the line's first and second double quotes; a line with no quote gives its whole
// text up to any quote.
std::string PrefName(const std::string& line) {
    const std::string rest = After(line, '"');
    return rest.substr(0, rest.find('"'));
}
