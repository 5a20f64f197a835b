// What the diagnostic display shows of a dialogue: whole lines, and never
// a password, however the text is split on its way.
#include "client/proxy/uDiagnostics.h"

#include <gtest/gtest.h>

namespace {

using Strings = std::vector<std::string>;

// One side's text in a dialogue: FromClient sends it to the masker's FromMailProgram, otherwise to
// FromProvider.
struct TStep {
    bool FromClient;
    std::string Text;
};
TStep C(std::string text) {
    return {true, std::move(text)};
}
TStep S(std::string text) {
    return {false, std::move(text)};
}

// Feeds the steps whole, or each one a byte at a time.
Strings Trace(const std::vector<TStep>& steps, bool byteByByte) {
    // A single masker serves the whole dialogue. In the SMTP AUTH LOGIN case, the provider's 334
    // prompt decides that the mail program's next line is masked, and a line cut between steps
    // must be joined again.
    TTraceMasker masker;
    Strings trace;
    for (const TStep& step : steps) {
        // Each piece goes to the side its step belongs to. The masker adds only finished lines to
        // trace, and without their line ending.
        auto feed = [&](std::string_view piece) {
            if (step.FromClient)
                masker.FromMailProgram(piece, trace);
            else
                masker.FromProvider(piece, trace);
        };
        if (!byteByByte) {
            feed(step.Text);
            continue;
        }
        // Each character becomes a one-byte piece, so every command and every secret is cut at
        // every possible point.
        for (char c : step.Text)
            feed(std::string_view(&c, 1));
    }
    return trace;
}

TEST(TraceMaskerTest, SecretsAreMaskedHoweverTheLineIsSplit) {
    const struct {
        const char* Name;
        std::vector<TStep> Steps;
        Strings Shown;
    } cases[] = {
        {"PASS", {C("PASS secret\r\n")}, {"PASS ********"}},
        {"lower case, two blanks", {C("pass  secret\r\n")}, {"pass  ********"}},
        {"split in the command", {C("PA"), C("SS hunter2\r\n")}, {"PASS ********"}},
        {"split in the secret", {C("PASS hun"), C("ter2\r\n")}, {"PASS ********"}},
        {"APOP", {C("APOP user 0123456789abcdef\r\n")}, {"APOP user ********"}},
        {"AUTH initial response", {C("AUTH PLAIN AGZvbwBiYXI=\r\n")}, {"AUTH PLAIN ********"}},
        {"SMTP AUTH LOGIN",
         {C("AUTH LOGIN\r\n"), S("334 VXNlcm5hbWU6\r\n"), C("dXNlcg==\r\n"),
          S("334 UGFzc3dvcmQ6\r\n"), C("cGFzcw==\r\n"), S("235 2.7.0 ok\r\n"),
          C("MAIL FROM:<a@x.test>\r\n")},
         {"AUTH LOGIN", "334 VXNlcm5hbWU6", "********", "334 UGFzc3dvcmQ6", "********",
          "235 2.7.0 ok", "MAIL FROM:<a@x.test>"}},
        {"POP3 AUTH continuation",
         {C("AUTH PLAIN\r\n"), S("+ \r\n"), C("AGpvZQBzZWNyZXQ=\r\n"), S("+OK welcome\r\n"),
          C("STAT\r\n")},
         {"AUTH PLAIN", "+ ", "********", "+OK welcome", "STAT"}},
        {"pipelined", {C("USER me\r\nPASS x\r\nSTAT\r\n")}, {"USER me", "PASS ********", "STAT"}},
        {"harmless lines", {C("RETR 1\r\nPASSWORD-LESS TEXT\n")}, {"RETR 1", "PASSWORD-LESS TEXT"}},
        {"an unfinished line waits", {C("PASS secr")}, {}},
    };
    // Each case runs whole and byte by byte, and both runs must give the same lines. For example,
    // "PA" followed by "SS hunter2" still shows "PASS ********".
    for (const auto& c : cases) {
        for (bool byteByByte : {false, true}) {
            SCOPED_TRACE(std::string(c.Name) + (byteByByte ? ", byte by byte" : ", whole"));
            EXPECT_EQ(Trace(c.Steps, byteByByte), c.Shown);
        }
    }
}

// A line too long to hold is shown in pieces; a secret one is masked in
// every piece, and nothing of it is ever shown.
TEST(TraceMaskerTest, OverlongLinesArePiecedAndStayMasked) {
    // Three times kMaxTraceLine, so each of these lines cannot be held whole and must come out in
    // several pieces.
    const std::string secret(3 * TTraceMasker::kMaxTraceLine, 'x');
    const std::string plain(3 * TTraceMasker::kMaxTraceLine, 'y');
    for (bool byteByByte : {false, true}) {
        SCOPED_TRACE(byteByByte ? "byte by byte" : "whole");
        const Strings trace =
            Trace({C("PASS " + secret + "\r\n"), C("DATA " + plain + "\r\nNOOP\r\n")}, byteByByte);
        // At least the masked PASS line, something of the DATA line and the closing NOOP.
        ASSERT_GE(trace.size(), 3u);
        EXPECT_EQ(trace.front(), "PASS ********");
        std::string shown;
        bool pastSecret = false;
        for (const std::string& line : trace) {
            // Not even two of the secret's characters may show in any piece, wherever the text was
            // cut.
            EXPECT_EQ(line.find("xx"), std::string::npos);
            if (line.rfind("DATA ", 0) == 0)
                pastSecret = true;
            if (pastSecret && line != "NOOP")
                shown += line;
            // Every piece between the first line and the DATA line belongs to the secret line, so
            // each one must be the bare mask.
            if (!pastSecret && line != trace.front()) {
                EXPECT_EQ(line, "********");
            }
        }
        // Put back together, the plain pieces give the whole DATA line without its CRLF, so a long
        // harmless line is split but nothing of it is lost.
        EXPECT_EQ(shown, "DATA " + plain);
        // NOOP comes out as its own line after the pieces, so the split does not swallow the next
        // line.
        EXPECT_EQ(trace.back(), "NOOP");
    }
}

} // namespace
