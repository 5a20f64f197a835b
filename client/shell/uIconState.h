#pragma once
// The notification icon's decisions, without any window or tray: which
// picture and tip show, the preview state and the message tip that
// survives one return to normal.

#include <cstddef>
#include <functional>
#include <string>

enum TIconStateKind { isNormal = 0, isGoodWaiting = 1, isPreview = 2 };

class TIconState {
public:
    // Longest tip the tray keeps: 64 characters with the terminating NUL.
    static constexpr size_t MaxTip = 63;
    static const char* const NormalTip;

    int State = isNormal;
    bool GoodWaitingShown = false;
    bool HoldTip = false;
    int Icon = 1; // picture "ICON1" .. "ICON6"
    std::string Tip;

    TIconState();

    bool IsPreviewState() const { return State == isPreview; }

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

// What the client shows on its notification icon. The core and the
// sessions change it; the window's icon manager puts it on the screen, and
// without one (no display) the state is kept all the same.
class TTrayIndicator {
public:
    virtual ~TTrayIndicator() = default;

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

    // Runs each time the icon really returns to normal (the daily update
    // check may run again then).
    std::function<void()> OnShowNormal;

protected:
    // The state has changed: show it.
    virtual void Changed() {}

private:
    TIconState State_;
};

// The left click on the icon: switches the preview on and off while a
// preview is available; otherwise it only brings the icon back to its
// normal or good-mail picture. The callbacks set the "Preview Toggle"
// menu item.
void TogglePreview(TTrayIndicator& icons, bool previewAvailable,
                   const std::function<void()>& previewMenuOn,
                   const std::function<void()>& previewMenuOff);
