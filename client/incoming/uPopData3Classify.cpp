// Classification of the waiting messages: the header scan of each TOP
// reply, the checks on records kept from an earlier scan, the passes over
// all messages after the scan, and the marks on retrieved messages.
//
// The scan reads the headers of a message one whole header at a time (a
// folded header together with its continuation lines): the record starts
// with the reply's "+OK" (class "B", the size from LIST, the unique id),
// "Subject:" and "From:" fill it, a stamp or return-post header is checked
// with the stamp server, and the blank line after the headers decides the
// class, the display number, the delete flag and whether the sender is
// answered. In challenge mode the first body lines of a delivery failure
// tell whose challenge came back.
#include "client/incoming/uPopData3Session.h"

#include "client/incoming/uPopData3StampCache.h"
#include "client/responses/uChallengeToken.h"
#include "client/responses/uSentlist.h"
#include "client/responses/uStringListFix.h"
#include "shared/uRZUtil.h"

#include <algorithm>
#include <string_view>

namespace {

// Header names, and the texts that name a delivery failure, ignore letter
// case. A text shorter than the prefix does not begin with it: a subject
// "Mail" is no delivery failure.
bool BeginsWith(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (LowerCharAscii(text[i]) != LowerCharAscii(prefix[i]))
            return false;
    return true;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Without the blanks and control characters at either end.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ')
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ')
        text.remove_suffix(1);
    return text;
}

// The value of a header: the text after its first ":", trimmed.
std::string_view HeaderValue(std::string_view header) {
    const size_t colon = header.find(':');
    return colon == std::string_view::npos ? std::string_view() : Trimmed(header.substr(colon + 1));
}

// A header that says a program sent the message, or a list distributed it.
bool IsAutomaticHeader(std::string_view header) {
    if (BeginsWith(header, "List-Id:") || BeginsWith(header, "List-Unsubscribe:"))
        return true;
    if (BeginsWith(header, "Auto-Submitted:")) {
        // "no", perhaps with parameters, is the only value a person sends.
        std::string_view value = HeaderValue(header);
        value = Trimmed(value.substr(0, value.find(';')));
        return !(value.size() == 2 && BeginsWith(value, "no"));
    }
    if (BeginsWith(header, "Precedence:")) {
        const std::string value = LowerCaseAscii(std::string(HeaderValue(header)));
        return value == "bulk" || value == "list" || value == "junk";
    }
    return false;
}

// A sender that is a mail system, not a person.
bool IsMailSystem(const std::string& sender) {
    return BeginsWith(sender, "mailer-daemon") || BeginsWith(sender, "postmaster");
}

// The first blank-separated word.
std::string_view FirstWord(std::string_view text) {
    size_t end = 0;
    while (end < text.size() && !IsBlank(text[end]))
        ++end;
    return text.substr(0, end);
}

} // namespace

void TPopSession::ClearScanState() {
    CurFrom_.clear();
    CurKey_.clear();
    CurSubject_.clear();
    CurReplyIds_.clear();
    SubjectSeen_ = FromSeen_ = StampGood_ = InBody_ = IsBounce_ = IsReturnPost_ = Decided_ = false;
    TopStatusSeen_ = HeaderOpen_ = AutomaticMail_ = Unverified_ = false;
    Header_.clear();
}

// One line of the TOP reply of the message being decided (the reply ends
// with ".").
void TPopSession::HeaderScanLine(std::string_view line) {
    Log(line);
    if (line == ".") {
        FlushHeader();
        return;
    }
    if (!TopStatusSeen_) {
        // Only the status line starts or refuses the message: a header
        // line that reads "-ERR" does not end the scan.
        TopStatusSeen_ = true;
        if (line.substr(0, 3) == "+OK") {
            const int i = MessageList_.Current;
            rMessage record;
            record.Class = 'B';
            record.Size = std::max(0, MessageList_.ListedSize(i));
            if (static_cast<size_t>(i) < MessageList_.UniqueIds.size())
                record.UniqueId = MessageList_.UniqueIds[static_cast<size_t>(i)];
            ++MessageList_.Counted;
            MessageList_.Record(i) = record;
        } else {
            // The message cannot be read now: the mailbox is not known
            // whole, so nothing of it may be decided.
            ScanFails("the mail server did not give the headers of message " +
                      std::to_string(MessageList_.Current + 1) + ": " + ShownReply(line));
        }
        return;
    }
    // The reply's lines are dot-stuffed.
    if (line.substr(0, 2) == "..")
        line.remove_prefix(1);
    if (!InBody_ && HeaderOpen_ && !line.empty() && IsBlank(line.front())) {
        // A folded header goes on; a header beyond any sensible length is
        // not read further.
        if (Header_.size() < kMaxLine)
            Header_.append(line);
        return;
    }
    FlushHeader();
    if (InBody_) {
        if (IsBounce_)
            BodyLine(line);
        return;
    }
    // The end of the headers is decided whatever came before it: a
    // delivery failure that named its challenged sender early still gets
    // its class there.
    if (line.empty()) {
        EndOfHeaders();
        return;
    }
    if (Decided_ && SubjectSeen_ && FromSeen_)
        return;
    Header_.assign(line);
    HeaderOpen_ = true;
}

