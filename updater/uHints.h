#pragma once
// A large notice at the top-left corner of the screen, always on top, that
// can blink between yellow and white: the sign of life of an updater that
// works without its window.

#include <QColor>
#include <QString>
#include <memory>

class QLabel;

class TBigHint {
public:
    // Shows the notice at once.
    TBigHint(const QString& text, int fontSize, int period);
    ~TBigHint();
    TBigHint(const TBigHint&) = delete;
    TBigHint& operator=(const TBigHint&) = delete;

    // Counts down; when the count drops below 0 the colour switches and the
    // count starts again at Period. With period 0 every call switches.
    void Blink();

    QLabel* Window() const { return Window_.get(); }
    const QString& Text() const { return Text_; }
    int Countdown() const { return Countdown_; }
    const QColor& Colour() const { return Colour_; }
    int Period() const { return Period_; }

private:
    void Paint();

    std::unique_ptr<QLabel> Window_;
    QString Text_;
    int Countdown_ = 0;
    QColor Colour_;
    int Period_;
};
