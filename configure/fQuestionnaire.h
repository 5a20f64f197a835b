#pragma once
// The questionnaire of a complete uninstall: why the user leaves, sent to
// the product's web site by opening an address in the browser.

#include <QDialog>
#include <functional>
#include <string>

class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

class TExitQuestions : public QDialog {
    Q_OBJECT
public:
    explicit TExitQuestions(QWidget* parent = nullptr);

    // Opens an address; false when it could not be opened. The desktop's
    // URL handler unless a test sets another.
    std::function<bool(const std::string&)> OpenUrl;

    // The query of the current answers.
    std::string Query() const;

    void bSenditClick();

private:
    QLabel* Label1;
    QComboBox* cbxReason;
    QButtonGroup* rgHowLongUsed;
    QLineEdit* ebEmailAdr;
    QPlainTextEdit* mbComment;
    QPushButton* bSendit;
    QPushButton* bCancel;
};