// The header read so far is whole.
void TPopSession::FlushHeader() {
    if (!HeaderOpen_)
        return;
    HeaderOpen_ = false;
    const std::string header = std::exchange(Header_, std::string());
    if (Decided_ && SubjectSeen_ && FromSeen_)
        return;
    ScanHeader(header);
}

void TPopSession::ScanHeader(std::string_view header) {
    if (IsAutomaticHeader(header))
        AutomaticMail_ = true;
    if (BeginsWith(header, "Subject:")) {
        // The text after the colon, without the blank that follows it.
        std::string_view text = header.substr(8);
        if (!text.empty() && IsBlank(text.front()))
            text.remove_prefix(1);
        CurSubject_.assign(text);
        CurrentRecord().Subject = CurSubject_;
        SubjectSeen_ = true;
        return;
    }
    // The ids of the messages it answers: a challenge's token may be there.
    if (BeginsWith(header, "In-Reply-To:") || BeginsWith(header, "References:")) {
        if (CurReplyIds_.size() < kMaxLine)
            CurReplyIds_.append(" ").append(HeaderValue(header));
        return;
    }
    // "FROM:" names the sender too.
    if (BeginsWith(header, "From:")) {
        ParseSender(header);
        return;
    }
    if (BeginsWith(header, "x-Failed-Recipients")) {
        if (!StampGood_ && Settings().ResponseMessages == rmChallenge)
            FailedRecipients(header);
        return;
    }
    // The stamp and return-post headers are known by their exact names.
    const std::string_view name = header.substr(0, header.find(':'));
    const bool stamp = name == "x-CORVESSA";
    const bool returnPost = name == "x-KVZReturnPost";
    if (!stamp && !returnPost)
        return;
    // A second header of the kind asks the stamp server nothing more.
    if ((stamp && StampGood_) || (returnPost && IsReturnPost_))
        return;
    const int result = CheckStamp(std::string(HeaderValue(header)));
    if (result == kStampUnverified)
        Unverified_ = true;
    if (result != kStampConfirmed && result != kStampCommercial)
        return; // the other rules decide
    rMessage& record = CurrentRecord();
    if (returnPost) {
        IsReturnPost_ = true;
        record.Class = 'R';
        return;
    }
    // A good stamp settles what an unchecked header of the same message
    // left open.
    Unverified_ = false;
    record.DisplayNumber = ++MessageList_.GoodCount;
    record.Class = result == kStampCommercial ? 'C' : 'G';
    Decided_ = StampGood_ = true;
}

// The sender's address from a "From:" line: the text in angle brackets,
// else the first word; "NOADDRESS" when it holds no "@".
void TPopSession::ParseSender(std::string_view line) {
    CurFrom_.clear();
    std::string_view value = HeaderValue(line);
    if (const size_t open = value.find('<'); open != std::string_view::npos) {
        const size_t close = value.find('>', open + 1);
        value = value.substr(open + 1, close == std::string_view::npos ? close : close - open - 1);
    }
    // The first word, without angle brackets.
    std::string word(Trimmed(FirstWord(Trimmed(value))));
    std::erase_if(word, [](char c) { return c == '<' || c == '>'; });
    if (word.find('@') != std::string::npos) {
        CurFrom_ = std::move(word);
        FromSeen_ = true;
    } else {
        CurFrom_ = "NOADDRESS";
    }
    CurrentRecord().Sender = CurFrom_;
}

// "x-Failed-Recipients:" of a delivery failure: the addresses that could
// not be reached, separated by commas.
void TPopSession::FailedRecipients(std::string_view line) {
    const size_t blank = line.find(' ');
    std::string_view rest =
        blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string address = LowerCaseAscii(std::string(Trimmed(rest.substr(0, comma))));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (!address.empty() && BounceMatch(address)) {
            Decided_ = true;
            return;
        }
    }
}

