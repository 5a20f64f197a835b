#include "client/shell/uIconMgr.h"

#include "platform/ErrorLog.h"

#include <QCursor>
#include <QMenu>
#include <QWidget>
#include <mutex>

// Outside any namespace: the resource initialiser is a global symbol.
void InitTrayResources() {
    static std::once_flag once;
    std::call_once(once, [] { Q_INIT_RESOURCE(corvessa); });
}

const char* const TIconState::NormalTip =
    "Corvessa\n\rLeft-Click Toggles Preview\n\rRight-Click for Menu";

std::string CutTip(const std::string& text, size_t maxChars) {
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        bool continuation = (byte & 0xC0) == 0x80 && i > 0;
        if (!continuation && chars++ == maxChars)
            return text.substr(0, i);
    }
    return text;
}

QString TrayToolTip(const std::string& tip) {
    QString s = QString::fromLocal8Bit(tip.c_str());
    s.replace("\n\r", "\n");
    s.replace("\r\n", "\n");
    s.replace('\r', '\n');
    return s;
}

TIconState::TIconState() : Tip(NormalTip) {}

void TIconState::SetTip(const std::string& text) {
    Tip = CutTip(text);
}

bool TIconState::ShowNormal() {
    if (HoldTip) {
        HoldTip = false;
        return false;
    }
    Icon = 1;
    SetTip(NormalTip);
    State = 0;
    GoodWaitingShown = false;
    return true;
}

void TIconState::ShowPreviewReady() {
    Icon = 3;
    SetTip("Preview Ready");
    State = 2;
}

void TIconState::ShowWorking() {
    Icon = 4;
    SetTip("Working");
}

void TIconState::ShowMessageTip(const std::string& text) {
    Icon = 6;
    SetTip(text);
    HoldTip = true;
}

void TIconState::ShowNoConnection() {
    Icon = 5;
    SetTip("No Internet Connection");
}

void TIconState::ShowGoodWaiting() {
    Icon = 2;
    SetTip("Good Mail Waiting");
    State = 1;
    GoodWaitingShown = true;
}

QIcon TIconMgr::Picture(int number) {
    InitTrayResources();
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128})
        icon.addFile(QString(":/icons/icon%1_%2.png").arg(number).arg(size), QSize(size, size));
    return icon;
}

TIconMgr::TIconMgr(QWidget* window, QObject* parent) : QObject(parent) {
    for (int i = 0; i < 6; ++i)
        Pictures_[i] = Picture(i + 1);
    if (window)
        window->setWindowIcon(Pictures_[0]);
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        Tray_ = new QSystemTrayIcon(Pictures_[0], this);
        connect(Tray_, &QSystemTrayIcon::activated, this, &TIconMgr::TrayActivated);
    } else {
        WriteErrorLog("No notification area on this desktop: the client runs without its icon");
    }
    ShowNormal();
    if (Tray_)
        Tray_->show();
}

TIconMgr::~TIconMgr() {
    if (Tray_)
        Tray_->hide();
}

void TIconMgr::Update() {
    if (!Tray_)
        return;
    Tray_->setIcon(Pictures_[State_.Icon - 1]);
    Tray_->setToolTip(TrayToolTip(State_.Tip));
}

void TIconMgr::ShowNormal() {
    if (!State_.ShowNormal())
        return;
    Update();
    if (OnShowNormal)
        OnShowNormal();
}

void TIconMgr::ShowPreviewReady() {
    State_.ShowPreviewReady();
    Update();
}

void TIconMgr::ShowWorking() {
    State_.ShowWorking();
    Update();
}

void TIconMgr::ShowMessageTip(const std::string& text) {
    State_.ShowMessageTip(text);
    Update();
}

void TIconMgr::ShowNoConnection() {
    State_.ShowNoConnection();
    Update();
}

void TIconMgr::ShowGoodWaiting() {
    State_.ShowGoodWaiting();
    Update();
}

void TIconMgr::SetContextMenu(QMenu* menu) {
    if (Tray_)
        Tray_->setContextMenu(menu);
}

void TIconMgr::TrayActivated(QSystemTrayIcon::ActivationReason reason) {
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

void TogglePreview(TIconMgr& icons, bool previewAvailable,
                   const std::function<void()>& previewMenuOn,
                   const std::function<void()>& previewMenuOff) {
    // Without a preview the click counts as leaving the preview state, so
    // the icon goes back to its normal or good-mail picture.
    bool inPreview = icons.IsPreviewState();
    if (!previewAvailable) {
        if (previewMenuOff)
            previewMenuOff();
        inPreview = true;
    }
    if (!inPreview)
        icons.ShowPreviewReady();
    else if (icons.GoodWaitingShown())
        icons.ShowGoodWaiting();
    else
        icons.ShowNormal();
    if (previewAvailable && previewMenuOn)
        previewMenuOn();
}
