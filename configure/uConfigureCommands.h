#pragma once
// The installer's command line for scripts and administrators: what the
// window would do for one account, without the window.
//
//   Configure --list              every account the window would list
//   Configure --install "ITEM"    what APPLY CHANGES does for a checked ITEM
//   Configure --uninstall "ITEM"  what APPLY CHANGES does for a cleared ITEM
//   Configure --help, Configure --version (answered before anything starts)
//
// Exit codes: 0 done; 2 no such item (or a wrong command line); 3 the
// change was refused or failed, with the reason on standard error.

#include <iosfwd>
#include <string>
#include <vector>

class TConfigureCore;
class TRunningCheck;

inline constexpr int kExitDone = 0;
inline constexpr int kExitNotFound = 2;
inline constexpr int kExitRefused = 3;

std::string ConfigureUsage();

// True when the arguments are one of the commands above.
bool IsConfigureCommand(const std::vector<std::string>& args);

int RunConfigureCommand(TConfigureCore& core, const std::vector<std::string>& args,
                        TRunningCheck& check, std::ostream& out, std::ostream& err);
