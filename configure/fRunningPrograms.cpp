/*
 * Lists the running mail programs that belong to the installers and lets the user stop them or
 * come back later. TRunningProgramsCheck drives the dialog. If nothing runs, it returns true
 * without showing anything. Otherwise it shows the dialog, and after the user chooses to stop
 * programs it waits under a banner with a wait cursor. It then counts again and succeeds only if
 * the list is empty.
 */
#include "configure/fRunningPrograms.h"

#include "platform/Prompter.h"
#include "platform/Pump.h"

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <memory>

namespace {

const char kExplanation[] =
    "You cannot install or uninstall Corvessa for an email program that is running.  The "
    "programs above are currently running.  To shut down these programs and perform the install "
    "or uninstall, click \"Stop Programs Now\".  Otherwise, close the programs by hand before "
    "configuring Corvessa.";

// "Closing Down Programs." across the top of the owner while the stopped
// programs end.
class TClosingBanner : public QWidget {
public:
    explicit TClosingBanner(QWidget* owner) : QWidget(owner) {
        // The banner is a child of the owner, inset 10 px and 100 px tall. It is raised above the
        // owner's widgets and removed when the unique_ptr in CheckRunningPrograms goes out of
        // scope.
        setGeometry(10, 0, owner->width() - 10, 100);
        show();
        raise();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setPen(QPen(Qt::darkGreen));
        p.setBrush(Qt::white);
        // Shrinks the rectangle by one pixel so the 1-px frame's right and bottom edges fall
        // inside the widget.
        p.drawRect(rect().adjusted(0, 0, -1, -1));
        QFont font = p.font();
        font.setPixelSize(20);
        p.setFont(font);
        p.setPen(Qt::black);
        p.drawText(rect().adjusted(20, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft,
                   "Closing Down Programs.");
    }
};

} // namespace

TRunningPrograms::TRunningPrograms(const std::vector<TInstallers>& installers, bool viewRaw,
                                   QWidget* parent)
    : QDialog(parent), Installers_(installers), ViewRaw_(viewRaw) {
    setObjectName("RunningPrograms");
    setWindowTitle("RunningPrograms");
    setFixedSize(555, 355);
    lbRunning = new QListWidget(this);
    lbRunning->setObjectName("lbRunning");
    lbRunning->setGeometry(0, 0, 555, 157);
    Label1 = new QLabel(QString::fromUtf8(kExplanation), this);
    Label1->setObjectName("Label1");
    Label1->setWordWrap(true);
    Label1->setGeometry(16, 168, 523, 110);
    QFont font("Arial");
    font.setPixelSize(12);
    Label1->setFont(font);
    Label1->setStyleSheet("color: navy;");
    Button2 = new QPushButton("Quit and Come Back Later", this);
    Button2->setObjectName("Button2");
    Button2->setGeometry(16, 295, 220, 40);
    Button1 = new QPushButton("Stop Programs Now", this);
    Button1->setObjectName("Button1");
    Button1->setGeometry(319, 295, 220, 40);
    connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
}

int TRunningPrograms::ListRunningPrograms() {
    // Items_ is replaced and the list rebuilt on every call, so list row i is always Items_[i];
    // Button1Click depends on that.
    Items_ = ::ListRunningPrograms(Installers_, Processes(), ViewRaw_);
    lbRunning->clear();
    for (const TRunningItem& item : Items_)
        lbRunning->addItem(QString::fromStdString(item.Text));
    return static_cast<int>(Items_.size());
}

void TRunningPrograms::Button1Click() {
    // In viewRaw mode only the selected row's processes are stopped, the list is refreshed and the
    // dialog stays open.
    if (ViewRaw_) {
        int row = lbRunning->currentRow();
        if (row >= 0 && row < static_cast<int>(Items_.size())) {
            StopProcesses(Items_[row].Pids);
            ListRunningPrograms();
        }
        return;
    }
    // Otherwise every listed program is handled: those with process ids are stopped, and for those
    // without ids a message is shown. The dialog is accepted either way.
    for (const TRunningItem& item : Items_) {
        if (!item.Pids.empty())
            StopProcesses(item.Pids);
        else
            AppPrompter().ShowMessage(CannotStopText(item.Text));
    }
    accept();
}

bool TRunningProgramsCheck::CheckRunningPrograms() {
    TRunningPrograms dialog(Installers_, ViewRaw_, Owner_);
    dialog.Processes = Processes;
    // Nothing running: true at once, and the dialog is never shown.
    if (dialog.ListRunningPrograms() == 0)
        return true;
    if (OnShow)
        QTimer::singleShot(0, &dialog, [&] { OnShow(dialog); });
    if (dialog.exec() != QDialog::Accepted)
        return false;
    // The banner is made only when the owner is visible.
    std::unique_ptr<TClosingBanner> banner;
    if (Owner_ && Owner_->isVisible())
        banner = std::make_unique<TClosingBanner>(Owner_);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The programs were asked to end; they get up to the pause to do so.
    try {
        // The timeout exception is swallowed; the final recount below decides the result either
        // way.
        PumpUntil([&] { return ::ListRunningPrograms(Installers_, Processes(), ViewRaw_).empty(); },
                  PauseMs, "", 100);
    } catch (const EPumpTimeOut&) {
    }
    QApplication::restoreOverrideCursor();
    // Refills the dialog's list from fresh processes; true only when nothing is left running.
    return dialog.ListRunningPrograms() == 0;
}
