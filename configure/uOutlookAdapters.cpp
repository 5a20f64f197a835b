/*
 * Finds and changes mail accounts kept as registry keys of the current user, one subkey per
 * account. The Find methods list accounts, and the ActOn methods open one account's subkey before
 * handing it to Act, which runs Install, Uninstall or Verify. Those three work on whatever key the
 * registry has open at that moment. Install points both servers at localhost and stores the old
 * hosts and ports in the record, switching off the secure-connection values and keeping their old
 * settings in the account store; Uninstall puts back only what still looks as Install left it.
 */
#include "configure/uOutlookAdapters.h"

#include "configure/uAccountSecurity.h"
#include "configure/uInstallers.h"
#include "configure/uPVAccounts.h"
#include "configure/uRegValues.h"
#include "configure/uRegistry.h"
#include "platform/AsciiText.h"
#include "platform/Prompter.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace {

const char kSmtpServer[] = "SMTP Server";
const char kPopServer[] = "POP3 Server";
const char kSmtpPort[] = "SMTP Port";
const char kPopPort[] = "POP3 Port";
const char kSmtpSecure[] = "SMTP Secure Connection";
const char kPopSecure[] = "POP3 Secure Connection";

// The value names, default port and mail side of one direction, so that Install and Uninstall run
// the same loop once for SMTP and once for POP3.
struct TSideNames {
    const char* Server;
    const char* Port;
    const char* Secure;
    int DefaultPort;
    TMailSide Side;
};
// Used when the port value is missing or zero, e.g. an SMTP account without "SMTP Port" counts as
// port 25.
const TSideNames kSmtp = {kSmtpServer, kSmtpPort, kSmtpSecure, 25, TMailSide::msSmtp};
const TSideNames kPop = {kPopServer, kPopPort, kPopSecure, 110, TMailSide::msPop};

// Keeps only Office version subkeys such as "10.0" or "9.0".
bool BeginsWithDigit(const std::string& name) {
    return !name.empty() && std::isdigit(static_cast<unsigned char>(name[0]));
}

// Prefers "SMTP eMail Address" and falls back to "Email" only when the first reads as empty.
std::string Address(TRegistry& registry) {
    std::string address = ReadRegValue(registry, "SMTP eMail Address").AsText();
    return address.empty() ? ReadRegValue(registry, "Email").AsText() : address;
}

// Gives nullopt when the value cannot be read as a number, and a nullopt never compares equal to a
// record's port.
std::optional<int> NumberValue(TRegistry& registry, const std::string& name) {
    int n = 0;
    if (ReadRegValue(registry, name).AsNumber(n))
        return n;
    return std::nullopt;
}

// What the client is to speak to the provider, from the program's
// "Secure Connection" value: 1 is the SSL box (implicit TLS for POP3; for
// SMTP implicit on 465, else STARTTLS), 2 STARTTLS, 3 "Auto" (the client
// decides).
TSideSecurity SecurityOf(const TSideNames& side, int setting, int providerPort) {
    // A setting of 0 returns the default result with OldSetting unset, so Install leaves that
    // value alone. Example: an SMTP setting of 1 on port 587 gives STARTTLS, and on 465 gives TLS.
    // A setting of 3 keeps OldSetting "3" with an empty Security.
    TSideSecurity s;
    if (setting == 0)
        return s;
    s.OldSetting = std::to_string(setting);
    if (setting == 1)
        s.Security =
            side.Side == TMailSide::msPop || providerPort == 465 ? kSecurityTls : kSecurityStartTls;
    else if (setting == 2)
        s.Security = kSecurityStartTls;
    else
        s.Security.clear();
    return s;
}

} // namespace

std::vector<std::string> TOutlookAdapters::Office9xAccountKeys() {
    TRegistry& reg = Registry();
    // Sets the root key that FindOffice9xAccounts and ActOnOffice9xAccount rely on without setting
    // it themselves.
    reg.SetRootKey(TRegRoot::CurrentUser);
    std::vector<std::string> keys;
    if (!reg.OpenKeyReadOnly(kOfficeKey))
        return keys;
    for (const std::string& version : reg.GetKeyNames()) {
        // Builds a full path, e.g. "\Software\Microsoft\Office\10.0\Outlook\Internet Account
        // Manager\Accounts".
        const std::string accounts = std::string(kOfficeKey) + "\\" + version + kOffice9xAccounts;
        if (BeginsWithDigit(version) && reg.KeyExists(accounts))
            keys.push_back(accounts);
    }
    return keys;
}

