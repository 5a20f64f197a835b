#pragma once
// How an account's provider is reached once the installer has redirected
// the mail program: a mail program that spoke TLS to the provider now
// speaks plain text to the client on loopback, and the client speaks TLS
// to the provider in its place. The mail program's own setting is kept in
// the account's section and put back on uninstall.

#include "shared/uAccountVars.h"

#include <optional>
#include <string>

class TIniFile;

enum class TMailSide { msPop, msSmtp };

struct TSideSecurity {
    // "TLS", "STARTTLS", "None"; empty: no key, the client decides.
    std::string Security = kSecurityNone;
    // The mail program's setting that was switched off, as it stores it.
    std::optional<std::string> OldSetting;
};

// Writes the side's "POP Security"/"SMTP Security" and its old setting into
// the section; an empty security or no old setting removes that key.
void WriteSideSecurity(TIniFile& accounts, const std::string& section, TMailSide side,
                       const TSideSecurity& security);
// Removes both keys of the side: a side the installer did not redirect.
void ClearSideSecurity(TIniFile& accounts, const std::string& section, TMailSide side);
// The old setting kept for the side, if any.
std::optional<std::string> RecordedTlsSetting(const TIniFile& accounts, const std::string& section,
                                              TMailSide side);
