#pragma once
// The challenge page: an HTML text that tells an unknown sender which of
// their messages is held, and links to the product's web site where a
// person (not a robot) confirms the address.

#include <QDate>
#include <string>

// The web site a challenge may point to: the build's (kProductSite) unless a
// test gives another. Real: a site that answers; without one the page asks
// for a reply only.
struct TChallengeSite {
    std::string Address;
    bool Real = false;
    static TChallengeSite OfBuild();
};

class TReturnPostage {
public:
    // The page for the held message Subject from Sender to OwnAddress, which
    // is kept Days days. today is the date the page gives as the date
    // received, in the system's short date format.
    //
    // Subject and the addresses are chosen by whoever wrote the mail: they
    // are HTML-escaped where they enter the page's text, and URL-encoded
    // in the validation link (which then holds no character HTML treats
    // specially but the "&" between its fixed keys).
    //
    // With a real site the page's link is there, and a sentence after it
    // says that a reply does the same. Without one the page asks for a
    // reply in its place (the reply quotes the challenge's token, see
    // uChallengeToken.h) and points nowhere.
    static std::string BuildChallengeBody(const std::string& subject, const std::string& sender,
                                          int days, const std::string& ownAddress,
                                          const QDate& today,
                                          const TChallengeSite& site = TChallengeSite::OfBuild());
    // The same, as plain text (for the "Plain Text" format).
    static std::string BuildChallengeText(const std::string& subject, const std::string& sender,
                                          int days, const std::string& ownAddress,
                                          const QDate& today,
                                          const TChallengeSite& site = TChallengeSite::OfBuild());
};

// Text made safe for HTML element content and quoted attribute values.
std::string HtmlEscape(const std::string& text);
// A query value: every byte but unreserved ASCII as %XX.
std::string UrlEncodeValue(const std::string& value);
