#pragma once
// "Challenge Progress": the window of a long batch of challenges. It starts
// minimized, counts the answered senders, and lets the user abort the
// batch or hide the window again.

#include "client/responses/fRecruiterCore.h"

#include <QWidget>
#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;

class TChallengeProgress : public QWidget {
    Q_OBJECT
public:
    // total: the number of entries of the batch; at most 50 are answered.
    explicit TChallengeProgress(int total, QWidget* parent = nullptr);

    // The caption from the position and the maximum, the bar one on; the
    // window closes (and frees itself) when full or aborted. True when the
    // user aborted.
    bool Step();
    bool Aborted() const { return Aborted_; }
    static std::string LabelText(int total);

    QLabel* Label1 = nullptr;
    QProgressBar* ProgressBar1 = nullptr;
    QPushButton* Button1 = nullptr; // "Abort Challenges"
    QPushButton* Button2 = nullptr; // "Hide This"

    void Button1Click();
    void Button2Click();

private:
    int Total_;
    bool Aborted_ = false;
};

// The progress window of a batch, shown minimized; the batch steps it as
// long as it exists.
std::unique_ptr<TBatchProgress> NewChallengeProgress(int total);
