#pragma once
#include "platform/Exceptions.h"

#include <functional>

class EPumpTimeOut : public ECorvessa {
public:
    using ECorvessa::ECorvessa;
    const char* ClassName() const noexcept override { return "EPumpTimeOut"; }
};

// Runs the thread's event loop until done() holds, and returns at once
// when it does. done() is tested after every batch of events and at least
// every pollMs, so a condition that another thread or process changes is
// seen too. Raises EPumpTimeOut with message when timeoutMs passes first
// (timeoutMs = 0: one round of pending events, then a single test).
// Handlers of other sockets and windows run nested inside this wait.
void PumpUntil(const std::function<bool()>& done, int timeoutMs,
               const std::string& message = "Timed out", int pollMs = 5);

// Keeps the event loop running for about ms milliseconds.
void PumpFor(int ms);

// Lets every event that is already waiting run once.
void ProcessPendingEvents();
