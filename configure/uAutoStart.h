#pragma once
// Starting the client with the desktop session: an XDG autostart entry,
// "corvessa.desktop" in $XDG_CONFIG_HOME/autostart (~/.config/autostart).
// Its Exec line holds the client's full path, quoted as desktop entries
// require.

#include <string>

// The autostart file's path.
std::string AutoStartFile();

// The program the entry starts, or empty when there is no entry (or the
// user has switched it off with "Hidden=true").
std::string ReadAutoStart();

// Writes the entry for command (a program's full path). Raises ECorvessa
// with the reason when the file cannot be written.
void WriteAutoStartEntry(const std::string& command);

// Removes the entry; true when there is none afterwards.
bool RemoveAutoStart();

// The Exec value for one program path, and the program path an Exec value
// starts (its first argument), as the desktop-entry rules read them.
std::string DesktopExecValue(const std::string& program);
std::string DesktopExecProgram(const std::string& execValue);
