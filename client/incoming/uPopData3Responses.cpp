#include "client/incoming/uPopData3Session.h"
#include "client/responses/uSentlist.h"
#include "client/responses/uStringListFix.h"
#include "platform/AppFolder.h"
#include "shared/uRZUtil.h"

#include <algorithm>
#include <filesystem>

// ---------------------------------------------------------------------------
// The session's answers to the unknown senders it met

// While the whitelist or the correspondent lists cannot be read, every
// correspondent would look like a stranger: nothing is deleted and nobody
// is answered until they can be read again.
bool TPopSession::ListsLost() const {
    return Lists_->Lost() || Services_.Whitelist->WhitelistLost();
}

// Hands the senders to answer to the challenge and recruitment sender;
// false when there is nobody to answer (or no message to answer with).
bool TPopSession::SendResponses() {
    // Nobody whose mail is being deleted is answered, nor a correspondent
    // (one who answered a challenge in this very session, say).
    const TDynamicMessageArray& records = *MessageList_.Records;
    for (int k = ResponseList_->Count() - 1; k >= 0; --k) {
        const std::string address = ResponseEntryAddress(ResponseList_->Strings(k));
        const bool deleted =
            std::any_of(records.begin(), records.end(), [&](const rMessage& record) {
                return record.DeleteFlag && SameTextAscii(record.Sender, address);
            });
        if (address.empty() || deleted || Services_.Whitelist->WhitelistContains(address))
            ResponseList_->Delete(k);
    }
    if (ResponseList_->Count() == 0)
        return false;
    // The recruitment message lives in the program folder unless the user
    // chose a file elsewhere.
    std::string file = Settings().RecruitFile;
    if (file.empty())
        file = "recruit-1.txt";
    file = PathInFolder(Services_.AppFolder, file);
    std::error_code ec;
    if (!std::filesystem::exists(file, ec) && Settings().ResponseMessages == rmRecruit) {
        // The box names the file, so the user knows what to write where.
        Tell(rq::ShowMessage{PopTexts::NoRecruitFile(file)});
        Services_.Notes->ResponseMessagesOff();
        return false;
    }
    // A sender at work already answers at once: these senders wait for a
    // later session.
    TResponseBatch batch;
    for (int k = 0; k < ResponseList_->Count(); ++k)
        batch.Senders.push_back(ResponseList_->Strings(k));
    batch.SmtpHost = Account_->SmtpHost;
    // The provider's own SMTP port, where the account's mail goes out: port
    // 25 is often blocked, and providers take authenticated mail elsewhere.
    batch.Port = Account_->OldSmtpPort > 0 ? Account_->OldSmtpPort : 25;
    batch.SmtpSecurity = Account_->SmtpSecurity;
    batch.CaFile = Account_->CaFilePath(Services_.AppFolder);
    batch.OwnAddress = Account_->EmailAddress;
    batch.Account = Account_->Serial;
    batch.Credentials = Login_;
    batch.HoldDays = Settings().Holdtime;
    batch.MessageFile = file;
    batch.MsgType = Settings().RecruitMsgType;
    batch.Challenge = Settings().ResponseMessages == rmChallenge;
    batch.MaxPerHour = Settings().ChallengesPerHour;
    ResponsesId_ = Ask(rq::SendResponses{std::move(batch)});
    return true;
}
