// The mail-program adapters of the installer's table: which operation of
// which adapter serves each entry.
#include "configure/uAdapters.h"

#include "configure/uEudoraPegasus.h"
#include "configure/uInstallers.h"
#include "configure/uMozillaAdapters.h"
#include "configure/uOutlookAdapters.h"
#include "platform/AsciiText.h"

#include <functional>
#include <memory>

// Without a colon the result is empty, not the whole name; "Mail: Home" gives "Home".
std::string NameAfterColon(const std::string& accountName) {
    const size_t colon = accountName.find(':');
    return colon == std::string::npos ? std::string() : TrimText(accountName.substr(colon + 1));
}

// With no colon, find returns npos and substr keeps the whole string, so "Home" gives "Home" and
// "Mail: Home" gives "Mail".
std::string NameBeforeColon(const std::string& accountName) {
    return accountName.substr(0, accountName.find(':'));
}

namespace {

using TAct = std::function<bool(TAdapterAction, rAccountVars&)>;

// The three actions of an entry, through one function.
void SetActions(TInstallers& entry, const TAct& act) {
    // Each lambda holds its own copy of act, so all three actions stay usable after SetActions
    // returns.
    entry.OnInstall = [act](rAccountVars& r) { return act(TAdapterAction::aaInstall, r); };
    entry.OnUninstall = [act](rAccountVars& r) { return act(TAdapterAction::aaUninstall, r); };
    entry.OnVerify = [act](rAccountVars& r) { return act(TAdapterAction::aaVerify, r); };
}

} // namespace

// Creates one adapter object per family and shares it through shared_ptr among the callbacks of
// every entry it serves, so each adapter lives as long as any of those callbacks. The vector is
// indexed without checks, so it must already hold an entry for every ii index used here.
void AttachAdapters(std::vector<TInstallers>& installers, TInstallerContext& context) {
    auto outlook = std::make_shared<TOutlookAdapters>(context);
    auto files = std::make_shared<TEudoraPegasusAdapters>(context);
    auto mozilla = std::make_shared<TMozillaAdapters>(context);

    // The helper itself captures by reference, but the callbacks it stores capture by value,
    // copying prefix, key and the shared pointer, so they do not refer to this function's locals
    // after it returns.
    auto named = [&](int index, const char* prefix, const char* key) {
        TInstallers& entry = installers[index];
        entry.OnFind = [=](int e) { return outlook->FindAccountsInKey(prefix, key, e); };
        SetActions(entry, [=](TAdapterAction a, rAccountVars& r) {
            return outlook->ActOnNamedAccount(key, a, r);
        });
    };
    named(iiOutlookExpress, "Outlook Express: ", kOutlookExpressAccounts);
    named(iiOutlook200x, "Outlook 2000 or Express Imported: ", kOutlook200xAccounts);
    named(iiXpOutlook, "XP- Outlook: ", kXpOutlookAccounts);
    named(iiXpbOutlook, "XPb- Outlook: ", kXpbOutlookAccounts);

    // This entry and the two file-based ones below have their own find and act operations rather
    // than sharing one adapter operation with a key parameter.
    installers[iiOutlook9x].OnFind = [=](int e) { return outlook->FindOffice9xAccounts(e); };
    SetActions(installers[iiOutlook9x], [=](TAdapterAction a, rAccountVars& r) {
        return outlook->ActOnOffice9xAccount(a, r);
    });

    installers[iiEudora].OnFind = [=](int e) { return files->FindEudoraAccounts(e); };
    SetActions(installers[iiEudora],
               [=](TAdapterAction a, rAccountVars& r) { return files->ActOnEudoraAccount(a, r); });
    installers[iiPegasus].OnFind = [=](int e) { return files->FindPegasusAccount(e); };
    SetActions(installers[iiPegasus],
               [=](TAdapterAction a, rAccountVars& r) { return files->ActOnPegasusAccount(a, r); });

    installers[iiNetscape4].OnFind = [=](int e) { return mozilla->FindNetscape4Accounts(e); };
    SetActions(installers[iiNetscape4], [=](TAdapterAction a, rAccountVars& r) {
        // The preferences path is worked out from the record at each call, so it follows the
        // account being acted on.
        return mozilla->ActOnNetscape4Prefs(mozilla->Netscape4PrefsPath(r), a, r);
    });
    installers[iiNetscape67].OnFind = [=](int e) { return mozilla->FindNetscape67Accounts(e); };
    SetActions(installers[iiNetscape67], [=](TAdapterAction a, rAccountVars& r) {
        // The profile is the display name's part before the colon. It is trimmed here because
        // NameBeforeColon leaves spaces, so "Default : Home" gives "Default".
        const std::string path =
            mozilla->MozillaPrefsPath(TrimText(NameBeforeColon(r.AccountName)));
        return mozilla->ActOnNetscape67Prefs(path, a, r);
    });
    installers[iiThunderbird].OnFind = [=](int e) { return mozilla->FindThunderbirdAccounts(e); };
    SetActions(installers[iiThunderbird], [=](TAdapterAction a, rAccountVars& r) {
        // ThunderbirdPrefsPath takes no record, so every account of this entry uses one path; the
        // native entry below derives its path from each record.
        return mozilla->ActOnMozillaAccount(mozilla->ThunderbirdPrefsPath(), a, r);
    });
    installers[iiNativeThunderbird].OnFind = [=](int e) {
        return mozilla->FindNativeThunderbirdAccounts(e);
    };
    SetActions(installers[iiNativeThunderbird], [=](TAdapterAction a, rAccountVars& r) {
        return mozilla->ActOnMozillaAccount(mozilla->NativeThunderbirdPrefsPath(r), a, r);
    });
}
