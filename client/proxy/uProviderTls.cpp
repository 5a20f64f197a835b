/*
 * Maps an account's security setting and provider port to a TLS mode, turns that mode back into
 * the setting's text or into a libcurl scheme and STARTTLS level, and runs the upgrade dialogue.
 * TStartTlsDialogue::FromProvider frames the provider's text into lines and hands each to Line.
 * Line moves the state from the greeting, through EHLO for SMTP, to the upgrade command. Each call
 * returns one step for the caller to act on. NotOffered ends the dialogue as a failure when TLS
 * was required, and as plain continuation when it was not.
 */
#include "client/proxy/uProviderTls.h"

#include "platform/AsciiText.h"
#include "shared/uAccountVars.h"

#include <utility>

// Trimmed and upper-cased, so " starttls " and "STARTTLS" give the same mode. Any other value
// falls back to the port: 995 or 465 give implicit TLS, while 110 or 587 give STARTTLS when
// offered.
TTlsMode ProviderTlsMode(const std::string& security, int providerPort) {
    const std::string value = UpperCaseAscii(TrimText(security));
    if (value == UpperCaseAscii(kSecurityTls))
        return tmImplicit;
    if (value == UpperCaseAscii(kSecurityStartTls))
        return tmStartTls;
    if (value == UpperCaseAscii(kSecurityNone))
        return tmPlain;
    return providerPort == 995 || providerPort == 465 ? tmImplicit : tmStartTlsIfOffered;
}

// tmStartTlsIfOffered gives an empty string, which ProviderTlsMode reads back as the same mode on
// any port but 995 and 465.
std::string ProviderSecurityText(TTlsMode mode) {
    switch (mode) {
    case tmImplicit:
        return kSecurityTls;
    case tmStartTls:
        return kSecurityStartTls;
    case tmPlain:
        return kSecurityNone;
    case tmStartTlsIfOffered:
        break;
    }
    return std::string();
}

// Only tmImplicit uses the smtps scheme; tmPlain keeps smtp and asks for no STARTTLS at all.
rCurlTls CurlTlsFor(TTlsMode mode) {
    switch (mode) {
    case tmImplicit:
        return {"smtps", rCurlTls::usAll};
    case tmStartTls:
        return {"smtp", rCurlTls::usAll};
    case tmStartTlsIfOffered:
        return {"smtp", rCurlTls::usTry};
    case tmPlain:
        break;
    }
    return {"smtp", rCurlTls::usNone};
}

namespace {

// "250-STARTTLS" -> 250, its text "STARTTLS", and whether more lines follow.
struct TReplyLine {
    int Code = 0;
    bool More = false;
    std::string_view Text;
};

// A line shorter than three characters, or whose first three don't parse as 100 to 599, is
// returned without More or Text being set.
TReplyLine ParseReplyLine(std::string_view line) {
    TReplyLine r;
    if (line.size() < 3 || !ParseDecimalInt(std::string(line.substr(0, 3)), 100, 599, r.Code))
        return r;
    // "250-STARTTLS" gives More true and Text "STARTTLS"; "250 OK" gives More false and Text "OK".
    r.More = line.size() > 3 && line[3] == '-';
    r.Text = line.size() > 4 ? line.substr(4) : std::string_view();
    return r;
}

} // namespace

TStartTlsDialogue::TStartTlsDialogue(TMailProtocol protocol, bool required, std::string heloName)
    : Protocol_(protocol), Required_(required), HeloName_(std::move(heloName)) {}

TStartTlsDialogue::TStep TStartTlsDialogue::FromProvider(std::string_view chunk) {
    TStep step;
    // Lines go to Line until a step decides something other than saWait. Sends from successive
    // waits are joined, so none is lost when several lines arrive in one chunk. Once the state is
    // done, later lines are kept in After_.
    const bool fits = Framer_.Feed(chunk, [&](std::string_view line) {
        if (State_ == ssDone) {
            After_ += line;
            return;
        }
        if (step.Action != saWait)
            return;
        TStep next = Line(line);
        next.Send = step.Send + next.Send;
        step = std::move(next);
    });
    // Text the framer still holds without a line end also comes after the deciding line.
    if (State_ == ssDone)
        After_ += Framer_.TakeRest();
    // Text behind a 220 or +OK that allows the handshake would otherwise be taken as part of the
    // encrypted session.
    if (step.Action == saHandshake && !After_.empty())
        return {saFail, "", "the provider sent text before the TLS handshake"};
    // fits is false when a line outgrew the framer's 4096 bytes.
    if (step.Action == saWait && !fits)
        return {saFail, "", "the provider's reply is too long"};
    return step;
}

TStartTlsDialogue::TStep TStartTlsDialogue::NotOffered(const std::string& why) {
    // Marking done routes any later provider text into After_.
    State_ = ssDone;
    if (Required_)
        return {saFail, "", why};
    return {saPlain, "", ""};
}

TStartTlsDialogue::TStep TStartTlsDialogue::Line(std::string_view line) {
    const std::string body(LineBody(line));
    // POP3 needs one +OK greeting, then STLS and a +OK; SMTP needs a 220 greeting, EHLO, STARTTLS
    // and a 220.
    if (Protocol_ == mpPop3) {
        switch (State_) {
        case ssGreeting:
            Greeting_ = std::string(line);
            if (body.compare(0, 3, "+OK") != 0)
                return NotOffered("the provider refused the session: " + body);
            State_ = ssUpgrade;
            return {saWait, "STLS\r\n", ""};
        case ssUpgrade:
            if (body.compare(0, 3, "+OK") != 0)
                return NotOffered("the provider does not offer STLS (" + body + ")");
            State_ = ssDone;
            return {saHandshake, "", ""};
        case ssEhlo:
        case ssDone:
            break;
        }
        return {};
    }

    const TReplyLine reply = ParseReplyLine(body);
    switch (State_) {
    case ssGreeting:
        Greeting_ += line;
        if (reply.More)
            return {};
        if (reply.Code != 220)
            return NotOffered("the provider refused the session: " + body);
        State_ = ssEhlo;
        return {saWait, "EHLO " + HeloName_ + "\r\n", ""};
    case ssEhlo:
        // Only a 250 line whose whole text is STARTTLS counts; it may be any line of the EHLO
        // reply.
        if (reply.Code == 250 && UpperCaseAscii(TrimText(std::string(reply.Text))) == "STARTTLS")
            Offered_ = true;
        if (reply.More)
            return {};
        // Decided only on the last EHLO line, once every keyword has been seen.
        if (reply.Code != 250 || !Offered_)
            return NotOffered("the provider does not offer STARTTLS");
        State_ = ssUpgrade;
        return {saWait, "STARTTLS\r\n", ""};
    case ssUpgrade:
        if (reply.More)
            return {};
        if (reply.Code != 220)
            return NotOffered("the provider refused STARTTLS: " + body);
        State_ = ssDone;
        return {saHandshake, "", ""};
    case ssDone:
        break;
    }
    return {};
}
