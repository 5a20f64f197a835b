#include "client/incoming/uPopData3Records.h"

#include "client/responses/uStringListFix.h"
#include "platform/AppFolder.h"
#include "platform/AtomicFile.h"
#include "platform/DamagedFile.h"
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

// A parser's complaint for the error log: it quotes the line, which may be
// anything, so control characters are masked and it is cut short.
std::string LogExcerpt(const std::string& text) {
    constexpr size_t kMax = 160;
    std::string out = text.substr(0, kMax);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return text.size() > kMax ? out + "..." : out;
}

const char kWhileUnreadable[] =
    "the waiting messages are read again at every scan while it is there";

// The records file's kind; check keeps the records it parsed, so the text
// is parsed once.
TDataFileKind PreviewKind(TDynamicMessageArray* parsed = nullptr) {
    TDataFileKind kind;
    if (parsed)
        kind.Check = [parsed](const std::string& text) {
            const std::vector<std::string> lines = SplitTextLines(text);
            for (size_t i = 0; i < lines.size(); ++i) {
                if (lines[i].empty())
                    continue;
                try {
                    parsed->push_back(ParsePreviewLine(lines[i]));
                } catch (const std::exception& e) {
                    parsed->clear();
                    return "line " + std::to_string(i + 1) + " is no message record (" +
                           LogExcerpt(e.what()) + ")";
                }
            }
            return std::string();
        };
    kind.WhileUnreadable = kWhileUnreadable;
    kind.WhenSetAside = "The waiting messages are read again.";
    return kind;
}

// Is something at path that must be neither removed nor replaced? Not a
// file (a folder, a FIFO): reported as its read reports it. A file the last
// read could not read (no permission, a read error): read again, in case
// the user has put it right.
bool LeaveAlone(const std::string& path) {
    if (const std::string problem = DataFileProblem(path); !problem.empty()) {
        ReportDataFileProblem(path,
                              "Cannot read " + path + ": " + problem + "; " + kWhileUnreadable);
        return true;
    }
    if (!DataFileBlocked(path))
        return false;
    std::string text;
    TDynamicMessageArray ignored;
    return ReadDataFileChecked(path, text, PreviewKind(&ignored)).Blocked();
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
    const std::string path = JoinPath(AppFolder(), PreviewFileName(accountName));
    std::string text;
    TDynamicMessageArray parsed;
    if (ReadDataFileChecked(path, text, PreviewKind(&parsed)).State != TDataFileState::dfRead)
        return false;
    records = std::make_shared<TDynamicMessageArray>(std::move(parsed));
    return true;
}

void WritePreviewRecords(const std::string& accountName, const TSharedMessages& records) {
    std::string folder = AppFolder();
    std::string path = JoinPath(folder, PreviewFileName(accountName));
    if (LeaveAlone(path))
        return;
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
    const std::string text = JoinTextLines(lines);
    // A file its reader would set aside as too large is not written: the
    // records stay in memory, and after a restart the messages are read
    // again, as they would be.
    if (text.size() > kMaxDataFileSize) {
        ReportDataFileProblem(path, "file write error on: " + path +
                                        " (the records would make it larger than its reader "
                                        "accepts; they are kept in memory only)");
        return;
    }
    std::string error;
    if (!WriteFileAtomically(path, text, &error))
        WriteErrorLog("file write error on: " + path + " (" + error + ")");
    else
        ClearDataFileReport(path);
}