// One of the first body lines of a delivery failure: the first address in
// it may be a sender whose challenge came back.
void TPopSession::BodyLine(std::string_view line) {
    const size_t at = line.find('@');
    if (at == std::string_view::npos)
        return;
    const size_t blank = line.rfind(' ', at);
    const size_t start = blank == std::string_view::npos ? 0 : blank;
    std::string_view word = FirstWord(Trimmed(line.substr(start, 60)));
    word = word.substr(0, word.find('>'));
    if (const size_t open = word.find('<'); open != std::string_view::npos)
        word = word.substr(open + 1);
    const std::string address(Trimmed(word));
    if (BounceMatch(address)) {
        Decided_ = true;
        IsBounce_ = false; // no further body lines are read
    }
}

// Does the message answer this account's challenge to its sender? Only a
// reply that quotes the challenge's token, from the challenged address,
// and not from a program: an out-of-office reply quotes In-Reply-To and
// "Re:" too, and a spammer could forge a real person's address and have
// that person's auto-responder answer.
bool TPopSession::AnswersChallenge() const {
    return Services_.Tokens && !NeverAnswered() &&
           Services_.Tokens->Answers(Serial(), CurFrom_, CurSubject_, CurReplyIds_);
}

char TPopSession::UnknownSenderClass() const {
    const int handling = Settings().MsgHandling;
    if (handling == mhMarkAll || handling == mhNoFilter)
        return 'B';
    switch (Settings().ResponseMessages) {
    case rmRecruit:
        return 'a';
    case rmChallenge:
        return 'A';
    default:
        return 'B';
    }
}

// No person sent the message: a program, a list, a mail system, or a
// sender that has no address. Answering would write to somebody who never
// wrote (the sender of spam is forged), and providers block accounts that
// do that.
bool TPopSession::NeverAnswered() const {
    return AutomaticMail_ || IsBounce_ || CurFrom_.empty() || CurFrom_ == "NOADDRESS" ||
           IsMailSystem(CurFrom_);
}

// The unknown-sender class, except that mail nobody may be answered for (a
// program, a list, a mail system, no sender address) is "B": classes "A"
// and "a" are answered, also when a later session takes the message's
// record over.
char TPopSession::UnansweredClass() const {
    const char c = UnknownSenderClass();
    return (c == 'A' || c == 'a') && NeverAnswered() ? 'B' : c;
}

void TPopSession::GiveDisplayNumber(rMessage& record) {
    if (record.DisplayNumber == 0)
        record.DisplayNumber = ++MessageList_.GoodCount;
}

// Is the message being scanned a delivery-failure notice? With mark, a
// notice found by its sender or subject is shown as class "I".
bool TPopSession::BounceTest(bool mark) {
    if (CurFrom_.empty() || CurFrom_ == "NOADDRESS" || CurSubject_.empty())
        return false;
    rMessage& record = CurrentRecord();
    if (record.DeleteFlag)
        return true;
    const std::string_view subject = CurSubject_;
    const bool bounce =
        BeginsWith(subject, "Mail Delivery Failed") ||
        BeginsWith(subject, "Mail Delivery Failure") ||
        BeginsWith(subject, "Message Delivery Failure") ||
        BeginsWith(subject, "Delivery Status Notification") ||
        SameTextAscii(CurSubject_, "[Corvessa] Test Recruitment") ||
        SameTextAscii(CurSubject_, "Returned Mail: See transcript for details") ||
        BeginsWith(CurFrom_, "Postmaster") || BeginsWith(CurFrom_, "Mailer-Daemon") ||
        (BeginsWith(CurFrom_, "mailbounce") && BeginsWith(subject, "failure notice"));
    if (bounce && mark) {
        IsBounce_ = true;
        GiveDisplayNumber(record);
        record.Class = 'I';
    }
    return bounce;
}

// Does a delivery failure return a challenge of this account? Then the
// notice is deleted, and so is the held mail of the sender it names
// (unless the user keeps it).
bool TPopSession::BounceMatch(const std::string& address) {
    if (address.empty() || !Lists_->Contains(address))
        return false;
    // With "Display All (no filter)" nothing is deleted, now or later.
    if (Settings().NoDeleteBounce || Settings().MsgHandling == mhNoFilter) {
        for (rMessage& record : *MessageList_.Records)
            if (SameTextAscii(record.Sender, address))
                record.Class = 'B';
    } else {
        Lists_->MarkAndQueue(address);
    }
    rMessage& notice = CurrentRecord();
    notice.DeleteFlag = true;
    notice.Class = 'I';
    if (notice.DisplayNumber != 0) {
        notice.DisplayNumber = 0;
        --MessageList_.GoodCount;
    }
    return true;
}

