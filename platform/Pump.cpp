/*
 * Runs the calling thread's Qt event loop until a caller's condition holds or a deadline passes,
 * and sleeps and polls instead when the thread has no event loop. PumpUntil does the work, while
 * PumpFor is a timed wait and ProcessPendingEvents is one non-blocking round.
 */
#include "platform/Pump.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <thread>

namespace {

bool HaveEventLoop() {
    return QCoreApplication::instance() != nullptr &&
           QThread::currentThread()->eventDispatcher() != nullptr;
}

} // namespace

void ProcessPendingEvents() {
    if (HaveEventLoop())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void PumpUntil(const std::function<bool()>& done, int timeoutMs, const std::string& message,
               int pollMs) {
    QElapsedTimer clock;
    clock.start();
    ProcessPendingEvents();
    if (done())
        return;
    // With no loop, no events can run here, so done is tested after each pollMs sleep: timeoutMs
    // 100 and pollMs 5 give about twenty tests.
    if (!HaveEventLoop()) {
        while (clock.elapsed() < timeoutMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
            if (done())
                return;
        }
        throw EPumpTimeOut(message);
    }
    // The poll timer wakes the blocking wait below, so the deadline and
    // conditions set outside the loop are checked often enough.
    QTimer poll;
    poll.setTimerType(Qt::PreciseTimer);
    poll.start(pollMs);
    while (clock.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        if (done())
            return;
    }
    throw EPumpTimeOut(message);
}

void PumpFor(int ms) {
    try {
        // The condition never holds, so the timeout is the normal end and is swallowed.
        PumpUntil([] { return false; }, ms);
    } catch (const EPumpTimeOut&) {
    }
}
