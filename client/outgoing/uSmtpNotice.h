#pragma once
// The recruitment notice that outgoing mail carries when the user wants
// it, and the scan that finds its place in a message: before the end of
// the first text part (the boundary line that ends it, or the final "."
// of a single-part message), or before the closing body tag of an HTML
// part. In a multipart/alternative message both the plain and the HTML
// part get their notice; otherwise only the first text part does.

#include <string>
#include <string_view>

// The product's web site as the notices link to it: none in a build
// that keeps the placeholder, whose link would lead nowhere.
std::string_view NoticeSite();

// The two notices, pointing at site. Without a site they leave out the
// line that would link to it. Every line ends with CR LF; the HTML notice
// begins with one.
std::string PlainNotice(std::string_view site = NoticeSite());
std::string HtmlNotice(std::string_view site = NoticeSite());

// Follows the content of one message line by line, from its first header
// line to the final ".", and hands each line on, with the notice put in
// front of it or into it where the notice belongs.
//
// The scan keeps its state across the whole message, so where the network
// cut the message makes no difference. A part whose content is encoded
// (base64, quoted-printable) gets no notice, since plain text put into it
// would be garbled when it is decoded; nor does a signed or encrypted
// message, whose signature the notice would break.
class TNoticeScanner {
public:
    TNoticeScanner() { Reset(); }
    // A new message starts.
    void Reset();
    // One line of the message as the mail program sent it (with its line
    // end, dot-stuffed): what goes to the provider in its place.
    std::string Line(std::string_view line);
    // The notice is in place, or this message gets none.
    bool Done() const { return Done_; }

private:
    // What the latest content type says the lines belong to.
    enum TKind { nkHtml, nkOther, nkMixed, nkAlternative, nkPartText };

    void ScanHeader(const std::string& body);
    void ReadBoundary(const std::string& text);
    bool IsBoundaryLine(const std::string& body) const;

    TKind Kind_;
    bool IsMultipart_, IsAlternative_;
    // A text part is open that should receive the notice.
    bool Active_;
    // An HTML body tag has been seen.
    bool BodySeen_;
    // A multipart content type without its boundary parameter: it may
    // stand on the next header line.
    bool ExpectBoundary_;
    // The part being read declared an encoded content.
    bool PartEncoded_;
    bool Done_;
    std::string Boundary_;
};
