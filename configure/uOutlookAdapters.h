#pragma once
// Outlook Express and the Outlooks: accounts as keys of the current user's
// registry (the Wine prefix's), one subkey per account, with the servers,
// ports and addresses as values.

#include "configure/uAdapters.h"
#include "shared/uAccountVars.h"

#include <string>
#include <vector>

class TRegistry;

inline constexpr char kOutlookExpressAccounts[] =
    "\\Software\\Microsoft\\Internet Account Manager\\Accounts";
inline constexpr char kOutlook200xAccounts[] =
    "\\Software\\Microsoft\\Office\\Outlook\\OMI Account Manager\\Accounts";
inline constexpr char kXpOutlookAccounts[] =
    "\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles\\"
    "Outlook\\9375CFF0413111D3B88A00104B2A6676";
inline constexpr char kXpbOutlookAccounts[] =
    "\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles\\"
    "Microsoft Outlook Internet Settings\\9375CFF0413111D3B88A00104B2A6676";
inline constexpr char kOfficeKey[] = "\\Software\\Microsoft\\Office";
// Below an Office version's key.
inline constexpr char kOffice9xAccounts[] = "\\Outlook\\Internet Account Manager\\Accounts";

class TOutlookAdapters {
public:
    explicit TOutlookAdapters(TInstallerContext& context) : Context_(context) {}

    // Lists every subkey of key that is a mail account (it has "Email" or
    // "SMTP Email Address") as prefix + its "Account Name".
    bool FindAccountsInKey(const std::string& prefix, const std::string& key, int entryIndex);
    // Lists the accounts of every Office version as "Outlook: " + subkey.
    bool FindOffice9xAccounts(int entryIndex);
    // Acts on the subkey of key whose "Account Name" is the record's name.
    bool ActOnNamedAccount(const std::string& key, TAdapterAction action, rAccountVars& record);
    // Acts on the subkey named as the record's name under every Office
    // version that has one; the last one's result counts.
    bool ActOnOffice9xAccount(TAdapterAction action, rAccountVars& record);

    // The actions on the registry's open key.
    bool Install(rAccountVars& record);
    bool Uninstall(rAccountVars& record);
    bool Verify(rAccountVars& record);

private:
    // The accounts key of every Office version ("10.0", "9.0") that has one.
    std::vector<std::string> Office9xAccountKeys();
    bool Act(TAdapterAction action, rAccountVars& record);
    TRegistry& Registry();
    TInstallerContext& Context_;
};
