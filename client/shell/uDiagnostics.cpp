/*
 * Masks secrets in protocol text before it is shown. MaskSecrets splits the text after each LF and
 * hands every piece, with its line ending, to MaskLine, which decides per line what to keep.
 * DisplayLineBreaks separately normalises line breaks for the display.
 */
#include "client/shell/uDiagnostics.h"

#include "shared/uRZUtil.h"

namespace {

const char kMask[] = "********";

std::string MaskLine(const std::string& line, bool continuation) {
    std::string body = line;
    std::string eol;
    // The line ending is peeled off and put back after the mask, so "PASS x\r\n" keeps its "\r\n".
    // Inserting at the front keeps CR before LF.
    while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) {
        eol.insert(eol.begin(), body.back());
        body.pop_back();
    }
    // An empty line, or a bare line ending, is returned as is, even for a continuation.
    if (body.empty())
        return line;
    if (continuation)
        return kMask + eol;
    std::string upper = UpperCaseAscii(body);
    // Keep the command and, for APOP and AUTH, the first argument.
    int keepWords = 0;
    if (upper.rfind("PASS ", 0) == 0)
        keepWords = 1;
    else if (upper.rfind("APOP ", 0) == 0 || upper.rfind("AUTH ", 0) == 0)
        keepWords = 2;
    else
        return line;
    size_t at = 0;
    // Each round skips to the next space, then past a run of spaces. For "APOP user digest", at
    // goes 4, 5, 9, 10, so "APOP user " is kept. A command with nothing after it reaches npos and
    // is returned unmasked.
    for (int w = 0; w < keepWords && at != std::string::npos; ++w) {
        at = body.find(' ', at);
        if (at != std::string::npos)
            at = body.find_first_not_of(' ', at);
    }
    if (at == std::string::npos)
        return line;
    return body.substr(0, at) + kMask + eol;
}

} // namespace

std::string MaskSecrets(const std::string& text, bool continuation) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        out += MaskLine(text.substr(start, end - start), continuation);
        start = end;
    }
    return out;
}

std::string DisplayLineBreaks(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A CR or a CR LF pair becomes one "\n", and a lone LF is copied as is, so "a\r\nb\rc\n"
        // becomes "a\nb\nc\n".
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
