#pragma once
// Text, list, file and process helpers shared by the three programs.
// Texts are byte strings in the program's 8-bit code page; where letter
// case is ignored only the ASCII letters are folded, whatever the locale.

#include "platform/AsciiText.h" // the small ASCII helpers used throughout
#include "platform/Events.h"
#include "platform/Exceptions.h"

#include <string>
#include <vector>

// Raised by WaitForEventPumping with the caller's message.
class EWaitTimeOut : public ECorvessa {
public:
    using ECorvessa::ECorvessa;
    const char* ClassName() const noexcept override { return "EWaitTimeOut"; }
};

// --- number and text cleaning ---
std::string CleanNumber(const std::string& text);
int CleanStrToInt(const std::string& text);      // raises EConvertError
double CleanStrToFloat(const std::string& text); // raises EConvertError; "." is the separator
double RoundToDecimals(int digits, double value);
std::string StripLeadingChar(char ch, const std::string& text);
std::string RemoveChars(const std::string& text, const std::string& chars);
std::string TrimTrailingLineBreaks(const std::string& text);
std::string RemoveFirst(const std::string& sub, const std::string& text);

// --- tokens, prefixes and lines ---
void NextToken(std::string& source, char delim, std::string& token);
int ComparePrefix(const std::string& text, const std::string& prefix);
void SplitLines(const std::string& text, std::vector<std::string>& list);
int FindPrefixIndex(const std::vector<std::string>& list, const std::string& key);
bool FindPrefix(const std::vector<std::string>& list, const std::string& key, int& index);

// --- paths, files, process ---
std::string ParentPath(const std::string& path, int levels);
// First file named fileName in dir or, depth first, below it; names that
// begin with "." are skipped. Empty when there is none.
std::string FindFileInTree(const std::string& dir, const std::string& fileName);
// Deletes a file or a folder with all it holds. The last name may carry the
// shell's wildcards ("*", "?", letter case ignored): every match goes.
// False on any failure, also when nothing exists or matches. Pauses 10 ms.
bool ShellDeletePath(const std::string& path);
// The login name from the password database; empty when unknown or when it
// is longer than 63 characters.
std::string GetLoginUserName();
// The program version, e.g. "1.0.0.1", or "version not available".
std::string GetFileVersionText();
bool IsNumericAddress(const std::string& text);
void WaitForEventPumping(const TWaitable& event, int seconds, const std::string& msg);

// --- stored passwords ---
// The byte offset of the scrambling. No printable ASCII character
// scrambles into a zero byte, a tab, a line break or a blank, so a
// scrambled value survives an ini file.
inline constexpr unsigned char kScrambleOffset = 0x40;
std::string ScrambleText(const std::string& text);
std::string UnscrambleText(const std::string& text);
