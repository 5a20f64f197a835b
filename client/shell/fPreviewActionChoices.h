#pragma once
// What the preview window decides, without its widgets: the status text of
// a record, the state of the four choice groups for a selected record, what
// each choice does to it, and what goes back to the account when the window
// closes. The window (TPreviewAction) only shows this and passes clicks on.

#include "client/incoming/uPopData3Records.h"

#include <array>
#include <string>
#include <vector>

class TAccount;
class TPairData;

// The four choice groups, in the order the window shows them.
enum TPreviewGroup { pgDeleteItem = 0, pgChallengeSender, pgAddToWhitelist, pgForceDownload };

// The items of every choice group.
constexpr int kChoiceYes = 0;
constexpr int kChoiceNo = 1;

// One group's state: enabled or not, and its item (-1: no choice).
struct TGroupChoice {
    bool Enabled = false;
    int ItemIndex = -1;
    bool operator==(const TGroupChoice&) const = default;
};
using TGroupChoices = std::array<TGroupChoice, 4>;

class TPreviewChoices {
public:
    // records is the session's array itself: the choices edit it in place.
    // responseMode is the "Response Messages" item (0 none, 1 recruitment,
    // 2 challenge).
    TPreviewChoices(TSharedMessages records, int responseMode);

    // The name of a class letter as the list shows it.
    static std::string ClassName(char letter);
    // The "Status" column: the class name, with "-DELETE" when the record
    // is to be deleted.
    static std::string StatusText(const rMessage& record);

    int RecordCount() const { return static_cast<int>(Records->size()); }
    const rMessage& Record(int row) const { return Records->at(static_cast<size_t>(row)); }

    // The groups as they stand for the record at row. A good message
    // (with a display number) has every group disabled with no choice.
    TGroupChoices SyncChoices(int row) const;
    // A group's item was chosen for the record at row: the record changes.
    // A row out of range or a choice other than YES/NO changes nothing.
    void Choose(TPreviewGroup group, int row, int itemIndex);
    void DeleteItemClick(int row, int itemIndex);
    void ChallengeSenderClick(int row, int itemIndex);
    void AddToWhitelistClick(int row, int itemIndex);
    void ForceDownloadClick(int row, int itemIndex);

    // The window closes. Confirmed: every record is marked seen, the
    // account's saved records become a copy of them and go to its ".pvw"
    // file, and the session that opened the window (opener; null once it
    // has gone) ends if it is still the account's current one - a session
    // the mail program has started since is left alone. Cancelled: the
    // account gets back the records as they were when the window opened.
    // No account (it went while the window was open): nothing is handed
    // back.
    void HandBack(TAccount* account, bool cancelled, const TPairData* opener);

    const TSharedMessages Records;
    const int ResponseMode;
    // The records, and their classes, as they were when the window opened.
    const TDynamicMessageArray OpenedCopy;
    const std::vector<char> OpenedClasses;

private:
    rMessage* At(int row) const;
    char OpenedClass(int row) const;
    void ChooseOwnClass(int row, int itemIndex, char letter);
};
