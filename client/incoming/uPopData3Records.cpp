#include "client/incoming/uPopData3Records.h"

#include "client/responses/uStringListFix.h"
#include "platform/AppFolder.h"
#include "platform/AtomicFile.h"
#include "platform/ErrorLog.h"
#include "platform/Exceptions.h"
#include "shared/uRZUtil.h"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Stands in for a double quote inside a quoted text of a ".pvw" line.
constexpr char kQuoteStandIn = '\x1F';

std::string QuoteText(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"')
            c = kQuoteStandIn;
        else if (c == '\r' || c == '\n')
            c = ' '; // a line break would split the record and spoil the whole file
        out += c;
    }
    out += '"';
    return out;
}

// A number (0 is false, any other true) or the words True and False.
bool ParseBool(const std::string& text) {
    if (SameTextAscii(text, "true"))
        return true;
    if (SameTextAscii(text, "false"))
        return false;
    try {
        return StrToInt(text) != 0;
    } catch (const EConvertError&) {
        throw EConvertError("'" + text + "' is not a valid boolean value");
    }
}

bool FolderWritable(const std::string& folder) {
    return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

// Whether a new file can take the place of path: the folder must take new
// files and an existing file must not be read-only.
bool CanCreate(const std::string& folder, const std::string& path) {
    if (!FolderWritable(folder))
        return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return true;
    return (st.st_mode & 0222) != 0 && ::access(path.c_str(), W_OK) == 0;
}

} // namespace

void TMessageList::Reset() {
    Lines.clear();
    Records = std::make_shared<TDynamicMessageArray>();
    Counted = GoodCount = BadCount = 0;
    TotalBytes = GoodBytes = BadBytes = 0;
    Current = 0;
}

rMessage& TMessageList::Record(int index) {
    if (index < 0)
        throw EListError("List index out of bounds (" + std::to_string(index) + ")");
    if (static_cast<size_t>(index) >= Records->size())
        Records->resize(static_cast<size_t>(index) + 1);
    return (*Records)[static_cast<size_t>(index)];
}

int TMessageList::ListedSize(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= Lines.size())
        return -1;
    const std::string& line = Lines[static_cast<size_t>(index)];
    const size_t blank = line.find(' ');
    int size = -1;
    if (blank == std::string::npos || !ParseDecimalInt(line.substr(blank + 1), size))
        return -1;
    return size;
}

void TMessageList::Recount() {
    Counted = GoodCount = BadCount = 0;
    TotalBytes = GoodBytes = BadBytes = 0;
    for (rMessage& record : *Records) {
        ++Counted;
        TotalBytes += record.Size;
        if (record.DeleteFlag)
            record.DisplayNumber = 0;
        if (record.DisplayNumber != 0) {
            ++GoodCount;
            record.DisplayNumber = GoodCount;
            GoodBytes += record.Size;
        } else {
            ++BadCount;
            BadBytes += record.Size;
        }
    }
}

std::string StampCacheFileName(const std::string& accountName) {
    std::string key = TrimText(RemoveChars(accountName, ".:/\\"));
    return RemoveChars(key, ": .") + ".vmg";
}

std::string PreviewFileName(const std::string& accountName) {
    // "/" and "\" go too: an account name must never reach a file outside
    // the program folder.
    return RemoveChars(accountName, ": ./\\") + ".pvw";
}

std::string FormatPreviewLine(const rMessage& record) {
    if (record.Sender.empty() || record.Class == ' ' || record.Class == '\0')
        return {};
    return QuoteText(record.Sender) + "," + QuoteText(record.UniqueId) + "," +
           QuoteText(record.Subject) + "," + std::to_string(record.DisplayNumber) + "," +
           std::to_string(record.Size) + "," + std::string(1, record.Class) + "," +
           (record.DeleteFlag ? "-1" : "0") + "," + (record.Seen ? "-1" : "0");
}

rMessage ParsePreviewLine(const std::string& line) {
    size_t pos = 0;
    auto quoted = [&](const char* what) {
        size_t open = line.find('"', pos);
        size_t close = open == std::string::npos ? open : line.find('"', open + 1);
        if (close == std::string::npos)
            throw ECorvessa(std::string("preview record without a quoted ") + what + ": " + line);
        size_t comma = line.find(',', close + 1);
        if (comma == std::string::npos)
            throw ECorvessa(std::string("preview record ends after the ") + what + ": " + line);
        std::string text = line.substr(open + 1, close - open - 1);
        for (char& c : text)
            if (c == kQuoteStandIn)
                c = '"';
        pos = comma + 1;
        return text;
    };
    auto field = [&](const char* what) {
        size_t comma = line.find(',', pos);
        if (comma == std::string::npos)
            throw ECorvessa(std::string("preview record ends at the ") + what + ": " + line);
        std::string text = line.substr(pos, comma - pos);
        pos = comma + 1;
        return text;
    };
    rMessage record;
    record.Sender = quoted("sender");
    record.UniqueId = quoted("unique id");
    record.Subject = quoted("subject");
    record.DisplayNumber = StrToInt(field("display number"));
    record.Size = StrToInt(field("size"));
    std::string cls = field("class");
    record.Class = cls.empty() ? 'X' : cls[0];
    record.DeleteFlag = ParseBool(field("delete flag"));
    record.Seen = ParseBool(line.substr(pos));
    return record;
}

TDynamicMessageArray ParsePreviewText(const std::string& text) {
    TDynamicMessageArray records;
    for (const std::string& line : SplitTextLines(text))
        if (!line.empty())
            records.push_back(ParsePreviewLine(line));
    return records;
}

bool LoadPreviewRecords(const std::string& accountName, TSharedMessages& records) {
    if (records && !records->empty())
        return false;
    std::string name = PreviewFileName(accountName);
    std::string path = JoinPath(AppFolder(), name);
    std::string text;
    if (ReadDataFileOrLog(path, text) != TReadStatus::rsRead)
        return false;
    try {
        records = std::make_shared<TDynamicMessageArray>(ParsePreviewText(text));
        return true;
    } catch (const std::exception& e) {
        WriteErrorLog(name + ": " + e.what());
        return false;
    }
}

void WritePreviewRecords(const std::string& accountName, const TSharedMessages& records) {
    std::string folder = AppFolder();
    std::string path = JoinPath(folder, PreviewFileName(accountName));
    if (!records || records->empty()) {
        std::error_code ec;
        fs::remove(path, ec);
        return;
    }
    // A file that cannot be created (read-only, or a folder that takes no
    // files) is skipped without a word: this runs after every scan, and the
    // records stay in memory.
    if (!CanCreate(folder, path))
        return;
    std::vector<std::string> lines;
    for (const rMessage& record : *records) {
        std::string line = FormatPreviewLine(record);
        if (!line.empty())
            lines.push_back(std::move(line));
    }
    std::string error;
    if (!WriteFileAtomically(path, JoinTextLines(lines), &error))
        WriteErrorLog("file write error on: " + path + " (" + error + ")");
}
