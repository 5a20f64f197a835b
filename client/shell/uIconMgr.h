#pragma once
#include "client/shell/uIconState.h"
#include "client/shell/uResources.h"

#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QSystemTrayIcon>
#include <functional>
#include <optional>
#include <string>

class QMenu;
class QWidget;

// The tip as the tray shows it: its CR/LF pairs (written LF CR) become one
// line break each.
QString TrayToolTip(const std::string& tip);

// The client's notification icon. Without a notification area (a headless
// desktop, offscreen tests) it keeps its state all the same, creates no
// tray icon and says so once in the error log; the client serves anyway.
class TIconMgr : public QObject, public TTrayIndicator {
    Q_OBJECT
public:
    // window (may be null) gets "ICON1" as its icon. trayAvailable tells
    // whether the desktop has a notification area; none: the desktop says.
    explicit TIconMgr(QWidget* window = nullptr, QObject* parent = nullptr,
                      std::optional<bool> trayAvailable = std::nullopt);
    ~TIconMgr() override;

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

protected:
    void Changed() override;

private:
    QSystemTrayIcon* Tray_ = nullptr;
    QIcon Pictures_[6];
};
