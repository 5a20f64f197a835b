#pragma once
// Eudora and Pegasus Mail under Wine: their settings are files, found
// through the registry. Eudora keeps one ini section per personality;
// Pegasus Mail names small definition files of "Key : value" lines in its
// PMAIL.ini.

#include "configure/uAdapters.h"
#include "shared/uAccountVars.h"

#include <string>

class TRegistry;

inline constexpr char kEudoraCommandLine[] = "\\Software\\Qualcomm\\Eudora\\Commandline";
inline constexpr char kPegasusBaseDir[] = "\\Software\\Pegasus Mail\\BaseDir";

class TEudoraPegasusAdapters {
public:
    explicit TEudoraPegasusAdapters(TInstallerContext& context) : Context_(context) {}

    // Eudora's ini file (as a file of the Wine prefix): the first word of
    // its current command line that ends in ".INI"; empty when none.
    std::string EudoraIniPath();
    bool FindEudoraAccounts(int entryIndex);
    bool ActOnEudoraAccount(TAdapterAction action, rAccountVars& record);

    bool FindPegasusAccount(int entryIndex);
    bool ActOnPegasusAccount(TAdapterAction action, rAccountVars& record);

private:
    // One definition file, for the POP3 (pop) or the SMTP side.
    bool EditPegasusDefinition(const std::string& file, bool pop, TAdapterAction action,
                               rAccountVars& record);
    TRegistry& Registry();
    std::string UnixPath(const std::string& windowsPath);
    TInstallerContext& Context_;
};
