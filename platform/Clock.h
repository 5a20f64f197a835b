#pragma once
#include <QDateTime>

// Whole days counted from 30 December 1899 (day 0) of a local date.
int DayNumber(const QDate& date);
// The date of a day number.
QDate DayDate(int dayNumber);

// The time as the programs see it. Everything that asks for "now" or
// "today" goes through a clock, so tests can set the date.
class TClock {
public:
    virtual ~TClock() = default;
    virtual QDateTime Now() const;
    // Today's day number (local date).
    int Today() const { return DayNumber(Now().date()); }

    // The wall clock; used unless a test supplies its own.
    static TClock& System();
};

// A clock that shows whatever a test sets.
class TManualClock : public TClock {
public:
    explicit TManualClock(QDateTime now = QDateTime(QDate(2026, 1, 1), QTime(12, 0)))
        : Now_(std::move(now)) {}
    QDateTime Now() const override { return Now_; }
    void Set(const QDateTime& now) { Now_ = now; }
    void SetDay(int dayNumber);
    void AddDays(int days) { Now_ = Now_.addDays(days); }

private:
    QDateTime Now_;
};
