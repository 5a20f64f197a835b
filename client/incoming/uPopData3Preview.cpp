// The session's side of the preview: the account's saved records are
// reused by the next scan, and what the user chose in the preview window
// takes effect then.
#include "client/incoming/uPopData3Session.h"

#include "client/responses/uSentlist.h"
#include "client/responses/uStringListFix.h"
#include "shared/uRZUtil.h"

std::string ResponseEntryAddress(const std::string& entry) {
    const size_t open = entry.find('<');
    const size_t close = open == std::string::npos ? open : entry.find('>', open + 1);
    if (close == std::string::npos)
        return std::string();
    return TrimText(entry.substr(open + 1, close - open - 1));
}

// Saved "P" records whose sender is no longer pending become "X": their
// messages are read and classified again.
void TPopSession::ExpirePending() {
    LoadLists();
    if (!Account_ || !Account_->Messages)
        return;
    for (rMessage& record : *Account_->Messages)
        if (record.Class == 'P' && !record.DeleteFlag && !Lists_->IsQueued(record.Sender) &&
            !Lists_->Contains(record.Sender))
            record.Class = 'X';
}

void TPopSession::ApplyPreviewDecisions() {
    LoadLists();
    TDynamicMessageArray& records = *MessageList_.Records;
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].Class == 'F')
            ForceDownload(static_cast<int>(i));
        ApplyWhitelistChoice(static_cast<int>(i));
        // The senders to answer follow the classes the user left.
        const rMessage& record = records[i];
        int found = -1;
        for (int k = 0; k < ResponseList_->Count() && found < 0; ++k)
            if (SameTextAscii(ResponseEntryAddress(ResponseList_->Strings(k)), record.Sender))
                found = k;
        const bool answer = record.Class == 'A' || record.Class == 'a';
        if (answer && found < 0)
            ResponseList_->Add("<" + record.Sender + ">" + record.Subject);
        else if (!answer && found >= 0)
            ResponseList_->Delete(found);
    }
    Lists_->SaveIfChanged();
}

// "Force Download": the message is shown, and its sender is neither
// pending nor to be deleted any more.
void TPopSession::ForceDownload(int i) {
    rMessage& record = MessageList_.Record(i);
    Lists_->Remove(record.Sender);
    Lists_->Unqueue(record.Sender);
    record.DeleteFlag = false;
    record.DisplayNumber = ++MessageList_.GoodCount;
    MessageList_.Recount();
}

// "Whitelist": the sender goes on the whitelist and the message is shown.
void TPopSession::ApplyWhitelistChoice(int i) {
    rMessage& record = MessageList_.Record(i);
    if (record.Class != 'W' || Services_.Whitelist->WhitelistContains(record.Sender))
        return;
    Services_.Whitelist->WhitelistAdd(record.Sender);
    Lists_->Remove(record.Sender);
    if (record.DisplayNumber == 0)
        record.DisplayNumber = ++MessageList_.GoodCount;
}
