#include "client/incoming/dmUTF8Decoder.h"

#include "shared/uRZUtil.h"

#include <QByteArray>
#include <cerrno>
#include <iconv.h>
#include <langinfo.h>

namespace {

bool IsUtf8CodeSet(const std::string& codeSet) {
    std::string name = LowerCaseAscii(codeSet);
    return name == "utf-8" || name == "utf8";
}

// Length of the UTF-8 character at p: its whole sequence when well formed,
// else 1, so a bad byte costs one "?" and the next byte starts afresh.
size_t Utf8CharLength(const unsigned char* p, size_t left) {
    size_t len = 1;
    if (p[0] >= 0xC2 && p[0] <= 0xDF)
        len = 2;
    else if (p[0] >= 0xE0 && p[0] <= 0xEF)
        len = 3;
    else if (p[0] >= 0xF0 && p[0] <= 0xF4)
        len = 4;
    if (len > left)
        return 1;
    for (size_t i = 1; i < len; ++i)
        if ((p[i] & 0xC0) != 0x80)
            return 1;
    return len;
}

} // namespace

std::string ConvertUtf8To(const std::string& utf8, const std::string& codeSet) {
    if (IsUtf8CodeSet(codeSet) || utf8.empty())
        return utf8;
    iconv_t cd = iconv_open(codeSet.c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return utf8;
    std::string out;
    char buffer[256];
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    while (inLeft > 0) {
        char* outPtr = buffer;
        size_t outLeft = sizeof buffer;
        size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        int error = errno;
        out.append(buffer, static_cast<size_t>(outPtr - buffer));
        if (rc != static_cast<size_t>(-1) || error == E2BIG)
            continue;
        if (error != EILSEQ && error != EINVAL)
            break;
        // A character the code set lacks, or bytes that are no UTF-8.
        out += '?';
        size_t skip = Utf8CharLength(reinterpret_cast<unsigned char*>(in), inLeft);
        in += skip;
        inLeft -= skip;
    }
    // Code sets with shift states end in their initial state.
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    if (iconv(cd, nullptr, nullptr, &outPtr, &outLeft) != static_cast<size_t>(-1))
        out.append(buffer, static_cast<size_t>(outPtr - buffer));
    iconv_close(cd);
    return out;
}

std::string Utf8ToCodePage(const std::string& utf8) {
    return ConvertUtf8To(utf8, nl_langinfo(CODESET));
}

std::string DecodeQ(const std::string& payload) {
    std::string text = payload;
    for (char& c : text) {
        // A blank cannot occur in an encoded word: this is plain text.
        if (c == ' ' || c == '\v')
            return text;
        if (c == '_')
            c = ' ';
    }
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        int high = -1, low = -1;
        if (text[i] == '=' && i + 2 < text.size()) {
            high = HexDigitValue(text[i + 1]);
            low = HexDigitValue(text[i + 2]);
        }
        if (high < 0 || low < 0) {
            result += text[i];
            continue;
        }
        result += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return result;
}

std::string DecodeHeaderText(const std::string& text) {
    size_t n = text.size();
    if (n <= 12 || text.compare(0, 2, "=?") != 0 || text[n - 2] != '?' || text[n - 1] != '=')
        return text;
    std::string rest = text, token, charset, encoding, payload;
    NextToken(rest, '?', token);
    NextToken(rest, '?', charset);
    if (charset != "utf-8")
        return text;
    NextToken(rest, '?', encoding);
    NextToken(rest, '?', payload);
    // Only the closing "=" may follow the payload: "=?...?= =?...?=" is two
    // words, and decoding the first alone would lose the rest of the text.
    if (rest != "=" || encoding.empty())
        return text;
    switch (encoding[0]) {
    case 'b':
    case 'B': {
        auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(payload),
                                                      QByteArray::Base64Encoding |
                                                          QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            throw EDecodeError("Invalid Base64 data: " + payload);
        return Utf8ToCodePage(decoded.decoded.toStdString());
    }
    case 'q':
    case 'Q':
        return Utf8ToCodePage(DecodeQ(payload));
    default:
        return text;
    }
}
