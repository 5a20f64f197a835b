/*
 * Finds and redirects the POP3 and SMTP servers of Netscape 4.x, Netscape 6/7, Thunderbird under
 * Wine and native Thunderbird, whose settings live in prefs.js files. The Find methods locate the
 * prefs file through current-user registry keys or the native profile list, and add check-list
 * items. The item text carries what the ActOn methods later parse back: a user name, a server's
 * name, or an account key. For an install, the ActOn methods reload the file, save the old hosts,
 * ports and TLS settings into the record, and point the servers at the local host and the record's
 * ports. Uninstall writes the recorded values back and verify only compares, so only install and
 * uninstall save the file. The account store supplies the main Netscape account and keeps the
 * recorded TLS settings.
 */
#include "configure/uMozillaAdapters.h"

#include "configure/uAccountSecurity.h"
#include "configure/uInstallers.h"
#include "configure/uPVAccounts.h"
#include "configure/uPrefsFile.h"
#include "configure/uRegValues.h"
#include "configure/uRegistry.h"
#include "configure/uTextLines.h"
#include "configure/uThunderbirdProfiles.h"
#include "configure/uWinePaths.h"
#include "platform/AsciiText.h"
#include "platform/Prompter.h"
#include "shared/uRZUtil.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace {

const char kMozillaKey[] = "\\Software\\Mozilla";
const char kThunderbirdKey[] = "\\Software\\Mozilla\\Mozilla Thunderbird";
const char kNetscape4Key[] = "\\Software\\Netscape\\Netscape Navigator";
const char kShellFolders[] =
    "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

// The Netscape 6/7 code treats an SMTP port in this range as already pointing at the client.
bool IsLocalPort(int port) {
    return port >= 2500 && port <= 2599;
}

// The prefix is compared without regard to case.
bool BeginsWithText(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && SameTextAscii(text.substr(0, prefix.size()), prefix);
}

// "localhost:2501" gives "localhost"; a value without a colon is returned whole.
std::string HostPart(const std::string& value) {
    return value.substr(0, value.find(':'));
}

// The value of the first line of a key; none when there is no such line.
std::optional<std::string> KeyValue(const TTextLines& lines, const std::string& name,
                                    TPrefKey kind = TPrefKey::pkClosed) {
    int i = FindPrefLine(lines, name, kind);
    if (i < 0)
        return std::nullopt;
    return PrefValue(lines[i]);
}

// A whole decimal number, or none.
std::optional<int> Number(const std::string& text) {
    // The text is trimmed before parsing. Text that is not a number gives no value, and an empty
    // optional compares unequal to every int, so a verify against it fails.
    int n = 0;
    if (ParseDecimalInt(TrimText(text), n))
        return n;
    return std::nullopt;
}

// Thunderbird's TLS setting of one server: its line and value. POP3 (and
// every mail server) has "socketType" since Thunderbird 3, "isSecure"
// before; the SMTP server "try_ssl". Both number kinds count 0 plain,
// 1 STARTTLS when offered, 2 STARTTLS, 3 TLS.
struct TPrefTls {
    // Stays -1 when none of the names is found, with Value and Off left empty.
    int Line = -1;
    std::string Value;
    std::string Off; // the value that means plain text
};

TPrefTls FindPrefTls(const TTextLines& lines, const std::string& server, bool pop) {
    TPrefTls tls;
    const std::vector<const char*> names = pop ? std::vector<const char*>{"socketType", "isSecure"}
                                               : std::vector<const char*>{"try_ssl"};
    // Names are tried in order, so "socketType" wins over "isSecure" when both are present.
    for (const char* name : names) {
        tls.Line = FindPrefLine(lines, server + name, TPrefKey::pkClosed);
        if (tls.Line >= 0) {
            tls.Value = PrefValue(lines[tls.Line]);
            // "isSecure" is a boolean, so its plain value is "false"; the numeric kinds use "0".
            tls.Off = std::string(name) == "isSecure" ? "false" : "0";
            return tls;
        }
    }
    return tls;
}

TSideSecurity SecurityOf(const TPrefTls& tls) {
    TSideSecurity s;
    // No TLS line, or the plain value, gives an empty result whose OldSetting is unset, so the
    // install leaves the line alone.
    if (tls.Line < 0 || tls.Value == tls.Off)
        return s;
    // The raw value is kept, e.g. "1", which gets an empty Security, so it can be written back as
    // it was.
    s.OldSetting = tls.Value;
    if (tls.Value == "3" || tls.Value == "true")
        s.Security = kSecurityTls;
    else if (tls.Value == "2")
        s.Security = kSecurityStartTls;
    else
        s.Security.clear(); // "when offered", or unknown: the client decides
    return s;
}

} // namespace

