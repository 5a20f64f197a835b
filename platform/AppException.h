#pragma once
#include <exception>
#include <functional>
#include <string>
#include <utility>

// What happens to an exception that leaves an event handler: the program
// installs its handler (the client writes "<sender class>: <message>" to
// the error log and goes on). The silent abort (EAbort) is dropped without
// a word. Until a handler is installed, the exception is written to the
// error log.
using TAppExceptionHandler =
    std::function<void(const std::string& senderClass, const std::exception& e)>;
void SetApplicationExceptionHandler(TAppExceptionHandler handler);

// Hands the exception being handled (call inside a catch block) to the
// program's handler. senderClass names the object whose event failed.
void HandleApplicationException(const std::string& senderClass);

// Runs a callback of the program. An exception that leaves it goes to the
// program's handler as an error of senderClass; false then. Event handlers
// run through this, so no exception ever unwinds through Qt's own code
// (its signal emission and event delivery are not exception safe).
template <class TCall> bool CallGuarded(const char* senderClass, const TCall& call) {
    try {
        call();
        return true;
    } catch (...) {
        HandleApplicationException(senderClass);
        return false;
    }
}

// A slot for connect() that runs handler through CallGuarded, with the
// signal's arguments.
template <class THandler> auto GuardedSlot(const char* senderClass, THandler handler) {
    return [senderClass, handler = std::move(handler)](auto&&... args) {
        CallGuarded(senderClass, [&] { handler(std::forward<decltype(args)>(args)...); });
    };
}
