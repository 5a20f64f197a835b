#pragma once
// One account of "PVAccounts.ini", the file in which the installer records
// every mail account it has pointed at the client and the client reads its
// listeners from. Both programs read and write a section only through
// these functions, so every key has one spelling and one default.

#include <string>

class TIniFile;

inline constexpr char kAccountsIniName[] = "PVAccounts.ini";

// The keys of a section, in the order the installer writes them. Names
// match without regard to letter case; these are the spellings written.
namespace AccountKey {
inline constexpr char AccountName[] = "Account Name";
inline constexpr char AccountType[] = "Account Type";
inline constexpr char Installed[] = "Installed";
inline constexpr char OldSmtpPort[] = "OLD SMTP Port";
inline constexpr char OldPopHost[] = "OLD POP Host";
inline constexpr char OldPopPort[] = "OLD POP Port";
inline constexpr char SmtpPort[] = "SMTP Port";
inline constexpr char PopPort[] = "POP Port";
inline constexpr char SmtpHost[] = "SMTP Host";
inline constexpr char PopHost[] = "POP Host";
inline constexpr char EmailAddress[] = "eMail Address";
inline constexpr char Serial[] = "Serial";

// Beyond the twelve: how the client reaches the provider, per side: "TLS"
// (implicit), "STARTTLS" (required) or "None"; absent: the client decides
// by the provider's port and what the provider offers.
inline constexpr char PopSecurity[] = "POP Security";
inline constexpr char SmtpSecurity[] = "SMTP Security";
// A PEM file of certificates the client trusts for this account's provider
// beside the system's (a private CA, a self-signed provider); relative to
// the program folder unless absolute.
inline constexpr char CaFile[] = "CA File";
// The mail program's own setting for TLS toward the provider, as the
// program stores it ("3", "true", "1"), kept while the installer has that
// setting switched off (the mail program then talks plain to the client on
// loopback); put back on uninstall. Absent when nothing was switched off.
inline constexpr char OldPopTls[] = "OLD POP TLS";
inline constexpr char OldSmtpTls[] = "OLD SMTP TLS";
} // namespace AccountKey

// The values of "POP Security" and "SMTP Security".
inline constexpr char kSecurityTls[] = "TLS";
inline constexpr char kSecurityStartTls[] = "STARTTLS";
inline constexpr char kSecurityNone[] = "None";

// The account record, with the defaults a missing key reads as.
struct rAccountVars {
    std::string AccountName;
    std::string AccountType = "Auto";
    bool Installed = false;
    int SmtpPort = 0;
    int PopPort = 0;
    int OldPopPort = 110;
    std::string OldPopHost;
    int OldSmtpPort = 25;
    std::string SmtpHost;
    std::string PopHost;
    std::string EmailAddress;
    int Serial = 0;
    // Beyond the twelve, read but written only where said below: empty
    // when the key is absent.
    std::string PopSecurity;
    std::string SmtpSecurity;
    std::string CaFile;
};

// Reads section into record. False, with record left as it was, when the
// file has no such section.
bool ReadAccountVars(const TIniFile& file, const std::string& section, rAccountVars& record);

// Writes all twelve keys of record into section, in the order above, in
// one replace of the file.
void WriteAccountVars(TIniFile& file, const std::string& section, const rAccountVars& record);

// Writes the keys the client's Advanced tab edits, in the order the client
// writes them: the local ports, the provider's hosts, ports and security,
// the address, in one replace of the file. An empty security removes its
// key (the client then decides by the port and what the provider offers).
// Other keys of the section stay as they are.
void WriteAccountEdits(TIniFile& file, const std::string& section, const rAccountVars& record);

// Writes a security key (AccountKey::PopSecurity, SmtpSecurity), or removes
// it when value is empty.
void WriteSecurityKey(TIniFile& file, const std::string& section, const char* key,
                      const std::string& value);
