/*
 * Implements the case-insensitive sorted list and its line helpers. A file comes in through
 * LoadFromFile, which reads it with ReadDataFileChecked and, only when it reads whole, hands the
 * text to SetText to split, sort and, under dupIgnore, drop duplicates. Add, Find and IndexOf all
 * rely on Items_ staying sorted by CompareTextAscii, so a derived class that rewrites entries in
 * place must call Sort afterwards. SaveToFile joins the lines with CR LF and writes them through
 * SaveLinesChecked.
 */
#include "client/responses/uStringListFix.h"

#include "platform/AtomicFile.h"
#include "shared/uRZUtil.h"

#include <algorithm>

namespace {

bool LessText(const std::string& a, const std::string& b) {
    return CompareTextAscii(a, b) < 0;
}

} // namespace

std::vector<std::string> SplitTextLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0, i = 0;
    // A CR directly followed by LF counts as one line end. So "a\rb\r\n" gives "a" and "b", and
    // "\n\n" gives two empty lines.
    while (i < text.size()) {
        char c = text[i];
        if (c != '\r' && c != '\n') {
            ++i;
            continue;
        }
        lines.push_back(text.substr(start, i - start));
        ++i;
        if (c == '\r' && i < text.size() && text[i] == '\n')
            ++i;
        start = i;
    }
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

std::string JoinTextLines(const std::vector<std::string>& lines) {
    size_t size = 0;
    for (const auto& line : lines)
        size += line.size() + 2;
    std::string text;
    text.reserve(size);
    for (const auto& line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

std::string FirstBadLine(const std::string& text,
                         const std::function<bool(const std::string&)>& entry,
                         const std::string& what) {
    const std::vector<std::string> lines = SplitTextLines(text);
    for (size_t i = 0; i < lines.size(); ++i)
        if (!lines[i].empty() && !entry(lines[i]))
            return "line " + std::to_string(i + 1) + " is no " + what;
    return {};
}

bool HasControlCharacter(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // A tab is allowed, but DEL (0x7F) counts as a control character.
        return (u < 0x20 && u != '\t') || u == 0x7F;
    });
}

void SaveLinesChecked(const std::string& path, const std::vector<std::string>& lines) {
    // Written beside the old file and renamed over it: a crash or a full
    // disk leaves the previous list whole instead of a truncated one.
    if (path.empty() || !WriteFileAtomically(path, JoinTextLines(lines)))
        throw EFileWriteError("file write error on: " + path);
}

const std::string& TSaveStringList::Strings(int index) const {
    if (index < 0 || index >= Count())
        throw EListError("List index out of bounds (" + std::to_string(index) + ")");
    return Items_[static_cast<size_t>(index)];
}

bool TSaveStringList::Find(const std::string& text, int& index) const {
    // lower_bound gives the first of any case-insensitive equals. With dupAccept, Add inserts
    // there, which puts the new text before its equals.
    auto it = std::lower_bound(Items_.begin(), Items_.end(), text, LessText);
    index = static_cast<int>(it - Items_.begin());
    return it != Items_.end() && CompareTextAscii(*it, text) == 0;
}

int TSaveStringList::IndexOf(const std::string& text) const {
    int index = 0;
    return Find(text, index) ? index : -1;
}

int TSaveStringList::Add(const std::string& text) {
    int index = 0;
    if (Find(text, index) && Duplicates_ == TDuplicates::dupIgnore)
        return index;
    Items_.insert(Items_.begin() + index, text);
    return index;
}

void TSaveStringList::Delete(int index) {
    // Strings raises EListError for a bad index, so erase never sees one.
    Strings(index); // range check
    Items_.erase(Items_.begin() + index);
}

std::string TSaveStringList::NameOf(const std::string& entry) {
    size_t eq = entry.find('=');
    return eq == std::string::npos ? std::string() : entry.substr(0, eq);
}

std::string TSaveStringList::ValueOf(const std::string& entry) {
    size_t eq = entry.find('=');
    return eq == std::string::npos ? std::string() : entry.substr(eq + 1);
}

int TSaveStringList::IndexOfName(const std::string& name) const {
    // An entry without "=" has no name; its find gives npos, never a size.
    for (size_t i = 0; i < Items_.size(); ++i) {
        const std::string& entry = Items_[i];
        // The first "=" must sit right after the name. For name "a": "A=x" matches, "ab=x" does
        // not, and "a" without "=" gives npos. The scan is linear and returns the first match in
        // list order.
        if (entry.find('=') == name.size() && SameTextAscii(entry.substr(0, name.size()), name))
            return static_cast<int>(i);
    }
    return -1;
}

std::string TSaveStringList::Values(const std::string& name) const {
    int index = IndexOfName(name);
    return index < 0 ? std::string() : ValueOf(Items_[static_cast<size_t>(index)]);
}

void TSaveStringList::Sort() {
    // A stable sort keeps entries that differ only in letter case in their current order.
    std::stable_sort(Items_.begin(), Items_.end(), LessText);
}

void TSaveStringList::SetText(const std::string& text) {
    Items_ = SplitTextLines(text);
    Sort();
    if (Duplicates_ == TDuplicates::dupIgnore) {
        auto same = [](const std::string& a, const std::string& b) {
            return CompareTextAscii(a, b) == 0;
        };
        // std::unique removes only neighbouring equals, which is why the sort comes first.
        Items_.erase(std::unique(Items_.begin(), Items_.end(), same), Items_.end());
    }
}

TDataFileRead TSaveStringList::LoadFromFile(const std::string& path, const TDataFileKind& kind,
                                            const TClock& clock) {
    std::string text;
    TDataFileRead read = ReadDataFileChecked(path, text, kind, clock);
    // On any other state the list keeps its previous content.
    if (read.State == TDataFileState::dfRead)
        SetText(text);
    return read;
}

void TSaveStringList::SaveToFile(const std::string& path) const {
    SaveLinesChecked(path, Items_);
}
