#pragma once
#include <string>

// The folder that holds every data file of the three programs:
// $CORVESSA_HOME when set; else the executable's own folder when it is
// writable (a build tree or a portable install) and not an installed
// program folder (below); else $XDG_DATA_HOME/corvessa
// (~/.local/share/corvessa). A folder the programs create for it is
// private to the user (0700); one that exists keeps its mode.
std::string AppFolder();

// Folder of the running executable, without a trailing separator.
std::string ExecutableFolder();

// The shared files of programs installed under a prefix (a package, or
// "cmake --install"): PREFIX/share/corvessa beside the programs'
// PREFIX/bin. Empty when programFolder is no such "bin" folder (a build
// tree, a portable folder).
std::string InstalledDataFolder(const std::string& programFolder = ExecutableFolder());

// Programs installed under a prefix: whoever installed them (the package
// manager, as a rule) replaces them, and their folder holds no data, even
// when the user (root) may write there.
bool IsInstalledProgramFolder(const std::string& programFolder = ExecutableFolder());

// Full path of a sibling program (they live beside each other).
std::string SiblingProgram(const std::string& name);

// Per-user folder for the named events and the client's local socket:
// $CORVESSA_RUNTIME_DIR (tests, and what a program hands to the programs it
// starts), else $XDG_RUNTIME_DIR/corvessa, else the fallback
// ${TMPDIR:-/tmp}/corvessa-<uid>. Created with mode 0700 on first use.
//
// Anyone can create the fallback in a shared /tmp before the user does, so
// it is used only when it is a folder of the user's own, not a symbolic
// link, and closed to others; otherwise a fresh private folder beside it
// serves this process (RuntimeFolderNote says so). Empty when no usable
// folder can be had (RuntimeFolderError says why).
std::string RuntimeFolder();
std::string RuntimeFolderNote();
std::string RuntimeFolderError();

// Settles the runtime folder at the start of a program, before Qt starts
// and before any thread: when it is not $XDG_RUNTIME_DIR/corvessa, the
// programs this one starts are told where it is ($CORVESSA_RUNTIME_DIR),
// and Qt, when $XDG_RUNTIME_DIR is not set, gets it as its own. False, with
// the reason in error, when there is none.
bool PrepareRuntimeFolder(std::string& error);

// Joins a folder and a file name with "/".
std::string JoinPath(const std::string& folder, const std::string& name);

// A file a setting names: an absolute path as it is, a relative one in
// folder (the program folder, as a rule). Empty stays empty.
std::string PathInFolder(const std::string& folder, const std::string& path);
