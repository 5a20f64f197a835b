#include "platform/IniFile.h"

#include "platform/AsciiText.h"

#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace {

// Only blanks and tabs surround a name or a value; other control
// characters (unlike TrimText) belong to it.
std::string_view Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
        --e;
    return s.substr(b, e - b);
}

std::string Fold(std::string_view s) {
    std::string folded(s);
    for (char& c : folded)
        c = LowerCharAscii(c);
    return folded;
}

bool SameFolded(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerCharAscii(a[i]) != LowerCharAscii(b[i]))
            return false;
    return true;
}

enum TEol : uint8_t { eolNone, eolCrLf, eolLf, eolCr };

const char* EolText(TEol eol) {
    switch (eol) {
    case eolCrLf:
        return "\r\n";
    case eolLf:
        return "\n";
    case eolCr:
        return "\r";
    default:
        return "";
    }
}

enum TLineKind : uint8_t { lkOther, lkBlank, lkComment, lkSection, lkKey };

// One line of the file, taken apart once: what it is and where its section
// or key name lies in its text.
struct TLine {
    std::string Text; // without its line end
    TEol Eol = eolNone;
    TLineKind Kind = lkOther;
    uint32_t NameAt = 0, NameLength = 0;

    TLine() = default;
    TLine(std::string text, TEol eol) : Text(std::move(text)), Eol(eol) { Classify(); }

    std::string_view Name() const { return std::string_view(Text).substr(NameAt, NameLength); }

    void Classify() {
        std::string_view t = Trim(Text);
        Kind = lkOther;
        NameAt = NameLength = 0;
        auto name = [&](std::string_view n) {
            NameAt = static_cast<uint32_t>(n.data() - Text.data());
            NameLength = static_cast<uint32_t>(n.size());
        };
        if (t.empty()) {
            Kind = lkBlank;
        } else if (t[0] == ';' || t[0] == '#') {
            Kind = lkComment;
        } else if (t[0] == '[') {
            Kind = lkSection;
            size_t close = t.find(']');
            name(Trim(t.substr(1, close == std::string_view::npos ? close : close - 1)));
        } else if (size_t eq = t.find('='); eq != std::string_view::npos) {
            Kind = lkKey;
            name(Trim(t.substr(0, eq)));
        }
    }
};

// A section: its header line and the lines up to the next header. The
// first section of a file has no header: the lines before the first one.
struct TSection {
    bool HasHeader = false;
    TLine Header;
    std::vector<TLine> Lines;

    // Index of the line of the first key with that name, if any. Large
    // sections are looked up through a map made on first use.
    std::optional<size_t> FindKey(const std::string& key) const {
        if (Lines.size() < 16) {
            for (size_t i = 0; i < Lines.size(); ++i)
                if (Lines[i].Kind == lkKey && SameFolded(Lines[i].Name(), key))
                    return i;
            return std::nullopt;
        }
        if (!KeysValid) {
            Keys.clear();
            for (size_t i = 0; i < Lines.size(); ++i)
                if (Lines[i].Kind == lkKey)
                    Keys.emplace(Fold(Lines[i].Name()), i);
            KeysValid = true;
        }
        auto it = Keys.find(Fold(key));
        return it == Keys.end() ? std::nullopt : std::optional<size_t>(it->second);
    }
    void KeysChanged() { KeysValid = false; }

private:
    mutable std::unordered_map<std::string, size_t> Keys;
    mutable bool KeysValid = false;
};

struct TDocument {
    std::vector<TSection> Sections{1};
    TEol DefaultEol = eolCrLf;
    // First section of each name, letter case folded.
    std::unordered_map<std::string, size_t> Index;

