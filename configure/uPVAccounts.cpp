/*
 * Keeps one account record, AcctRec, that ReadAccount fills from a section of the accounts ini
 * file and WriteAccount writes back. NewAccount resets it for a new account, taking a port pair
 * from PickPorts and raising LastSerial by one for its serial.
 */
#include "configure/uPVAccounts.h"

#include "platform/AppFolder.h"

#include <algorithm>
#include <vector>

TPVAccounts::TPVAccounts(const std::string& folder)
    : TIniFile(JoinPath(folder, kAccountsIniName)) {}

bool TPVAccounts::ReadAccount(const std::string& section) {
    return ReadAccountVars(*this, section, AcctRec);
}

void TPVAccounts::NewAccount(const std::string& name) {
    AcctRec.AccountName = name;
    AcctRec.AccountType = "Auto";
    AcctRec.Installed = false;
    PickPorts(AcctRec.SmtpPort, AcctRec.PopPort);
    AcctRec.SmtpHost.clear();
    AcctRec.PopHost.clear();
    AcctRec.EmailAddress.clear();
    AcctRec.Serial = ++LastSerial;
}

void TPVAccounts::PickPorts(int& smtpPort, int& popPort) const {
    std::vector<int> used;
    // Every section counts; a section without the SMTP key adds 0, which lies below kFirstPort and
    // so blocks no candidate.
    for (const std::string& section : ReadSections())
        used.push_back(ReadInteger(section, AccountKey::SmtpPort, 0));
    // Only even ports are tried: with 2500 and 2502 taken, the pair is 2504 and 2505.
    for (int candidate = kFirstPort; candidate <= kLastPort; candidate += 2) {
        if (std::find(used.begin(), used.end(), candidate) == used.end()) {
            smtpPort = candidate;
            popPort = candidate + 1;
            return;
        }
    }
    smtpPort = kFallbackPort;
    popPort = kFallbackPort + 1;
}

void TPVAccounts::WriteAccount(const std::string& section) {
    WriteAccountVars(*this, section, AcctRec);
}
