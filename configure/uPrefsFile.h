#pragma once
// The preferences file of Netscape, Mozilla and Thunderbird (prefs.js) as
// lines of the form
//     user_pref("mail.server.server1.hostname", "pop.example.net");
// a text value in double quotes, a number or a boolean bare.
//
// Lines are found in two ways: by key (the line begins, letter case
// ignored, with user_pref(" and the preference's name; a closed key also
// takes the closing quote, so longer names with the same beginning do not
// match), or by a scan that compares what follows a line's first double
// quote with a pattern.

#include <string>
#include <vector>

class TTextLines;

enum class TPrefKey {
    pkOpen,        // user_pref("name
    pkClosed,      // user_pref("name"
    pkClosedComma, // user_pref("name",
};

// The first line found by key; -1 when there is none.
int FindPrefLine(const TTextLines& lines, const std::string& name, TPrefKey kind);
int FindPrefLine(const std::vector<std::string>& lines, const std::string& name, TPrefKey kind);

// The value of a line found by key: a number's digits, a text without its
// quotes (cut at a ")" inside it).
std::string PrefValue(const std::string& line);
// The line with a new value after its last comma: in quotes when the old
// value was quoted, else bare. A host line keeps its quotes, a port line
// its bare number.
std::string SetPrefValue(const std::string& line, const std::string& value);
// A line of the standard form: a text value quoted, a number bare.
std::string PrefLine(const std::string& name, const std::string& value, bool text);

// --- the scan ---
// What follows the line's first double quote, when the part before it is
// user_pref( in any letter case. False for other lines.
bool PrefScanRest(const std::string& line, std::string& rest);
// rest is name's line with a text value ("name", "), a number value
// ("name",) or a number value after a blank ("name", ).
bool IsTextPref(const std::string& rest, const std::string& name);
bool IsNumberPref(const std::string& rest, const std::string& name);
bool IsSpacedNumberPref(const std::string& rest, const std::string& name);
// A scanned line's text value: after the first comma, up to the next
// double quote, trimmed.
std::string ScanTextValue(const std::string& line);
// A scanned line's number value: after the first comma up to the next ")".
std::string ScanNumberValue(const std::string& line);
// The preference's name as the line spells it.
std::string PrefName(const std::string& line);
