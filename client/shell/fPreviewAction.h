#pragma once
// The preview window: every message held on the provider's server with its
// sender, class and subject, and per message the user's choices (delete it
// on the server, answer its sender, whitelist the sender, download it after
// all). It edits the session's records in place; the choices take effect at
// the account's next POP3 session. Not modal, on top of other windows, and
// it frees itself when closed. What the choices do is TPreviewChoices'.

#include "client/shell/fPreviewActionChoices.h"

#include <QPointer>
#include <QWidget>
#include <array>
#include <functional>
#include <string>

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QTableWidget;
class QGroupBox;
class TAccount;
class TPairData;
class TRadioGroup;

class TPreviewAction : public QWidget {
    Q_OBJECT
public:
    // The account is found again through account when the window closes
    // (null: it has gone meanwhile, and the records go nowhere), since the
    // accounts may be reloaded while the window is open. opener is the POP3
    // session that opened the window: it ends when the window is confirmed,
    // unless it has ended already.
    TPreviewAction(TSharedMessages records, int responseMode, const std::string& accountName,
                   std::function<TAccount*()> account, TPairData* opener = nullptr);

    const TPreviewChoices& Choices() const { return Choices_; }
    bool Cancelled() const { return Cancelled_; }

    // Shows the window, centred on the screen, on top of other windows.
    void ShowCentred();

signals:
    // The window is closing and has handed its records back; it is freed
    // next.
    void Closed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildWindow(const std::string& accountName);
    QWidget* BuildBottomPanel();
    void FillList();
    void FitColumns();
    // The selected record's row; -1 when none is selected.
    int SelectedRow() const;
    void SyncChoices();
    void GroupClick(TPreviewGroup group);
    void PopupMenu1Popup();
    // A menu item switches its group between "YES" and "NO"; the group's
    // own click handler then changes the record.
    void MenuClick(TPreviewGroup group);
    void Button1Click();
    void bCancelClick();
    void FormClose();

    TPreviewChoices Choices_;
    std::function<TAccount*()> Account_;
    QPointer<TPairData> Opener_;
    bool Ready_ = false;
    bool Cancelled_ = false;
    bool Filled_ = false;
    bool HandedBack_ = false;

    QTableWidget* lvMessageList = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    // rgDeleteItem, rgChallengeSender, rgAddToWhitelist, rgForceDownload
    std::array<TRadioGroup*, 4> Groups_{};
    QPushButton* Button1 = nullptr;
    QPushButton* bCancel = nullptr;
    QMenu* PopupMenu1 = nullptr;
    // "Delete From Server", "Challenge Sender", "Add To Whitelist", "Force Download"
    std::array<QAction*, 4> MenuItems_{};
};
