// The text of rich-text documents as a rich-text view shows it.
#include "platform/AsciiText.h"
#include "platform/AtomicFile.h"
#include "tests/support/TestHome.h"
#include "updater/uRtfText.h"
#include "updater/uUpdateInfo.h"

#include <gtest/gtest.h>

namespace {

using TLines = std::vector<std::string>;

TEST(RtfText, ControlWordsGroupsAndCodePages) {
    struct TCase {
        const char* Rtf;
        TLines Lines;
    };
    const TCase cases[] = {
        // paragraphs, line breaks, tabs; the last paragraph mark adds no line
        {"{\\rtf1\\ansi a\\par b\\par }", {"a", "b"}},
        {"{\\rtf1\\ansi h\\par\\par n\\par}", {"h", "", "n"}},
        {"{\\rtf1\\ansi a\\line b\\tab c}", {"a", "b\tc"}},
        // line breaks of the file itself are not text
        {"{\\rtf1\\ansi a\r\nb\rc\nd}", {"abcd"}},
        // a control word takes one blank as its end; a second blank is text
        {"{\\rtf1\\b bold\\b0  two}", {"bold two"}},
        // bytes in the document's code page, single- and multi-byte
        {"{\\rtf1\\ansi\\ansicpg1252 Caf\\'e9 \\'80}", {"Caf\xC3\xA9 \xE2\x82\xAC"}},
        {"{\\rtf1\\ansi\\ansicpg1251 \\'cf\\'f0\\'e8}", {"\xD0\x9F\xD1\x80\xD0\xB8"}},
        {"{\\rtf1\\ansi\\ansicpg932 \\'93\\'fa\\'96\\'7b}", {"\xE6\x97\xA5\xE6\x9C\xAC"}},
        {"{\\rtf1\\mac \\'8e}", {"\xC3\xA9"}},
        // \uN with its fallback of \uc characters, and a surrogate pair
        {"{\\rtf1\\ansi \\u8364\\'80 x}", {"\xE2\x82\xAC x"}},
        {"{\\rtf1\\ansi\\uc2 \\u8364XYz}", {"\xE2\x82\xACz"}},
        {"{\\rtf1 {\\uc0 \\u233}e}",
         {"\xC3\xA9"
          "e"}},
        {"{\\rtf1 {\\uc1 \\u-10179?\\u-8694?}}", {"\xF0\x9F\x98\x8A"}},
        {"{\\rtf1 \\u1055?{\\u1088?}}", {"\xD0\x9F\xD1\x80"}},
        // destinations that show nothing, known or marked with \*
        {"{\\rtf1{\\fonttbl{\\f0 Arial;}}{\\colortbl;\\red0\\green0\\blue0;}"
         "{\\stylesheet{\\s0 Normal;}}{\\info{\\title T}}{\\*\\generator G;}Text}",
         {"Text"}},
        {"{\\rtf1 a{\\*\\unknown b{c}}d}", {"ad"}},
        {"{\\rtf1{\\field{\\*\\fldinst HYPERLINK \"x\"}{\\fldrslt shown}}}", {"shown"}},
        {"{\\rtf1{\\pict\\wmetafile8 0123abcd}x}", {"x"}},
        {"{\\rtf1 a\\bin2 {}b}", {"ab"}},
        // symbols
        {"{\\rtf1 \\{a\\}\\\\b\\~c\\-d\\_e}",
         {"{a}\\b\xC2\xA0"
          "cd-e"}},
        {"{\\rtf1 \\emdash\\endash\\lquote\\rquote\\ldblquote\\rdblquote\\bullet}",
         {"\xE2\x80\x94\xE2\x80\x93\xE2\x80\x98\xE2\x80\x99\xE2\x80\x9C\xE2\x80\x9D\xE2\x80\xA2"}},
        // not rich text: plain lines
        {"one\r\ntwo\n\nfour\r", {"one", "two", "", "four"}},
        {"", {}},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(RtfTextLines(c.Rtf), c.Lines) << c.Rtf;
}

TEST(RtfText, UnbalancedAndCutDocumentsDoNotFail) {
    for (const char* rtf :
         {"{\\rtf1 a}}}b", "{\\rtf1 {{{a", "{\\rtf1 a\\", "{\\rtf1 \\'e", "{\\rtf1 \\u"})
        EXPECT_NO_THROW(RtfTextLines(rtf)) << rtf;
    EXPECT_EQ(RtfTextLines("{\\rtf1 a}}}b"), (TLines{"ab"}));
}

// Written by a word processor (LibreOffice, from Information.fodt beside
// it): font and colour tables, a stylesheet, a list, \uN escapes with \'xx
// fallbacks.
TEST(RtfText, WordProcessorDocumentGivesHeaderAndNews) {
    std::string document;
    ASSERT_TRUE(ReadWholeFile(TestSourceDir() + "/tests/data/Information.rtf", document));
    TLines lines = RtfTextLines(document);
    const TLines news = {
        "Corvessa 1.2.3 \xE2\x80\x94 what\xE2\x80\x99s new in \xE2\x80\x9Cthis\xE2\x80\x9D release",
        "Faster scans of large mailboxes",
        "Fewer challenges to mailing lists",
        "Caf\xC3\xA9 prices: 5 \xE2\x82\xAC a year; Gr\xC3\xBC\xC3\x9F"
        "e aus K\xC3\xB6ln",
        "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 and \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E "
        "too",
        "Version\t1.2.3",
        "Released in December",
        "",
        "Braces {like these} and a back\\slash stay as they are.",
    };
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "CorvessaPE;1.2.3;CorvessaClient.eee");
    EXPECT_EQ(TrimText(lines[1]), "ReplyDesk ; 2.0 ; ReplyDeskSetup.eee");
    EXPECT_EQ(lines[2], "");

    TUpdatePlan plan = PlanUpdate(lines, "CorvessaPE", "1.2.4");
    EXPECT_EQ(plan.Files, TLines{"CorvessaClient.eee"});
    EXPECT_EQ(plan.LastVersion, "1.2.3");
    plan = PlanUpdate(lines, "replydesk", "1.0");
    EXPECT_EQ(plan.Files, TLines{"ReplyDeskSetup.eee"});
    RemoveHeaderBlock(lines);
    EXPECT_EQ(lines, news);
}

} // namespace
