/*
 * Points the POP3 and SMTP settings of Eudora and Pegasus Mail accounts at the local client, and
 * back, by editing files inside the Wine prefix. The Find methods add check-list items through the
 * installer context. Each ActOn method takes one action and the account's record. Install reads
 * the old hosts and ports into the record and then writes the local host and the record's ports.
 * Uninstall writes the recorded values back, and verify only reads and compares. Windows paths
 * read from the registry are turned into prefix paths before any file is opened.
 */
#include "configure/uEudoraPegasus.h"

#include "configure/uInstallers.h"
#include "configure/uRegValues.h"
#include "configure/uRegistry.h"
#include "configure/uTextLines.h"
#include "configure/uWinePaths.h"
#include "platform/AsciiText.h"
#include "platform/IniFile.h"
#include "shared/uRZUtil.h"

#include <filesystem>

namespace {

// The PMAIL.ini section that holds the user's address and the names of the two definition files.
const char kPegasusSection[] = "Pegasus Mail for Windows";

// The error_code overload makes a missing or unreadable path give false instead of throwing.
bool IsFile(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// The file name at the start of a Pegasus definition value: up to its
// first comma.
std::string DefinitionFile(const std::string& value) {
    // With no comma, find gives npos and substr keeps the whole value: "a.pnd, 1" gives "a.pnd",
    // "a.pnd" stays "a.pnd". An empty result makes ActOnPegasusAccount fail.
    return TrimText(value.substr(0, value.find(',')));
}

} // namespace

// The registry object is shared through the context, so its root is set on every use; a root left
// behind by another adapter cannot misdirect these lookups.
TRegistry& TEudoraPegasusAdapters::Registry() {
    TRegistry& reg = Context_.Registry();
    reg.SetRootKey(TRegRoot::CurrentUser);
    return reg;
}

// Converts against the prefix of the shared registry. Callers treat an empty result as "not
// found".
std::string TEudoraPegasusAdapters::UnixPath(const std::string& windowsPath) {
    return WinePathToUnix(Context_.Registry().Prefix(), windowsPath);
}

// --- Eudora ---------------------------------------------------------------

std::string TEudoraPegasusAdapters::EudoraIniPath() {
    TRegistry& reg = Registry();
    if (!reg.OpenKeyReadOnly(kEudoraCommandLine))
        return {};
    // A path with blanks in it falls apart into words and is not found,
    // as the command line does not quote it.
    std::string line = ReadRegValue(reg, "Current").AsText();
    // NextToken takes the line apart word by word at blanks. A word counts only with at least one
    // character before ".INI", compared in any letter case.
    std::string word;
    while (!line.empty()) {
        NextToken(line, ' ', word);
        word = TrimText(word);
        if (word.size() >= 5 && SameTextAscii(word.substr(word.size() - 4), ".INI"))
            return UnixPath(word);
    }
    return {};
}

// Once the ini file exists, the "Dominant" item is added before any personality is read, so the
// result is true even when the Personalities section is empty.
bool TEudoraPegasusAdapters::FindEudoraAccounts(int entryIndex) {
    const std::string path = EudoraIniPath();
    if (!IsFile(path))
        return false;
    Context_.AddListItem("Qualcomm: Eudora - Dominant", entryIndex, false);
    TIniFile ini(path);
    for (const std::string& key : ini.ReadSection("Personalities")) {
        // Key and value are joined again, so the first dash may sit in either one: key "P1" with
        // value "Persona-Work" gives "P1=Persona-Work", which is listed as "Qualcomm: Eudora -
        // Work".
        const std::string line = key + "=" + ini.ReadString("Personalities", key, "");
        // An entry without a "-" names no personality.
        if (size_t dash = line.find('-'); dash != std::string::npos)
            Context_.AddListItem("Qualcomm: Eudora - " + TrimText(line.substr(dash + 1)),
                                 entryIndex, false);
    }
    return true;
}

bool TEudoraPegasusAdapters::ActOnEudoraAccount(TAdapterAction action, rAccountVars& record) {
    // The personality is whatever follows the first dash of the item text. "Qualcomm: Eudora -
    // Work" gives "Work" and the section "Persona-Work", while "Dominant" maps to "Settings".
    const size_t dash = record.AccountName.find('-');
    const std::string name =
        dash == std::string::npos ? std::string() : TrimText(record.AccountName.substr(dash + 1));
    const std::string section = name == "Dominant" ? "Settings" : "Persona-" + name;
    const std::string path = EudoraIniPath();
    if (!IsFile(path))
        return false;
    TIniFile ini(path);
    const std::string account = ini.ReadString(section, "POPAccount", "");
    // The user part keeps its '@' ("me@host" gives "me@"). With no '@' the user part is empty, so
    // POPAccount is later written as the bare host.
    const size_t at = account.rfind('@');
    const std::string user = at == std::string::npos ? std::string() : account.substr(0, at + 1);

    switch (action) {
    case TAdapterAction::aaInstall: {
        // Both numbers first: a port that is not a number stops the install
        // before anything is written.
        const int oldPop = StrToInt(TrimText(ini.ReadString(section, "PopPort", "110")));
        const int oldSmtp = StrToInt(TrimText(ini.ReadString(section, "SMTPPort", "25")));
        // The record's PopPort and SmtpPort are the client's local ports; only the Old ones are
        // taken from the file.
        record.OldPopPort = oldPop;
        record.OldSmtpPort = oldSmtp;
        record.SmtpHost = ini.ReadString(section, "SMTPServer", "");
        // OldPopHost keeps the literal POPServer value, which may be empty, for the uninstall.
        // PopHost is the host the client must actually reach.
        record.OldPopHost = ini.ReadString(section, "POPServer", "");
        record.PopHost = record.OldPopHost;
        // Without a "POPServer" Eudora takes the host of "POPAccount"; so
        // does the client, and the uninstall puts that host back there.
        if (record.PopHost.empty() && at != std::string::npos)
            record.PopHost = account.substr(at + 1);
        record.EmailAddress = ini.ReadString(section, "ReturnAddress", "");
        ini.WriteString(section, "PopPort", std::to_string(record.PopPort));
        ini.WriteString(section, "SMTPPort", std::to_string(record.SmtpPort));
        ini.WriteString(section, "POPServer", kLocalHost);
        ini.WriteString(section, "SMTPServer", kLocalHost);
        ini.WriteString(section, "POPAccount", user + kLocalHost);
        return true;
    }
    // Uninstall does not look at the current values; it writes the recorded ones whatever the file
    // now says.
    case TAdapterAction::aaUninstall:
        ini.WriteString(section, "PopPort", std::to_string(record.OldPopPort));
        ini.WriteString(section, "SMTPPort", std::to_string(record.OldSmtpPort));
        ini.WriteString(section, "POPServer", record.OldPopHost);
        ini.WriteString(section, "SMTPServer", record.SmtpHost);
        ini.WriteString(section, "POPAccount", user + record.PopHost);
        return true;
    // The comparisons are plain text, so a missing key counts as the default "25" or "110", and a
    // port written with extra blanks fails.
    case TAdapterAction::aaVerify:
        record.EmailAddress = ini.ReadString(section, "ReturnAddress", "");
        return ini.ReadString(section, "POPServer", "") == kLocalHost &&
               ini.ReadString(section, "SMTPServer", "") == kLocalHost &&
               ini.ReadString(section, "SMTPPort", "25") == std::to_string(record.SmtpPort) &&
               ini.ReadString(section, "PopPort", "110") == std::to_string(record.PopPort);
    }
    // Reached only for an action value the switch does not list.
    return false;
}

// --- Pegasus Mail ------------------------------------------------------------

bool TEudoraPegasusAdapters::FindPegasusAccount(int entryIndex) {
    // Only the BaseDir key is checked here; the files are looked at by ActOnPegasusAccount.
    if (!Registry().OpenKeyReadOnly(kPegasusBaseDir))
        return false;
    Context_.AddListItem("Pegasus Mail", entryIndex, false);
    return true;
}

bool TEudoraPegasusAdapters::ActOnPegasusAccount(TAdapterAction action, rAccountVars& record) {
    TRegistry& reg = Registry();
    if (!reg.OpenKeyReadOnly(kPegasusBaseDir))
        return false;
    // The unnamed (default) value of BaseDir is Pegasus Mail's install folder.
    const std::string base = ReadRegValue(reg, "").AsText();
    const std::string mainIni = UnixPath(base + "\\Mail\\Admin\\PMAIL.ini");
    if (!IsFile(mainIni))
        return false;
    TIniFile ini(mainIni);
    record.EmailAddress = ini.ReadString(kPegasusSection, "Internet E-mail Address", "");
    const std::string popFile =
        DefinitionFile(ini.ReadString(kPegasusSection, "POP3 Definition", ""));
    const std::string smtpFile =
        DefinitionFile(ini.ReadString(kPegasusSection, "SMTP Definition", ""));
    if (popFile.empty() || smtpFile.empty())
        return false;
    const std::string folder = base + "\\mail\\admin\\";
    // The SMTP file comes first; && stops there when it fails, so the POP3 file is then neither
    // read nor written.
    return EditPegasusDefinition(folder + smtpFile, false, action, record) &&
           EditPegasusDefinition(folder + popFile, true, action, record);
}

bool TEudoraPegasusAdapters::EditPegasusDefinition(const std::string& file, bool pop,
                                                   TAdapterAction action, rAccountVars& record) {
    const std::string path = UnixPath(file);
    TTextLines lines;
    // A file that loads but has no lines also counts as a failure.
    if (path.empty() || !lines.Load(path) || lines.Empty())
        return false;
    // These references pick the record's POP3 or SMTP fields, so one loop serves both files.
    std::string& host = pop ? record.PopHost : record.SmtpHost;
    int& oldPort = pop ? record.OldPopPort : record.OldSmtpPort;
    const std::string local = std::to_string(pop ? record.PopPort : record.SmtpPort);
    // The forms as Pegasus Mail reads them; the uninstall's port line has
    // one blank more than the install's.
    const std::string localHostLine = std::string("Host     : ") + kLocalHost;
    const std::string localPortLine = "Port     :" + local;
    for (size_t i = 0; i < lines.Count(); ++i) {
        const std::string line = lines[i];
        // The line is split at its first colon. A line without one gets its whole trimmed text as
        // key and an empty value, so it matches neither key.
        const size_t colon = line.find(':');
        const std::string key = TrimText(line.substr(0, colon));
        const std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        if (key == "Host") {
            // Every Host line is rewritten. When there are several, the record keeps the value of
            // the last one.
            if (action == TAdapterAction::aaInstall) {
                host = TrimText(value);
                lines.Set(i, localHostLine);
            } else if (action == TAdapterAction::aaUninstall) {
                // Only Host lines that still point at the local host are restored; the recorded
                // host is cleared afterwards.
                if (TrimText(value) == kLocalHost) {
                    lines.Set(i, "Host     : " + host);
                    host.clear();
                }
            } else if (line != localHostLine) {
                return false;
            }
        } else if (key == "Port") {
            const int port = StrToInt(TrimText(value));
            if (action == TAdapterAction::aaInstall) {
                oldPort = port;
                lines.Set(i, localPortLine);
            } else if (action == TAdapterAction::aaUninstall) {
                // Restored only while the number still equals the local port. The number is parsed
                // first, so blanks around it don't matter.
                if (std::to_string(port) == local)
                    lines.Set(i, "Port      :" + std::to_string(oldPort));
            } else if (line != localPortLine) {
                return false;
            }
        }
    }
    // Verify also reaches this save, with no line changed.
    lines.Save(path);
    return true;
}