TRegistry& TMozillaAdapters::Registry() {
    TRegistry& reg = Context_.Registry();
    reg.SetRootKey(TRegRoot::CurrentUser);
    return reg;
}

std::string TMozillaAdapters::AppDataFolder() {
    TRegistry& reg = Registry();
    return reg.OpenKeyReadOnly(kShellFolders) ? ReadRegValue(reg, "AppData").AsText()
                                              : std::string();
}

// Candidates are tried in order, and the first folder that yields a prefs.js path wins; folders
// that give no prefix path are skipped.
std::string TMozillaAdapters::FindPrefsBelow(const std::vector<std::string>& windowsFolders) {
    for (const std::string& folder : windowsFolders) {
        const std::string unix = WinePathToUnix(Context_.Registry().Prefix(), folder);
        if (unix.empty())
            continue;
        // Mozilla programs write the name in lower case; the search is by
        // exact name on Linux.
        std::string found = FindFileInTree(unix, "prefs.js");
        if (!found.empty())
            return found;
    }
    return {};
}

// --- Netscape 4.x ---------------------------------------------------------

bool TMozillaAdapters::FindNetscape4Accounts(int entryIndex) {
    TRegistry& reg = Registry();
    if (!reg.OpenKeyReadOnly(std::string(kNetscape4Key) + "\\biff\\Users"))
        return false;
    bool found = false;
    // Each subkey of biff\Users is a Netscape user. The result is true only when at least one is
    // listed.
    for (const std::string& user : reg.GetKeyNames()) {
        Context_.AddListItem("Netscape 4.x: " + user, entryIndex, false);
        found = true;
    }
    return found;
}

std::string TMozillaAdapters::Netscape4PrefsPath(const rAccountVars& record) {
    TRegistry& reg = Registry();
    if (!reg.OpenKeyReadOnly(std::string(kNetscape4Key) + "\\Main"))
        return {};
    const std::string install = ReadRegValue(reg, "Install Directory").AsText();
    // The user name is taken from the item text, so "Netscape 4.x: joe" leads to
    // Users\joe\prefs.js.
    return WinePathToUnix(reg.Prefix(), ParentPath(install, 1) + "\\Users\\" +
                                            NameAfterColon(record.AccountName) + "\\prefs.js");
}

bool TMozillaAdapters::ActOnNetscape4Prefs(const std::string& path, TAdapterAction action,
                                           rAccountVars& record) {
    TTextLines lines;
    if (path.empty() || !lines.Load(path))
        return false;
    // Set's result is ORed in, so the file is saved only when some line actually changed.
    bool changed = false;
    for (size_t i = 0; i < lines.Count(); ++i) {
        const std::string line = lines[i];
        std::string rest;
        if (!PrefScanRest(line, rest))
            continue;
        if (IsTextPref(rest, "mail.identity.useremail")) {
            // The address is read for every action, verify included.
            record.EmailAddress = ScanTextValue(line);
            continue;
        }
        const bool pop = IsTextPref(rest, "network.hosts.pop_server");
        if (!pop && !IsTextPref(rest, "network.hosts.smtp_server"))
            continue;
        // host, or host:port
        const std::string value = ScanTextValue(line);
        const size_t colon = value.find(':');
        std::string& host = pop ? record.PopHost : record.SmtpHost;
        int& oldPort = pop ? record.OldPopPort : record.OldSmtpPort;
        const int defaultPort = pop ? 110 : 25;
        switch (action) {
        case TAdapterAction::aaInstall: {
            // "pop.isp:1100" gives host "pop.isp" and old port 1100. A value without a port
            // records the default, 110 or 25.
            host = value.substr(0, colon);
            const std::string port = colon == std::string::npos ? "" : value.substr(colon + 1);
            oldPort = port.empty() ? defaultPort : StrToInt(TrimText(port));
            const int local = pop ? record.PopPort : record.SmtpPort;
            changed |=
                lines.Set(i, PrefLine(PrefName(line),
                                      std::string(kLocalHost) + ":" + std::to_string(local), true));
            break;
        }
        case TAdapterAction::aaUninstall: {
            std::string restored = host;
            // The default port is left out, so old port 110 gives back "pop.isp" and 1100 gives
            // "pop.isp:1100".
            if (oldPort != defaultPort)
                restored += ":" + std::to_string(oldPort);
            changed |= lines.Set(i, PrefLine(PrefName(line), restored, true));
            break;
        }
        case TAdapterAction::aaVerify:
            // Verify checks only the host; the port after the colon is not compared.
            if (HostPart(value) != kLocalHost)
                return false;
            break;
        }
    }
    if (changed)
        lines.Save(path);
    return true;
}

