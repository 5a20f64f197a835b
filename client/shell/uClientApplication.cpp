/*
 * Runs an event's delivery and passes any exception escaping it to the client's handler, named by
 * the receiver's class.
 */
#include "client/shell/uClientApplication.h"

#include "platform/AppException.h"

bool NotifyGuarded(QObject* receiver, const std::function<bool()>& deliver) {
    try {
        return deliver();
    } catch (...) {
        // With no receiver or meta-object, the handler gets "TObject" as the class name.
        const char* cls =
            receiver && receiver->metaObject() ? receiver->metaObject()->className() : "TObject";
        HandleApplicationException(cls);
        // The event counts as not handled, so the caller goes on.
        return false;
    }
}
