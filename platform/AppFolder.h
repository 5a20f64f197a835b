#pragma once
#include <string>

// The folder that holds every data file of the three programs:
// $CORVESSA_HOME when set; else the executable's own folder when it is
// writable (a build tree or a portable install); else
// $XDG_DATA_HOME/corvessa (~/.local/share/corvessa), created on first use.
std::string AppFolder();

// Folder of the running executable, without a trailing separator.
std::string ExecutableFolder();

// Full path of a sibling program (they live beside each other).
std::string SiblingProgram(const std::string& name);

// Per-user folder for the named events and the client's local socket:
// $CORVESSA_RUNTIME_DIR (tests), else $XDG_RUNTIME_DIR/corvessa, else
// /tmp/corvessa-<uid>. Created with mode 0700 on first use.
std::string RuntimeFolder();

// Joins a folder and a file name with "/".
std::string JoinPath(const std::string& folder, const std::string& name);