TRegistry& TOutlookAdapters::Registry() {
    return Context_.Registry();
}

bool TOutlookAdapters::FindAccountsInKey(const std::string& prefix, const std::string& key,
                                         int entryIndex) {
    TRegistry& reg = Registry();
    reg.SetRootKey(TRegRoot::CurrentUser);
    if (!reg.OpenKeyReadOnly(key))
        return false;
    // Each subkey is opened by its full path because opening one replaces the open key. The
    // leading backslash makes the path absolute.
    const std::string base = "\\" + reg.CurrentPath() + "\\";
    bool found = false;
    for (const std::string& sub : reg.GetKeyNames()) {
        // A subkey that cannot be opened ends the listing with false, even when accounts were
        // already listed.
        if (!reg.OpenKeyReadOnly(base + sub))
            return false;
        if (reg.ValueExists("Email") || reg.ValueExists("SMTP Email Address")) {
            Context_.AddListItem(prefix + ReadRegValue(reg, "Account Name").AsText(), entryIndex,
                                 false);
            found = true;
        }
    }
    return found;
}

bool TOutlookAdapters::FindOffice9xAccounts(int entryIndex) {
    TRegistry& reg = Registry();
    bool found = false;
    for (const std::string& accounts : Office9xAccountKeys()) {
        reg.OpenKeyReadOnly(accounts);
        // The listed name is the subkey's own name, not its "Account Name" value.
        for (const std::string& account : reg.GetKeyNames()) {
            if (!reg.OpenKeyReadOnly(accounts + "\\" + account))
                return false;
            if (reg.ValueExists(kSmtpServer)) {
                Context_.AddListItem("Outlook: " + account, entryIndex, false);
                found = true;
            }
        }
    }
    return found;
}

bool TOutlookAdapters::ActOnNamedAccount(const std::string& key, TAdapterAction action,
                                         rAccountVars& record) {
    TRegistry& reg = Registry();
    reg.SetRootKey(TRegRoot::CurrentUser);
    if (!reg.OpenKeyReadOnly(key))
        return false;
    const std::string base = "\\" + reg.CurrentPath() + "\\";
    const std::string name = NameAfterColon(record.AccountName);
    for (const std::string& sub : reg.GetKeyNames()) {
        if (!reg.OpenKeyReadOnly(base + sub))
            return false;
        // Trimmed and compared without regard to ASCII case. Only the first match is acted on.
        if (SameTextAscii(TrimText(ReadRegValue(reg, "Account Name").AsText()), name))
            return Act(action, record);
    }
    return false;
}

bool TOutlookAdapters::ActOnOffice9xAccount(TAdapterAction action, rAccountVars& record) {
    TRegistry& reg = Registry();
    const std::string name = NameAfterColon(record.AccountName);
    // Every version starts from the record as it came: an uninstall
    // empties the hosts and ports it has put back, which would leave
    // nothing for the next version. The record ends as the last one left it.
    const rAccountVars given = record;
    bool result = false;
    for (const std::string& accounts : Office9xAccountKeys()) {
        reg.OpenKeyReadOnly(accounts);
        const std::vector<std::string> names = reg.GetKeyNames();
        if (std::find(names.begin(), names.end(), name) == names.end())
            continue; // the account's number, letter case and all
        rAccountVars each = given;
        result = reg.OpenKeyReadOnly(accounts + "\\" + name) && Act(action, each);
        record = each;
    }
    return result;
}

bool TOutlookAdapters::Act(TAdapterAction action, rAccountVars& record) {
    // Any other exception is swallowed silently, and both kinds end in false.
    try {
        switch (action) {
        case TAdapterAction::aaInstall:
            return Install(record);
        case TAdapterAction::aaUninstall:
            return Uninstall(record);
        case TAdapterAction::aaVerify:
            return Verify(record);
        }
    } catch (const ERegistryException& e) {
        // Most often Wine running in the prefix: the user has to know why
        // the account was not changed.
        Context_.Prompter().ShowMessage(e.what(), TMsgKind::Error);
    } catch (const std::exception&) {
    }
    return false;
}

