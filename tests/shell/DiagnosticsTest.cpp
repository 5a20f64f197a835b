// The diagnostic display: only with "SHOW", cleared past 5000 lines, and
// never showing a password.
#include "client/shell/fPalvenorClient.h"
#include "client/shell/uDiagnostics.h"

#include <QPlainTextEdit>
#include <gtest/gtest.h>

namespace {

// Each case gives the text, whether it continues an exchange begun earlier, and the masked result.
// The command word is matched without regard to case and its spacing is kept. AUTH LOGIN alone
// carries no secret, so it stays. A continuation line is masked whole except its line end. In a
// batch of lines only the PASS line changes. PASSWORD-LESS is not a PASS command, so it stays.
TEST(DiagnosticsTest, SecretsAreMasked) {
    struct Case {
        const char* in;
        bool continuation;
        const char* out;
    };
    const Case cases[] = {
        {"PASS secret\r\n", false, "PASS ********\r\n"},
        {"pass  secret", false, "pass  ********"},
        {"APOP user 0123456789abcdef\r\n", false, "APOP user ********\r\n"},
        {"AUTH PLAIN AGZvbwBiYXI=\r\n", false, "AUTH PLAIN ********\r\n"},
        {"AUTH LOGIN\r\n", false, "AUTH LOGIN\r\n"},
        {"dXNlcg==\r\n", true, "********\r\n"},
        {"USER me\r\nPASS x\r\nSTAT\r\n", false, "USER me\r\nPASS ********\r\nSTAT\r\n"},
        {"RETR 1\r\n", false, "RETR 1\r\n"},
        {"PASSWORD-LESS TEXT", false, "PASSWORD-LESS TEXT"},
    };
    // The input is printed with a failure so the case can be found.
    for (const Case& c : cases)
        EXPECT_EQ(MaskSecrets(c.in, c.continuation), c.out) << c.in;
}

// Lines reach Memo1 only while DiagnosticsShown is set; past 5000 lines the display is emptied
// before the new line goes in.
TEST(DiagnosticsTest, DisplayKeepsLinesOnlyWithShowAndClearsPast5000) {
    TClient client;
    // DiagnosticsShown is still false, so nothing is kept.
    client.AddDiagnosticLine("not kept");
    EXPECT_TRUE(client.Memo1->document()->isEmpty());

    client.DiagnosticsShown = true;
    // One call with two CRLF-ended lines gives two blocks, and the final CRLF leaves no empty
    // block behind.
    client.AddDiagnosticLine("two\r\nlines\r\n");
    EXPECT_EQ(client.Memo1->document()->blockCount(), 2);
    // Adds 4999 more lines: 2 + 4999 = 5001 blocks, all of which are still kept.
    for (int i = 2; i < 5001; ++i)
        client.AddDiagnosticLine("line");
    EXPECT_EQ(client.Memo1->document()->blockCount(), 5001);
    // With 5001 lines already there, this line empties the display first, so it ends up alone in a
    // single block.
    client.AddDiagnosticLine("the 5002nd");
    EXPECT_EQ(client.Memo1->document()->blockCount(), 1);
    EXPECT_EQ(client.Memo1->toPlainText().toStdString(), "the 5002nd");
}

} // namespace
