#include "platform/AppException.h"

#include "platform/ErrorLog.h"
#include "platform/Exceptions.h"

namespace {

TAppExceptionHandler& Handler() {
    static TAppExceptionHandler handler;
    return handler;
}

} // namespace

void SetApplicationExceptionHandler(TAppExceptionHandler handler) {
    Handler() = std::move(handler);
}

void HandleApplicationException(const std::string& senderClass) {
    try {
        throw;
    } catch (const EAbort&) {
        // The silent abort ends the event's handling and nothing else.
    } catch (const std::exception& e) {
        if (Handler())
            Handler()(senderClass, e);
        else
            WriteErrorLog(senderClass + ": " + e.what());
    } catch (...) {
        struct Unknown : std::exception {
            const char* what() const noexcept override { return "unknown exception"; }
        } unknown;
        if (Handler())
            Handler()(senderClass, unknown);
        else
            WriteErrorLog(senderClass + ": unknown exception");
    }
}
