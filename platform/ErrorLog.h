#pragma once
#include "platform/Clock.h"

#include <functional>
#include <string>

// One entry of "ErrorLog.txt": "mm/dd hh:mm:ss:zzz", a blank, the text.
std::string FormatErrorLogEntry(const QDateTime& when, const std::string& text);

// Beeps, then appends an entry (ended by CR LF) to "ErrorLog.txt" in the
// program folder, creating the file on first use. The file is opened and
// closed for every entry so other programs can read it at any time.
// Entries are written whole, however long. Safe from any thread.
void WriteErrorLog(const std::string& text, const TClock& clock = TClock::System());

// Sounds the desktop's beep; a no-op until a program with a user
// interface installs its handler.
void Beep();
void SetBeepHandler(std::function<void()> handler);
