/*
 * Implements the index-based radio group and the account combo box. The group keeps its own chosen
 * index, updates it from the button group's toggles and reports each change through OnClick. The
 * combo box runs its callbacks around Qt's own pop-up and focus handling.
 */
#include "client/shell/fPalvenorClientControls.h"

#include <QButtonGroup>
#include <QFocusEvent>
#include <QGridLayout>
#include <QRadioButton>
#include <algorithm>

TRadioGroup::TRadioGroup(const QString& caption, const QStringList& items, QWidget* parent,
                         int columns)
    : QGroupBox(caption, parent), Group_(new QButtonGroup(this)) {
    auto* layout = new QGridLayout(this);
    layout->setVerticalSpacing(2);
    // A column count below 1 is treated as 1, so the division below never divides by zero.
    columns = std::max(columns, 1);
    for (int i = 0; i < items.size(); ++i) {
        auto* button = new QRadioButton(items[i], this);
        Group_->addButton(button, i);
        // Row by row: with 2 columns, item 3 lands in row 1, column 1.
        layout->addWidget(button, i / columns, i % columns);
        Buttons_.push_back(button);
    }
    connect(Group_, &QButtonGroup::idToggled, this,
            [this](int id, bool checked) { Toggled(id, checked); });
}

void TRadioGroup::SetItemIndex(int index) {
    // A value read from a file may be out of range: it is clamped, so a
    // number too high chooses the last item.
    index = std::clamp(index, -1, Count() - 1);
    if (index == ItemIndex_)
        return;
    if (index >= 0 && index < Count()) {
        Buttons_[static_cast<size_t>(index)]->setChecked(true);
        return;
    }
    // An exclusive group never lets its last checked button go.
    Group_->setExclusive(false);
    for (QRadioButton* button : Buttons_)
        button->setChecked(false);
    Group_->setExclusive(true);
    // Unchecking sends only unchecked toggles, which Toggled ignores, so the index is set here.
    ItemIndex_ = -1;
}

void TRadioGroup::Toggled(int id, bool checked) {
    // The previous button's uncheck also arrives here and is skipped.
    if (!checked || id == ItemIndex_)
        return;
    ItemIndex_ = id;
    if (OnClick)
        OnClick();
}

TAccountsCombo::TAccountsCombo(QWidget* parent) : QComboBox(parent) {}

void TAccountsCombo::showPopup() {
    // Runs before the list opens, so items refilled by OnDropDown are the ones shown.
    if (OnDropDown)
        OnDropDown();
    QComboBox::showPopup();
}

void TAccountsCombo::focusOutEvent(QFocusEvent* event) {
    QComboBox::focusOutEvent(event);
    if (event->reason() != Qt::PopupFocusReason && event->reason() != Qt::ActiveWindowFocusReason &&
        OnExit)
        OnExit();
}
