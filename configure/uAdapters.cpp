// The mail-program adapters of the installer's table. None is attached
// yet: an entry without an adapter lists no accounts, and every action on
// one of its accounts fails, so nothing is ever changed in a mail program
// that is not understood.
#include "configure/uInstallers.h"

void AttachAdapters(std::vector<TInstallers>& installers, TInstallerContext&) {
    for (TInstallers& entry : installers) {
        if (!entry.OnFind)
            entry.OnFind = [](int) { return false; };
        for (auto* action : {&entry.OnInstall, &entry.OnUninstall, &entry.OnVerify})
            if (!*action)
                *action = [](rAccountVars&) { return false; };
    }
}
