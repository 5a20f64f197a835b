#pragma once
#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QSystemTrayIcon>
#include <functional>
#include <string>

class QMenu;
class QWidget;

// The notification icon's decisions, without any window or tray: which
// picture and tip show, the preview state and the message tip that
// survives one return to normal. TIconMgr puts them on the screen.
class TIconState {
public:
    // Longest tip the tray keeps: 64 characters with the terminating NUL.
    static constexpr size_t MaxTip = 63;
    static const char* const NormalTip;

    int State = 0; // 0 normal, 1 good mail waiting, 2 preview
    bool GoodWaitingShown = false;
    bool HoldTip = false;
    int Icon = 1; // picture "ICON1" .. "ICON6"
    std::string Tip;

    TIconState();

    bool IsPreviewState() const { return State == 2; }

    // False (and nothing but HoldTip changes) when a message tip is being
    // held; true when the icon did return to normal.
    bool ShowNormal();
    void ShowPreviewReady();
    void ShowWorking();
    void ShowMessageTip(const std::string& text);
    void ShowNoConnection();
    void ShowGoodWaiting();

private:
    void SetTip(const std::string& text);
};

// Cuts a tip to the characters the tray keeps; a UTF-8 sequence is never
// split.
std::string CutTip(const std::string& text, size_t maxChars = TIconState::MaxTip);

// The tip as the tray shows it: its CR/LF pairs (written LF CR) become one
// line break each.
QString TrayToolTip(const std::string& tip);

// Registers the pictures, skins and help compiled into the tray library.
void InitTrayResources();

// The client's notification icon. Without a notification area (a headless
// desktop, offscreen tests) it keeps its state all the same, creates no
// tray icon and says so once in the error log; the client serves anyway.
class TIconMgr : public QObject {
    Q_OBJECT
public:
    // window (may be null) gets "ICON1" as its icon.
    explicit TIconMgr(QWidget* window = nullptr, QObject* parent = nullptr);
    ~TIconMgr() override;

    const TIconState& Current() const { return State_; }
    int State() const { return State_.State; }
    bool GoodWaitingShown() const { return State_.GoodWaitingShown; }
    bool HoldTip() const { return State_.HoldTip; }
    bool IsPreviewState() const { return State_.IsPreviewState(); }

    void ShowNormal();
    void ShowPreviewReady();
    void ShowWorking();
    void ShowMessageTip(const std::string& text);
    void ShowNoConnection();
    void ShowGoodWaiting();

    // Runs each time the icon really returns to normal (the main window
    // lets the daily update check run again there).
    std::function<void()> OnShowNormal;

    // The pop-up menu belongs to the main window; the tray shows it on a
    // right click. Update its items on the menu's aboutToShow.
    void SetContextMenu(QMenu* menu);

    bool HasTrayIcon() const { return Tray_ != nullptr; }
    QSystemTrayIcon* TrayIcon() const { return Tray_; }

    // The picture "ICON<number>" (1..6) at every size drawn.
    static QIcon Picture(int number);

signals:
    void LeftClicked();
    void DoubleClicked();
    void MenuRequested(const QPoint& globalPos);

public slots:
    // What the tray reports of the mouse, turned into the three signals.
    void TrayActivated(QSystemTrayIcon::ActivationReason reason);

private:
    void Update();

    TIconState State_;
    QSystemTrayIcon* Tray_ = nullptr;
    QIcon Pictures_[6];
};

// The left click on the icon: switches the preview on and off while a
// preview is available; otherwise it only brings the icon back to its
// normal or good-mail picture. The callbacks set the "Preview Toggle"
// menu item.
void TogglePreview(TIconMgr& icons, bool previewAvailable,
                   const std::function<void()>& previewMenuOn,
                   const std::function<void()>& previewMenuOff);
