// The mailbox as the mail program sees it: only the messages of the
// current view, numbered 1.. without gaps. Commands are renumbered from the
// mail program's numbers to the provider's, listings back, and STAT counts
// only what is shown.
#include "client/incoming/uPopData3Session.h"

#include "shared/uRZUtil.h"

#include <cstdint>

namespace {

// A block's lines, without their line ends.
std::vector<std::string> BlockLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        pos = end + 1;
    }
    return lines;
}

std::string JoinCrLf(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            out += "\r\n";
        out += lines[i];
    }
    return out;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A message number as the peer wrote it; 0 for anything that is none.
int MessageNumber(const std::string& word) {
    int n = 0;
    return ParseDecimalInt(word, 0, INT32_MAX, n) ? n : 0;
}

} // namespace

int TPopSession::MapToServer(int n) const {
    const TDynamicMessageArray& records = *MessageList_.Records;
    switch (View().ViewFilter()) {
    case vfAll:
        return n;
    case vfGood:
        if (n <= 0)
            return 0;
        for (size_t i = 0; i < records.size(); ++i)
            if (records[i].DisplayNumber == n)
                return static_cast<int>(i) + 1;
        return 0;
    case vfBad: {
        int bad = 0;
        for (size_t i = 0; i < records.size() && n > 0; ++i)
            if (records[i].DisplayNumber == 0 && ++bad == n)
                return static_cast<int>(i) + 1;
        return 0;
    }
    }
    return 0;
}

int TPopSession::MapToClient(int n) const {
    const TDynamicMessageArray& records = *MessageList_.Records;
    if (n < 1 || static_cast<size_t>(n) > records.size())
        return 0;
    const rMessage& record = records[static_cast<size_t>(n) - 1];
    switch (View().ViewFilter()) {
    case vfAll:
        return n;
    case vfGood:
        return record.DisplayNumber;
    case vfBad: {
        if (record.DisplayNumber != 0)
            return 0;
        int bad = 0;
        for (int i = 0; i < n; ++i)
            if (records[static_cast<size_t>(i)].DisplayNumber == 0)
                ++bad;
        return bad;
    }
    }
    return 0;
}

std::string TPopSession::RewriteCommand(const std::string& line) {
    const std::string text = TrimTrailingLineBreaks(line);
    switch (CmdIndex_) {
    case ciList:
    case ciUidl:
    case ciRetr:
    case ciDele:
    case ciTop:
        return RenumberCommand(text) + "\r\n";
    default:
        return text + "\r\n";
    }
}

std::string TPopSession::RenumberCommand(const std::string& text) {
    const size_t blank = text.find(' ');
    if (blank == std::string::npos || blank + 1 >= text.size() || !IsDigit(text[blank + 1]))
        return text;
    const std::string word = text.substr(0, blank);
    std::string rest = text.substr(blank + 1), number;
    NextToken(rest, ' ', number);
    const int server = MapToServer(MessageNumber(number));
    // The subject marking needs to know which message comes back.
    RetrievedMessage_ = server;
    return word + " " + std::to_string(server) + (rest.empty() ? std::string() : " " + rest);
}

std::string TPopSession::RewriteReply(std::string block) {
    if (State_ != psTransaction || CmdIndex_ == kPassThrough || Closing())
        return block;
    // The subject marking looks at whole header lines, blank line included.
    // A TOP reply is the same message to the mail program (some read with
    // TOP alone), so it is marked alike.
    if (CmdIndex_ == ciRetr || CmdIndex_ == ciTop)
        return MarkRetrieved(std::move(block));
    const size_t cut = block.find_last_not_of("\r\n");
    const std::string text = cut == std::string::npos ? std::string() : block.substr(0, cut + 1);
    const std::string ends = block.substr(text.size());
    std::string result;
    switch (CmdIndex_) {
    case ciStat:
        result = StatReply(text);
        break;
    case ciList:
    case ciUidl:
        result = ListingReply(text);
        // A block of hidden lines only is not relayed at all.
        if (result.empty())
            return std::string();
        break;
    case ciRset:
        RescanDue_ = true;
        DeletedByMailProgram_.clear();
        result = text;
        break;
    case ciDele:
        // The mail program's view no longer holds the message, as the
        // provider's no longer does; its number stays its own.
        if (text.rfind("+OK", 0) == 0 && RetrievedMessage_ > 0)
            DeletedByMailProgram_.insert(RetrievedMessage_);
        result = text;
        break;
    default:
        result = text;
        break;
    }
    return result + ends;
}

std::string TPopSession::StatReply(const std::string& text) {
    if (View().PreviewStage() != pvIdle || Closing())
        return "+OK 0 0";
    const std::string word = text.substr(0, text.find(' '));
    if (word.empty() || word[0] != '+')
        return text;
    std::string result = text;
    const TViewFilter view = View().ViewFilter();
    if (view != vfAll) {
        // What the view shows, less what the mail program has deleted in
        // this session (RFC 1939: those are not counted).
        int count = 0;
        std::int64_t bytes = 0;
        const TDynamicMessageArray& records = *MessageList_.Records;
        for (size_t i = 0; i < records.size(); ++i) {
            const bool good = records[i].DisplayNumber != 0;
            if (good != (view == vfGood) ||
                DeletedByMailProgram_.count(static_cast<int>(i) + 1) > 0)
                continue;
            ++count;
            bytes += records[i].Size;
        }
        result = word + " " + std::to_string(count) + " " + std::to_string(bytes);
    }
    if (TrayGoodCount() > 0)
        Tray().ShowGoodWaiting();
    else
        Tray().ShowNormal();
    return result;
}

// LIST and UIDL replies, with one message or all of them: the provider's
// numbers become the mail program's, and hidden messages are dropped.
std::string TPopSession::ListingReply(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : BlockLines(text)) {
        if (line.empty())
            continue;
        if (line[0] == '-') {
            out.push_back(line);
            continue;
        }
        if (line == ".") {
            out.push_back(line);
            break;
        }
        std::string prefix;
        std::string rest = line;
        if (line.substr(0, line.find(' ')) == "+OK") {
            if (line == "+OK") {
                out.push_back(line);
                continue;
            }
            prefix = "+OK ";
            rest = line.substr(line.find(' ') + 1);
        }
        const size_t blank = rest.find(' ');
        if (rest.empty() || !IsDigit(rest[0]) || blank == std::string::npos) {
            out.push_back(prefix + rest);
            continue;
        }
        const int shown = MapToClient(MessageNumber(rest.substr(0, blank)));
        if (shown == 0) {
            if (!prefix.empty())
                out.push_back(prefix);
            continue;
        }
        out.push_back(prefix + std::to_string(shown) + rest.substr(blank));
    }
    return JoinCrLf(out);
}