// --- Netscape 6/7 ----------------------------------------------------------

bool TMozillaAdapters::FindNetscape67Accounts(int entryIndex) {
    TRegistry& reg = Registry();
    if (!reg.OpenKeyReadOnly(kMozillaKey))
        return false;
    bool found = false;
    for (const std::string& key : reg.GetKeyNames()) {
        const size_t blank = key.find(' ');
        if (blank == std::string::npos)
            continue;
        // The version in single precision, read with a full stop whatever
        // the desktop's locale: "7.1" is then not above 7.1.
        const std::string rest = key.substr(blank + 1);
        float version = 0;
        // The whole text after the blank must be a number, so keys whose rest is not a version are
        // skipped.
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), version);
        if (ec != std::errc() || end != rest.data() + rest.size())
            continue;
        // Versions above 7.1 read the 7.2 prefs. Versions above 7.0, up to 7.1, get one item, and
        // lower versions none.
        if (version > 7.1) {
            // The call stands first, so it runs even when an earlier key already found accounts.
            found = FindNetscape72Accounts(entryIndex) || found;
        } else if (version > 7.0) {
            Context_.AddListItem("Netscape " + rest + ": account", entryIndex, false);
            found = true;
        }
    }
    return found;
}

std::string TMozillaAdapters::MozillaPrefsPath(const std::string& programKey) {
    TRegistry& reg = Registry();
    if (!reg.OpenKeyReadOnly(std::string(kMozillaKey) + "\\" + programKey + "\\bin"))
        return {};
    const std::string exe = ReadRegValue(reg, "PathToExe").AsText();
    const size_t colon = exe.find(':');
    if (colon == std::string::npos)
        return {};
    // The drive letter of the executable's path: "C:\Programs\x.exe" gives "C". The default user's
    // profile folder on that drive is searched first, then the AppData one.
    const std::string drive = exe.substr(0, colon);
    return FindPrefsBelow(
        {drive + ":\\Documents and Settings\\Default\\Application Data\\Mozilla\\Profiles",
         AppDataFolder() + "\\Mozilla\\Profiles"});
}

bool TMozillaAdapters::FindNetscape72Accounts(int entryIndex) {
    const std::string path = MozillaPrefsPath("Netscape 7.2");
    TTextLines file;
    if (path.empty() || !file.Load(path))
        return false;
    // The search runs on a copy sorted without regard to case; the file itself is not changed.
    std::vector<std::string> lines = file.Texts();
    std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
        return CompareTextAscii(a, b) < 0;
    });
    bool found = false;
    // Servers 1 to 30 are probed. One is listed only when a line equal, apart from letter case, to
    // its ".type" line with "Pop3" is present.
    for (int n = 1; n <= 30; ++n) {
        const std::string server = "mail.server.server" + std::to_string(n);
        const std::string pop3 = PrefLine(server + ".type", "Pop3", true);
        if (std::none_of(lines.begin(), lines.end(),
                         [&](const std::string& l) { return SameTextAscii(l, pop3); }))
            continue;
        std::string name;
        if (int i = FindPrefLine(lines, server + ".name", TPrefKey::pkClosed); i >= 0) {
            const std::string& line = lines[i];
            // The name is the text between the first quotes after the first comma, i.e. the pref's
            // value: a "server2.name" line with value "Work" gives "Work".
            const size_t open = line.find('"', line.find(','));
            if (line.find(',') != std::string::npos && open != std::string::npos)
                name = line.substr(open + 1, line.find('"', open + 1) - open - 1);
        }
        // Server 1 is marked "(Main)", which is the section prefix that ReadMainAccount looks for.
        Context_.AddListItem((n == 1 ? "Netscape 7.2:(Main) " : "Netscape 7.2: ") + name,
                             entryIndex, false);
        found = true;
    }
    return found;
}