bool TOutlookAdapters::Install(rAccountVars& record) {
    TRegistry& reg = Registry();
    // An account without both servers (an IMAP or news account), or whose
    // binary server value is too short for "LOCALHOST" and a closing zero,
    // is refused before anything is changed: the value could not be put
    // back as it was.
    for (const char* server : {kSmtpServer, kPopServer})
        if (ReadRegValue(reg, server).AsText() != kLocalHost &&
            !RegValueHoldsText(reg, server, kLocalHost))
            return false;

    // Only a server not yet localhost is saved into the record. Installing twice therefore keeps
    // the first-saved hosts instead of overwriting them with "LOCALHOST".
    for (const TSideNames* side : {&kSmtp, &kPop}) {
        std::string& host = side == &kSmtp ? record.SmtpHost : record.PopHost;
        std::string server = ReadRegValue(reg, side->Server).AsText();
        if (server != kLocalHost) {
            host = server;
            WriteRegValue(reg, side->Server, kLocalHost, TRegWriteKind::rwKeep);
        }
    }
    record.EmailAddress = Address(reg);
    // Index 0 holds POP3 and index 1 holds SMTP, matching the two WriteSideSecurity calls below.
    TSideSecurity security[2];
    for (const TSideNames* side : {&kSmtp, &kPop}) {
        const bool smtp = side == &kSmtp;
        // Example: with no "SMTP Port" value, port becomes 25. If record.SmtpPort is also 25
        // nothing is written, yet OldSmtpPort is still set to 25.
        int port = NumberValue(reg, side->Port).value_or(0);
        if (port == 0)
            port = side->DefaultPort;
        const int local = smtp ? record.SmtpPort : record.PopPort;
        if (port != local)
            WriteRegValue(reg, side->Port, std::to_string(local), TRegWriteKind::rwNumber);
        (smtp ? record.OldSmtpPort : record.OldPopPort) = port;
        // The mail program talks plain to the client; the client speaks
        // TLS to the provider instead.
        security[smtp ? 1 : 0] =
            SecurityOf(*side, NumberValue(reg, side->Secure).value_or(0), port);
        // OldSetting is set only for a nonzero setting, so only a switched-on security value is
        // turned off.
        if (security[smtp ? 1 : 0].OldSetting)
            WriteRegValue(reg, side->Secure, "0", TRegWriteKind::rwNumber);
    }
    TPVAccounts& accounts = Context_.AccountStore();
    WriteSideSecurity(accounts, record.AccountName, TMailSide::msPop, security[0]);
    WriteSideSecurity(accounts, record.AccountName, TMailSide::msSmtp, security[1]);
    return true;
}

bool TOutlookAdapters::Uninstall(rAccountVars& record) {
    TRegistry& reg = Registry();
    const TIniFile& accounts = Context_.AccountStore();
    for (const TSideNames* side : {&kSmtp, &kPop}) {
        std::string& host = side == &kSmtp ? record.SmtpHost : record.PopHost;
        // Only a server still at localhost gets the saved host back. The host is then cleared, so
        // the record holds nothing more to restore.
        if (ReadRegValue(reg, side->Server).AsText() == kLocalHost) {
            WriteRegValue(reg, side->Server, host, TRegWriteKind::rwKeep);
            host.clear();
        }
    }
    record.EmailAddress.clear();
    for (const TSideNames* side : {&kSmtp, &kPop}) {
        const bool smtp = side == &kSmtp;
        int& local = smtp ? record.SmtpPort : record.PopPort;
        // The old port goes back only while the value still equals the local port. A port the user
        // changed since is left alone.
        if (NumberValue(reg, side->Port).value_or(0) == local) {
            WriteRegValue(reg, side->Port,
                          std::to_string(smtp ? record.OldSmtpPort : record.OldPopPort),
                          TRegWriteKind::rwNumber);
            local = 0;
        }
        // Only a setting still switched off is put back.
        auto old = RecordedTlsSetting(accounts, record.AccountName, side->Side);
        // A missing Secure value gives nullopt, which is not equal to 0, so nothing is restored
        // then.
        if (old && NumberValue(reg, side->Secure) == 0)
            WriteRegValue(reg, side->Secure, *old, TRegWriteKind::rwNumber);
    }
    return true;
}

bool TOutlookAdapters::Verify(rAccountVars& record) {
    TRegistry& reg = Registry();
    // The address is refreshed even when the check below fails.
    record.EmailAddress = Address(reg);
    return ReadRegValue(reg, kSmtpServer).AsText() == kLocalHost &&
           ReadRegValue(reg, kPopServer).AsText() == kLocalHost &&
           NumberValue(reg, kSmtpPort) == record.SmtpPort &&
           NumberValue(reg, kPopPort) == record.PopPort;
}
