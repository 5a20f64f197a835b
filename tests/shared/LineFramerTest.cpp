// Lines out of a stream that arrives in pieces.
#include "shared/uLineFramer.h"

#include <gtest/gtest.h>

namespace {

using Strings = std::vector<std::string>;

// Feeds the chunks whole, or a byte at a time; the lines and the rest.
std::pair<Strings, std::string> Frame(const Strings& chunks, bool byteByByte) {
    TLineFramer framer;
    Strings lines;
    // The callback gets each finished line with its line end included.
    auto feed = [&](std::string_view piece) {
        framer.Feed(piece, [&](std::string_view line) { lines.emplace_back(line); });
    };
    for (const std::string& chunk : chunks) {
        if (!byteByByte)
            feed(chunk);
        else
            for (char c : chunk)
                feed(std::string_view(&c, 1));
    }
    // Rest is the unfinished tail kept inside the framer.
    return {lines, framer.Rest()};
}

TEST(LineFramerTest, LinesComeOutWholeHoweverTheyArrive) {
    const struct {
        Strings Chunks;
        Strings Lines;
        std::string Rest;
    } cases[] = {
        {{"USER me\r\n"}, {"USER me\r\n"}, ""},
        {{"US", "ER me\r", "\nPASS"}, {"USER me\r\n"}, "PASS"},
        {{"a\r\nb\nc\r\n"}, {"a\r\n", "b\n", "c\r\n"}, ""},
        {{"\r\n\r\n"}, {"\r\n", "\r\n"}, ""},
        {{std::string("a\0b\r\n", 5)}, {std::string("a\0b\r\n", 5)}, ""},
        {{""}, {}, ""},
        {{"no end"}, {}, "no end"},
    };
    for (const auto& c : cases) {
        // Both ways of feeding must give the same lines and rest.
        for (bool byteByByte : {false, true}) {
            SCOPED_TRACE(testing::PrintToString(c.Chunks) + (byteByByte ? " byte by byte" : ""));
            auto [lines, rest] = Frame(c.Chunks, byteByByte);
            EXPECT_EQ(lines, c.Lines);
            EXPECT_EQ(rest, c.Rest);
        }
    }
}

TEST(LineFramerTest, AnUnfinishedLineBeyondTheLimitIsReported) {
    // Limit of 8 bytes on an unfinished line.
    TLineFramer framer(8);
    auto ignore = [](std::string_view) {};
    // Eight bytes without a line end are still within the limit.
    EXPECT_TRUE(framer.Feed("12345678", ignore));
    EXPECT_FALSE(framer.Feed("9", ignore));
    // TakeRest returns the kept bytes and empties the framer.
    EXPECT_EQ(framer.TakeRest(), "123456789");
    EXPECT_TRUE(framer.Rest().empty());
    // A long line that ends within its chunk is no burden.
    Strings lines;
    // The limit bounds only what is kept between calls, so a finished 100-byte line passes.
    EXPECT_TRUE(framer.Feed(std::string(100, 'x') + "\n",
                            [&](std::string_view line) { lines.emplace_back(line); }));
    EXPECT_EQ(lines, Strings{std::string(100, 'x') + "\n"});
    // LineBody drops a trailing CRLF or LF and leaves text without one as it is.
    EXPECT_EQ(LineBody("abc\r\n"), "abc");
    EXPECT_EQ(LineBody("abc\n"), "abc");
    EXPECT_EQ(LineBody("abc"), "abc");
}

} // namespace
