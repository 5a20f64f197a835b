#include "updater/uRtfText.h"

#include "platform/AsciiText.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iconv.h>
#include <set>

namespace {

// Destinations whose text a rich-text view does not show: tables, document
// properties, pictures, field instructions, headers, footers, bookmarks,
// list numbering. A group that begins with \* and an unknown destination
// is skipped as well.
const std::set<std::string> kSkippedDestinations = {"fonttbl",
                                                    "colortbl",
                                                    "stylesheet",
                                                    "info",
                                                    "pict",
                                                    "object",
                                                    "header",
                                                    "headerl",
                                                    "headerr",
                                                    "headerf",
                                                    "footer",
                                                    "footerl",
                                                    "footerr",
                                                    "footerf",
                                                    "footnote",
                                                    "listtable",
                                                    "listoverridetable",
                                                    "rsidtbl",
                                                    "revtbl",
                                                    "filetbl",
                                                    "generator",
                                                    "xmlnstbl",
                                                    "themedata",
                                                    "colorschememapping",
                                                    "datastore",
                                                    "latentstyles",
                                                    "pgdsctbl",
                                                    "fldinst",
                                                    "bkmkstart",
                                                    "bkmkend",
                                                    "shpinst",
                                                    "nonshppict",
                                                    "pntext",
                                                    "pn",
                                                    "listtext",
                                                    "xe",
                                                    "tc",
                                                    "template",
                                                    "operator",
                                                    "author",
                                                    "title",
                                                    "subject",
                                                    "keywords",
                                                    "comment",
                                                    "doccomm"};

// Encodes one code point as one to four bytes, chosen by its range. For example, U+00E9 becomes
// 0xC3 0xA9.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Bytes of an 8-bit or multi-byte code page into UTF-8. A code page iconv
// does not know is read as Latin-1; a byte that does not convert shows as
// "?".
std::string CodePageToUtf8(const std::string& bytes, int codePage) {
    // Code page 65001 is UTF-8 already, so the bytes pass through unchanged.
    if (codePage == 65001)
        return bytes;
    // 10000 gets its own iconv name; any other number becomes CP followed by the number, e.g.
    // CP1252.
    std::string name = codePage == 10000 ? "MACINTOSH" : "CP" + std::to_string(codePage);
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    std::string out;
    // iconv_open returns (iconv_t)-1 for a conversion it does not know. In that case each byte
    // becomes the code point of the same value.
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        for (unsigned char b : bytes)
            AppendUtf8(out, b);
        return out;
    }
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = bytes.size();
    char buffer[256];
    while (inLeft > 0) {
        char* outPtr = buffer;
        size_t outLeft = sizeof buffer;
        // Converts as much as fits in the 256-byte buffer. Whatever was written is kept even when
        // iconv stops with an error.
        size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer, static_cast<size_t>(outPtr - buffer));
        // E2BIG only means the buffer is full, so the loop goes round again with an empty buffer.
        // Any other error skips one input byte, writes ? in its place and resets the conversion
        // state.
        if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
            out += '?';
            ++in;
            --inLeft;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return out;
}

// Refers to the caller's document without copying it, so the string must outlive the reader. Text
// pushes the base group and appends to Out_ without resetting anything, so it is meant to run once
// per reader.
class TRtfReader {
public:
    explicit TRtfReader(const std::string& doc) : Doc_(doc) {}

    std::string Text() {
        Groups_.push_back({false, 1});
        while (Pos_ < Doc_.size()) {
            char c = Doc_[Pos_++];
            switch (c) {
            case '{':
                Flush();
                SkipFallback_ = 0;
                Groups_.push_back(Groups_.back());
                // GroupStart_ stays true only until the next token is handled. This lets Word and
                // ControlSymbol tell a destination (the first word of a group) from an ordinary
                // word.
                GroupStart_ = true;
                continue;
            case '}':
                Flush();
                SkipFallback_ = 0;
                // An unmatched } never pops the base group.
                if (Groups_.size() > 1)
                    Groups_.pop_back();
                GroupStart_ = false;
                continue;
            case '\\':
                ControlWord();
                break;
            case '\r':
            case '\n':
                continue; // line breaks of the file itself mean nothing
            default:
                if (!Fallback())
                    Byte(c);
                break;
            }
            // Reached only after control words and text; braces and line breaks of the file
            // continue past it, so they leave GroupStart_ as it is.
            GroupStart_ = false;
        }
        Flush();
        return Out_;
    }

private:
    struct TGroup {
        bool Skip;
        int Uc; // characters of fallback after \uN
    };

