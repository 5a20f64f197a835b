#pragma once
// A sorted list of texts that ignores ASCII letter case, with name=value
// access and a save that never leaves half a file behind. The address lists
// of the client (invitations, deletion queue, whitelist) and the stamp cache
// are built on it.

#include "platform/DamagedFile.h"
#include "platform/Exceptions.h"

#include <functional>
#include <string>
#include <vector>

// A save of a list file failed; the message names the full path.
class EFileWriteError : public ECorvessa {
public:
    using ECorvessa::ECorvessa;
    const char* ClassName() const noexcept override { return "EFileWriteError"; }
};

// An index outside the list.
class EListError : public ECorvessa {
public:
    using ECorvessa::ECorvessa;
    const char* ClassName() const noexcept override { return "EListError"; }
};

// What Add does with a text that is already in the list (letter case
// ignored): keep the one there, or insert the new one beside it.
enum class TDuplicates { dupIgnore, dupAccept };

// Splits a file's text into lines. CR, LF and CR LF all end a line; a last
// line without a line end counts, and nothing follows a final line end, so
// "a\r\n" is one line and "\r\n" is one empty line.
std::vector<std::string> SplitTextLines(const std::string& text);

// The lines joined, each followed by CR LF.
std::string JoinTextLines(const std::vector<std::string>& lines);

// Why text is not a file of entries: "line N is no WHAT" for the first
// line that is neither empty nor accepted by entry; empty when there is
// none.
std::string FirstBadLine(const std::string& text,
                         const std::function<bool(const std::string&)>& entry,
                         const std::string& what);

// Does text hold a control character other than a tab?
bool HasControlCharacter(const std::string& text);

// Writes lines to path through a temporary file that replaces the old one.
// Raises EFileWriteError "file write error on: " + path when it fails,
// including onto a read-only file; the old file is then untouched.
void SaveLinesChecked(const std::string& path, const std::vector<std::string>& lines);

class TSaveStringList {
public:
    explicit TSaveStringList(TDuplicates duplicates = TDuplicates::dupIgnore)
        : Duplicates_(duplicates) {}
    virtual ~TSaveStringList() = default;

    int Count() const { return static_cast<int>(Items_.size()); }
    bool Empty() const { return Items_.empty(); }
    // Raises EListError when index is outside the list.
    const std::string& Strings(int index) const;
    const std::string& operator[](int index) const { return Strings(index); }
    const std::vector<std::string>& Items() const { return Items_; }

    // Inserts text in sorted position and returns its index. With
    // dupIgnore a text already there is not added again; its index is
    // returned. With dupAccept the new text goes before its equals.
    int Add(const std::string& text);
    void Delete(int index);
    void Clear() { Items_.clear(); }

    // Binary search, letter case ignored; index is the first match, or the
    // position where text would be inserted.
    bool Find(const std::string& text, int& index) const;
    int IndexOf(const std::string& text) const;

    // Name=value access: the name is the text before the first "=",
    // compared with letter case ignored. An entry without "=" has neither
    // name nor value and is never found by its name.
    static std::string NameOf(const std::string& entry);
    static std::string ValueOf(const std::string& entry);
    int IndexOfName(const std::string& name) const;
    std::string Names(int index) const { return NameOf(Strings(index)); }
    std::string ValueFromIndex(int index) const { return ValueOf(Strings(index)); }
    // The value of the first entry with that name; empty when there is none.
    std::string Values(const std::string& name) const;

    // Replaces the content with the lines of text (sorted; duplicates as the
    // list's rule says).
    void SetText(const std::string& text);
    std::string Text() const { return JoinTextLines(Items_); }

    // Replaces the content with the file's lines when it reads as kind
    // (ReadDataFileChecked: a damaged file is set aside, something that
    // cannot be read is reported and left). Otherwise the list stays as it
    // was. The result says what became of the file.
    // clock dates the name of a set-aside copy.
    TDataFileRead LoadFromFile(const std::string& path, const TDataFileKind& kind = {},
                               const TClock& clock = TClock::System());
    // The checked save (see SaveLinesChecked).
    void SaveToFile(const std::string& path) const;

protected:
    // Puts the entries back in order after a caller rewrote them in place.
    void Sort();
    std::vector<std::string> Items_;

private:
    TDuplicates Duplicates_;
};
