#include "client/shell/fPreviewActionChoices.h"

#include "client/incoming/uPopData3.h"
#include "client/shell/uAccount.h"

#include <memory>

namespace {

TSharedMessages NeverNull(TSharedMessages records) {
    return records ? std::move(records) : std::make_shared<TDynamicMessageArray>();
}

std::vector<char> ClassesOf(const TDynamicMessageArray& records) {
    std::vector<char> classes;
    classes.reserve(records.size());
    for (const rMessage& record : records)
        classes.push_back(record.Class);
    return classes;
}

} // namespace

TPreviewChoices::TPreviewChoices(TSharedMessages records, int responseMode)
    : Records(NeverNull(std::move(records))), ResponseMode(responseMode), OpenedCopy(*Records),
      OpenedClasses(ClassesOf(*Records)) {}

std::string TPreviewChoices::ClassName(char letter) {
    switch (letter) {
    case 'A':
        return "new Challenge";
    case 'B':
    case 'b':
        return "Bad Mail";
    case 'C':
        return "Commercial";
    case 'F':
        return "Force Download";
    case 'G':
        return "Good Mail";
    case 'I':
        return "Information";
    case 'P':
        return "Pending";
    case 'Q':
        return "Questionable";
    case 'R':
        return "Response";
    case 'S':
        return "Self-Reference";
    case 'U':
        return "Unverified";
    case 'W':
        return "Whitelist";
    case 'X':
        return "Used";
    case 'a':
        return "new Recruit";
    default:
        return "Unknown";
    }
}

std::string TPreviewChoices::StatusText(const rMessage& record) {
    return ClassName(record.Class) + (record.DeleteFlag ? "-DELETE" : "");
}

rMessage* TPreviewChoices::At(int row) const {
    if (row < 0 || row >= RecordCount())
        return nullptr;
    return &(*Records)[static_cast<size_t>(row)];
}

char TPreviewChoices::OpenedClass(int row) const {
    // The records are the session's own array; should it have grown since
    // the window opened, a new record keeps the class it has.
    if (row < static_cast<int>(OpenedClasses.size()))
        return OpenedClasses[static_cast<size_t>(row)];
    return Record(row).Class;
}

TGroupChoices TPreviewChoices::SyncChoices(int row) const {
    TGroupChoices choices; // all disabled, no choice
    const rMessage* r = At(row);
    // A good message is shown to the mail program anyway: nothing to decide.
    if (!r || r->DisplayNumber != 0)
        return choices;
    auto yesWhen = [](bool yes) { return TGroupChoice{true, yes ? kChoiceYes : kChoiceNo}; };
    choices[pgDeleteItem] = yesWhen(r->DeleteFlag);
    // Nobody is answered without a response mode; a pending or self-sent
    // message, or one about to be deleted, is not answered either.
    if (ResponseMode != 0 && r->Class != 'P' && r->Class != 'S' && !r->DeleteFlag)
        choices[pgChallengeSender] = yesWhen(r->Class == 'A' || r->Class == 'a');
    choices[pgAddToWhitelist] = yesWhen(r->Class == 'W');
    choices[pgForceDownload] = yesWhen(r->Class == 'F');
    return choices;
}

void TPreviewChoices::Choose(TPreviewGroup group, int row, int itemIndex) {
    switch (group) {
    case pgDeleteItem:
        return DeleteItemClick(row, itemIndex);
    case pgChallengeSender:
        return ChallengeSenderClick(row, itemIndex);
    case pgAddToWhitelist:
        return AddToWhitelistClick(row, itemIndex);
    case pgForceDownload:
        return ForceDownloadClick(row, itemIndex);
    }
}

void TPreviewChoices::DeleteItemClick(int row, int itemIndex) {
    rMessage* r = At(row);
    if (!r || (itemIndex != kChoiceYes && itemIndex != kChoiceNo))
        return;
    r->DeleteFlag = itemIndex == kChoiceYes;
}

void TPreviewChoices::ForceDownloadClick(int row, int itemIndex) {
    ChooseOwnClass(row, itemIndex, 'F');
}

void TPreviewChoices::AddToWhitelistClick(int row, int itemIndex) {
    ChooseOwnClass(row, itemIndex, 'W');
}

// "YES" gives the record the group's own class; the message is then wanted,
// so it is no longer to be deleted. "NO" returns to the class it had when
// the window opened.
void TPreviewChoices::ChooseOwnClass(int row, int itemIndex, char letter) {
    rMessage* r = At(row);
    if (!r)
        return;
    if (itemIndex == kChoiceYes) {
        r->Class = letter;
        r->DeleteFlag = false;
    } else if (itemIndex == kChoiceNo) {
        r->Class = OpenedClass(row);
    }
}

void TPreviewChoices::ChallengeSenderClick(int row, int itemIndex) {
    rMessage* r = At(row);
    if (!r)
        return;
    if (itemIndex == kChoiceNo) {
        r->Class = 'B';
        return;
    }
    if (itemIndex != kChoiceYes)
        return;
    const char opened = OpenedClass(row);
    if (opened != 'B')
        r->Class = opened;
    else if (ResponseMode == 1)
        r->Class = 'a';
    else if (ResponseMode == 2)
        r->Class = 'A';
}

void TPreviewChoices::HandBack(TAccount* account, bool cancelled, const TPairData* opener) {
    if (cancelled) {
        if (account)
            account->Messages = std::make_shared<TDynamicMessageArray>(OpenedCopy);
        return;
    }
    for (rMessage& record : *Records)
        record.Seen = true;
    if (!account)
        return;
    account->Messages = std::make_shared<TDynamicMessageArray>(*Records);
    if (opener && account->Session == opener)
        PreviewClosed(*account);
    else
        WritePreviewRecords(account->Name, account->Messages);
}