    bool Skipping() const { return Groups_.back().Skip; }

    // True when this token is part of the fallback of a \uN and so dropped.
    bool Fallback() {
        if (SkipFallback_ == 0)
            return false;
        --SkipFallback_;
        return true;
    }

    // A byte given as \'xx: part of a character of the code page, which in
    // a multi-byte code page may take a second byte of any value.
    void CodePageByte(char c) {
        if (!Skipping())
            Pending_ += c;
    }

    void Byte(char c) {
        // An ASCII character goes straight out after whatever is pending, which keeps the text in
        // order. A byte of 0x80 or above waits as part of a code-page character.
        if (Skipping())
            return;
        if (static_cast<unsigned char>(c) < 0x80) {
            Flush();
            Out_ += c;
        } else {
            Pending_ += c;
        }
    }

    void Flush() {
        if (!Pending_.empty()) {
            Out_ += CodePageToUtf8(Pending_, CodePage_);
            Pending_.clear();
        }
        // A high surrogate still waiting when anything else arrives has no partner, so it shows as
        // U+FFFD.
        if (HighSurrogate_) {
            AppendUtf8(Out_, 0xFFFD);
            HighSurrogate_ = 0;
        }
    }

    void Emit(const std::string& text) {
        if (Skipping())
            return;
        Flush();
        Out_ += text;
    }

    void Unicode(long n) {
        if (n < 0)
            n += 65536;
        char32_t c = static_cast<char32_t>(n) & 0xFFFF;
        // The fallback count is set before the skip check, so the fallback characters are consumed
        // inside skipped groups as well.
        SkipFallback_ = Groups_.back().Uc;
        if (Skipping())
            return;
        if (c >= 0xD800 && c < 0xDC00) {
            Flush();
            HighSurrogate_ = c;
            return;
        }
        if (c >= 0xDC00 && c < 0xE000 && HighSurrogate_) {
            // For example, 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            char32_t full = 0x10000 + ((HighSurrogate_ - 0xD800) << 10) + (c - 0xDC00);
            HighSurrogate_ = 0;
            AppendUtf8(Out_, full);
            return;
        }
        // When a high surrogate is waiting and this character is not a low one, Flush turns the
        // waiting surrogate into U+FFFD first.
        Flush();
        AppendUtf8(Out_, c);
    }

    static bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

    // Called after a backslash. A non-letter makes a control symbol. Otherwise the letters form
    // the word, an optional - with digits forms its parameter, and one following space is
    // consumed. So \fs24 gives word fs with parameter 24, and in "\par x" only x remains as text.
    void ControlWord() {
        if (Pos_ >= Doc_.size())
            return;
        char c = Doc_[Pos_];
        if (!IsLetter(c)) {
            ++Pos_;
            ControlSymbol(c);
            return;
        }
        size_t start = Pos_;
        while (Pos_ < Doc_.size() && IsLetter(Doc_[Pos_]))
            ++Pos_;
        std::string word = Doc_.substr(start, Pos_ - start);
        bool hasParam = false;
        long param = 0;
        size_t numStart = Pos_;
        if (Pos_ < Doc_.size() &&
            (Doc_[Pos_] == '-' || std::isdigit(static_cast<unsigned char>(Doc_[Pos_])))) {
            ++Pos_;
            while (Pos_ < Doc_.size() && std::isdigit(static_cast<unsigned char>(Doc_[Pos_])))
                ++Pos_;
            std::string digits = Doc_.substr(numStart, Pos_ - numStart);
            // A lone - without digits gives no parameter.
            if (digits != "-") {
                hasParam = true;
                param = std::strtol(digits.c_str(), nullptr, 10);
            }
        }
        if (Pos_ < Doc_.size() && Doc_[Pos_] == ' ')
            ++Pos_; // the blank that ends a control word belongs to it
        Word(word, hasParam, param);
    }