// The blank line after the headers: the message's class is decided.
//
// Mail that the rules would delete only for want of a proper sender (the
// account's own address without a stamp, an address with "=", no address
// at all) is deleted only where the user chose to have bad mail deleted;
// in the other modes it is held like any other bad mail. A message whose
// stamp the central server confirmed is never deleted for a missing
// "From:". A message whose stamp could not be checked at all waits for the
// next session: it is neither shown as good nor deleted nor answered.
void TPopSession::EndOfHeaders() {
    rMessage& record = CurrentRecord();
    const bool deleteDoubtful = Settings().MsgHandling == mhDeleteBad;
    bool held = false, answered = false;
    if (!StampGood_ || IsReturnPost_) {
        BounceTest(true);
        if (Services_.Whitelist->WhitelistContains(CurFrom_)) {
            if (IsReturnPost_) {
                record.DeleteFlag = true;
            } else {
                record.Class = 'W';
                GiveDisplayNumber(record);
                StampGood_ = true;
            }
            Decided_ = true;
        } else if (Unverified_) {
            HoldUnverified(record);
            held = true;
        } else {
            const std::string sender = LowerCaseAscii(TrimText(CurFrom_));
            if ((sender.empty() || sender == "noaddress") && deleteDoubtful)
                record.DeleteFlag = true;
            const bool pending = Lists_->Contains(sender);
            if (!IsReturnPost_ && pending && AnswersChallenge()) {
                // The challenged sender's reply, from their own mailbox:
                // they are a correspondent from now on, their held mail
                // is shown in this session's whitelist pass, and the
                // answer itself is delivered (it may say something).
                Services_.Whitelist->WhitelistAdd(sender);
                Lists_->Remove(sender);
                record.Class = 'R';
                GiveDisplayNumber(record);
                answered = true;
                Decided_ = true;
            } else if (!IsReturnPost_) {
                if (pending && Lists_->AgeInDays(sender) > Settings().Holdtime) {
                    record.DeleteFlag = true;
                    Lists_->Remove(sender);
                } else {
                    record.Class = UnansweredClass();
                }
            } else if (pending) {
                // The answer to a challenge: its sender's mail is welcome
                // from now on; the answer itself is not delivered.
                Services_.Whitelist->WhitelistAdd(sender);
                Lists_->Remove(sender);
                record.DeleteFlag = true;
            } else {
                GiveDisplayNumber(record);
            }
        }
    }
    // A notice found above, or a message flagged for deletion, is not
    // answered; nor is a sender who has been answered already.
    if (!held && !answered && !StampGood_ && !IsReturnPost_ && !BounceTest(false) &&
        !Lists_->Contains(CurFrom_)) {
        const bool self =
            SameTextAscii(CurFrom_, Account_ ? Account_->EmailAddress : std::string()) ||
            CurFrom_.find('=') != std::string::npos;
        if (self) {
            record.Class = 'S';
            record.DeleteFlag = deleteDoubtful;
        } else {
            record.Class = UnansweredClass();
        }
        CurKey_ = "<" + CurFrom_ + ">" + CurSubject_;
        if (!self && !NeverAnswered())
            ResponseList_->Add(CurKey_);
    }
    InBody_ = true;
    if (!IsBounce_) {
        // No sender address; a confirmed stamp vouches for the message.
        if (!FromSeen_ && !StampGood_ && !held && deleteDoubtful)
            record.DeleteFlag = true;
        FromSeen_ = SubjectSeen_ = Decided_ = true; // the rest of the reply is not read
    }
}

// A message whose stamp could not be checked: it waits on the provider,
// unshown, unanswered, and is read and checked again next session.
void TPopSession::HoldUnverified(rMessage& record) {
    if (record.DisplayNumber != 0) {
        record.DisplayNumber = 0;
        --MessageList_.GoodCount;
    }
    record.Class = 'U';
    record.DeleteFlag = false;
    IsBounce_ = false;
    Decided_ = true;
}

// A reply that says the central server could not look the stamp up now
// (its store is away), not that the stamp is bad.
static bool IsOutageReply(const std::string& reply) {
    return reply.rfind("ERROR", 0) == 0 || reply.rfind("451", 0) == 0;
}

