#pragma once
// The installer's window onto "PVAccounts.ini": one current account record
// that every operation reads into, fills and writes back, and the choice
// of each new account's local port pair.

#include "platform/IniFile.h"
#include "shared/uAccountVars.h"

#include <string>

class TPVAccounts : public TIniFile {
public:
    // The account file in folder (the installer's program folder). Nothing
    // is read yet.
    explicit TPVAccounts(const std::string& folder);

    // Highest "Serial" seen at the last scan; a new account gets the next.
    int LastSerial = 0;
    rAccountVars AcctRec;

    // Loads section into AcctRec. False, with AcctRec untouched, when the
    // section does not exist.
    bool ReadAccount(const std::string& section);
    // Starts a fresh record for a new installation: name, type "Auto", not
    // installed, a free port pair, empty hosts and address, the next
    // serial. The provider's old ports and POP host are left as they were.
    void NewAccount(const std::string& name);
    // The first even port from 2500 to 2600 that no section uses as its
    // "SMTP Port", and the one above it; 2602 and 2603 when all are taken.
    void PickPorts(int& smtpPort, int& popPort) const;
    // Writes all twelve keys of AcctRec into section, in their order; keys
    // the installer does not know stay as they are.
    void WriteAccount(const std::string& section);

    static constexpr int kFirstPort = 2500;
    static constexpr int kLastPort = 2600;
    static constexpr int kFallbackPort = 2602;
};
