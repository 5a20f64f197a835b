#pragma once
// Readable subjects for the preview window: a header text that is one whole
// MIME encoded word with the charset "utf-8" (B or Q encoding) is decoded
// and converted to the locale's code page. Anything else - several words,
// text around the word, other charsets - is shown as it stands.

#include "platform/Exceptions.h"

#include <string>

// A Base64 payload that strict decoding rejects.
class EDecodeError : public ECorvessa {
public:
    using ECorvessa::ECorvessa;
    const char* ClassName() const noexcept override { return "EDecodeError"; }
};

// The decoded text, or text unchanged when it is not one UTF-8 encoded
// word. Raises EDecodeError for a B payload that is not valid Base64.
std::string DecodeHeaderText(const std::string& text);

// The quoted-printable step of the Q encoding: "_" is a blank and "=" with
// two hexadecimal digits is that byte. A payload holding a blank or a
// vertical tab is no encoded text: it comes back with only the underscores
// before that character turned into blanks.
std::string DecodeQ(const std::string& payload);

// UTF-8 bytes in the code set named (as iconv names it), each character the
// code set lacks, and each byte that is no UTF-8, given as "?". With a UTF-8
// code set the bytes pass through unchanged.
std::string ConvertUtf8To(const std::string& utf8, const std::string& codeSet);

// The same into the code set of the current locale (nl_langinfo(CODESET)).
std::string Utf8ToCodePage(const std::string& utf8);