    void ControlSymbol(char c) {
        switch (c) {
        case '\'': {
            int value = -1;
            // \'xx needs two hex digits. Otherwise nothing after the quote is consumed, and the
            // characters that follow are read as text.
            if (Pos_ + 1 < Doc_.size()) {
                int high = HexDigitValue(Doc_[Pos_]), low = HexDigitValue(Doc_[Pos_ + 1]);
                if (high >= 0 && low >= 0)
                    value = high * 16 + low;
            }
            if (value < 0)
                return;
            Pos_ += 2;
            if (!Fallback())
                CodePageByte(static_cast<char>(value));
            return;
        }
        case '*':
            // An optional destination: shown only when the reader knows it,
            // and this one knows none.
            if (GroupStart_)
                Groups_.back().Skip = true;
            return;
        default:
            break;
        }
        // Escaped characters count as fallback characters; \' and \* were handled before this
        // check and are not counted here.
        if (Fallback())
            return;
        switch (c) {
        case '\\':
        case '{':
        case '}':
            Emit(std::string(1, c));
            break;
        case '~':
            // A non-breaking space, U+00A0 in UTF-8.
            Emit("\xC2\xA0");
            break;
        case '_':
            // \_ is a non-breaking hyphen, shown as a plain one.
            Emit("-");
            break;
        // A backslash before a line break of the file is a paragraph break.
        case '\r':
        case '\n':
            Emit("\n");
            break;
        default: // \- (optional hyphen), \: and others show nothing
            break;
        }
    }

    void Word(const std::string& word, bool hasParam, long param) {
        bool atStart = GroupStart_;
        // A listed word skips its group only when it is the group's first token. Anywhere else the
        // same word is handled as an ordinary control word.
        if (atStart && kSkippedDestinations.count(word)) {
            Groups_.back().Skip = true;
            return;
        }
        if (word == "bin") {
            // \binN is followed by N raw bytes, which are jumped over and never shown; the jump
            // stops at the end of the document.
            Flush();
            size_t n = hasParam && param > 0 ? static_cast<size_t>(param) : 0;
            Pos_ = std::min(Doc_.size(), Pos_ + n);
            return;
        }
        if (word == "u") {
            if (hasParam)
                Unicode(param);
            return;
        }
        if (word == "uc") {
            Groups_.back().Uc = hasParam && param >= 0 ? static_cast<int>(param) : 1;
            return;
        }
        if (word == "ansicpg") {
            // Bytes already pending are converted with the old code page before the new one takes
            // effect.
            Flush();
            if (hasParam && param > 0)
                CodePage_ = static_cast<int>(param);
            return;
        }
        if (word == "mac" || word == "pc" || word == "pca" || word == "ansi") {
            Flush();
            // \mac, \pc, \pca and \ansi choose 10000, 437, 850 and 1252.
            CodePage_ = word == "mac" ? 10000 : word == "pc" ? 437 : word == "pca" ? 850 : 1252;
            return;
        }
        // The words above never count as fallback characters. Any other word, whether it shows
        // text or only formats, counts as one and is dropped.
        if (Fallback())
            return;
        static const struct {
            const char* Word;
            const char* Text;
        } kTextWords[] = {
            {"par", "\n"},           {"line", "\n"},          {"sect", "\n"},
            {"page", "\n"},          {"row", "\n"},           {"tab", "\t"},
            {"cell", "\t"},          {"emdash", "\u2014"},    {"endash", "\u2013"},
            {"emspace", "\u2003"},   {"enspace", "\u2002"},   {"qmspace", "\u2005"},
            {"bullet", "\u2022"},    {"lquote", "\u2018"},    {"rquote", "\u2019"},
            {"ldblquote", "\u201C"}, {"rdblquote", "\u201D"},
        };
        for (const auto& entry : kTextWords) {
            if (word == entry.Word) {
                Emit(entry.Text);
                return;
            }
        }
        // Every other word formats and shows nothing.
    }

    const std::string& Doc_;
    size_t Pos_ = 0;
    std::vector<TGroup> Groups_;
    bool GroupStart_ = false;
    int SkipFallback_ = 0;
    // Stays 1252 unless the document names another code page.
    int CodePage_ = 1252;
    std::string Pending_;
    // High half of a surrogate pair waiting for its low half; 0 when none.
    char32_t HighSurrogate_ = 0;
    std::string Out_;
};

// Splits at CR, LF or CRLF, with a CRLF counting as one break. Empty lines inside are kept but a
// final break adds none, so "a\n\nb\n" gives a, an empty line, b.
std::vector<std::string> SplitText(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

bool IsRtf(const std::string& document) {
    // An optional UTF-8 byte order mark, then spaces and line breaks, may come before {\rtf.
    size_t start = document.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (start < document.size() &&
           (document[start] == ' ' || document[start] == '\r' || document[start] == '\n'))
        ++start;
    return document.compare(start, 5, "{\\rtf") == 0;
}

} // namespace

std::vector<std::string> RtfTextLines(const std::string& document) {
    if (!IsRtf(document))
        return SplitText(document);
    // The reader's output goes through the same split, so \par, \line and the like become line
    // boundaries.
    return SplitText(TRtfReader(document).Text());
}