std::string TMozillaAdapters::NetscapeServerNumber(const TTextLines& lines,
                                                   const rAccountVars& record) {
    const std::string name = NameAfterColon(record.AccountName);
    const std::string marker = "server.server";
    for (size_t i = 0; i < lines.Count(); ++i) {
        const std::string& line = lines[i];
        // The account's name is matched in case, the marker without case. Up to four characters
        // after the marker are cleaned into the server number.
        if (line.find(name) == std::string::npos)
            continue;
        const size_t at = LowerCaseAscii(line).find(marker);
        if (at != std::string::npos)
            return RemoveChars(CleanNumber(line.substr(at + marker.size(), 4)), ",.");
    }
    // When no line matches, the account counts as the main one.
    return "1";
}

rAccountVars TMozillaAdapters::ReadMainAccount(const rAccountVars& record) {
    TPVAccounts& store = Context_.AccountStore();
    const std::string main = NameBeforeColon(record.AccountName) + ":(Main)";
    // ReadAccount fills the store's AcctRec, which callers may be using, so it is saved here and
    // put back whatever the read gives.
    const rAccountVars saved = store.AcctRec;
    rAccountVars found;
    for (const std::string& section : store.ReadSections()) {
        // Only the first section starting with "<program>:(Main)" is tried. The default record,
        // whose Installed flag is false, comes back when there is none or its read fails.
        if (BeginsWithText(section, main)) {
            if (store.ReadAccount(section))
                found = store.AcctRec;
            break;
        }
    }
    store.AcctRec = saved;
    return found;
}

bool TMozillaAdapters::ActOnNetscape67Prefs(const std::string& path, TAdapterAction action,
                                            rAccountVars& record) {
    TTextLines lines;
    if (path.empty() || !lines.Load(path))
        return false;
    const std::string n = NetscapeServerNumber(lines, record);
    const bool main = n == "1";
    // The accounts share one SMTP server, which only the main account redirects, so every action
    // on another account needs the main one installed first.
    if (!main && !ReadMainAccount(record).Installed) {
        Context_.Prompter().ShowMessage(kNetscapeMainFirstText, TMsgKind::Error);
        Context_.ClearCheck(record.AccountName);
        return false;
    }
    // E.g. "mail.server.server2.", to which the pref names below are appended.
    const std::string server = "mail.server.server" + n + ".";
    const bool install = action == TAdapterAction::aaInstall;
    const bool uninstall = action == TAdapterAction::aaUninstall;
    bool changed = false;
    // Both "realhostname" and "hostname" lines match below, so this keeps the port insert to one
    // line.
    bool hostRewritten = false;
    // Every line, also those after a line this scan inserts.
    for (size_t i = 0; i < lines.Count(); ++i) {
        const std::string line = lines[i];
        std::string rest;
        if (!PrefScanRest(line, rest))
            continue;
        const std::string name = PrefName(line);
        if (IsTextPref(rest, "mail.identity.useremail")) {
            record.EmailAddress = ScanTextValue(line);
        } else if (IsTextPref(rest, server + "realhostname") ||
                   IsTextPref(rest, server + "hostname")) {
            const std::string value = ScanTextValue(line);
            if (install) {
                record.PopHost = value;
                changed |= lines.Set(i, PrefLine(name, kLocalHost, true));
                // A server without a port line gets one (the provider's
                // default), right after its host line.
                if (!hostRewritten && FindPrefLine(lines, server + "port", TPrefKey::pkClosed) < 0)
                    lines.Insert(i + 1, PrefLine(server + "port", "110", false));
                hostRewritten = true;
            } else if (uninstall) {
                // Uninstall writes PopHost into every matching host line, whatever it holds now.
                changed |= lines.Set(i, PrefLine(name, record.PopHost, true));
            } else if (HostPart(value) != kLocalHost) {
                return false;
            }
        } else if (IsNumberPref(rest, server + "port")) {
            const std::string value = ScanNumberValue(line);
            if (install) {
                record.OldPopPort = StrToInt(value);
                changed |= lines.Set(i, PrefLine(name, std::to_string(record.PopPort), false));
            } else if (uninstall) {
                changed |= lines.Set(i, PrefLine(name, std::to_string(record.OldPopPort), false));
            } else if (value != std::to_string(record.PopPort)) {
                return false;
            }
        } else if (IsTextPref(rest, "mail.smtpserver.smtp1.hostname")) {
            const std::string value = ScanTextValue(line);
            const bool local = SameTextAscii(value, kLocalHost);
            if (install) {
                // On install, a non-main account only records the shared host; only the main
                // account rewrites that line.
                if (!local) {
                    record.SmtpHost = value;
                    if (main)
                        changed |= lines.Set(i, PrefLine(name, kLocalHost, true));
                } else if (!main) {
                    // The accounts share one SMTP server, which the main
                    // account has already pointed at the client.
                    record.SmtpHost = ReadMainAccount(record).SmtpHost;
                }
            } else if (uninstall) {
                // Only the main account puts the shared host back, and only while it still points
                // at the local host.
                if (main && local)
                    changed |= lines.Set(i, PrefLine(name, record.SmtpHost, true));
            } else if (main && HostPart(value) != kLocalHost) {
                return false;
            }
        } else if (IsSpacedNumberPref(rest, "mail.smtpserver.smtp1.port")) {
            const std::string value = ScanNumberValue(line);
            const int port = CleanStrToInt(value);
            // Only the main account touches the shared SMTP port.
            if (!main)
                continue;
            // The 2500–2599 test keeps a port that has already been redirected from being taken as
            // the old one, and lets uninstall restore only a redirected port.
            if (install && !IsLocalPort(port)) {
                record.OldSmtpPort = StrToInt(value);
                changed |= lines.Set(i, PrefLine(name, std::to_string(record.SmtpPort), false));
            } else if (uninstall && IsLocalPort(port)) {
                changed |= lines.Set(i, PrefLine(name, std::to_string(record.OldSmtpPort), false));
            } else if (action == TAdapterAction::aaVerify &&
                       value != std::to_string(record.SmtpPort)) {
                return false;
            }
        }
    }
    if (changed)
        lines.Save(path);
    return true;
}

