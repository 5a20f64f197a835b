/*
 * Reads and writes the two security keys that one mail side keeps in an account's section: the
 * mode the client uses, and the mail program's old TLS setting. The anonymous helpers choose the
 * POP or SMTP key name, so each public function serves both sides.
 */
#include "configure/uAccountSecurity.h"

#include "platform/IniFile.h"
#include "shared/uAccountVars.h"

namespace {

const char* SecurityKey(TMailSide side) {
    return side == TMailSide::msPop ? AccountKey::PopSecurity : AccountKey::SmtpSecurity;
}

const char* OldTlsKey(TMailSide side) {
    return side == TMailSide::msPop ? AccountKey::OldPopTls : AccountKey::OldSmtpTls;
}

} // namespace

void WriteSideSecurity(TIniFile& accounts, const std::string& section, TMailSide side,
                       const TSideSecurity& security) {
    WriteSecurityKey(accounts, section, SecurityKey(side), security.Security);
    // With no old setting the key is deleted, so a value left by an earlier install cannot be read
    // back by RecordedTlsSetting.
    if (security.OldSetting)
        accounts.WriteString(section, OldTlsKey(side), *security.OldSetting);
    else
        accounts.DeleteKey(section, OldTlsKey(side));
}

void ClearSideSecurity(TIniFile& accounts, const std::string& section, TMailSide side) {
    accounts.DeleteKey(section, SecurityKey(side));
    accounts.DeleteKey(section, OldTlsKey(side));
}

std::optional<std::string> RecordedTlsSetting(const TIniFile& accounts, const std::string& section,
                                              TMailSide side) {
    // Existence is checked first, so a key that is present but empty yields an empty string rather
    // than nullopt.
    if (!accounts.ValueExists(section, OldTlsKey(side)))
        return std::nullopt;
    return accounts.ReadString(section, OldTlsKey(side), "");
}
