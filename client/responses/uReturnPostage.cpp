/*
 * Builds the HTML challenge page sent to an unknown sender, and its plain-text form.
 * BuildChallengeBody joins fixed fragments, using link-and-reply wording when the site is real and
 * reply-only wording otherwise. Every value taken from the message goes through HtmlEscape, and
 * the link's values go through UrlEncodeValue. BuildChallengeText builds the same page and hands
 * it to PageText, which reads back only the tags this page uses. TChallengeSite::OfBuild takes the
 * site address and whether it is real from build constants.
 */
#include "client/responses/uReturnPostage.h"

#include "platform/AsciiText.h"
#include "shared/uProductSite.h"
#include "shared/uRZUtil.h"

#include <QByteArray>
#include <QLocale>
#include <algorithm>
#include <utility>

namespace {

const char kChallengeTop[] =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"><HTML>  <HEAD>    "
    "<TITLE> Corvessa Challenge Response </TITLE>  </HEAD>  <HEAD><B>My anti-spam software "
    "doesn't yet know your address, so it has sent you this email. </B></HEAD>  <BODY>  <HR>";
// What the reader is asked to do, with a site and without one.
const char kChallengeAskLink[] = "<P>Please click the link below, to ensure that";
// Used in place of the link request when the site is not real.
const char kChallengeAskReply[] = "<P>Please reply to this message, to ensure that";
const char kChallengeWhy[] =
    " the recent message you sent and all future email is promptly received. <B>You don't have "
    "to resend the email described below</B> and you won't be asked to do this again. ";

// Placed right before the link, and only when the site is real.
const char kChallengeRobots[] = "<P>This link to Corvessa asks you to enter some numbers in a box. "
                                "Spammer's robots can't do this.";
// After the link, with a site; in its place, without one.
const char kChallengeReplyToo[] =
    "<P>Or simply reply to this message: your reply does the same, and it needs no words.</P>";
const char kChallengeReplyOnly[] =
    "<P>Just reply to this message; it needs no words. Your reply tells my software that you "
    "are a person, which spammer's robots are not.</P>";

const char kChallengeThanks[] = "<P>Thank you for helping me to keep spam out of my computer and I "
                                "look forward to reading your email.";
// "%S" here and "%D" below are placeholders filled by ReplaceAll, not printf conversions.
const char kChallengeTrial[] = " This software really works for me. If you'd like to try it "
                               "yourself you can get a 30-day free trial at %S.";
const char kChallengeEnd[] = "<P><B>The message referenced above will be saved for %D days "
                             "pending verification.</B></P> </HTML>";

// The validation link of the site (its values URL-encoded).
std::string ValidationLink(const std::string& site, const std::string& ownAddress,
                           const std::string& sender) {
    // The values are percent-encoded, so an address holding '&', '=' or '"' cannot split the query
    // or end the href attribute.
    return site + "/Executables/ChalResp.dll" + "/Go?" +
           "&recipient=" + UrlEncodeValue(ownAddress) + "&sender=" + UrlEncodeValue(sender);
}

std::string ShortDate(const QDate& today) {
    // The system locale sets the date's form, so it follows the machine's language, unlike the
    // message's Date header.
    return QLocale::system().toString(today, QLocale::ShortFormat).toStdString();
}

std::string ReplaceAll(std::string text, const std::string& what, const std::string& with) {
    // The next search starts after the inserted text, so a replacement that contains `what` is not
    // replaced again and the loop ends.
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

} // namespace

// Escapes the same five characters that PageText turns back. Each input character is handled once,
// so nothing is escaped twice.
std::string HtmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string UrlEncodeValue(const std::string& value) {
    return QByteArray::fromStdString(value).toPercentEncoding().toStdString();
}

TChallengeSite TChallengeSite::OfBuild() {
    return {kProductSite, kProductSiteReal};
}

std::string TReturnPostage::BuildChallengeBody(const std::string& subject,
                                               const std::string& sender, int days,
                                               const std::string& ownAddress, const QDate& today,
                                               const TChallengeSite& site) {
    std::string page = kChallengeTop;
    // The wording must match the branch below, which adds the link only when the site is real.
    page += site.Real ? kChallengeAskLink : kChallengeAskReply;
    page += kChallengeWhy;
    page += "<UL>";
    page += "<LI>To:            " + HtmlEscape(ownAddress) + "</LI>";
    page += "<LI>From:          " + HtmlEscape(sender) + "</LI>";
    page += "<LI>Date Received: " + HtmlEscape(ShortDate(today)) + "</LI>";
    page += "<LI>Subject:       " + HtmlEscape(subject) + "</LI>";
    page += "</UL>";
    if (site.Real) {
        page += kChallengeRobots;
        page += "<P><NOBR><A href=\"" + ValidationLink(site.Address, ownAddress, sender) +
                "\"> click here to validate the email</A></P></NOBR>";
        page += kChallengeReplyToo;
    } else {
        page += kChallengeReplyOnly;
    }
    page += kChallengeThanks;
    // A site that does not answer is no place to send anybody.
    if (site.Real)
        page += ReplaceAll(kChallengeTrial, "%S",
                           "<A href=\"" + site.Address + "\">" + site.Address + "</A>");
    // The day count is written as a plain integer.
    page += ReplaceAll(kChallengeEnd, "%D", std::to_string(days));
    return page;
}

// The page's words as plain text: paragraphs apart, list items indented,
// a link's address after its words, and the text's characters unescaped.
// (The page is our own, so its few tags are all there is to read.)
static std::string PageText(const std::string& page) {
    std::string text, href;
    bool inTitle = false;
    size_t at = 0;
    while (at < page.size()) {
        if (page[at] == '<') {
            // A '<' with no closing '>' takes the rest of the page as its tag and ends the loop.
            const size_t close = std::min(page.find('>', at), page.size());
            const std::string inside = page.substr(at + 1, close - at - 1);
            const std::string tag = UpperCaseAscii(inside);
            at = close + 1;
            // The first paragraph adds nothing, so the text does not start with blank lines.
            if (tag == "P")
                text += text.empty() ? "" : "\r\n\r\n";
            else if (tag == "LI")
                text += "\r\n  ";
            else if (tag == "/UL")
                text += "\r\n";
            else if (tag == "TITLE" || tag == "/TITLE")
                inTitle = tag == "TITLE";
            else if (tag.rfind("A HREF=\"", 0) == 0)
                href = inside.substr(8, inside.rfind('"') - 8);
            else if (tag == "/A" && !href.empty())
                text += ": " + std::exchange(href, std::string());
            continue;
        }
        const size_t next = std::min(page.find('<', at), page.size());
        std::string words = page.substr(at, next - at);
        at = next;
        // Blanks between tags are layout, not text.
        if (inTitle || words.find_first_not_of(' ') == std::string::npos)
            continue;
        // "&amp;" is undone last, so an escaped "&lt;" in the data ("&amp;lt;") ends as "&lt;" and
        // not "<".
        for (auto [entity, character] :
             {std::pair{"&lt;", "<"}, std::pair{"&gt;", ">"}, std::pair{"&quot;", "\""},
              std::pair{"&#39;", "'"}, std::pair{"&amp;", "&"}})
            words = ReplaceAll(words, entity, character);
        text += words;
    }
    // Trims the ends and closes the text with a single CR LF.
    return TrimText(text) + "\r\n";
}

std::string TReturnPostage::BuildChallengeText(const std::string& subject,
                                               const std::string& sender, int days,
                                               const std::string& ownAddress, const QDate& today,
                                               const TChallengeSite& site) {
    // Deriving the text from the HTML page means both forms always carry the same wording.
    return PageText(BuildChallengeBody(subject, sender, days, ownAddress, today, site));
}
