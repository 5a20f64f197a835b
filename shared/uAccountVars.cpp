/*
 * Moves one account section of the accounts ini file to and from an rAccountVars record. Reading
 * fills a fresh record key by key, each with the record's own default when the key is missing, and
 * copies it out only at the end. The two writers bracket their writes with BeginUpdate and
 * UpdateFile, and they differ in which keys they touch. WriteSecurityKey lets an empty security
 * value remove its key instead of writing it.
 */
#include "shared/uAccountVars.h"

#include "platform/IniFile.h"

bool ReadAccountVars(const TIniFile& file, const std::string& section, rAccountVars& record) {
    if (!file.SectionExists(section))
        return false;
    // A default-built record supplies each key's fallback, so the defaults live only in the
    // struct: a section without "OLD POP Port" reads 110.
    const rAccountVars d;
    rAccountVars r;
    r.AccountName = file.ReadString(section, AccountKey::AccountName, d.AccountName);
    r.AccountType = file.ReadString(section, AccountKey::AccountType, d.AccountType);
    r.Installed = file.ReadBool(section, AccountKey::Installed, d.Installed);
    r.OldPopHost = file.ReadString(section, AccountKey::OldPopHost, d.OldPopHost);
    r.OldSmtpPort = file.ReadInteger(section, AccountKey::OldSmtpPort, d.OldSmtpPort);
    r.OldPopPort = file.ReadInteger(section, AccountKey::OldPopPort, d.OldPopPort);
    r.SmtpPort = file.ReadInteger(section, AccountKey::SmtpPort, d.SmtpPort);
    r.PopPort = file.ReadInteger(section, AccountKey::PopPort, d.PopPort);
    r.SmtpHost = file.ReadString(section, AccountKey::SmtpHost, d.SmtpHost);
    r.PopHost = file.ReadString(section, AccountKey::PopHost, d.PopHost);
    r.EmailAddress = file.ReadString(section, AccountKey::EmailAddress, d.EmailAddress);
    r.Serial = file.ReadInteger(section, AccountKey::Serial, d.Serial);
    r.PopSecurity = file.ReadString(section, AccountKey::PopSecurity, d.PopSecurity);
    r.SmtpSecurity = file.ReadString(section, AccountKey::SmtpSecurity, d.SmtpSecurity);
    r.CaFile = file.ReadString(section, AccountKey::CaFile, d.CaFile);
    // The caller's record changes only here, after every key has been read, so a missing section
    // leaves it untouched.
    record = std::move(r);
    return true;
}

void WriteAccountVars(TIniFile& file, const std::string& section, const rAccountVars& record) {
    file.BeginUpdate();
    file.WriteString(section, AccountKey::AccountName, record.AccountName);
    file.WriteString(section, AccountKey::AccountType, record.AccountType);
    file.WriteBool(section, AccountKey::Installed, record.Installed);
    // OldSmtpPort goes before OldPopHost, following the key order the installer writes.
    file.WriteInteger(section, AccountKey::OldSmtpPort, record.OldSmtpPort);
    file.WriteString(section, AccountKey::OldPopHost, record.OldPopHost);
    file.WriteInteger(section, AccountKey::OldPopPort, record.OldPopPort);
    file.WriteInteger(section, AccountKey::SmtpPort, record.SmtpPort);
    file.WriteInteger(section, AccountKey::PopPort, record.PopPort);
    file.WriteString(section, AccountKey::SmtpHost, record.SmtpHost);
    file.WriteString(section, AccountKey::PopHost, record.PopHost);
    file.WriteString(section, AccountKey::EmailAddress, record.EmailAddress);
    file.WriteInteger(section, AccountKey::Serial, record.Serial);
    file.UpdateFile();
}

void WriteSecurityKey(TIniFile& file, const std::string& section, const char* key,
                      const std::string& value) {
    if (value.empty())
        file.DeleteKey(section, key);
    else
        file.WriteString(section, key, value);
}

// The name, type, Installed, OldPopHost, Serial and CaFile keys are not written, so they keep what
// the file holds.
void WriteAccountEdits(TIniFile& file, const std::string& section, const rAccountVars& record) {
    file.BeginUpdate();
    file.WriteInteger(section, AccountKey::SmtpPort, record.SmtpPort);
    file.WriteString(section, AccountKey::SmtpHost, record.SmtpHost);
    file.WriteInteger(section, AccountKey::OldSmtpPort, record.OldSmtpPort);
    WriteSecurityKey(file, section, AccountKey::SmtpSecurity, record.SmtpSecurity);
    file.WriteInteger(section, AccountKey::PopPort, record.PopPort);
    file.WriteString(section, AccountKey::PopHost, record.PopHost);
    file.WriteInteger(section, AccountKey::OldPopPort, record.OldPopPort);
    WriteSecurityKey(file, section, AccountKey::PopSecurity, record.PopSecurity);
    file.WriteString(section, AccountKey::EmailAddress, record.EmailAddress);
    file.UpdateFile();
}
