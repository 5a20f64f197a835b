#pragma once
#include <exception>
#include <functional>
#include <string>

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
