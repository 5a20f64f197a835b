/*
 * Shows a line of text in a frameless, always-on-top tooltip window at the primary screen's
 * top-left corner, on a background that flips between yellow and white as Blink is called. The
 * constructor sizes the label to the text plus a margin, then paints and shows it at once. Blink
 * counts its calls down and, when the count runs out, swaps the colour, restarts the count and
 * applies the new colour through Paint.
 */
#include "updater/uHints.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

namespace {
const QColor kYellow(Qt::yellow);
const QColor kWhite(Qt::white);
// Room around the text.
constexpr int kMargin = 10;
} // namespace

TBigHint::TBigHint(const QString& text, int fontSize, int period)
    : Window_(std::make_unique<QLabel>()), Text_(text), Colour_(kYellow), Period_(period) {
    QLabel* w = Window_.get();
    w->setObjectName("BigHint");
    w->setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                      Qt::WindowDoesNotAcceptFocus);
    w->setAttribute(Qt::WA_ShowWithoutActivating);
    QFont font("Arial Black", fontSize);
    // Where that face is missing, the heaviest weight of the stand-in.
    font.setWeight(QFont::Black);
    w->setFont(font);
    w->setText(text);
    w->setAlignment(Qt::AlignCenter);
    // The margin is added to the whole size, so a text line of 200×40 gives a fixed window of
    // 210×50.
    QSize size = QFontMetrics(font).size(Qt::TextSingleLine, text) + QSize(kMargin, kMargin);
    w->setFixedSize(size);
    QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen the window goes to 0,0.
    w->move(screen ? screen->geometry().topLeft() : QPoint(0, 0));
    Paint();
    w->show();
    // repaint draws immediately instead of queueing an update, so the notice appears before
    // control returns to any event loop.
    w->repaint();
}

TBigHint::~TBigHint() = default;

void TBigHint::Blink() {
    // Countdown_ starts at 0, so the first call already switches. After that, with Period_ 2 the
    // colour changes on every third call, as the count goes 1, 0, -1.
    if (--Countdown_ >= 0)
        return;
    Colour_ = Colour_ == kYellow ? kWhite : kYellow;
    Countdown_ = Period_;
    Paint();
    Window_->repaint();
}

void TBigHint::Paint() {
    // A style sheet of its own, so no skin of the application changes it.
    Window_->setStyleSheet(QString("QLabel#BigHint { color: black; background: %1;"
                                   " border: 1px solid blue; padding: 0; margin: 0; }")
                               .arg(Colour_.name()));
}