// --- Thunderbird --------------------------------------------------------------

std::string TMozillaAdapters::ThunderbirdPrefsPath() {
    TRegistry& reg = Registry();
    if (!reg.OpenKeyReadOnly(kThunderbirdKey))
        return {};
    // CurrentVersion names the subkey that holds the program folder; its drive letter picks the
    // first candidate folder.
    const std::string version = ReadRegValue(reg, "CurrentVersion").AsText();
    if (!reg.OpenKeyReadOnly(std::string(kThunderbirdKey) + "\\" + version + "\\Main"))
        return {};
    const std::string folder = ReadRegValue(reg, "Program Folder Path").AsText();
    if (folder.empty())
        return {};
    const std::string drive = folder.substr(0, folder.find(':'));
    // The folder of the program's own time first, then the one of later
    // Windows (and of Wine): the user's "Application Data" as the registry
    // names it.
    return FindPrefsBelow({drive + ":\\Documents and Settings\\" + GetLoginUserName() +
                               "\\Application Data\\Thunderbird\\Profiles",
                           AppDataFolder() + "\\Thunderbird\\Profiles"});
}

bool TMozillaAdapters::FindThunderbirdAccounts(int entryIndex) {
    TRegistry& reg = Registry();
    if (!reg.OpenKeyReadOnly(kThunderbirdKey))
        return false;
    std::string version = ReadRegValue(reg, "CurrentVersion").AsText();
    // Only the text before "(" is kept, blanks included.
    version = version.substr(0, version.find('('));
    const std::string path = ThunderbirdPrefsPath();
    TTextLines lines;
    if (path.empty() || !lines.Load(path))
        return false;
    return ListMozillaAccounts(lines, "Thunderbird " + version, entryIndex, false);
}

bool TMozillaAdapters::FindNativeThunderbirdAccounts(int entryIndex) {
    bool found = false;
    // Profiles whose prefs don't load are skipped. Quiet listing keeps a profile without accounts
    // from showing a message.
    for (const TThunderbirdProfile& profile : FindThunderbirdProfiles(UserHomeFolder())) {
        TTextLines lines;
        if (lines.Load(profile.PrefsPath))
            found = ListMozillaAccounts(lines, "Thunderbird " + profile.Label, entryIndex, true) ||
                    found;
    }
    return found;
}

std::string TMozillaAdapters::NativeThunderbirdPrefsPath(const rAccountVars& record) {
    const std::string program = NameBeforeColon(record.AccountName);
    // The item's program part is matched, without case, against "Thunderbird <label>", and the
    // first match wins. An empty result makes ActOnMozillaAccount fail.
    for (const TThunderbirdProfile& profile : FindThunderbirdProfiles(UserHomeFolder()))
        if (SameTextAscii("Thunderbird " + profile.Label, program))
            return profile.PrefsPath;
    return {};
}

