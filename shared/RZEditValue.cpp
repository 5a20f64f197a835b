#include "shared/RZEditValue.h"

#include "platform/Prompter.h"
#include "shared/uRZUtil.h"

#include <QFocusEvent>

TRZEditValue::TRZEditValue(QWidget* parent) : QLineEdit(parent) {
    // textChanged also comes when the program sets the text, as the
    // values must follow then too.
    connect(this, &QLineEdit::textChanged, this, [this] { Change(); });
}

void TRZEditValue::SetTextValue(const std::string& text) {
    setText(QString::fromStdString(text));
}

void TRZEditValue::SetIntValue(int32_t number) {
    SetTextValue(std::to_string(number));
}

void TRZEditValue::UpdateValues() {
    const std::string current = text().toStdString();
    try {
        TextValue_ = current;
        FloatValue_ = CleanStrToFloat(current);
        if (RoundFPTo_ != rtNoRounding)
            FloatValue_ = RoundToDecimals(static_cast<int>(RoundFPTo_) - 1, FloatValue_);
        // The whole-number part, cut at the first full stop, not rounded.
        std::string rest = current, whole;
        NextToken(rest, '.', whole);
        IntValue_ = CleanStrToInt(whole);
    } catch (const EConvertError& e) {
        // What was set so far keeps its new value, the rest its old one.
        (Prompter_ ? *Prompter_ : AppPrompter())
            .ShowMessage(std::string("Overflow:\n\r") + e.what(), TMsgKind::Error);
    }
}

void TRZEditValue::Change() {
    if (UpdateON_ == uoBoth || UpdateON_ == uoChange)
        UpdateValues();
    emit OnChange();
}

void TRZEditValue::DoEnter() {
    UpdateValues();
    emit OnEnter();
}

void TRZEditValue::DoExit() {
    if (UpdateON_ == uoBoth || UpdateON_ == uoExit)
        UpdateValues();
    emit OnExit();
}

namespace {

// A popup (a context menu) or another window taking the focus does not
// move the user out of the control.
bool MovesBetweenControls(const QFocusEvent* event) {
    return event->reason() != Qt::PopupFocusReason &&
           event->reason() != Qt::ActiveWindowFocusReason;
}

} // namespace

void TRZEditValue::focusInEvent(QFocusEvent* event) {
    if (MovesBetweenControls(event))
        DoEnter();
    QLineEdit::focusInEvent(event);
}

void TRZEditValue::focusOutEvent(QFocusEvent* event) {
    if (MovesBetweenControls(event))
        DoExit();
    QLineEdit::focusOutEvent(event);
}