    static TDocument Parse(const std::string& data) {
        TDocument doc;
        bool eolChosen = false;
        size_t start = 0;
        while (start < data.size()) {
            size_t i = start;
            while (i < data.size() && data[i] != '\r' && data[i] != '\n')
                ++i;
            TEol eol = eolNone;
            if (i < data.size()) {
                if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n')
                    eol = eolCrLf;
                else
                    eol = data[i] == '\r' ? eolCr : eolLf;
                if (!eolChosen) {
                    doc.DefaultEol = eol;
                    eolChosen = true;
                }
            }
            TLine line(data.substr(start, i - start), eol);
            start = i + (eol == eolCrLf ? 2 : eol == eolNone ? 0 : 1);
            if (line.Kind == lkSection) {
                TSection section;
                section.HasHeader = true;
                section.Header = std::move(line);
                doc.Sections.push_back(std::move(section));
            } else {
                doc.Sections.back().Lines.push_back(std::move(line));
            }
        }
        doc.Reindex();
        return doc;
    }

    void Reindex() {
        Index.clear();
        for (size_t i = 1; i < Sections.size(); ++i)
            Index.emplace(Fold(Sections[i].Header.Name()), i);
    }

    std::string Text() const {
        size_t size = 0;
        for (const TSection& s : Sections) {
            size += s.Header.Text.size() + 2;
            for (const TLine& l : s.Lines)
                size += l.Text.size() + 2;
        }
        std::string out;
        out.reserve(size);
        auto add = [&out](const TLine& l) {
            out += l.Text;
            out += EolText(l.Eol);
        };
        for (const TSection& s : Sections) {
            if (s.HasHeader)
                add(s.Header);
            for (const TLine& l : s.Lines)
                add(l);
        }
        return out;
    }

    bool Blank() const {
        if (Sections.size() > 1)
            return false;
        for (const TLine& l : Sections[0].Lines)
            if (l.Kind != lkBlank && l.Kind != lkComment)
                return false;
        return true;
    }

    const TSection* Find(const std::string& section) const {
        auto it = Index.find(Fold(section));
        return it == Index.end() ? nullptr : &Sections[it->second];
    }
    TSection* Find(const std::string& section) {
        auto it = Index.find(Fold(section));
        return it == Index.end() ? nullptr : &Sections[it->second];
    }

    // The line that ends the file.
    TLine* LastLine() {
        for (auto s = Sections.rbegin(); s != Sections.rend(); ++s) {
            if (!s->Lines.empty())
                return &s->Lines.back();
            if (s->HasHeader)
                return &s->Header;
        }
        return nullptr;
    }
};

// One change a program made. Changes are kept until they are on disk and
// applied again to the file as another program may have left it.
struct TEdit {
    enum TKind { ekWrite, ekDeleteKey, ekEraseSection } Kind;
    std::string Section, Key, Value;
};

// True when the change changed the document.
bool Apply(TDocument& doc, const TEdit& edit) {
    switch (edit.Kind) {
    case TEdit::ekWrite: {
        if (TSection* s = doc.Find(edit.Section)) {
            if (auto k = s->FindKey(edit.Key)) {
                TLine& line = s->Lines[*k];
                std::string text = std::string(line.Name()) + "=" + edit.Value;
                if (text == line.Text)
                    return false;
                line.Text = std::move(text);
                line.Classify();
                return true;
            }
            // After the section's last non-blank line, so a blank line that
            // separates it from the next section stays where it is. Only
            // blank lines follow it, so no key moves.
            size_t at = s->Lines.size();
            while (at > 0 && s->Lines[at - 1].Kind == lkBlank)
                --at;
            TLine& before = at > 0 ? s->Lines[at - 1] : s->Header;
            if (before.Eol == eolNone)
                before.Eol = doc.DefaultEol;
            s->Lines.insert(s->Lines.begin() + static_cast<long>(at),
                            TLine(edit.Key + "=" + edit.Value, doc.DefaultEol));
            s->KeysChanged();
            return true;
        }
        if (TLine* last = doc.LastLine()) {
            if (last->Eol == eolNone)
                last->Eol = doc.DefaultEol;
            if (last->Kind != lkBlank)
                doc.Sections.back().Lines.push_back(TLine("", doc.DefaultEol));
        }
        TSection section;
        section.HasHeader = true;
        section.Header = TLine("[" + edit.Section + "]", doc.DefaultEol);
        section.Lines.push_back(TLine(edit.Key + "=" + edit.Value, doc.DefaultEol));
        std::string folded = Fold(section.Header.Name());
        doc.Sections.push_back(std::move(section));
        doc.Index.emplace(std::move(folded), doc.Sections.size() - 1);
        return true;
    }
    case TEdit::ekDeleteKey: {
        TSection* s = doc.Find(edit.Section);
        auto k = s ? s->FindKey(edit.Key) : std::nullopt;
        if (!k)
            return false;
        s->Lines.erase(s->Lines.begin() + static_cast<long>(*k));
        s->KeysChanged();
        return true;
    }
    case TEdit::ekEraseSection: {
        const size_t before = doc.Sections.size();
        std::erase_if(doc.Sections, [&](const TSection& s) {
            return s.HasHeader && SameFolded(s.Header.Name(), edit.Section);
        });
        if (doc.Sections.size() == before)
            return false;
        doc.Reindex();
        return true;
    }
    }
    return false;
}