bool TMozillaAdapters::ListMozillaAccounts(const TTextLines& lines, const std::string& program,
                                           int entryIndex, bool quiet) {
    const auto accounts = KeyValue(lines, "mail.accountmanager.accounts", TPrefKey::pkClosedComma);
    const auto defaultAccount =
        KeyValue(lines, "mail.accountmanager.defaultaccount", TPrefKey::pkOpen);
    if (!defaultAccount) {
        // A profile nobody has set up an account in yet is no fault of its
        // own: said only where the program's one profile is looked at.
        if (!(quiet && !accounts))
            Context_.Prompter().ShowMessage(kThunderbirdDefaultMissingText);
        return false;
    }
    if (!accounts)
        return false;
    bool found = false;
    // The added comma lets NextToken take the last account too; empty tokens are skipped.
    std::string list = *accounts + ",";
    std::string account;
    while (!list.empty()) {
        NextToken(list, ',', account);
        account = TrimText(account);
        if (account.empty())
            continue;
        const auto server =
            KeyValue(lines, "mail.account." + account + ".server", TPrefKey::pkOpen);
        // Accounts without a server or an identities line are skipped.
        if (!server ||
            FindPrefLine(lines, "mail.account." + account + ".identities", TPrefKey::pkClosed) < 0)
            continue;
        const auto type = KeyValue(lines, "mail.server." + *server + ".type", TPrefKey::pkOpen);
        // Only POP3 servers are listed.
        if (!type || !SameTextAscii(*type, "POP3"))
            continue;
        const std::string name =
            KeyValue(lines, "mail.server." + *server + ".name", TPrefKey::pkOpen).value_or(account);
        // The item reads "<program>: (D)account1-Name" for the default account;
        // ActOnMozillaAccount parses this text back.
        const std::string shown =
            SameTextAscii(account, *defaultAccount) ? "(D)" + account : account;
        Context_.AddListItem(program + ": " + shown + "-" + name, entryIndex, false);
        found = true;
    }
    return found;
}

