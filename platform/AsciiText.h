#pragma once
// Letter case and blanks of byte strings. Only the ASCII letters fold,
// whatever the locale, so names and protocol words compare the same on
// every desktop.

#include <string>

inline char LowerCharAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
inline char UpperCharAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string LowerCaseAscii(const std::string& text);
std::string UpperCaseAscii(const std::string& text);
// Removes blanks and control characters (up to and including the blank)
// from both ends.
std::string TrimText(const std::string& text);
bool SameTextAscii(const std::string& a, const std::string& b);
// Negative, zero or positive like strcmp, ASCII letter case ignored.
int CompareTextAscii(const std::string& a, const std::string& b);
// The value of a hexadecimal digit (either case); -1 for any other
// character.
inline int HexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The programs' one integer parser. A whole decimal int32: an optional "+"
// or "-", digits, nothing else. False (value untouched) for anything else,
// also an empty text.
bool ParseDecimalInt(const std::string& text, int& value);
// The same, and the value must lie within low..high.
bool ParseDecimalInt(const std::string& text, int low, int high, int& value);
// The same as a conversion that raises EConvertError with the one text
// every caller shows: "'<text>' is not a valid integer value".
int StrToInt(const std::string& text);