// What tells whether the file on disk is still the one that was read: an
// atomic replace makes a new file, an edit in place changes its size or
// its times.
struct TFileStamp {
    bool Exists = false;
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = 0;
    timespec Modified{}, Changed{};

    static TFileStamp Of(const std::string& path) {
        TFileStamp stamp;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            return stamp;
        stamp.Exists = true;
        stamp.Device = st.st_dev;
        stamp.Inode = st.st_ino;
        stamp.Size = st.st_size;
        stamp.Modified = st.st_mtim;
        stamp.Changed = st.st_ctim;
        return stamp;
    }

    bool operator==(const TFileStamp& o) const {
        return Exists == o.Exists && Device == o.Device && Inode == o.Inode && Size == o.Size &&
               Modified.tv_sec == o.Modified.tv_sec && Modified.tv_nsec == o.Modified.tv_nsec &&
               Changed.tv_sec == o.Changed.tv_sec && Changed.tv_nsec == o.Changed.tv_nsec;
    }
};

// Programs that write the same ini file take turns: each reads the file
// again and writes it while it holds the lock of the file's folder. The
// lock is advisory and only kept waiting for a while: a program that does
// not take it (an editor) still gets the atomic replace.
class TFolderLock {
public:
    explicit TFolderLock(const std::string& file) {
        size_t slash = file.rfind('/');
        std::string folder = slash == std::string::npos ? "." : file.substr(0, slash ? slash : 1);
        Fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; Fd_ >= 0 && ::flock(Fd_, LOCK_EX | LOCK_NB) != 0 && i < 200; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~TFolderLock() {
        if (Fd_ >= 0)
            ::close(Fd_);
    }
    TFolderLock(const TFolderLock&) = delete;
    TFolderLock& operator=(const TFolderLock&) = delete;

private:
    int Fd_ = -1;
};

} // namespace

struct TIniFile::TImpl {
    std::string FileName;
    TDocument Doc; // the file as last read, with Pending applied
    TFileStamp Stamp;
    bool StampTaken = false;
    TReadStatus Status = TReadStatus::rsMissing;
    std::string StatusText;
    std::vector<TEdit> Pending;
    bool Dirty = false; // Doc differs from the file it was read from
    int Depth = 0;
    TFollow Follow = Live;

    // Reads the file again when it is not the one read last (with Once,
    // only for a write).
    void Refresh(bool forWrite = false) {
        if (Follow == Once && StampTaken && !forWrite)
            return;
        TFileStamp now = TFileStamp::Of(FileName);
        if (StampTaken && now == Stamp)
            return;
        // Taken before the read: a change during the read shows next time.
        Stamp = now;
        StampTaken = true;
        std::string data, why;
        Status = ReadDataFile(FileName, data, &why);
        StatusText = Status == TReadStatus::rsFailed ? why : std::string();
        if (Status != TReadStatus::rsRead)
            data.clear();
        Doc = TDocument::Parse(data);
        Dirty = false;
        for (const TEdit& edit : Pending)
            Dirty = Apply(Doc, edit) || Dirty;
    }

