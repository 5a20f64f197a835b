#pragma once
#include "platform/AtomicFile.h"
#include "platform/Clock.h"

#include <functional>
#include <string>

// One entry of "ErrorLog.txt": "mm/dd hh:mm:ss:zzz", a blank, the text.
std::string FormatErrorLogEntry(const QDateTime& when, const std::string& text);

// Beeps, then appends an entry (ended by CR LF) to "ErrorLog.txt" in the
// program folder, creating the file on first use (readable by its owner
// only). The file is opened and closed for every entry so other programs
// can read it at any time. Entries are written whole, however long. When
// the log cannot be written (ErrorLog.txt is a folder, say), the entry goes
// to standard error. Safe from any thread.
void WriteErrorLog(const std::string& text, const TClock& clock = TClock::System());

// Reads a data file as ReadDataFile does. One that is there but cannot be
// read (a folder, a FIFO, no permission) is noted in the error log as
// "Cannot read <path>: <reason>"; the caller goes on as with a missing one.
TReadStatus ReadDataFileOrLog(const std::string& path, std::string& data);

// Sounds the desktop's beep; a no-op until a program with a user
// interface installs its handler.
void Beep();
void SetBeepHandler(std::function<void()> handler);
