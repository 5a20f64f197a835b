#include "client/responses/uReturnPostage.h"

#include "shared/uProductSite.h"

#include <QByteArray>
#include <QLocale>

namespace {

const char kChallengeHead[] =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"><HTML>  <HEAD>    "
    "<TITLE> Corvessa Challenge Response </TITLE>  </HEAD>  <HEAD><B>My anti-spam software "
    "doesn't yet know your address, so it has sent you this email. </B></HEAD>  <BODY>  "
    "<HR><P>Please click the link below, to ensure that the recent message you sent and all "
    "future email is promptly received. <B>You don't have to resend the email described "
    "below</B> and you won't be asked to do this again. ";

const char kChallengeRobots[] = "<P>This link to Corvessa asks you to enter some numbers in a box. "
                                "Spammer's robots can't do this.";

const char kChallengeClose[] =
    "<P>Thank you for helping me to keep spam out of my computer and I look forward to reading "
    "your email. This software really works for me. If you'd like to try it yourself you can "
    "get a 30-day free trial at %S.<P><B>The message referenced above will be saved for %D days "
    "pending verification.</B></P> </HTML>";

std::string ReplaceAll(std::string text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

} // namespace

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

std::string TReturnPostage::BuildChallengeBody(const std::string& subject,
                                               const std::string& sender, int days,
                                               const std::string& ownAddress, const QDate& today) {
    const std::string site = kProductSite;
    const std::string date = QLocale::system().toString(today, QLocale::ShortFormat).toStdString();
    const std::string link = site + "/Executables/ChalResp.dll" + "/Go?" +
                             "&recipient=" + UrlEncodeValue(ownAddress) +
                             "&sender=" + UrlEncodeValue(sender);
    std::string page = kChallengeHead;
    page += "<UL>";
    page += "<LI>To:            " + HtmlEscape(ownAddress) + "</LI>";
    page += "<LI>From:          " + HtmlEscape(sender) + "</LI>";
    page += "<LI>Date Received: " + HtmlEscape(date) + "</LI>";
    page += "<LI>Subject:       " + HtmlEscape(subject) + "</LI>";
    page += "</UL>";
    page += kChallengeRobots;
    page += "<P><NOBR><A href=\"" + link + "\"> click here to validate the email</A></P></NOBR>";
    page +=
        ReplaceAll(ReplaceAll(kChallengeClose, "%S", "<A href=\"" + site + "\">" + site + "</A>"),
                   "%D", std::to_string(days));
    return page;
}