    void Change(TEdit edit) {
        Refresh();
        Dirty = Apply(Doc, edit) || Dirty;
        Pending.push_back(std::move(edit));
        if (Depth == 0)
            Flush();
    }

    void Flush() {
        if (Pending.empty())
            return;
        TFolderLock lock(FileName);
        Refresh(true);
        if (Status == TReadStatus::rsFailed)
            throw EIniFileError("Unable to write to " + FileName + " (" + StatusText + ")");
        if (Dirty) {
            std::string why;
            if (!WriteFileAtomically(FileName, Doc.Text(), &why))
                throw EIniFileError("Unable to write to " + FileName + " (" + why + ")");
            Stamp = TFileStamp::Of(FileName);
            Status = TReadStatus::rsRead;
            Dirty = false;
        }
        Pending.clear();
    }
};

TIniFile::TIniFile(std::string fileName, TFollow follow) : Impl_(std::make_unique<TImpl>()) {
    Impl_->FileName = std::move(fileName);
    Impl_->Follow = follow;
    Impl_->Refresh();
}

TIniFile::~TIniFile() = default;
TIniFile::TIniFile(TIniFile&&) noexcept = default;
TIniFile& TIniFile::operator=(TIniFile&&) noexcept = default;

const std::string& TIniFile::FileName() const {
    return Impl_->FileName;
}

TReadStatus TIniFile::Status() const {
    Impl_->Refresh();
    return Impl_->Status;
}

const std::string& TIniFile::StatusText() const {
    Impl_->Refresh();
    return Impl_->StatusText;
}

bool TIniFile::Blank() const {
    Impl_->Refresh();
    return Impl_->Doc.Blank();
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& defaultValue) const {
    Impl_->Refresh();
    const TSection* s = Impl_->Doc.Find(section);
    auto k = s ? s->FindKey(key) : std::nullopt;
    if (!k)
        return defaultValue;
    const std::string& text = s->Lines[*k].Text;
    return std::string(Trim(std::string_view(text).substr(text.find('=') + 1)));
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
    Impl_->Change({TEdit::ekWrite, section, key, value});
}

void TIniFile::WriteInteger(const std::string& section, const std::string& key, int value) {
    WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

std::vector<std::string> TIniFile::ReadSections() const {
    Impl_->Refresh();
    std::vector<std::string> names;
    const TDocument& doc = Impl_->Doc;
    for (size_t i = 1; i < doc.Sections.size(); ++i) {
        std::string_view name = doc.Sections[i].Header.Name();
        // The first section of each name is the one the index holds.
        auto it = doc.Index.find(Fold(name));
        if (it != doc.Index.end() && it->second == i)
            names.emplace_back(name);
    }
    return names;
}

std::vector<std::string> TIniFile::ReadSection(const std::string& section) const {
    Impl_->Refresh();
    std::vector<std::string> keys;
    if (const TSection* s = Impl_->Doc.Find(section))
        for (const TLine& line : s->Lines)
            if (line.Kind == lkKey)
                keys.emplace_back(line.Name());
    return keys;
}

bool TIniFile::SectionExists(const std::string& section) const {
    Impl_->Refresh();
    return Impl_->Doc.Find(section) != nullptr;
}

bool TIniFile::ValueExists(const std::string& section, const std::string& key) const {
    Impl_->Refresh();
    const TSection* s = Impl_->Doc.Find(section);
    return s && s->FindKey(key).has_value();
}

void TIniFile::EraseSection(const std::string& section) {
    Impl_->Change({TEdit::ekEraseSection, section, "", ""});
}

void TIniFile::DeleteKey(const std::string& section, const std::string& key) {
    Impl_->Change({TEdit::ekDeleteKey, section, key, ""});
}

void TIniFile::BeginUpdate() {
    ++Impl_->Depth;
}

void TIniFile::UpdateFile() {
    if (Impl_->Depth > 0 && --Impl_->Depth > 0)
        return;
    Impl_->Flush();
}
