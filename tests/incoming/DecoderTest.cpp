/*
 * Tests the header decoder and the conversion from UTF-8 to other code sets. DecodeHeaderText runs
 * under a C.UTF-8 LC_CTYPE, which the fixture sets before each test and puts back after it. It
 * decodes only when the whole text is one lower-case "utf-8" B or Q encoded word, leaves any other
 * text unchanged, and throws EDecodeError on malformed base64. ConvertUtf8To turns each character
 * or invalid byte the target lacks into a question mark.
 */
#include "client/incoming/dmUTF8Decoder.h"

#include <clocale>
#include <gtest/gtest.h>

namespace {

// The desktop's usual locale: decoded UTF-8 passes through as it is.
class DecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The returned name is copied, because the next setlocale call may overwrite the buffer it
        // points to.
        Old_ = std::setlocale(LC_CTYPE, nullptr);
        if (!std::setlocale(LC_CTYPE, "C.UTF-8"))
            GTEST_SKIP() << "no C.UTF-8 locale";
    }
    void TearDown() override { std::setlocale(LC_CTYPE, Old_.c_str()); }

private:
    std::string Old_;
};

TEST_F(DecoderTest, OneWholeUtf8WordIsDecodedAndAnythingElseStaysAsItIs) {
    struct Case {
        std::string text, decoded;
    } cases[] = {
        {"=?utf-8?B?SGVsbG8=?=", "Hello"},
        {"=?utf-8?b?SGVsbG8=?=", "Hello"},
        {"=?utf-8?Q?gr=C3=BC_Gott?=", "gr\xC3\xBC Gott"},
        {"=?utf-8?q?ends_in=4?=", "ends in=4"},
        {"=?utf-8?Q?not=ZZhex?=", "not=ZZhex"},
        {"=?utf-8?Q?=3d=3D_x?=", "== x"},
        // A blank is no part of an encoded word: the text is left undecoded,
        // only the underscores before the blank become blanks.
        {"=?utf-8?Q?a_b c_d=41?=", "a b c_d=41"},
        {"=?UTF-8?B?SGVsbG8=?=", "=?UTF-8?B?SGVsbG8=?="},
        {"=?iso-8859-1?Q?gr=FC?=", "=?iso-8859-1?Q?gr=FC?="},
        {"=?utf-8?X?abcdef?=", "=?utf-8?X?abcdef?="},
        {"=?utf-8?Q?\?=", "=?utf-8?Q?\?="}, // 12 characters: too short
        {"=?utf-8?Q?a?=", "a"},
        {"Re: =?utf-8?B?SGVsbG8=?=", "Re: =?utf-8?B?SGVsbG8=?="},
        {"=?utf-8?B?SGVsbG8=?= tail", "=?utf-8?B?SGVsbG8=?= tail"},
        {"=?utf-8?B?SGVs?= =?utf-8?B?bG8=?=", "=?utf-8?B?SGVs?= =?utf-8?B?bG8=?="},
        {"plain subject line", "plain subject line"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodeHeaderText(c.text), c.decoded) << c.text;
}

TEST_F(DecoderTest, RejectedBase64RaisesForTheCallerToShowTheTextUndecoded) {
    // The three texts are: a character outside base64, data after the padding, and too much
    // padding.
    for (const std::string text :
         {"=?utf-8?B?SGVs*G8=?=", "=?utf-8?B?SGVsbG8=x?=", "=?utf-8?B?SGVsbG8=====?="})
        EXPECT_THROW(DecodeHeaderText(text), EDecodeError) << text;
}

// A plain test: the conversion does not depend on the fixture's locale.
TEST(CodePageTest, CharactersTheCodeSetLacksBecomeQuestionMarks) {
    struct Case {
        std::string utf8, codeSet, converted;
    } cases[] = {
        {"gr\xC3\xBC\xC3\x9F", "ISO-8859-1", "gr\xFC\xDF"},
        {"5 \xE2\x82\xAC", "ISO-8859-1", "5 ?"},
        {"\xE2\x82\xAC", "CP1252", "\x80"},
        {"a\xFF"
         "b\xC3",
         "ISO-8859-1", "a?b?"},
        {"\xC3\xBC", "ANSI_X3.4-1968", "?"},
        {"\xC3\xBC\xFF", "UTF-8", "\xC3\xBC\xFF"},
    };
    // A UTF-8 target passes even an invalid byte through unchanged.
    for (const auto& c : cases)
        EXPECT_EQ(ConvertUtf8To(c.utf8, c.codeSet), c.converted) << c.utf8 << " " << c.codeSet;
}

} // namespace
