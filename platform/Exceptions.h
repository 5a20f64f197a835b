#pragma once
#include <stdexcept>
#include <string>

// Base of every failure the programs raise on purpose. The message is the
// fixed English text the user, the error log or the peer gets to see.
class ECorvessa : public std::runtime_error {
public:
    explicit ECorvessa(const std::string& msg) : std::runtime_error(msg) {}
    virtual const char* ClassName() const noexcept { return "ECorvessa"; }
};

// The silent abort: ends the current event handling without any message.
class EAbort : public ECorvessa {
public:
    EAbort() : ECorvessa("Operation aborted") {}
    const char* ClassName() const noexcept override { return "EAbort"; }
};

// A text that does not convert to the number asked for.
class EConvertError : public ECorvessa {
public:
    using ECorvessa::ECorvessa;
    const char* ClassName() const noexcept override { return "EConvertError"; }
};
