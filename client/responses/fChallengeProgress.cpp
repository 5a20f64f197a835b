/*
 * Shows a window that counts challenges as they are sent and lets the user abort or minimise it.
 * It is wrapped as a TBatchProgress for the sending code. The bar's range is capped at
 * TRecruiterCore::kMaxPerBatch. Each Step advances the bar by one, closes the window at the end or
 * on abort, and pumps pending events so the buttons answer during a long batch. TProgressWindow
 * keeps the abort in a flag of its own, so the abort survives the window being closed.
 */
#include "client/responses/fChallengeProgress.h"

#include "platform/Pump.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

TChallengeProgress::TChallengeProgress(int total, QWidget* parent)
    : QWidget(parent, Qt::Window), Total_(total) {
    setObjectName("ChallengeProgress");
    setWindowTitle("Challenge Progress");
    setAttribute(Qt::WA_DeleteOnClose);
    Label1 = new QLabel(this);
    Label1->setObjectName("Label1");
    Label1->setTextFormat(Qt::PlainText);
    Label1->setWordWrap(true);
    Label1->setText(QString::fromStdString(LabelText(total)));
    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setObjectName("ProgressBar1");
    // A total of 120 with a cap of 50 gives the range 0 to 50; a total of 7 gives 0 to 7.
    ProgressBar1->setRange(0, std::min(TRecruiterCore::kMaxPerBatch, total));
    ProgressBar1->setValue(0);
    Button1 = new QPushButton("Abort Challenges", this);
    Button1->setObjectName("Button1");
    Button2 = new QPushButton("Hide This", this);
    Button2->setObjectName("Button2");
    connect(Button1, &QPushButton::clicked, this, &TChallengeProgress::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TChallengeProgress::Button2Click);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(Button1);
    buttons->addWidget(Button2);
    buttons->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Label1);
    layout->addWidget(ProgressBar1);
    layout->addLayout(buttons);
    setMinimumWidth(460);
}

std::string TChallengeProgress::LabelText(int total) {
    std::string text = "Challenges are needed for " + std::to_string(total) +
                       "senders.\r\nFor a large number of senders this can take many minutes, so "
                       "please be patient while Corvessa does its job.";
    // The extra sentence appears only when some senders must wait for a later download.
    if (total > TRecruiterCore::kMaxPerBatch)
        text += "\r\nA Maximum of 50 Challenges can be generated now.  The rest will be sent next "
                "time you download mail.";
    return text;
}

bool TChallengeProgress::Step() {
    // The title shows the count from before this step's increment.
    setWindowTitle(QString("(%1of %2) Challenges Sent")
                       .arg(ProgressBar1->value())
                       .arg(ProgressBar1->maximum()));
    ProgressBar1->setValue(ProgressBar1->value() + 1);
    const bool aborted = Aborted_;
    // With a maximum of 50, the 50th Step brings the value to 50 and closes the window. An abort
    // closes it on the first Step after the click. Closing also deletes the window, through
    // WA_DeleteOnClose.
    if (ProgressBar1->value() >= ProgressBar1->maximum() || aborted)
        close();
    // Lets clicks on the two buttons be handled between sends.
    ProcessPendingEvents();
    return aborted;
}

void TChallengeProgress::Button1Click() {
    Aborted_ = true;
}

void TChallengeProgress::Button2Click() {
    showMinimized();
}

namespace {

class TProgressWindow : public TBatchProgress {
public:
    explicit TProgressWindow(int total) : Window_(new TChallengeProgress(total)) {
        // This second connection sets a shared flag that TProgressWindow still reads after the
        // window is gone.
        QObject::connect(Window_->Button1, &QPushButton::clicked,
                         [aborted = Aborted_] { *aborted = true; });
        Window_->showMinimized();
    }
    // QPointer reads null once the window has been deleted, so a window the user already closed is
    // not deleted again.
    ~TProgressWindow() override { delete Window_.data(); }

    bool Step() override {
        // A window the user has closed steps no more; an abort stays.
        if (!Window_)
            return *Aborted_;
        return Window_->Step();
    }

private:
    std::shared_ptr<bool> Aborted_ = std::make_shared<bool>(false);
    QPointer<TChallengeProgress> Window_;
};

} // namespace

std::unique_ptr<TBatchProgress> NewChallengeProgress(int total) {
    return std::make_unique<TProgressWindow>(total);
}
