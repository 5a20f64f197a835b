#pragma once
// Two controls of the main window that Qt does not have as such: a radio
// group read and set by item index, and the account combo box that tells
// when its list opens and when the user leaves it.

#include <QComboBox>
#include <QGroupBox>
#include <QStringList>
#include <functional>
#include <vector>

class QButtonGroup;
class QRadioButton;

// A titled box of radio buttons, one per item, read and set by index.
// OnClick runs whenever the chosen item changes, whether the user clicked
// it or the program set it: handlers that must not act while settings are
// being loaded check for that themselves.
class TRadioGroup : public QGroupBox {
public:
    // The items fill the columns row by row.
    TRadioGroup(const QString& caption, const QStringList& items, QWidget* parent = nullptr,
                int columns = 1);

    // -1 while no item is chosen.
    int ItemIndex() const { return ItemIndex_; }
    // Values out of range are clamped to -1 .. Count() - 1.
    void SetItemIndex(int index);
    int Count() const { return static_cast<int>(Buttons_.size()); }
    QRadioButton* Button(int index) const { return Buttons_.at(static_cast<size_t>(index)); }

    std::function<void()> OnClick;

private:
    void Toggled(int id, bool checked);

    QButtonGroup* Group_;
    std::vector<QRadioButton*> Buttons_;
    int ItemIndex_ = -1;
};

// The account chooser of the Advanced tab. Its items are refilled each time
// the list opens, since the account file may have changed meanwhile.
class TAccountsCombo : public QComboBox {
public:
    explicit TAccountsCombo(QWidget* parent = nullptr);

    std::function<void()> OnDropDown;
    // The user moves on to another control (not when a pop-up or another
    // window takes the focus).
    std::function<void()> OnExit;

    void showPopup() override;

protected:
    void focusOutEvent(QFocusEvent* event) override;
};
