#pragma once
// The installer's main window: the check list of the accounts found, the
// autostart box and the buttons. Its state and steps live in
// TConfigureCore; the window shows them and forwards the user's actions.

#include "configure/uConfigureCore.h"

#include <QWidget>
#include <functional>
#include <memory>

class QCheckBox;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class TRunningProgramsCheck;

class TPalvenorConfigure : public QWidget, private TConfigureView {
    Q_OBJECT
public:
    TPalvenorConfigure(TConfigureOptions options, TRunMode mode, bool viewRaw,
                       QWidget* parent = nullptr);
    ~TPalvenorConfigure() override;

    TConfigureCore& Core() { return *Core_; }
    TRunningProgramsCheck& RunningCheck() { return *Check_; }

    // The window's result: cancel after a refused apply or a cancelled
    // port test.
    bool Cancelled() const { return Cancelled_; }
    // Set when the program is to end without the close steps (a cancelled
    // port test); the caller then ends the program.
    bool EndAtOnce() const { return EndAtOnce_; }

    // Run instead of the modal dialogs when set (tests, pictures): the port
    // test (returns its result), the manual account dialog.
    std::function<int()> PortTestHook;
    std::function<void(QWidget& dialog)> DialogHook;

    void bDoInstallClick();
    void bAddManualAcctClick();
    void bTestPortsClick();

signals:
    // The program should end now, without the close steps.
    void EndRequested();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void ItemsChanged() override;
    void HideWindow() override { hide(); }
    void FormActivate();
    int RunPortTestDialog();

    std::unique_ptr<TConfigureCore> Core_;
    std::unique_ptr<TRunningProgramsCheck> Check_;
    TRunMode Mode_;
    bool Cancelled_ = false;
    bool EndAtOnce_ = false;
    bool Closed_ = false;
    bool Filling_ = false;

    QLabel* Label1;
    QLabel* Label2;
    QCheckBox* cbAutoStart;
    QListWidget* CheckListBox1;
    QPushButton* bDoInstall;
    QPushButton* bAddManualAcct;
    QPushButton* bTestPorts;
    QPushButton* Button2;
    QPushButton* Button1;
};
