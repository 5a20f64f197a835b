#include "client/shell/uClientApplication.h"

#include "platform/AppException.h"

bool TClientApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        const char* cls =
            receiver && receiver->metaObject() ? receiver->metaObject()->className() : "TObject";
        HandleApplicationException(cls);
        return false;
    }
}
