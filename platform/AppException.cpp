/*
 * Keeps one process-wide exception handler in a function-local static and routes the exception
 * being handled to it, or to the error log while none is installed.
 */
#include "platform/AppException.h"

#include "platform/ErrorLog.h"
#include "platform/Exceptions.h"

namespace {

TAppExceptionHandler& Handler() {
    static TAppExceptionHandler handler;
    return handler;
}

void Report(const std::string& senderClass, const std::exception& e) {
    if (Handler())
        Handler()(senderClass, e);
    else
        WriteErrorLog(senderClass + ": " + e.what());
}

} // namespace

void SetApplicationExceptionHandler(TAppExceptionHandler handler) {
    Handler() = std::move(handler);
}

void HandleApplicationException(const std::string& senderClass) {
    try {
        // Rethrows the current exception so the catch clauses can sort it; outside a catch block,
        // throw; calls std::terminate.
        throw;
    } catch (const EAbort&) {
        // The silent abort ends the event's handling and nothing else.
    } catch (const std::exception& e) {
        Report(senderClass, e);
    } catch (...) {
        Report(senderClass, std::runtime_error("unknown exception"));
    }
}
