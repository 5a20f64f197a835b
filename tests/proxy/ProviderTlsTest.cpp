// The STLS/STARTTLS dialogue the proxy holds with the provider before the
// mail program's own, and how an account's security value reads.
#include "client/proxy/uProviderTls.h"

#include <gtest/gtest.h>

namespace {

using TDialogue = TStartTlsDialogue;

// One turn: what the provider says, then what the dialogue must do.
struct TTurn {
    // Provider is what the provider sends in this turn. Action, Send and Reason are the step that
    // must follow: what to send back to the provider, and the text given when the dialogue fails,
    // which is empty otherwise.
    std::string Provider;
    TDialogue::TAction Action;
    std::string Send;
    std::string Reason;
};

// Required says whether the account demands TLS. When the provider refuses, the dialogue fails if
// Required is true and goes plain if it is false.
struct TCase {
    const char* Name;
    TMailProtocol Protocol;
    bool Required;
    std::vector<TTurn> Turns;
    // The greeting is kept even when the session is refused, e.g. "-ERR too busy", so that when
    // TLS is only offered the mail program still hears it.
    std::string Greeting; // handed on after the handshake or going plain
    // After holds what the provider sent beyond the deciding line in the same chunk.
    std::string After = "";
    // Only in one chunk: byte by byte the handshake starts before the stray
    // text comes (and then fails on it).
    bool OneChunk = false;
};

const char kPopGreeting[] = "+OK ready <1896.697170952@pop.example.org>\r\n";
// A greeting of two lines: EHLO may only go out after the final "220 " line, not after the "220-"
// line.
const char kSmtpGreeting[] = "220-smtp.example.org ESMTP\r\n220 no UCE\r\n";
// "starttls" in lower case still counts as the offer.
const char kEhloTls[] =
    "250-smtp.example.org\r\n250-PIPELINING\r\n250-starttls\r\n250 8BITMIME\r\n";
// STARTTLSX is a different word and is no STARTTLS offer.
const char kEhloPlain[] = "250-smtp.example.org\r\n250-STARTTLSX\r\n250 8BITMIME\r\n";

// The endless line has no line end: it fails on its length alone, and no whole greeting line ever
// came, so Greeting stays empty.
const TCase kCases[] = {
    {"POP3 upgraded",
     mpPop3,
     true,
     {{kPopGreeting, TDialogue::saWait, "STLS\r\n", ""},
      {"+OK begin TLS\r\n", TDialogue::saHandshake, "", ""}},
     kPopGreeting},
    {"POP3 STLS refused, required",
     mpPop3,
     true,
     {{kPopGreeting, TDialogue::saWait, "STLS\r\n", ""},
      {"-ERR unknown command\r\n", TDialogue::saFail, "",
       "the provider does not offer STLS (-ERR unknown command)"}},
     kPopGreeting},
    {"POP3 STLS refused, offered only",
     mpPop3,
     false,
     {{kPopGreeting, TDialogue::saWait, "STLS\r\n", ""},
      {"-ERR unknown command\r\n", TDialogue::saPlain, "", ""}},
     kPopGreeting},
    {"POP3 session refused, required",
     mpPop3,
     true,
     {{"-ERR too busy\r\n", TDialogue::saFail, "",
       "the provider refused the session: -ERR too busy"}},
     "-ERR too busy\r\n"},
    {"POP3 session refused, offered only: the mail program hears it",
     mpPop3,
     false,
     {{"-ERR too busy\r\n", TDialogue::saPlain, "", ""}},
     "-ERR too busy\r\n"},
    // Text slipped in before the handshake would be taken as encrypted.
    {"POP3 text before the handshake",
     mpPop3,
     true,
     {{kPopGreeting, TDialogue::saWait, "STLS\r\n", ""},
      {"+OK begin TLS\r\n+OK maildrop ready\r\n", TDialogue::saFail, "",
       "the provider sent text before the TLS handshake"}},
     kPopGreeting,
     "+OK maildrop ready\r\n",
     true},
    {"SMTP upgraded after a greeting of two lines",
     mpSmtp,
     true,
     {{kSmtpGreeting, TDialogue::saWait, "EHLO client.test\r\n", ""},
      {kEhloTls, TDialogue::saWait, "STARTTLS\r\n", ""},
      {"220 2.0.0 go ahead\r\n", TDialogue::saHandshake, "", ""}},
     kSmtpGreeting},
    {"SMTP without STARTTLS, required",
     mpSmtp,
     true,
     {{kSmtpGreeting, TDialogue::saWait, "EHLO client.test\r\n", ""},
      {kEhloPlain, TDialogue::saFail, "", "the provider does not offer STARTTLS"}},
     kSmtpGreeting},
    {"SMTP without STARTTLS, offered only",
     mpSmtp,
     false,
     {{kSmtpGreeting, TDialogue::saWait, "EHLO client.test\r\n", ""},
      {kEhloPlain, TDialogue::saPlain, "", ""}},
     kSmtpGreeting},
    {"SMTP without EHLO, offered only",
     mpSmtp,
     false,
     {{"220 old.example.org\r\n", TDialogue::saWait, "EHLO client.test\r\n", ""},
      {"502 what?\r\n", TDialogue::saPlain, "", ""}},
     "220 old.example.org\r\n"},
    {"SMTP STARTTLS refused",
     mpSmtp,
     true,
     {{kSmtpGreeting, TDialogue::saWait, "EHLO client.test\r\n", ""},
      {kEhloTls, TDialogue::saWait, "STARTTLS\r\n", ""},
      {"454 4.7.0 TLS not available\r\n", TDialogue::saFail, "",
       "the provider refused STARTTLS: 454 4.7.0 TLS not available"}},
     kSmtpGreeting},
    {"SMTP session refused, required",
     mpSmtp,
     true,
     {{"554 go away\r\n", TDialogue::saFail, "", "the provider refused the session: 554 go away"}},
     "554 go away\r\n"},
    {"SMTP endless line",
     mpSmtp,
     true,
     {{"220 " + std::string(5000, 'x'), TDialogue::saFail, "", "the provider's reply is too long"}},
     ""},
};

// Feeds the turns whole, or a byte at a time: everything before a turn's
// last byte must only wait and send nothing.
void Converse(const TCase& c, bool byteByByte) {
    TDialogue dialogue(c.Protocol, c.Required, "client.test");
    for (const TTurn& turn : c.Turns) {
        // Byte by byte, step ends as the step for the turn's last byte, or for the byte that
        // failed.
        TDialogue::TStep step;
        if (!byteByByte) {
            step = dialogue.FromProvider(turn.Provider);
        } else {
            for (size_t i = 0; i < turn.Provider.size(); ++i) {
                step = dialogue.FromProvider(std::string_view(&turn.Provider[i], 1));
                // Before a turn's last byte the dialogue may only wait, sending nothing. The one
                // exception is an early failure, as with the endless line, which fails as soon as
                // it grows too long.
                if (i + 1 < turn.Provider.size() && step.Action != TDialogue::saFail) {
                    ASSERT_EQ(step.Action, TDialogue::saWait) << i;
                    ASSERT_EQ(step.Send, "") << i;
                }
                // After a failure the rest of the turn is not fed.
                if (step.Action == TDialogue::saFail)
                    break;
            }
        }
        EXPECT_EQ(step.Action, turn.Action) << turn.Provider;
        EXPECT_EQ(step.Send, turn.Send);
        EXPECT_EQ(step.Reason, turn.Reason);
    }
    // Checked only after the last turn, when the dialogue has either decided or failed.
    EXPECT_EQ(dialogue.Greeting(), c.Greeting);
    EXPECT_EQ(dialogue.After(), c.After);
}

// Cases marked OneChunk run only whole. All the others must give the same steps whether fed whole
// or byte by byte.
TEST(ProviderTlsTest, UpgradeDialogueWholeAndByteByByte) {
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        Converse(c, false);
        if (!c.OneChunk)
            Converse(c, true);
    }
}

