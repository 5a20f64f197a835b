#include "platform/IniFile.h"

#include "platform/AsciiText.h"
#include "platform/AtomicFile.h"

#include <optional>

namespace {

// Only blanks and tabs surround a name or a value; other control
// characters (unlike TrimText) belong to it.
std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
        --e;
    return s.substr(b, e - b);
}

struct Line {
    std::string text; // without its line end
    std::string eol;  // "\r\n", "\n", "\r" or "" for a last line without one
};

// The file as lines, each with its own line end, so writing it back
// reproduces every untouched byte.
struct Document {
    std::vector<Line> lines;
    std::string defaultEol = "\r\n";

    static Document Load(const std::string& path) {
        Document doc;
        std::string data;
        if (!ReadWholeFile(path, data))
            return doc;
        size_t start = 0;
        bool eolChosen = false;
        while (start < data.size()) {
            size_t i = start;
            while (i < data.size() && data[i] != '\r' && data[i] != '\n')
                ++i;
            Line line{data.substr(start, i - start), ""};
            if (i < data.size()) {
                if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n')
                    line.eol = "\r\n";
                else
                    line.eol = std::string(1, data[i]);
                if (!eolChosen) {
                    doc.defaultEol = line.eol;
                    eolChosen = true;
                }
            }
            start = i + line.eol.size();
            doc.lines.push_back(std::move(line));
        }
        return doc;
    }

    std::string Text() const {
        std::string out;
        for (const Line& l : lines)
            out += l.text + l.eol;
        return out;
    }

    static std::optional<std::string> SectionName(const std::string& text) {
        std::string t = Trim(text);
        if (t.empty() || t[0] != '[')
            return std::nullopt;
        size_t close = t.find(']');
        return Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    }

    static std::optional<std::string> KeyName(const std::string& text) {
        std::string t = Trim(text);
        if (t.empty() || t[0] == ';' || t[0] == '#' || t[0] == '[')
            return std::nullopt;
        size_t eq = t.find('=');
        if (eq == std::string::npos)
            return std::nullopt;
        return Trim(t.substr(0, eq));
    }

    // Index of the header line of the first section with this name.
    std::optional<size_t> FindSection(const std::string& section) const {
        for (size_t i = 0; i < lines.size(); ++i) {
            auto name = SectionName(lines[i].text);
            if (name && SameTextAscii(*name, section))
                return i;
        }
        return std::nullopt;
    }

    // One past the last line of the section whose header is at index h.
    size_t SectionEnd(size_t h) const {
        size_t i = h + 1;
        while (i < lines.size() && !SectionName(lines[i].text))
            ++i;
        return i;
    }

    std::optional<size_t> FindKey(const std::string& section, const std::string& key) const {
        auto h = FindSection(section);
        if (!h)
            return std::nullopt;
        size_t end = SectionEnd(*h);
        for (size_t i = *h + 1; i < end; ++i) {
            auto name = KeyName(lines[i].text);
            if (name && SameTextAscii(*name, key))
                return i;
        }
        return std::nullopt;
    }
};

void Save(const std::string& path, const Document& doc) {
    std::string why;
    if (!WriteFileAtomically(path, doc.Text(), &why))
        throw EIniFileError("Unable to write to " + path);
}

} // namespace

TIniFile::TIniFile(std::string fileName) : FileName_(std::move(fileName)) {}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& defaultValue) const {
    Document doc = Document::Load(FileName_);
    auto i = doc.FindKey(section, key);
    if (!i)
        return defaultValue;
    const std::string& text = doc.lines[*i].text;
    return Trim(text.substr(text.find('=') + 1));
}

int TIniFile::ReadInteger(const std::string& section, const std::string& key,
                          int defaultValue) const {
    int value = defaultValue;
    ParseDecimalInt(ReadString(section, key, ""), value);
    return value;
}

bool TIniFile::ReadBool(const std::string& section, const std::string& key,
                        bool defaultValue) const {
    return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

void TIniFile::WriteString(const std::string& section, const std::string& key,
                           const std::string& value) {
    Document doc = Document::Load(FileName_);
    if (auto i = doc.FindKey(section, key)) {
        Line& line = doc.lines[*i];
        std::string name = *Document::KeyName(line.text);
        std::string newText = name + "=" + value;
        if (newText == line.text)
            return;
        line.text = newText;
        Save(FileName_, doc);
        return;
    }
    Line newLine{key + "=" + value, doc.defaultEol};
    if (auto h = doc.FindSection(section)) {
        // After the section's last non-blank line, so a blank line that
        // separates it from the next section stays where it is.
        size_t at = doc.SectionEnd(*h);
        while (at > *h + 1 && Trim(doc.lines[at - 1].text).empty())
            --at;
        if (doc.lines[at - 1].eol.empty())
            doc.lines[at - 1].eol = doc.defaultEol;
        doc.lines.insert(doc.lines.begin() + static_cast<long>(at), newLine);
    } else {
        if (!doc.lines.empty()) {
            if (doc.lines.back().eol.empty())
                doc.lines.back().eol = doc.defaultEol;
            if (!Trim(doc.lines.back().text).empty())
                doc.lines.push_back(Line{"", doc.defaultEol});
        }
        doc.lines.push_back(Line{"[" + section + "]", doc.defaultEol});
        doc.lines.push_back(newLine);
    }
    Save(FileName_, doc);
}

void TIniFile::WriteInteger(const std::string& section, const std::string& key, int value) {
    WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

std::vector<std::string> TIniFile::ReadSections() const {
    Document doc = Document::Load(FileName_);
    std::vector<std::string> names;
    for (const Line& l : doc.lines) {
        auto name = Document::SectionName(l.text);
        if (!name)
            continue;
        bool seen = false;
        for (const std::string& n : names)
            seen = seen || SameTextAscii(n, *name);
        if (!seen)
            names.push_back(*name);
    }
    return names;
}

std::vector<std::string> TIniFile::ReadSection(const std::string& section) const {
    Document doc = Document::Load(FileName_);
    std::vector<std::string> keys;
    auto h = doc.FindSection(section);
    if (!h)
        return keys;
    size_t end = doc.SectionEnd(*h);
    for (size_t i = *h + 1; i < end; ++i)
        if (auto name = Document::KeyName(doc.lines[i].text))
            keys.push_back(*name);
    return keys;
}

bool TIniFile::SectionExists(const std::string& section) const {
    return Document::Load(FileName_).FindSection(section).has_value();
}

bool TIniFile::ValueExists(const std::string& section, const std::string& key) const {
    return Document::Load(FileName_).FindKey(section, key).has_value();
}

void TIniFile::EraseSection(const std::string& section) {
    Document doc = Document::Load(FileName_);
    bool changed = false;
    while (auto h = doc.FindSection(section)) {
        size_t end = doc.SectionEnd(*h);
        doc.lines.erase(doc.lines.begin() + static_cast<long>(*h),
                        doc.lines.begin() + static_cast<long>(end));
        changed = true;
    }
    if (changed)
        Save(FileName_, doc);
}

void TIniFile::DeleteKey(const std::string& section, const std::string& key) {
    Document doc = Document::Load(FileName_);
    if (auto i = doc.FindKey(section, key)) {
        doc.lines.erase(doc.lines.begin() + static_cast<long>(*i));
        Save(FileName_, doc);
    }
}
