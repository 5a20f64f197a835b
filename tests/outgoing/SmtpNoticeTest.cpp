// Where the recruitment notice goes, through the session engine: each
// message whole and byte by byte, so where the network cuts a message
// makes no difference.
#include "client/outgoing/uSmtpNotice.h"
#include "shared/uProductSite.h"
#include "tests/outgoing/SmtpHarness.h"

#include <gtest/gtest.h>

namespace {

// The envelope the mail program sends; the script answers it with three provider replies for MAIL,
// RCPT and DATA.
const std::string kEnvelope = "MAIL FROM:<me@here.test>\r\nRCPT TO:<a@x.test>\r\nDATA\r\n";
// The fake stamp server numbers its stamps by request, so the first and only STAMP request of a
// session yields s1.
const std::string kStamp = "x-CORVESSA: s1:stamps.test (Corvessa)\r\n";

// The provider's copy of a message sent in a session of its own.
std::string Sent(const std::string& message, bool appendNotice) {
    // The first run fills this and the second must match it, so feeding whole and feeding byte by
    // byte must give identical provider text.
    std::string sent;
    BothWays(
        {P("220 fake.test\r\n"), M(kEnvelope), P("250 ok\r\n250 ok\r\n354 go\r\n"), M(message),
         P("250 queued\r\n")},
        [&](TSmtpWorld& world) { world.Settings.AppendToOutgoing = appendNotice; },
        [&](TSmtpWorld&, const TDriven& d, TSmtpSession&) {
            // rfind at position 0 is a prefix test: the provider must receive the envelope and
            // then the stamp header before any of the message.
            EXPECT_EQ(d.ToProvider.rfind(kEnvelope + kStamp, 0), 0u) << d.ToProvider;
            // The rest is the message as forwarded, with the notice if one was added.
            const std::string content = d.ToProvider.substr(kEnvelope.size() + kStamp.size());
            if (sent.empty())
                sent = content;
            EXPECT_EQ(content, sent); // the same, however it was fed
        });
    return sent;
}

// Notices for the build's default site, as outgoing mail gets them; the expected texts below are
// built from these.
std::string Plain() {
    return PlainNotice();
}
std::string Html() {
    return HtmlNotice();
}

// The plain notice sits between two 71-character '=' rules and ends with a blank line; the HTML
// one opens with a break and a rule and uses the site as both href and link text.
TEST(SmtpNotice, TextsPointAtTheProductSite) {
    const std::string site = "https://www.corvessa.test";
    EXPECT_EQ(PlainNotice(site),
              std::string(71, '=') +
                  "\r\nI Corvessa(tm). You should too. - NO SPAM - GUARANTEED\r\n"
                  "Visit " +
                  site + " to get free trial or find out more.\r\n" + std::string(71, '=') +
                  "\r\n\r\n");
    EXPECT_EQ(HtmlNotice(site), "\r\n<BR><HR>\r\nI Corvessa(tm). You should too. - NO SPAM - "
                                "GUARANTEED<BR>\r\nVisit <A HREF=\"" +
                                    site + "\">" + site +
                                    "</A> to get Corvessa or find out more.<BR>\r\n<HR><BR>\r\n");
}

// A build that keeps the placeholder site sends nobody to it: the notices
// leave out the line with the link, and keep the rest.
TEST(SmtpNotice, WithoutASiteTheLinkIsLeftOut) {
    // With an empty site the "Visit" line disappears from both forms and every other line stays as
    // it was.
    EXPECT_EQ(PlainNotice(""),
              std::string(71, '=') +
                  "\r\nI Corvessa(tm). You should too. - NO SPAM - GUARANTEED\r\n" +
                  std::string(71, '=') + "\r\n\r\n");
    EXPECT_EQ(HtmlNotice(""), "\r\n<BR><HR>\r\nI Corvessa(tm). You should too. - NO SPAM - "
                              "GUARANTEED<BR>\r\n<HR><BR>\r\n");
    // What outgoing mail gets follows the build's setting.
    EXPECT_EQ(NoticeSite(), kProductSiteReal ? std::string_view(kProductSite) : "");
    // Whatever the build's setting, the default notices never contain the placeholder domain.
    EXPECT_EQ(PlainNotice().find("corvessa.example"), std::string::npos);
    EXPECT_EQ(HtmlNotice().find("corvessa.example"), std::string::npos);
}

// Each case is a full DATA section ending in the lone-dot terminator; the expected text shows
// where the notice lands, or that the message is left untouched.
TEST(SmtpNotice, GoesIntoTheFirstTextPartOfEachKindOfMessage) {
    struct TCase {
        const char* Name;
        std::string Message;
        std::string Expected;
    };
    // The boundary is on a folded continuation line, so the parser must read past the Content-Type
    // line to find it.
    const std::string alternativeHead = "Content-Type: multipart/alternative;\r\n"
                                        "\tboundary=\"----=_Alt_1\"\r\n"
                                        "\r\n"
                                        "------=_Alt_1\r\n"
                                        "Content-Type: text/plain; charset=us-ascii\r\n"
                                        "\r\n"
                                        "plain text\r\n";
    const std::string alternativeHtml = "------=_Alt_1\r\n"
                                        "Content-Type: text/html\r\n"
                                        "\r\n"
                                        "<html><body><p>html</p>\r\n";
    const std::string mixedHead = "Content-Type: multipart/mixed; boundary=mix\r\n"
                                  "\r\n"
                                  "--mix\r\n"
                                  "Content-Type: text/plain\r\n"
                                  "\r\n"
                                  "first\r\n";
    const std::string mixedRest = "--mix\r\n"
                                  "Content-Type: text/plain\r\n"
                                  "Content-Disposition: attachment; filename=a.txt\r\n"
                                  "\r\n"
                                  "attached\r\n"
                                  "--mix--\r\n"
                                  ".\r\n";
    // The plain notice goes after the last line of the first text part, before the next boundary
    // or the final dot. With a <body> tag, the HTML notice goes before the closing tag in any
    // case; without one, it goes before </html>. Messages with no content type, a quoted-printable
    // or base64 first text part, or a signed body pass unchanged, and a later plain part never
    // gets the notice. A line that only begins like the boundary is text.
    const TCase cases[] = {
        {"single text/plain, blank lines kept",
         "Content-Type: text/plain\r\n\r\nHello\r\n\r\n\r\n\r\nBye\r\n.\r\n",
         "Content-Type: text/plain\r\n\r\nHello\r\n\r\n\r\n\r\nBye\r\n" + Plain() + ".\r\n"},
        {"HTML with a body tag",
         "Content-Type: text/html\r\n\r\n<html><body>\r\n<p>Hi</p>\r\n</BODY></html>\r\n.\r\n",
         "Content-Type: text/html\r\n\r\n<html><body>\r\n<p>Hi</p>\r\n" + Html() +
             "</BODY></html>\r\n.\r\n"},
        {"HTML without a body tag",
         "Content-Type:text/html\r\n\r\n<html><p>Hi</p></body></html>\r\n.\r\n",
         "Content-Type:text/html\r\n\r\n<html><p>Hi</p></body>" + Html() + "</html>\r\n.\r\n"},
        {"multipart/alternative, boundary on the next header line",
         alternativeHead + alternativeHtml + "</body></html>\r\n------=_Alt_1--\r\n.\r\n",
         alternativeHead + Plain() + alternativeHtml + Html() +
             "</body></html>\r\n------=_Alt_1--\r\n.\r\n"},
        {"multipart/mixed: the first text part only", mixedHead + mixedRest,
         mixedHead + Plain() + mixedRest},
        {"no content type", "Subject: s\r\n\r\nbody\r\n.\r\n", "Subject: s\r\n\r\nbody\r\n.\r\n"},
        {"quoted-printable",
         "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\na=3Db\r\n"
         ".\r\n",
         "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\na=3Db\r\n"
         ".\r\n"},
        {"base64 plain part in a mixed message",
         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
         "Content-Transfer-Encoding: base64\r\nContent-Type: text/plain\r\n\r\naGk=\r\n--b\r\n"
         "Content-Type: text/plain\r\n\r\nnote\r\n--b--\r\n.\r\n",
         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
         "Content-Transfer-Encoding: base64\r\nContent-Type: text/plain\r\n\r\naGk=\r\n--b\r\n"
         "Content-Type: text/plain\r\n\r\nnote\r\n--b--\r\n.\r\n"},
        {"signed",
         "Content-Type: multipart/signed; boundary=s\r\n\r\n--s\r\nContent-Type: text/html\r\n\r\n"
         "<html></html>\r\n--s--\r\n.\r\n",
         "Content-Type: multipart/signed; boundary=s\r\n\r\n--s\r\nContent-Type: text/html\r\n\r\n"
         "<html></html>\r\n--s--\r\n.\r\n"},
        {"a text line that only begins like the boundary",
         "Content-Type: multipart/mixed; boundary=abcdef\r\n\r\n--abcdef\r\n"
         "Content-Type: text/plain\r\n\r\n--abc\r\n--abcdef--\r\n.\r\n",
         "Content-Type: multipart/mixed; boundary=abcdef\r\n\r\n--abcdef\r\n"
         "Content-Type: text/plain\r\n\r\n--abc\r\n" +
             Plain() + "--abcdef--\r\n.\r\n"},
    };
    for (const TCase& c : cases) {
        // Names the case in any failure, since every case runs through the same two feeds.
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Sent(c.Message, true), c.Expected);
    }
}

TEST(SmtpNotice, NoneWhenTheUserDoesNotWantIt) {
    const std::string message = "Content-Type: text/plain\r\n\r\nHello\r\n.\r\n";
    // With AppendToOutgoing off, the provider receives the message byte for byte, dot terminator
    // included.
    EXPECT_EQ(Sent(message, false), message);
}

} // namespace
