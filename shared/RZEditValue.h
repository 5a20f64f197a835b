#pragma once
// The single-line edit control of every window: besides its text it keeps
// the text's value as a number, read leniently, so a window reads a port or
// a number of days as IntValue without converting it itself.

#include <QLineEdit>
#include <cstdint>
#include <string>

class TPrompter;

// When the values follow the text. They are refreshed on entering the
// control in every case.
enum tUpdateOn { uoBoth, uoChange, uoExit };

// Rounding of FloatValue: none, or to 0 to 5 decimals (position - 1).
enum tRoundTo { rtNoRounding, rtZero, rtOne, rtTwo, rtThree, rtFour, rtFive };

class TRZEditValue : public QLineEdit {
    Q_OBJECT

public:
    explicit TRZEditValue(QWidget* parent = nullptr);

    // The text as of the last UpdateValues, as a byte string.
    const std::string& TextValue() const { return TextValue_; }
    double FloatValue() const { return FloatValue_; }
    int32_t IntValue() const { return IntValue_; }

    tRoundTo RoundFPTo() const { return RoundFPTo_; }
    void SetRoundFPTo(tRoundTo value) { RoundFPTo_ = value; }
    tUpdateOn UpdateON() const { return UpdateON_; }
    void SetUpdateON(tUpdateOn value) { UpdateON_ = value; }

    // Sets the text; the values follow through Change.
    void SetTextValue(const std::string& text);
    void SetIntValue(int32_t number);

    // Reads the text into the three values. A number that does not convert
    // is reported in a message box; the text is never refused.
    virtual void UpdateValues();

    // The overflow message goes through this prompter; nullptr (the
    // default) means the program's prompter.
    void SetPrompter(TPrompter* prompter) { Prompter_ = prompter; }

signals:
    // Fired after the values have followed the change, entry or exit.
    void OnChange();
    void OnEnter();
    void OnExit();

protected:
    virtual void Change();
    virtual void DoEnter();
    virtual void DoExit();

    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    std::string TextValue_;
    double FloatValue_ = 0;
    int32_t IntValue_ = 0;
    tRoundTo RoundFPTo_ = rtNoRounding;
    tUpdateOn UpdateON_ = uoBoth;
    TPrompter* Prompter_ = nullptr;
};
