/*
 * Holds the icon's decisions as plain data. Each TIconState Show method sets the picture number
 * and the tip, cut by CutTip, and some of them also set the state kind. TTrayIndicator wraps one
 * TIconState and calls the virtual Changed after each change, so a subclass can draw it.
 * TogglePreview drives the indicator for a left click.
 */
#include "client/shell/uIconState.h"

const char* const TIconState::NormalTip =
    "Corvessa\n\rLeft-Click Toggles Preview\n\rRight-Click for Menu";

std::string CutTip(const std::string& text, size_t maxChars) {
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        // A byte of the form 10xxxxxx after the first is a UTF-8 continuation and adds no
        // character. Example with maxChars 2 on "aéb": a counts 0, é's lead byte counts 1, its
        // second byte is skipped, and b finds the count at 2, so "aé" is returned.
        bool continuation = (byte & 0xC0) == 0x80 && i > 0;
        if (!continuation && chars++ == maxChars)
            return text.substr(0, i);
    }
    return text;
}

TIconState::TIconState() : Tip(NormalTip) {}

void TIconState::SetTip(const std::string& text) {
    Tip = CutTip(text);
}

bool TIconState::ShowNormal() {
    // A held message tip consumes one return to normal: the first call only clears HoldTip and
    // keeps the message's picture and tip.
    if (HoldTip) {
        HoldTip = false;
        return false;
    }
    Icon = 1;
    SetTip(NormalTip);
    State = isNormal;
    GoodWaitingShown = false;
    return true;
}

void TIconState::ShowPreviewReady() {
    Icon = 3;
    SetTip("Preview Ready");
    State = isPreview;
}

void TIconState::ShowWorking() {
    // ShowWorking and ShowNoConnection leave State alone, so a preview or good-mail state survives
    // them.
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
    State = isGoodWaiting;
    GoodWaitingShown = true;
}

void TTrayIndicator::ShowNormal() {
    // Changed and OnShowNormal run only when the state really returned to normal.
    if (!State_.ShowNormal())
        return;
    Changed();
    if (OnShowNormal)
        OnShowNormal();
}

void TTrayIndicator::ShowPreviewReady() {
    State_.ShowPreviewReady();
    Changed();
}

void TTrayIndicator::ShowWorking() {
    State_.ShowWorking();
    Changed();
}

void TTrayIndicator::ShowMessageTip(const std::string& text) {
    State_.ShowMessageTip(text);
    Changed();
}

void TTrayIndicator::ShowNoConnection() {
    State_.ShowNoConnection();
    Changed();
}

void TTrayIndicator::ShowGoodWaiting() {
    State_.ShowGoodWaiting();
    Changed();
}

void TogglePreview(TTrayIndicator& icons, bool previewAvailable,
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
