/*
 * Converts between dates and day numbers counted from kDayZero, and supplies one shared wall
 * clock.
 */
#include "platform/Clock.h"

namespace {
const QDate kDayZero(1899, 12, 30);
}

int DayNumber(const QDate& date) {
    return static_cast<int>(kDayZero.daysTo(date));
}

// DayDate(2) is 1 January 1900, the inverse of DayNumber.
QDate DayDate(int dayNumber) {
    return kDayZero.addDays(dayNumber);
}

QDateTime TClock::Now() const {
    return QDateTime::currentDateTime();
}

TClock& TClock::System() {
    static TClock clock;
    return clock;
}

void TManualClock::SetDay(int dayNumber) {
    Now_.setDate(DayDate(dayNumber));
}
