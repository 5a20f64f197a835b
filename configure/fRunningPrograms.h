#pragma once
// The running-programs dialog: the mail programs that run now, with the
// choice to have them stopped or to come back later.

#include "configure/uRunningPrograms.h"

#include <QDialog>
#include <functional>

class QLabel;
class QListWidget;
class QPushButton;
class QWidget;

class TRunningPrograms : public QDialog {
    Q_OBJECT
public:
    TRunningPrograms(const std::vector<TInstallers>& installers, bool viewRaw,
                     QWidget* parent = nullptr);

    // Refills the list from the processes that run now; the number of items.
    int ListRunningPrograms();
    const std::vector<TRunningItem>& Items() const { return Items_; }

    // Where the processes come from; tests may narrow it.
    std::function<std::vector<TProcessInfo>()> Processes = ListProcesses;

private:
    void Button1Click(); // "Stop Programs Now"

    const std::vector<TInstallers>& Installers_;
    bool ViewRaw_;
    std::vector<TRunningItem> Items_;
    QListWidget* lbRunning;
    QLabel* Label1;
    QPushButton* Button1;
    QPushButton* Button2;
};

// The check before every change of mail programs' settings, with the
// dialog: true when nothing runs, or when what the user had stopped is
// gone after a short wait. The wait shows "Closing Down Programs." on the
// owner window.
class TRunningProgramsCheck : public TRunningCheck {
public:
    TRunningProgramsCheck(const std::vector<TInstallers>& installers, bool viewRaw, QWidget* owner)
        : Installers_(installers), ViewRaw_(viewRaw), Owner_(owner) {}
    bool CheckRunningPrograms() override;

    int PauseMs = 2000;
    // Called with the dialog once it is shown (tests answer it there).
    std::function<void(TRunningPrograms&)> OnShow;
    std::function<std::vector<TProcessInfo>()> Processes = ListProcesses;

private:
    const std::vector<TInstallers>& Installers_;
    bool ViewRaw_;
    QWidget* Owner_;
};
