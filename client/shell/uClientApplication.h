#pragma once
#include <QApplication>
#include <QCoreApplication>
#include <functional>

// Delivers an event; an exception that leaves its handler goes to the
// client's handler (error log, beep) instead of ending the program.
bool NotifyGuarded(QObject* receiver, const std::function<bool()>& deliver);

// The client's application object, with (QApplication) or without
// (QCoreApplication) its window.
template <class TBase> class TGuardedApplication : public TBase {
public:
    using TBase::TBase;
    bool notify(QObject* receiver, QEvent* event) override {
        return NotifyGuarded(receiver, [&] { return TBase::notify(receiver, event); });
    }
};

using TClientApplication = TGuardedApplication<QApplication>;
using THeadlessApplication = TGuardedApplication<QCoreApplication>;
