#pragma once
// The challenge page: an HTML text that tells an unknown sender which of
// their messages is held, and links to the product's web site where a
// person (not a robot) confirms the address.

#include <QDate>
#include <string>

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
    static std::string BuildChallengeBody(const std::string& subject, const std::string& sender,
                                          int days, const std::string& ownAddress,
                                          const QDate& today);
};

// Text made safe for HTML element content and quoted attribute values.
std::string HtmlEscape(const std::string& text);
// A query value: every byte but unreserved ASCII as %XX.
std::string UrlEncodeValue(const std::string& value);
