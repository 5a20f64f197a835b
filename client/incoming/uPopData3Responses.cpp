#include "client/incoming/uPopData3Responses.h"

#include "client/incoming/uPopData3Session.h"
#include "client/responses/uSentlist.h"
#include "client/responses/uStringListFix.h"
#include "platform/AppFolder.h"
#include "platform/Clock.h"
#include "platform/ErrorLog.h"
#include "platform/Prompter.h"
#include "shared/uRZUtil.h"

#include <algorithm>
#include <filesystem>

namespace {

bool BeginsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && ComparePrefix(text, prefix) == 0;
}

} // namespace

TUnsentResponses::TUnsentResponses(std::string folder, const TClock& clock)
    : Folder_(std::move(folder)), Clock_(clock) {}

void TUnsentResponses::SendBatch(const TResponseBatch& batch) {
    Busy_ = true;
    struct TDone {
        bool& Flag;
        ~TDone() { Flag = false; }
    } done{Busy_};
    TSentlist lists(Folder_, batch.HoldDays, Clock_);
    lists.Load(batch.Account);
    const std::string today = std::to_string(Clock_.Today());
    int recorded = 0;
    const size_t count = std::min(batch.Senders.size(), static_cast<size_t>(kMaxPerBatch));
    for (size_t position = 1; position <= count; ++position) {
        // "<address>subject", perhaps with a display part before the "<".
        std::string rest = batch.Senders[position - 1], display, address;
        NextToken(rest, '<', display);
        if (BeginsWith(display, "Mail Delivery System") ||
            BeginsWith(display, "Mail Delivery Subsystem"))
            continue;
        NextToken(rest, '>', address);
        address = TrimText(RemoveChars(address, ","));
        if (address.empty() || SameTextAscii(address, batch.OwnAddress))
            continue;
        if (lists.Contains(address))
            continue; // answered before: never twice within the hold time
        lists.AddEntry(address, today, rest);
        ++recorded;
        if (position % 5 == 0)
            lists.SaveIfChanged();
    }
    lists.SaveIfChanged();
    if (recorded > 0)
        WriteErrorLog(std::string(batch.Challenge ? "Challenges" : "Recruitment messages") +
                          " not sent (no sender in this version): " + std::to_string(recorded) +
                          " sender(s) recorded as invited",
                      Clock_);
}

// ---------------------------------------------------------------------------
// The session's answers to the unknown senders it met

void TPopSession::SendResponses() {
    // Nobody whose mail is being deleted is answered.
    const TDynamicMessageArray& records = *MessageList_.Records;
    for (int k = ResponseList_->Count() - 1; k >= 0; --k) {
        const std::string address = ResponseEntryAddress(ResponseList_->Strings(k));
        const bool deleted =
            std::any_of(records.begin(), records.end(), [&](const rMessage& record) {
                return record.DeleteFlag && SameTextAscii(record.Sender, address);
            });
        if (address.empty() || deleted)
            ResponseList_->Delete(k);
    }
    if (ResponseList_->Count() == 0)
        return;
    // The recruitment message lives in the program folder unless the user
    // chose a file elsewhere.
    std::string file = Settings().RecruitFile;
    if (file.empty())
        file = "recruit-1.txt";
    if (file.front() != '/')
        file = JoinPath(Services_.AppFolder, file);
    std::error_code ec;
    if (!std::filesystem::exists(file, ec) && Settings().ResponseMessages == rmRecruit) {
        TCollaboratorScope scope(*this);
        if (Services_.Prompter)
            Services_.Prompter->ShowMessage(PopTexts::kNoRecruitFile);
        Filter_.ResponseMessagesOff();
        return;
    }
    TResponseSender* sender = Services_.Responses;
    if (!sender || sender->SenderBusy())
        return; // another batch is under way: these senders wait for a later session
    TResponseBatch batch;
    for (int k = 0; k < ResponseList_->Count(); ++k)
        batch.Senders.push_back(ResponseList_->Strings(k));
    batch.SmtpHost = Account_->SmtpHost;
    batch.OwnAddress = Account_->EmailAddress;
    batch.Account = Account_->Serial;
    batch.Credentials = Login_;
    batch.HoldDays = Settings().Holdtime;
    batch.MessageFile = file;
    batch.MsgType = Settings().RecruitMsgType;
    batch.Challenge = Settings().ResponseMessages == rmChallenge;
    TCollaboratorScope scope(*this);
    sender->SendBatch(batch);
}
