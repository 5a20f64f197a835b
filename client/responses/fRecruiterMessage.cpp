/*
 * Turns one outgoing message into the exact text handed to the SMTP client. BuildOutgoingMessage
 * writes the headers in a fixed order, encodes the subject through EncodeHeaderValue, and sends
 * the body as 7bit or base64 depending on SevenBitLines. Either way the body is first brought to
 * CR LF line ends, so the base64 form carries CR LF too. NewMessageId makes the identifier the
 * caller puts in MessageId; BuildOutgoingMessage only wraps it in angle brackets.
 */
#include "client/responses/fRecruiterMessage.h"

#include <QByteArray>
#include <QLocale>
#include <QRandomGenerator>

namespace {

// Only bytes 0x20 to 0x7E pass. A tab, a line end or any UTF-8 byte makes a header value encoded;
// an empty string counts as plain.
bool PlainAscii(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7E)
            return false;
    return true;
}

// Every line end as CR LF, and the text ending with one.
std::string CrLfLines(const std::string& text) {
    std::string out;
    // Only a size hint: room for roughly one added CR per 32 characters, plus the closing CR LF.
    out.reserve(text.size() + text.size() / 32 + 2);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A lone CR and a CR LF pair both become one CR LF: "a\r\nb\rc" gives "a\r\nb\r\nc\r\n".
        if (c == '\r') {
            out += "\r\n";
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    // Empty text comes out as just "\r\n".
    if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0)
        out += "\r\n";
    return out;
}

// A body that is 7-bit text in lines SMTP takes as they are (at most 998
// characters) goes as it is; anything else in base64.
bool SevenBitLines(const std::string& text) {
    size_t line = 0;
    for (unsigned char c : text) {
        if (c == '\n') {
            line = 0;
            continue;
        }
        // The count resets only at LF, so a CR counts toward the line's 998. A single
        // 999-character line sends the whole body in base64.
        if (c == 0 || c > 0x7E || ++line > 998)
            return false;
    }
    return true;
}

std::string Base64Lines(const std::string& data) {
    const std::string encoded = QByteArray::fromStdString(data).toBase64().toStdString();
    std::string out;
    // An empty input gives no lines at all.
    for (size_t at = 0; at < encoded.size(); at += 76)
        out += encoded.substr(at, 76) + "\r\n";
    return out;
}

std::string Rfc5322Date(const QDateTime& when) {
    const QLocale c = QLocale::c();
    // The offset comes in seconds and is turned into minutes: -19800 s is -330 minutes, which
    // prints as "-0530".
    const int offset = when.offsetFromUtc() / 60;
    const int magnitude = offset < 0 ? -offset : offset;
    char zone[16];
    std::snprintf(zone, sizeof zone, "%c%02d%02d", offset < 0 ? '-' : '+', magnitude / 60,
                  magnitude % 60);
    // The C locale keeps day and month names in English whatever the system's language is.
    return c.toString(when, "ddd, dd MMM yyyy hh:mm:ss ").toStdString() + zone;
}

} // namespace

std::string EncodeHeaderValue(const std::string& value) {
    if (PlainAscii(value))
        return value;
    // Encoded words of at most 75 characters; a UTF-8 sequence is never cut
    // between two words (RFC 2047, 5.3).
    const size_t maxBytes = 45; // 60 base64 characters + "=?UTF-8?B?" + "?="
    std::string out;
    size_t at = 0;
    bool first = true;
    while (at < value.size()) {
        size_t end = std::min(value.size(), at + maxBytes);
        // Steps back over continuation bytes (10xxxxxx) so the cut falls before a sequence's first
        // byte. For example, a two-byte character starting at byte 44 ends the chunk at 44 bytes.
        // The end > at + 1 test keeps at least one byte per word, so the loop always moves on.
        while (end < value.size() && end > at + 1 &&
               (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80)
            --end;
        const std::string chunk = value.substr(at, end - at);
        if (!first)
            out += "\r\n ";
        out += "=?UTF-8?B?" + QByteArray::fromStdString(chunk).toBase64().toStdString() + "?=";
        first = false;
        at = end;
    }
    return out;
}

std::string NewMessageId(const std::string& fromAddress) {
    const size_t at = fromAddress.rfind('@');
    std::string domain = at == std::string::npos ? std::string() : fromAddress.substr(at + 1);
    // The domain becomes "localhost" when there is no '@', nothing after it, a non-ASCII byte, or
    // a character that would break the angle brackets.
    if (domain.empty() || !PlainAscii(domain) || domain.find_first_of("<> ") != std::string::npos)
        domain = "localhost";
    QRandomGenerator* random = QRandomGenerator::system();
    char id[64];
    std::snprintf(id, sizeof id, "%016llx.%08x",
                  static_cast<unsigned long long>(random->generate64()), random->generate());
    return std::string(id) + ".corvessa@" + domain;
}

std::string BuildOutgoingMessage(const rOutgoingMessage& message) {
    std::string text;
    text += "Date: " + Rfc5322Date(message.Date) + "\r\n";
    text += "From: " + message.From + "\r\n";
    text += "To: <" + message.To + ">\r\n";
    text += "Subject: " + EncodeHeaderValue(message.Subject) + "\r\n";
    text += "Message-ID: <" + message.MessageId + ">\r\n";
    text += "Auto-Submitted: auto-replied\r\n";
    text += "MIME-Version: 1.0\r\n";
    text += std::string("Content-Type: ") + (message.Html ? "text/html" : "text/plain") +
            "; charset=UTF-8\r\n";
    // The check runs on the body before its line ends are converted.
    if (SevenBitLines(message.Body)) {
        text += "Content-Transfer-Encoding: 7bit\r\n\r\n";
        text += CrLfLines(message.Body);
    } else {
        text += "Content-Transfer-Encoding: base64\r\n\r\n";
        text += Base64Lines(CrLfLines(message.Body));
    }
    return text;
}
