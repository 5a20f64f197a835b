#pragma once
// Windows paths as the mail programs under Wine store them ("C:\Program
// Files\Eudora\eudora.ini"), turned into the files of the Wine prefix.

#include <string>

// The file a Windows program of the prefix reaches by windowsPath: the
// drive letter through the prefix's "dosdevices" folder ("c:" is
// "drive_c" where the link is missing), then each component, matched
// without regard to ASCII letter case as Wine matches it. A component that
// exists in no spelling is kept as written, so the result names a file
// that does not exist. Empty for a path without a drive letter (a relative
// or a network path).
std::string WinePathToUnix(const std::string& prefix, const std::string& windowsPath);
