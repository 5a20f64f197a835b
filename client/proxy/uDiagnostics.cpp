/*
 * Builds the diagnostic trace of one mail session so that the display shows whole lines and no
 * password. Chunks from each side are joined into lines by a TLineFramer. A provider line that
 * asks for an AUTH step sets Continuation_, and the mail program's next line is then masked whole.
 * Other client lines go through MaskSecretLine. When a line overflows the framer, its first piece
 * decides whether all later pieces of that line are shown or masked.
 */
#include "client/proxy/uDiagnostics.h"

#include "platform/AsciiText.h"

namespace {

const char kMask[] = "********";

bool StartsWithWord(std::string_view line, const char* word) {
    const std::string_view w(word);
    // The word must be followed by a space and is compared without regard to ASCII case, so a bare
    // "PASS" with no argument does not match.
    return line.size() > w.size() && line[w.size()] == ' ' &&
           SameTextAscii(std::string(line.substr(0, w.size())), std::string(w));
}

// "334 ..." (SMTP) or "+ ..." / "+" (POP3): the server waits for the next
// part of an AUTH exchange.
bool AsksForContinuation(std::string_view line) {
    return line.substr(0, 3) == "334" || line == "+" || line.substr(0, 2) == "+ ";
}

} // namespace

std::string MaskSecretLine(std::string_view line, bool continuation) {
    if (line.empty())
        return std::string();
    if (continuation)
        return kMask;
    // Keep the command and, for APOP and AUTH, the first argument.
    int keepWords = 0;
    if (StartsWithWord(line, "PASS"))
        keepWords = 1;
    else if (StartsWithWord(line, "APOP") || StartsWithWord(line, "AUTH"))
        keepWords = 2;
    else
        return std::string(line);
    std::size_t at = 0;
    // For "AUTH PLAIN abc", the first pass stops at 5 and the second at 11, giving "AUTH PLAIN
    // ********". With no argument after the kept words, at becomes npos and the line is returned
    // unchanged.
    for (int w = 0; w < keepWords && at != std::string_view::npos; ++w) {
        at = line.find(' ', at);
        if (at != std::string_view::npos)
            at = line.find_first_not_of(' ', at);
    }
    if (at == std::string_view::npos)
        return std::string(line);
    return std::string(line.substr(0, at)) + kMask;
}

void TTraceMasker::ClientLine(std::string_view line, std::vector<std::string>& trace) {
    const std::string_view body = LineBody(line);
    switch (ClientLong_) {
    case llShown:
        trace.emplace_back(body);
        break;
    case llMasked:
        trace.emplace_back(kMask);
        break;
    case llNone:
        trace.push_back(MaskSecretLine(body, Continuation_));
        break;
    }
}

void TTraceMasker::FromMailProgram(std::string_view chunk, std::vector<std::string>& trace) {
    const bool held = Client_.Feed(chunk, [&](std::string_view line) {
        ClientLine(line, trace);
        // Runs after ClientLine, so the closing piece of an overlong line still follows the
        // earlier decision before the state resets for the next line.
        ClientLong_ = llNone;
    });
    if (held)
        return;
    // Too long to hold: show what there is, and the rest of the line the
    // same way, masked whole when its start was a secret.
    const std::string piece = Client_.TakeRest();
    if (ClientLong_ == llNone) {
        const std::string_view body = LineBody(piece);
        // The piece counts as secret when masking would change it.
        const bool secret = Continuation_ || MaskSecretLine(body, false) != body;
        ClientLine(piece, trace);
        ClientLong_ = secret ? llMasked : llShown;
    } else {
        ClientLine(piece, trace);
    }
}

void TTraceMasker::FromProvider(std::string_view chunk, std::vector<std::string>& trace) {
    const bool held = Server_.Feed(chunk, [&](std::string_view line) {
        const std::string_view body = LineBody(line);
        // Only the start of a provider line sets Continuation_; later pieces of an overlong line
        // leave it as it is.
        if (!ServerLong_)
            Continuation_ = AsksForContinuation(body);
        ServerLong_ = false;
        trace.emplace_back(body);
    });
    if (held)
        return;
    const std::string piece = Server_.TakeRest();
    if (!ServerLong_)
        Continuation_ = AsksForContinuation(piece);
    ServerLong_ = true;
    trace.push_back(piece);
}

std::string DisplayLineBreaks(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both CR LF and a lone CR become one "\n": "a\r\nb\rc" gives "a\nb\nc".
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}
