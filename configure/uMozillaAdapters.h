#pragma once
// Netscape 4.x, Netscape 6/7 and Thunderbird: the accounts are lines of a
// profile's prefs.js. The Windows programs under Wine are found through
// the registry; Thunderbird running natively through its profiles.ini.

#include "configure/uAdapters.h"
#include "shared/uAccountVars.h"

#include <string>
#include <vector>

class TRegistry;
class TTextLines;

inline constexpr char kThunderbirdDefaultMissingText[] =
    "A Thunderbird default account designation is required.\r\n"
    "Set up a default in Thunderbird then try this again.";
inline constexpr char kNetscapeMainFirstText[] =
    "Netscape 7.2 requires the '(Main)' account to be installed first.";

class TMozillaAdapters {
public:
    explicit TMozillaAdapters(TInstallerContext& context) : Context_(context) {}

    // --- Netscape 4.x
    bool FindNetscape4Accounts(int entryIndex);
    std::string Netscape4PrefsPath(const rAccountVars& record);
    bool ActOnNetscape4Prefs(const std::string& path, TAdapterAction action, rAccountVars& record);

    // --- Netscape 6/7
    bool FindNetscape67Accounts(int entryIndex);
    bool FindNetscape72Accounts(int entryIndex);
    // programKey: "Netscape 7.1", "Netscape 7.2" (the part of a display
    // name before its colon).
    std::string MozillaPrefsPath(const std::string& programKey);
    static std::string NetscapeServerNumber(const TTextLines& lines, const rAccountVars& record);
    // The installed record of the account's "(Main)" account, or an empty
    // one; the store's current record is left as it was.
    rAccountVars ReadMainAccount(const rAccountVars& record);
    bool ActOnNetscape67Prefs(const std::string& path, TAdapterAction action, rAccountVars& record);

    // --- Thunderbird under Wine
    std::string ThunderbirdPrefsPath();
    bool FindThunderbirdAccounts(int entryIndex);

    // --- Thunderbird on this desktop
    bool FindNativeThunderbirdAccounts(int entryIndex);
    std::string NativeThunderbirdPrefsPath(const rAccountVars& record);

    // One Thunderbird account of the prefs file at path (either kind).
    bool ActOnMozillaAccount(const std::string& path, TAdapterAction action, rAccountVars& record);

private:
    // Lists the POP3 accounts of one Thunderbird prefs file as
    // program + ": " + account key + "-" + server name. quiet: a file
    // without any account says nothing.
    bool ListMozillaAccounts(const TTextLines& lines, const std::string& program, int entryIndex,
                             bool quiet);
    // The first prefs.js below the first of the Windows folders that holds
    // one, as a file of the Wine prefix.
    std::string FindPrefsBelow(const std::vector<std::string>& windowsFolders);
    // The user's "Application Data" folder as Wine keeps it.
    std::string AppDataFolder();
    TRegistry& Registry();
    TInstallerContext& Context_;
};
