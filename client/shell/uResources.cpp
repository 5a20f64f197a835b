#include "client/shell/uResources.h"

#include <QtGlobal>
#include <mutex>

// Outside any namespace: the resource initialiser is a global symbol.
void InitTrayResources() {
    static std::once_flag once;
    std::call_once(once, [] { Q_INIT_RESOURCE(corvessa); });
}
