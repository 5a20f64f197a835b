#pragma once
// The records of the messages that wait on the provider, the counters of a
// scan, and the account's saved records in "<account>.pvw".

#include "client/session/uAccountRecord.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One waiting message.
struct rMessage {
    // Address from the "From:" header, or "NOADDRESS".
    std::string Sender;
    // The provider's unique id (UIDL).
    std::string UniqueId;
    // The "Subject:" text after its first blank, not decoded.
    std::string Subject;
    // 0: not good; otherwise the number in the good-mail view (1..G).
    std::int32_t DisplayNumber = 0;
    // Octets, from the LIST reply.
    std::int32_t Size = 0;
    // The class letter; a blank until the message is classified.
    char Class = ' ';
    // Delete the message on the provider at the end of the session.
    bool DeleteFlag = false;
    // The user closed the preview window with this record in it.
    bool Seen = false;

    bool operator==(const rMessage&) const = default;
};

// TDynamicMessageArray and TSharedMessages (uAccountRecord.h): the records
// of a scan, handed around by a shared pointer.

// The waiting messages of one session and the counters the mail program's
// view is built from.
class TMessageList {
public:
    TMessageList() : Records(std::make_shared<TDynamicMessageArray>()) {}

    // The LIST reply lines ("number size"), in message order.
    std::vector<std::string> Lines;
    // One record per message, index = server number - 1. Never null.
    TSharedMessages Records;
    int Counted = 0;
    int GoodCount = 0;
    int BadCount = 0;
    // Byte sums are 64 bits wide: a mailbox may hold more than 2 GB.
    std::int64_t TotalBytes = 0;
    std::int64_t GoodBytes = 0;
    std::int64_t BadBytes = 0;
    // Index of the message being scanned.
    int Current = 0;
    // Unique ids from the UIDL reply, in message order.
    std::vector<std::string> UniqueIds;

    // The size the LIST reply gave message index (0-based); -1 when unknown.
    int ListedSize(int index) const;

    // Empties the listing lines and the records and zeroes the counters, for
    // a new scan. The records get a fresh array, so whoever still holds the
    // old one (a preview window) keeps it as it was.
    void Reset();
    // The record at index, growing the array as needed.
    rMessage& Record(int index);
    // Counts again in server order; good messages are numbered 1..G, and a
    // message marked for deletion is never good.
    void Recount();
};

// File names from an account name: the characters that could leave the
// program folder or trouble a file name (":", " ", ".", "/", "\") removed.
std::string StampCacheFileName(const std::string& accountName);
std::string PreviewFileName(const std::string& accountName);

// One ".pvw" line (without its line end) for a record, and the reverse.
// A record with an empty sender or a blank class has no line: the result is
// empty. ParsePreviewLine raises ECorvessa (or EConvertError) naming what is
// wrong.
std::string FormatPreviewLine(const rMessage& record);
rMessage ParsePreviewLine(const std::string& line);
// The records of a whole file's text; raises on the first bad line.
TDynamicMessageArray ParsePreviewText(const std::string& text);

// When records holds no saved records (null or empty), reads the account's
// ".pvw" file from the program folder into a new array. A file that cannot
// be read is reported and left; one that holds any bad line (or NUL bytes,
// or is too large) is set aside as damaged and reported. Either way records
// stays as it was, so the messages are read again. Returns true when
// records were loaded.
bool LoadPreviewRecords(const std::string& accountName, TSharedMessages& records);
// Writes the records to the account's ".pvw" file, or deletes the file when
// there are none. A file that cannot be created is skipped silently; a
// failure while writing goes to the error log. Something that is no file
// at the path (a folder, a FIFO) is reported (once) and left alone.
void WritePreviewRecords(const std::string& accountName, const TSharedMessages& records);
