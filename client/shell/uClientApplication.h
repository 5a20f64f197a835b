#pragma once
#include <QApplication>

// The client's application object: an exception that leaves an event
// handler goes to the client's handler (error log, beep) instead of ending
// the program.
class TClientApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override;
};
