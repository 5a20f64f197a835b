#pragma once
// The dialog of a manual account: the provider's hosts and ports that the
// user types in, and the local ports the mail program is to be set to.

#include <QDialog>

class QLabel;
class QPushButton;
class TPVAccounts;
class TRZEditValue;

class TManualAcct : public QDialog {
    Q_OBJECT
public:
    // Edits store's current record (AcctRec), which holds the new ports.
    explicit TManualAcct(TPVAccounts& store, QWidget* parent = nullptr);

    // Every way the dialog ends (DONE, the close box, Escape) stores the
    // fields in the record: there is no cancel.
    void done(int result) override;

private:
    TPVAccounts& Store_;
    QLabel* Label1;
    TRZEditValue* evAcctName;
    TRZEditValue* evSMTPHost;
    TRZEditValue* evOldSMTPPort;
    TRZEditValue* evPopHost;
    TRZEditValue* evOldPOPPort;
    TRZEditValue* evReturnAddr;
    QLabel* Label8;
    QLabel* lNewSMTP;
    QLabel* lNewPop;
    QPushButton* Button1;
};
