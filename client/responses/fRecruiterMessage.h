#pragma once
// The text of one challenge or recruitment message as it goes to the SMTP
// server: RFC 5322 headers, CR LF line ends, a subject in RFC 2047 encoded
// words when it is not plain ASCII, and "Auto-Submitted: auto-replied"
// (RFC 3834) so that other responders do not answer it in turn.
//
// The SMTP client (libcurl) stuffs lines that begin with "." on the wire;
// the text here is the message itself.

#include <QDateTime>
#include <string>

struct rOutgoingMessage {
    std::string From;    // the account's address, address only
    std::string To;      // exactly one recipient
    std::string Subject; // as it is to read, "[Corvessa] ..." included
    std::string Body;    // the message text, any line ends
    bool Html = true;    // text/html, else text/plain
    QDateTime Date;
    std::string MessageId; // without angle brackets
};

std::string BuildOutgoingMessage(const rOutgoingMessage& message);

// A header value as RFC 2047 encoded words ("=?UTF-8?B?...?=") folded onto
// continuation lines when it holds anything but printable ASCII; else as
// it is.
std::string EncodeHeaderValue(const std::string& value);

// A fresh Message-ID for a message from address: random, unique, and
// naming the sender's domain.
std::string NewMessageId(const std::string& fromAddress);
