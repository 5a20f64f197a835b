/*
 * Converts between stamps and their text forms: recipient lists as comma-separated text and back,
 * a 64-bit hash of a recipient list, and the reading of the older line-based state file into
 * stamps. SplitOn is the shared splitter: ReadTextStateFile uses it for lines, tab fields and
 * recipients, and SplitRecipients for stored lists.
 */
#include "tools/central-server/StampStore.h"

#include "platform/AtomicFile.h"

#include <set>

std::vector<std::string> SplitOn(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(separator, start);
        // At the last part end is npos, so substr takes the rest; "a,,b" gives "a", "", "b", and
        // empty text gives one empty part.
        parts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

std::string JoinRecipients(const std::vector<std::string>& recipients) {
    std::string text;
    for (const std::string& r : recipients) {
        if (!text.empty())
            text += ',';
        text += r;
    }
    return text;
}

std::vector<std::string> SplitRecipients(const std::string& text) {
    std::vector<std::string> recipients;
    // Empty parts are dropped, so "" gives no recipients and "a,,b" gives two.
    for (std::string& r : SplitOn(text, ','))
        if (!r.empty())
            recipients.push_back(std::move(r));
    return recipients;
}

std::uint64_t ListHash(const std::string& list) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : list) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

bool ReadTextStateFile(const std::string& path, const std::string& host, std::int64_t issued,
                       std::vector<TStoredStamp>& stamps) {
    std::string data;
    if (!ReadWholeFile(path, data))
        return false;
    std::set<std::string> seen;
    // A trailing newline gives a final empty line, which the check below skips.
    for (std::string line : SplitOn(data, '\n')) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields = SplitOn(line, '\t');
        // Lines without exactly three fields, with an empty code, or with a code already seen are
        // skipped, so the first line of a code wins.
        if (fields.size() != 3 || fields[0].empty() || !seen.insert(fields[0]).second)
            continue;
        TStoredStamp stamp;
        stamp.Code = fields[0];
        stamp.Host = host;
        stamp.Sender = fields[1];
        std::set<std::string> recipients;
        // Recipients keep their first-seen order, with empty and repeated ones dropped.
        for (const std::string& r : SplitOn(fields[2], ','))
            if (!r.empty() && recipients.insert(r).second)
                stamp.Recipients.push_back(r);
        stamp.Issued = issued;
        stamps.push_back(std::move(stamp));
    }
    return true;
}
