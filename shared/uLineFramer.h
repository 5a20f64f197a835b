#pragma once
// Lines out of a stream that arrives in arbitrary chunks. The proxy hands
// on text in whatever pieces the network delivers: a command or a reply
// may be split anywhere, and one chunk may hold several lines. Protocol
// engines feed every chunk here and act on whole lines only.

#include <cstddef>
#include <string>
#include <string_view>

class TLineFramer {
public:
    // Far beyond any line a mail protocol allows (1000 bytes for SMTP,
    // 512 for POP3 commands), yet small enough that a peer that never
    // sends a line feed cannot make the client hold much.
    static constexpr std::size_t kDefaultMaxLine = 1024 * 1024;

    explicit TLineFramer(std::size_t maxLine = kDefaultMaxLine) : MaxLine_(maxLine) {}

    // Appends chunk and calls onLine(std::string_view line) for every line
    // it completes, in order, each with its line end (the LF and a CR
    // before it). A line that arrived whole within chunk is handed on
    // without a copy. What follows the last line feed is kept for the next
    // call. Returns false when that unfinished rest has grown beyond the
    // limit; it is kept all the same, for the caller to decide.
    template <class TOnLine> bool Feed(std::string_view chunk, TOnLine&& onLine) {
        while (!chunk.empty()) {
            const std::size_t end = chunk.find('\n');
            if (end == std::string_view::npos) {
                Rest_.append(chunk);
                break;
            }
            if (Rest_.empty()) {
                onLine(chunk.substr(0, end + 1));
            } else {
                Rest_.append(chunk.substr(0, end + 1));
                const std::string line = std::move(Rest_);
                Rest_.clear();
                onLine(std::string_view(line));
            }
            chunk.remove_prefix(end + 1);
        }
        return Rest_.size() <= MaxLine_;
    }

    // The text after the last complete line.
    const std::string& Rest() const { return Rest_; }
    // Hands the unfinished rest over and forgets it.
    std::string TakeRest();
    void Clear() { Rest_.clear(); }

private:
    std::size_t MaxLine_;
    std::string Rest_;
};

// The line without its line end (LF, CR LF, or a lone CR at its end).
std::string_view LineBody(std::string_view line);