bool TMozillaAdapters::ActOnMozillaAccount(const std::string& path, TAdapterAction action,
                                           rAccountVars& record) {
    TTextLines lines;
    if (path.empty() || !lines.Load(path))
        return false;
    const size_t colon = record.AccountName.find(':');
    const std::string rest =
        colon == std::string::npos ? std::string() : record.AccountName.substr(colon + 1);
    // The key is the text between the first colon and the first dash. A leading "(D)" is stripped
    // and marks the default account, so "Thunderbird x: (D)account1-Work" gives "account1".
    std::string key = TrimText(rest.substr(0, rest.find('-')));
    const bool isDefault = !key.empty() && key[0] == '(';
    if (isDefault)
        key = TrimText(key.substr(key.find(')') + 1));
    const bool install = action == TAdapterAction::aaInstall;
    const bool uninstall = action == TAdapterAction::aaUninstall;

    // The account's first identity is its own; the others are extra From
    // addresses.
    auto identities = KeyValue(lines, "mail.account." + key + ".identities");
    if (!identities)
        return false;
    // The first entry of the comma list, trimmed.
    const std::string identity = TrimText(identities->substr(0, identities->find(',')));
    auto address = KeyValue(lines, "mail.identity." + identity + ".useremail");
    if (!address)
        return false;
    record.EmailAddress = *address;

    // Rewrites a server's host (and its real host) and its port; a port
    // line that is missing is inserted (the install's local port) before
    // the host line. False when the host line is missing, or for verify
    // when the lines no longer point at the client.
    auto redirect = [&](const std::string& server, bool pop, std::string& host, int& oldPort,
                        int localPort, int defaultPort) {
        const int hostLine = FindPrefLine(lines, server + "hostname", TPrefKey::pkClosed);
        if (hostLine < 0)
            return false;
        const std::string value = PrefValue(lines[hostLine]);
        if (install) {
            // The POP side also keeps the host in OldPopHost, which the uninstall writes back; the
            // SMTP side restores from host.
            host = value;
            if (pop)
                record.OldPopHost = value;
            lines.Set(hostLine, SetPrefValue(lines[hostLine], kLocalHost));
        } else if (uninstall) {
            lines.Set(hostLine, SetPrefValue(lines[hostLine], pop ? record.OldPopHost : host));
        } else if (value != kLocalHost) {
            return false;
        }
        // A "realhostname" line is handled only for the POP server.
        if (int real = FindPrefLine(lines, server + "realhostname", TPrefKey::pkClosed);
            pop && real >= 0) {
            if (install)
                lines.Set(real, SetPrefValue(lines[real], kLocalHost));
            else if (uninstall)
                lines.Set(real, SetPrefValue(lines[real], record.OldPopHost));
            else if (PrefValue(lines[real]) != kLocalHost)
                return false;
        }
        const int portLine = FindPrefLine(lines, server + "port", TPrefKey::pkClosed);
        if (portLine >= 0) {
            const std::string port = PrefValue(lines[portLine]);
            if (install) {
                oldPort = StrToInt(port);
                lines.Set(portLine, SetPrefValue(lines[portLine], std::to_string(localPort)));
            } else if (uninstall) {
                lines.Set(portLine, SetPrefValue(lines[portLine], std::to_string(oldPort)));
            } else if (Number(port) != localPort) {
                return false;
            }
        } else if (install) {
            oldPort = defaultPort;
            lines.Insert(static_cast<size_t>(hostLine),
                         PrefLine(server + "port", std::to_string(localPort), false));
        }
        return true;
    };

    // The TLS setting of a server: switched off on install (the mail
    // program talks plain to the client), put back on uninstall.
    auto switchTls = [&](const std::string& server, bool pop, TMailSide side) {
        const TPrefTls tls = FindPrefTls(lines, server, pop);
        TSideSecurity security = SecurityOf(tls);
        // Only a non-plain setting is switched off.
        if (install && security.OldSetting)
            lines.Set(tls.Line, SetPrefValue(lines[tls.Line], tls.Off));
        // Uninstall restores the value recorded in the account store, not one from the record. The
        // returned security is the state read before any change.
        if (uninstall && tls.Line >= 0)
            if (auto old = RecordedTlsSetting(Context_.AccountStore(), record.AccountName, side))
                lines.Set(tls.Line, SetPrefValue(lines[tls.Line], *old));
        return security;
    };

    // Only the default account redirects an SMTP server. For any other account, an install clears
    // the SMTP security entry instead.
    TSideSecurity smtpSecurity;
    if (isDefault) {
        // The identity's own SMTP server comes first, then the profile's default one; with
        // neither, the whole action fails.
        auto smtp = KeyValue(lines, "mail.identity." + identity + ".smtpServer").value_or("");
        if (smtp.empty()) {
            auto fallback = KeyValue(lines, "mail.smtp.defaultserver");
            if (!fallback)
                return false;
            smtp = *fallback;
        }
        const std::string server = "mail.smtpserver." + smtp + ".";
        // The install's view of the old setting, taken before it is changed.
        const TPrefTls tls = FindPrefTls(lines, server, false);
        if (!redirect(server, false, record.SmtpHost, record.OldSmtpPort, record.SmtpPort,
                      tls.Value == "3" ? 465 : 25))
            return false;
        smtpSecurity = switchTls(server, false, TMailSide::msSmtp);
    }

    auto popServer = KeyValue(lines, "mail.account." + key + ".server");
    if (!popServer)
        return false;
    const std::string server = "mail.server." + *popServer + ".";
    const TPrefTls popTls = FindPrefTls(lines, server, true);
    if (!redirect(server, true, record.PopHost, record.OldPopPort, record.PopPort,
                  popTls.Value == "3" || popTls.Value == "true" ? 995 : 110))
        return false;
    const TSideSecurity popSecurity = switchTls(server, true, TMailSide::msPop);

    // Every edit so far is in memory only, so a failure above, or a verify, leaves the file
    // unchanged.
    if (action == TAdapterAction::aaVerify)
        return true;
    lines.Save(path);
    // The security entries are written after the file is saved, and only by an install.
    if (install) {
        TPVAccounts& accounts = Context_.AccountStore();
        WriteSideSecurity(accounts, record.AccountName, TMailSide::msPop, popSecurity);
        if (isDefault)
            WriteSideSecurity(accounts, record.AccountName, TMailSide::msSmtp, smtpSecurity);
        else
            ClearSideSecurity(accounts, record.AccountName, TMailSide::msSmtp);
    }
    return true;
}
