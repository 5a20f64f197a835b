// Classification of the waiting messages: the header scan of each TOP
// reply, the checks on records kept from an earlier scan, the passes over
// all messages after the scan, and the marks on retrieved messages.
//
// The scan reads what every rule needs: the record starts with the reply's
// "+OK" (class "B", the size from LIST, the unique id), "Subject:" and
// "From:" fill it, the blank line ends the headers, "." ends the message
// and "-ERR" aborts the scan. The decision table that turns headers into a
// class plugs in at EndOfHeaders and OtherHeader; until it does, a new
// message stays "B" (not shown in the good-mail view) and only the
// whitelist pass makes a message good.
#include "client/incoming/uPopData3Session.h"

#include "client/responses/uSentlist.h"
#include "shared/uRZUtil.h"

#include <string_view>

namespace {

// Header names ignore letter case.
bool HasHeaderName(std::string_view line, std::string_view name) {
    if (line.size() < name.size())
        return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (LowerCharAscii(line[i]) != LowerCharAscii(name[i]))
            return false;
    return true;
}

// Without the blanks and control characters at either end.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ')
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ')
        text.remove_suffix(1);
    return text;
}

} // namespace

void TPopSession::ClearScanState() {
    CurFrom_.clear();
    CurKey_.clear();
    CurSubject_.clear();
    SubjectSeen_ = FromSeen_ = StampGood_ = InBody_ = IsBounce_ = IsReturnPost_ = Decided_ = false;
}

// One line of the TOP reply of the message being scanned.
void TPopSession::HeaderScanLine(std::string_view line) {
    Log(line);
    if (line == ".") {
        TopDone_ = true;
        return;
    }
    if (Decided_ && SubjectSeen_ && FromSeen_)
        return;
    if (InBody_)
        return; // the body lines of a delivery failure are the classification's
    if (line.empty()) {
        EndOfHeaders();
        return;
    }
    if (HasHeaderName(line, "Subject:")) {
        const size_t blank = line.find(' ');
        CurSubject_.assign(blank == std::string_view::npos ? std::string_view()
                                                           : line.substr(blank + 1));
        MessageList_.Record(MessageList_.Current).Subject = CurSubject_;
        SubjectSeen_ = true;
        return;
    }
    // "FROM:" names the sender too.
    if (HasHeaderName(line, "From:")) {
        ParseSender(line);
        return;
    }
    if (line.substr(0, 3) == "+OK") {
        const int i = MessageList_.Current;
        rMessage record;
        record.Class = 'B';
        const std::string& listing = MessageList_.Lines.at(static_cast<size_t>(i));
        int size = 0;
        if (ParseDecimalInt(listing.substr(listing.find(' ') + 1), size))
            record.Size = size;
        if (static_cast<size_t>(i) < MessageList_.UniqueIds.size())
            record.UniqueId = MessageList_.UniqueIds[static_cast<size_t>(i)];
        ++MessageList_.Counted;
        MessageList_.Record(i) = record;
        return;
    }
    if (line.substr(0, 4) == "-ERR") {
        Abort(); // the messages not yet read keep no record
        return;
    }
    // Stamp, return-post and delivery-failure headers are examined here.
}

// The sender's address from a "From:" line: the text in angle brackets,
// else the first word; "NOADDRESS" when it holds no "@".
void TPopSession::ParseSender(std::string_view line) {
    CurFrom_.clear();
    std::string_view value = Trimmed(line.substr(line.find(':') + 1));
    if (const size_t open = value.find('<'); open != std::string_view::npos) {
        const size_t close = value.find('>', open + 1);
        value = value.substr(open + 1, close == std::string_view::npos ? close : close - open - 1);
    }
    // The first word, without angle brackets.
    value = Trimmed(value.substr(0, value.find_first_of(std::string_view(" \0", 2))));
    std::string word(value);
    std::erase_if(word, [](char c) { return c == '<' || c == '>'; });
    if (word.find('@') != std::string::npos) {
        CurFrom_ = std::move(word);
        FromSeen_ = true;
    } else {
        CurFrom_ = "NOADDRESS";
    }
    MessageList_.Record(MessageList_.Current).Sender = CurFrom_;
}

// The blank line after the headers: the message's class is decided.
void TPopSession::EndOfHeaders() {
    InBody_ = true;
    if (!IsBounce_)
        FromSeen_ = SubjectSeen_ = Decided_ = true; // the rest of the reply is not read
}

// A record kept from an earlier scan, taken over for its message.
void TPopSession::CheckReusedRecord(rMessage& /*record*/) {}

// After the verify step, over all messages: the to-delete list.
void TPopSession::ToDeletePass() {}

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

// The reply to RETR, one block of whole lines at a time. The marks on the
// subject line are the classification's; the message goes as it is, and
// once its headers have ended the rest of the reply passes without a look.
std::string TPopSession::MarkRetrieved(std::string block) {
    size_t pos = 0;
    while (pos < block.size()) {
        size_t end = block.find('\n', pos);
        if (end == std::string::npos)
            break;
        const size_t length = end - pos - (end > pos && block[end - 1] == '\r' ? 1 : 0);
        if (length == 0) {
            RetrHeadersDone_ = true;
            CmdIndex_ = kPassThrough;
            break;
        }
        pos = end + 1;
    }
    return block;
}
