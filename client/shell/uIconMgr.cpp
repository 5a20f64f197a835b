/*
 * Puts the TTrayIndicator state on the desktop. The constructor loads six pictures and creates a
 * tray icon only when a notification area exists. Changed copies the current picture and tip onto
 * that icon, and TrayActivated turns tray clicks into the manager's signals.
 */
#include "client/shell/uIconMgr.h"

#include "client/shell/uResources.h"

#include "platform/ErrorLog.h"

#include <QCursor>
#include <QMenu>
#include <QWidget>

QString TrayToolTip(const std::string& tip) {
    QString s = QString::fromLocal8Bit(tip.c_str());
    // LF CR pairs are joined before the lone-CR replacement runs; otherwise "A\n\rB" would become
    // "A\n\nB".
    s.replace("\n\r", "\n");
    s.replace("\r\n", "\n");
    s.replace('\r', '\n');
    return s;
}

QIcon TIconMgr::Picture(int number) {
    InitTrayResources();
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128})
        icon.addFile(QString(":/icons/icon%1_%2.png").arg(number).arg(size), QSize(size, size));
    return icon;
}

TIconMgr::TIconMgr(QWidget* window, QObject* parent, std::optional<bool> trayAvailable)
    : QObject(parent) {
    // Picture i+1 goes to slot i, so Changed indexes by Icon - 1 for Icon values 1 to 6.
    for (int i = 0; i < 6; ++i)
        Pictures_[i] = Picture(i + 1);
    if (window)
        window->setWindowIcon(Pictures_[0]);
    if (trayAvailable.value_or(QSystemTrayIcon::isSystemTrayAvailable())) {
        Tray_ = new QSystemTrayIcon(Pictures_[0], this);
        connect(Tray_, &QSystemTrayIcon::activated, this, &TIconMgr::TrayActivated);
    } else {
        WriteErrorLog("No notification area on this desktop: the client runs without its icon");
    }
    // This runs before the tray is shown, so the icon appears with ICON1 and the normal tip
    // already set.
    ShowNormal();
    if (Tray_)
        Tray_->show();
}

TIconMgr::~TIconMgr() {
    if (Tray_)
        Tray_->hide();
}

void TIconMgr::Changed() {
    if (!Tray_)
        return;
    Tray_->setIcon(Pictures_[Current().Icon - 1]);
    Tray_->setToolTip(TrayToolTip(Current().Tip));
}

void TIconMgr::SetContextMenu(QMenu* menu) {
    if (Tray_)
        Tray_->setContextMenu(menu);
}

void TIconMgr::TrayActivated(QSystemTrayIcon::ActivationReason reason) {
    // Middle clicks and unknown reasons are ignored.
    switch (reason) {
    case QSystemTrayIcon::Trigger:
        emit LeftClicked();
        break;
    case QSystemTrayIcon::DoubleClick:
        emit DoubleClicked();
        break;
    case QSystemTrayIcon::Context:
        emit MenuRequested(QCursor::pos());
        break;
    default:
        break;
    }
}
