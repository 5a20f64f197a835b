/*
 * Splits a file's text into lines that each keep their own ending, and lets callers read, replace
 * and insert line texts. Text() joins each text and ending by plain concatenation, so the text
 * given to SetText comes back byte for byte until a line changes. Load reads through
 * ReadWholeFile, and Save writes through WriteFileAtomically, whose failure text becomes an
 * EFileWriteError.
 */
#include "configure/uTextLines.h"

#include "platform/AtomicFile.h"

bool TTextLines::Load(const std::string& path) {
    std::string text;
    if (!ReadWholeFile(path, text))
        return false;
    SetText(text);
    return true;
}

void TTextLines::SetText(const std::string& text) {
    Lines_.clear();
    size_t pos = 0;
    // An empty text gives no lines, and a text ending in "\n" gives no empty last line: "a\n"
    // yields one line {"a", "\n"}.
    while (pos < text.size()) {
        size_t lf = text.find('\n', pos);
        if (lf == std::string::npos) {
            Lines_.push_back({text.substr(pos), ""});
            break;
        }
        // A CR belongs to the ending only right before the LF, so "ab\r\n" gives text "ab" and
        // ending "\r\n", while a lone CR elsewhere stays in the text.
        size_t end = lf > pos && text[lf - 1] == '\r' ? lf - 1 : lf;
        Lines_.push_back({text.substr(pos, end - pos), text.substr(end, lf + 1 - end)});
        pos = lf + 1;
    }
}

std::string TTextLines::Text() const {
    std::string out;
    for (const TLine& line : Lines_)
        out += line.Text + line.End;
    return out;
}

void TTextLines::Save(const std::string& path) const {
    std::string why;
    if (!WriteFileAtomically(path, Text(), &why))
        throw EFileWriteError("Cannot write " + path + ": " + why);
}

std::vector<std::string> TTextLines::Texts() const {
    std::vector<std::string> texts;
    for (const TLine& line : Lines_)
        texts.push_back(line.Text);
    return texts;
}

bool TTextLines::Set(size_t index, const std::string& text) {
    // Lines_[index] is not range-checked, so index must be below Count().
    if (Lines_[index].Text == text)
        return false;
    Lines_[index].Text = text;
    return true;
}

std::string TTextLines::UsualEnd() const {
    size_t crlf = 0, lf = 0;
    for (const TLine& line : Lines_) {
        if (line.End == "\r\n")
            ++crlf;
        else if (line.End == "\n")
            ++lf;
    }
    // A tie, including a file with no endings at all, gives LF.
    return crlf > lf ? "\r\n" : "\n";
}

void TTextLines::Insert(size_t index, const std::string& text) {
    const std::string end = UsualEnd();
    if (index < Lines_.size()) {
        Lines_.insert(Lines_.begin() + static_cast<long>(index), {text, end});
        return;
    }
    // At the end: a last line without an ending keeps that shape, the line
    // before it gets one.
    std::string last = end;
    // For example, lines {"a","\n"},{"b",""} with "c" appended become "a\n", "b\n" and "c", whose
    // ending is empty.
    if (!Lines_.empty() && Lines_.back().End.empty()) {
        Lines_.back().End = end;
        last.clear();
    }
    Lines_.push_back({text, last});
}
