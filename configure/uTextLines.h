#pragma once
// A text file of lines that the adapters change in place: a mail
// program's prefs.js, a Pegasus Mail definition file. Each line keeps its
// own ending (CR LF, LF or none at the end of the file), so lines that are
// not changed are written back byte for byte; the file is replaced
// atomically.

#include "platform/Exceptions.h"

#include <string>
#include <vector>

// A mail program's file that could not be written.
class EFileWriteError : public ECorvessa {
public:
    using ECorvessa::ECorvessa;
    const char* ClassName() const noexcept override { return "EFileWriteError"; }
};

class TTextLines {
public:
    // False when the file cannot be read.
    bool Load(const std::string& path);
    // The text as lines; for tests and for files held in memory.
    void SetText(const std::string& text);
    // Raises EFileWriteError when the file cannot be written.
    void Save(const std::string& path) const;
    std::string Text() const;

    size_t Count() const { return Lines_.size(); }
    bool Empty() const { return Lines_.empty(); }
    // A line without its ending.
    const std::string& operator[](size_t index) const { return Lines_[index].Text; }
    std::vector<std::string> Texts() const;
    // Replaces a line's text; its ending stays. True when the text differs.
    bool Set(size_t index, const std::string& text);
    // Inserts a line before index, ended as most lines of the file are.
    void Insert(size_t index, const std::string& text);

private:
    struct TLine {
        std::string Text;
        std::string End;
    };
    std::string UsualEnd() const;
    std::vector<TLine> Lines_;
};