// Going plain hands on what the provider sent after the deciding line.
TEST(ProviderTlsTest, WhatFollowsTheRefusalGoesOnWithTheGreeting) {
    // TLS is only offered here, so a -ERR in reply to STLS leads to going plain rather than
    // failing.
    TDialogue dialogue(mpPop3, false, "client.test");
    dialogue.FromProvider(kPopGreeting);
    // Everything after "-ERR no", including the unfinished "+OK ha", ends up in After and is not
    // dropped.
    EXPECT_EQ(dialogue.FromProvider("-ERR no\r\n+OK extra\r\n+OK ha").Action, TDialogue::saPlain);
    EXPECT_EQ(dialogue.After(), "+OK extra\r\n+OK ha");
}

// When a security text is set, it decides the mode, read regardless of case and surrounding
// blanks: "TLS" on 110 gives implicit TLS, " None " on 465 gives plain. With empty text the port
// decides: 995 and 465 give implicit TLS, 110 and 587 give STARTTLS if offered. "SSL" on port 25
// also gives STARTTLS if offered.
TEST(ProviderTlsTest, SecurityValueAndPortGiveTheMode) {
    const struct {
        const char* Security;
        int Port;
        TTlsMode Mode;
    } cases[] = {
        {"TLS", 110, tmImplicit},       {"starttls", 995, tmStartTls},
        {" None ", 465, tmPlain},       {"", 995, tmImplicit},
        {"", 465, tmImplicit},          {"", 110, tmStartTlsIfOffered},
        {"", 587, tmStartTlsIfOffered}, {"SSL", 25, tmStartTlsIfOffered},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProviderTlsMode(c.Security, c.Port), c.Mode) << c.Security << " " << c.Port;
        // Round trip on port 110, where empty text would give tmStartTlsIfOffered: the text each
        // mode is given must read back as that same mode.
        if (c.Mode != tmStartTlsIfOffered)
            EXPECT_EQ(ProviderTlsMode(ProviderSecurityText(c.Mode), 110), c.Mode);
    }
    // tmStartTlsIfOffered is written as empty text, so on reading back the port decides its mode.
    EXPECT_EQ(ProviderSecurityText(tmStartTlsIfOffered), "");
}

} // namespace
