#pragma once
// "Recruiter and Challenge Sender": the dialog in which the user writes or
// loads the recruitment message, chooses its format and the outgoing
// server. It holds controls only; the settings, the server choice and the
// sending are TRecruiterCore's.

#include "client/responses/fRecruiterCore.h"

#include <QDialog>
#include <memory>

class QButtonGroup;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class TRZEditValue;

class TRecruiter : public QDialog {
    Q_OBJECT
public:
    // context: the current account's server and the client's settings.
    TRecruiter(std::string folder, const rRecruitContext& context, const TClock& clock,
               TPrompter& prompter, TSecretStore& keyring, QWidget* parent = nullptr);
    ~TRecruiter() override;

    TRecruiterCore& Core() { return *Core_; }
    // After the dialog: the file and the format the client keeps.
    const std::string& MessageFile() const { return Core_->Settings.MessageFile; }
    int TextFormat() const;

    void ReadSettings();
    void WriteSettings();
    void UpdateServerBox();

    void FormActivate();
    void Button1Click();
    void Memo1Change();
    void rgOutGoingServerClick();
    bool Modified() const { return Modified_; }

    QLabel* Label1 = nullptr;
    QPlainTextEdit* Memo1 = nullptr;
    QPushButton* Button1 = nullptr;
    QGroupBox* rgTextFormat = nullptr;
    QGroupBox* rgOutGoingServer = nullptr;
    QGroupBox* gbServerToUse = nullptr;
    TRZEditValue* evServerName = nullptr;
    TRZEditValue* evUserName = nullptr;
    TRZEditValue* evPassword = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void done(int result) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void LoadMemo();
    void ShowSettings();
    void TakeSettings();
    // The "Save Changes?" question and the settings written, once.
    void FormClose();

    TPrompter& Prompter_;
    std::unique_ptr<TCurlSmtp> Smtp_;
    std::unique_ptr<TRecruiterCore> Core_;
    QButtonGroup* Formats_ = nullptr;
    QButtonGroup* Servers_ = nullptr;
    bool Loading_ = false;
    bool Modified_ = false;
    bool Closed_ = false;
};
