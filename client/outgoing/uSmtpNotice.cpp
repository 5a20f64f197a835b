#include "client/outgoing/uSmtpNotice.h"

#include "shared/uLineFramer.h"
#include "shared/uProductSite.h"
#include "shared/uRZUtil.h"

namespace {

bool StartsWithNoCase(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() && ComparePrefix(text, std::string(prefix)) == 0;
}

// The text without surrounding blanks and then without leading hyphens:
// the form in which boundary lines and boundaries are compared.
std::string WithoutHyphens(const std::string& text) {
    const std::string trimmed = TrimText(text);
    const size_t first = trimmed.find_first_not_of('-');
    return first == std::string::npos ? std::string() : trimmed.substr(first);
}

} // namespace

std::string_view NoticeSite() {
    return kProductSiteReal ? std::string_view(kProductSite) : std::string_view();
}

std::string PlainNotice(std::string_view site) {
    const std::string rule(71, '=');
    std::string notice = rule + "\r\n"
                                "I Corvessa(tm). You should too. - NO SPAM - GUARANTEED\r\n";
    if (!site.empty())
        notice += "Visit " + std::string(site) + " to get free trial or find out more.\r\n";
    return notice + rule + "\r\n\r\n";
}

std::string HtmlNotice(std::string_view site) {
    std::string notice = "\r\n"
                         "<BR><HR>\r\n"
                         "I Corvessa(tm). You should too. - NO SPAM - GUARANTEED<BR>\r\n";
    if (!site.empty()) {
        const std::string link(site);
        notice += "Visit <A HREF=\"" + link + "\">" + link +
                  "</A> to get Corvessa or find out more.<BR>\r\n";
    }
    return notice + "<HR><BR>\r\n";
}

void TNoticeScanner::Reset() {
    Kind_ = nkHtml;
    IsMultipart_ = IsAlternative_ = Active_ = BodySeen_ = false;
    ExpectBoundary_ = PartEncoded_ = Done_ = false;
    Boundary_.clear();
}

std::string TNoticeScanner::Line(std::string_view line) {
    if (Done_)
        return std::string(line);
    const std::string body(LineBody(line));
    ScanHeader(body);
    if (!Done_ && Active_) {
        switch (Kind_) {
        case nkHtml: {
            const std::string upper = UpperCaseAscii(body);
            if (upper.find("<BODY") != std::string::npos)
                BodySeen_ = true;
            const size_t at = upper.find(BodySeen_ ? "</BODY>" : "</HTML>");
            if (at == std::string::npos)
                return std::string(line);
            Done_ = true;
            return body.substr(0, at) + HtmlNotice() + std::string(line.substr(at));
        }
        case nkPartText:
            if (!IsBoundaryLine(body))
                break;
            // In an alternative the HTML version follows and gets its own.
            Active_ = IsAlternative_;
            Done_ = !Active_;
            return PlainNotice() + std::string(line);
        case nkOther:
            if (body != ".")
                break;
            Done_ = true;
            return PlainNotice() + std::string(line);
        default:
            break;
        }
    }
    if (body == ".")
        Done_ = true;
    return std::string(line);
}

void TNoticeScanner::ScanHeader(const std::string& body) {
    bool readHere = ExpectBoundary_;
    const bool isType = StartsWithNoCase(body, "Content-Type:");
    std::string value;
    if (isType) {
        // The value follows the colon, with or without a blank before it.
        value = TrimText(body.substr(13));
        if (StartsWithNoCase(value, "multipart/alternative")) {
            Kind_ = nkAlternative;
            IsMultipart_ = IsAlternative_ = readHere = true;
        } else if (StartsWithNoCase(value, "multipart/mixed")) {
            Kind_ = nkMixed;
            IsMultipart_ = readHere = true;
        } else if (StartsWithNoCase(value, "multipart/signed") ||
                   StartsWithNoCase(value, "multipart/encrypted")) {
            Done_ = true;
            return;
        } else if (StartsWithNoCase(value, "text/plain") && IsMultipart_) {
            Kind_ = nkPartText;
            Active_ = true;
        } else if (StartsWithNoCase(value, "text/html")) {
            Kind_ = nkHtml;
            Active_ = true;
        } else {
            Kind_ = nkOther;
            Active_ = true;
        }
    } else if (StartsWithNoCase(body, "Content-Transfer-Encoding:")) {
        const std::string encoding = TrimText(body.substr(26));
        PartEncoded_ =
            StartsWithNoCase(encoding, "base64") || StartsWithNoCase(encoding, "quoted-printable");
    } else if (body.starts_with("--")) {
        // A boundary: the next part declares its own encoding.
        PartEncoded_ = false;
    }
    if (readHere)
        ReadBoundary(isType ? value : body);
    if (Active_ && PartEncoded_) {
        // An alternative may still offer a version the notice can go into.
        Active_ = false;
        Done_ = !IsAlternative_;
    }
}

void TNoticeScanner::ReadBoundary(const std::string& text) {
    const size_t at = UpperCaseAscii(text).find("BOUNDARY=");
    if (at == std::string::npos) {
        // Not on this line: a multipart type line hands the search on to
        // the next line, and that line ends it.
        ExpectBoundary_ = !ExpectBoundary_;
        return;
    }
    std::string value = text.substr(at + 9, 72);
    const size_t first = value.find_first_not_of('"');
    const bool quoted = first != 0;
    value = first == std::string::npos ? std::string() : value.substr(first);
    // A quoted boundary ends at its closing quote; a bare one, which
    // cannot hold blanks or ";", at the next parameter.
    value = value.substr(0, value.find_first_of(quoted ? "\"" : "\"; \t"));
    Boundary_ = "--" + value;
    ExpectBoundary_ = false;
}

bool TNoticeScanner::IsBoundaryLine(const std::string& body) const {
    const std::string line = WithoutHyphens(body);
    const std::string boundary = WithoutHyphens(Boundary_);
    // The whole boundary, perhaps followed by the hyphens of a closing
    // delimiter.
    return !boundary.empty() && line.size() >= boundary.size() &&
           ComparePrefix(line, boundary) == 0;
}
