#pragma once
// The dialog of the server port test.

#include "configure/uServerComTest.h"

#include <QDialog>

class QLabel;
class QPushButton;
class QStatusBar;

// Dialog results as the caller sees them.
enum TModalResult { mrNone = 0, mrOk = 1, mrCancel = 2, mrIgnore = 5 };

class TServerComTest : public QDialog {
    Q_OBJECT
public:
    // settingsFile: the client's "CorvessaClient.Ini".
    explicit TServerComTest(const std::string& settingsFile, QWidget* parent = nullptr);

    TPortTest& Test() { return Test_; }
    bool Passed() const { return Passed_; }
    // mrOk after a passed test, mrCancel after a failed one or a close,
    // mrIgnore after "ABANDON TESTS".
    int ModalResult() const { return result() == mrNone ? mrCancel : result(); }

    void bTestPortsClick();

private:
    TPortTest Test_;
    bool Passed_ = true;
    QLabel* Label1;
    QLabel* Label2;
    QPushButton* bTestPorts;
    QPushButton* bAbandon;
    QStatusBar* StatusBar1;
};