// An outcome that tells nothing of the stamp: the central server was away.
static bool IsOutage(const TServerOutcome& outcome) {
    return !outcome.Answered() || IsOutageReply(outcome.Reply);
}

// The stamps of message i that the cache does not vouch for go to be
// checked (each value once a scan). Only the exact header names count, as
// the classification reads them.
void TPopSession::CheckStamps(int i) {
    TScanned& scanned = Scanned_.at(static_cast<size_t>(i));
    std::string header;
    auto take = [&] {
        const std::string_view name = std::string_view(header).substr(0, header.find(':'));
        if (name == "x-CORVESSA" || name == "x-KVZReturnPost")
            scanned.Stamps.emplace_back(HeaderValue(header));
        header.clear();
    };
    for (size_t k = 1; k < scanned.Lines.size(); ++k) {
        std::string_view line = scanned.Lines[k];
        if (line.substr(0, 2) == "..")
            line.remove_prefix(1);
        if (line.empty())
            break; // the headers have ended
        if (IsBlank(line.front()) && !header.empty()) {
            if (header.size() < kMaxLine)
                header.append(line);
            continue;
        }
        take();
        header.assign(line);
    }
    take();
    for (const std::string& value : scanned.Stamps) {
        if (StampCache_->Confirmed(value) || StampAnswers_.count(value) || SkipValidation_ ||
            !Account_)
            continue;
        StampAnswers_[value] = TStampAnswer();
        ValidationQueue_.push_back(value);
    }
    SendValidations();
}

// Sends the waiting checks, as many as may be in flight. Once the central
// server has failed this session, the rest are not sent: each would wait
// as long again.
void TPopSession::SendValidations() {
    while (!ValidationQueue_.empty() &&
           static_cast<int>(ValidationIds_.size()) < kValidationsInFlight) {
        const std::string value = std::move(ValidationQueue_.front());
        ValidationQueue_.pop_front();
        if (ServerAway_ || SkipValidation_) {
            TStampAnswer& answer = StampAnswers_[value];
            answer.Known = true;
            answer.Outcome.Kind = TServerOutcome::okNoResponse;
            continue;
        }
        ValidationIds_[Ask(rq::ValidateStamp{value, Account_->EmailAddress})] = {value, Now()};
    }
}

void TPopSession::StampAnswered(const std::string& value, const TServerOutcome& outcome) {
    TStampAnswer& answer = StampAnswers_[value];
    answer.Known = true;
    answer.Outcome = outcome;
    if (IsOutage(outcome) && !ServerAway_ && !SkipValidation_) {
        // The user is asked once per session: "DON'T VALIDATE" has the
        // messages classified without their stamps, "TRY LATER" ends the
        // session with nothing deleted. Where nobody can be asked, the
        // messages wait unverified.
        ServerAway_ = true;
        QuestionWhy_ = outcome.Why.empty() ? "the Corvessa server could not validate a stamp: " +
                                                 outcome.Reply
                                           : outcome.Why;
        QuestionId_ = Ask(rq::AskBypassServer{TNoValidateWording::nwIncoming});
    }
    SendValidations();
    DecideInOrder();
}

void TPopSession::QuestionAnswered(const TSessionAnswer& answer) {
    QuestionId_ = 0;
    if (answer.Unasked) {
        // Nobody could be asked: the messages wait unverified.
    } else if (answer.Yes) {
        SkipValidation_ = true;
    } else {
        const std::string why = QuestionWhy_ + "; try again later";
        Tray().ShowMessageTip(AccountName_ + "- Process Verify Exception:" + "\r\n" + why);
        ScanFails(why);
        return;
    }
    SendValidations();
    DecideInOrder();
}

// What is known of a stamp value when its message is decided: in the cache,
// or the central server's answer of this scan.
int TPopSession::CheckStamp(const std::string& value) {
    if (StampCache_->Confirmed(value))
        return kStampConfirmed;
    if (SkipValidation_ || !Account_)
        return kStampUnchecked;
    const auto found = StampAnswers_.find(value);
    if (found == StampAnswers_.end() || !found->second.Known)
        return ServerAway_ ? kStampUnverified : kStampUnchecked;
    const TServerOutcome& outcome = found->second.Outcome;
    if (IsOutage(outcome))
        return kStampUnverified;
    if (outcome.Reply == "OK" || outcome.Reply == "CS") {
        StampCache_->AddConfirmed(value);
        return outcome.Reply == "OK" ? kStampConfirmed : kStampCommercial;
    }
    return kStampRefused;
}

