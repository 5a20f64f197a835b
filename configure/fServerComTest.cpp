/*
 * Builds a fixed-size Qt dialog that explains the port test, offers one button to run it and one
 * to abandon it, and shows progress in a status bar. The test object reports its progress through
 * its OnStatus callback, which writes into the status bar. Clicking the test button runs the test
 * inside the click handler and closes the dialog with mrOk on a pass or mrCancel on a failure.
 * Abandoning closes it with mrIgnore.
 */
#include "configure/fServerComTest.h"

#include "platform/Prompter.h"

#include <QLabel>
#include <QPushButton>
#include <QStatusBar>

TServerComTest::TServerComTest(const std::string& settingsFile, QWidget* parent)
    : QDialog(parent), Test_(settingsFile) {
    setObjectName("ServerComTest");
    setWindowTitle("Test Server Communication");
    setFixedSize(696, 240);
    Label1 = new QLabel(QString::fromStdString(PortTestExplanation()), this);
    Label1->setObjectName("Label1");
    Label1->setWordWrap(true);
    Label1->setGeometry(16, 10, 664, 120);
    QFont font("Arial");
    font.setPixelSize(15);
    Label1->setFont(font);
    Label1->setStyleSheet("color: navy;");
    Label2 = new QLabel("Click button to test the ports:", this);
    Label2->setObjectName("Label2");
    Label2->setGeometry(16, 150, 250, 24);
    bTestPorts = new QPushButton("TEST PORTS", this);
    bTestPorts->setObjectName("bTestPorts");
    bTestPorts->setGeometry(270, 142, 180, 40);
    bAbandon = new QPushButton("ABANDON TESTS", this);
    bAbandon->setObjectName("bAbandon");
    bAbandon->setGeometry(480, 142, 180, 40);
    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName("StatusBar1");
    StatusBar1->setSizeGripEnabled(false);
    StatusBar1->setGeometry(0, 210, 696, 30);

    Test_.OnStatus = [this](const std::string& text) {
        StatusBar1->showMessage(QString::fromStdString(text));
        // The test runs inside the click handler, so the bar is repainted at once; otherwise a
        // message might only show after the test returns.
        StatusBar1->repaint();
    };
    connect(bTestPorts, &QPushButton::clicked, this, [this] { bTestPortsClick(); });
    connect(bAbandon, &QPushButton::clicked, this, [this] { done(mrIgnore); });
}

void TServerComTest::bTestPortsClick() {
    // Both buttons stay disabled while the test runs, so a second run or an abandon cannot start
    // in the middle of one.
    bTestPorts->setEnabled(false);
    bAbandon->setEnabled(false);
    setCursor(Qt::WaitCursor);
    Passed_ = Test_.RunPortTest(AppPrompter());
    unsetCursor();
    bTestPorts->setEnabled(true);
    bAbandon->setEnabled(true);
    // Ends the modal loop with the result that ModalResult reports to the caller.
    done(Passed_ ? mrOk : mrCancel);
}