// A record kept from an earlier scan, taken over for its message.
void TPopSession::CheckReusedRecord(rMessage& record) {
    if (record.Class != 'F' && Lists_->IsQueued(record.Sender))
        record.DeleteFlag = true;
    if (!record.DeleteFlag && Lists_->Contains(record.Sender) &&
        std::string_view("BCFGISW").find(record.Class) == std::string_view::npos)
        record.Class = 'P';
}

void TPopSession::ApplyToDelete(bool clear) {
    // A message whose stamp could not be checked waits for its check.
    for (rMessage& record : *MessageList_.Records)
        if (record.Class != 'F' && record.Class != 'U' && Lists_->IsQueued(record.Sender))
            record.DeleteFlag = true;
    // Serial 0 would empty the queue of every account.
    if (clear && Serial() != 0) {
        Lists_->ClearQueue(Serial());
        Lists_->SaveIfChanged();
    }
}

// Every hidden message from a whitelisted sender is shown, as "W"; the
// sender's challenge is answered by that.
void TPopSession::WhitelistPass() {
    TDynamicMessageArray& records = *MessageList_.Records;
    for (rMessage& record : records) {
        if (record.DisplayNumber != 0 || record.Class == 'R' || record.Sender.empty() ||
            !Services_.Whitelist->WhitelistContains(record.Sender))
            continue;
        record.DisplayNumber = ++MessageList_.GoodCount;
        record.Class = 'W';
        Lists_->Remove(record.Sender);
    }
}

// The reply to RETR, one block of whole lines at a time: the subject line
// gets the message's mark (or a marker header goes before it). Once the
// headers have ended the rest of the reply passes without a look, so a
// message of any size streams through.
std::string TPopSession::MarkRetrieved(std::string block) {
    const int handling = Settings().MsgHandling;
    const TDynamicMessageArray& records = *MessageList_.Records;
    if ((handling != mhDeleteBad && handling != mhHoldBad && handling != mhMarkAll) ||
        RetrievedMessage_ < 1 || static_cast<size_t>(RetrievedMessage_) > records.size()) {
        CmdIndex_ = kPassThrough;
        return block;
    }
    const rMessage& record = records[static_cast<size_t>(RetrievedMessage_) - 1];
    std::string out;
    size_t pos = 0;
    while (pos < block.size()) {
        size_t end = block.find('\n', pos);
        end = end == std::string::npos ? block.size() : end + 1;
        const std::string_view line(block.data() + pos, end - pos);
        const std::string_view body = LineBody(line);
        if (body.empty()) {
            // The headers have ended.
            CmdIndex_ = kPassThrough;
            out.append(block, pos);
            return out;
        }
        if (BeginsWith(body, "x-CORVESSA:")) {
            if (record.DisplayNumber == 0)
                RetrQuestionable_ = true;
            const size_t open = body.find('(');
            RetrTag_.clear();
            if (open != std::string_view::npos) {
                const size_t close = body.find(')', open + 1);
                RetrTag_.assign(body.substr(
                    open + 1, close == std::string_view::npos ? close : close - open - 1));
            }
        } else if (BeginsWith(body, "Subject:")) {
            out += MarkedSubject(body, record);
            out.append(line.substr(body.size()));
            pos = end;
            continue;
        }
        out.append(line);
        pos = end;
    }
    return out;
}

// The subject line with the message's mark, or the marker header and the
// subject line as it was.
std::string TPopSession::MarkedSubject(std::string_view line, const rMessage& record) {
    std::string mark;
    if (RetrQuestionable_)
        mark = " [Q] ";
    else if (!RetrTag_.empty() && record.Class == 'G')
        mark = " [" + RetrTag_ + "] ";
    else
        mark = std::string(" [") + record.Class + "] ";
    if (Settings().AddHeader)
        return "x-KVZMarker:" + (RetrQuestionable_ ? std::string(" [Q]") : mark) + "\r\n" +
               std::string(line);
    // Marks of an earlier retrieval or of another filter go.
    std::string text(line);
    for (const char* old : {"[G]", "[B]", "[Q]", "[C]", "[W]", "[I]", "[F]"})
        text = RemoveFirst(old, text);
    if (!RetrTag_.empty())
        text = RemoveFirst("[" + RetrTag_ + "]", text);
    std::string rest = text.substr(8);
    if (!rest.empty() && IsBlank(rest.front()))
        rest.erase(0, 1);
    return text.substr(0, 8) + mark + rest;
}
