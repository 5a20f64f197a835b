/*
 * Tests the free helpers of the shared utility header: number cleaning and conversion, rounding,
 * small text-cleaning and tokenizing routines, prefix matching, line splitting, path and address
 * checks, file-tree search and deletion, process information, event waiting, text scrambling and
 * ASCII case handling. Most tests are tables of input and expected output, so each row reads as
 * one rule of the helper. The file-tree tests build real folders under a temporary home that each
 * test creates afresh. The event-wait test relies on queued Qt events being handled inside the
 * waiting call.
 */
#include "shared/uRZUtil.h"

#include "corvessa_version.h"
#include "platform/Events.h"
#include "tests/support/TestHome.h"

#include <QDir>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Building the string from a character list keeps embedded zero bytes, which a plain C-string
// literal would cut off.
std::string Bytes(std::initializer_list<char> chars) {
    return std::string(chars);
}

TEST(CleanNumberTest, KeepsOnlyTheCharactersOfADecimalNumber) {
    // Only digits, one point and a minus before the first digit survive: "12-5" drops the late
    // minus to give "125", "+7e3" keeps only the digits "73", a leading point gains a zero (".5"
    // gives "0.5") unless a minus precedes it, and input with no digit and no point becomes "0".
    const std::pair<std::string, std::string> cases[] = {
        {"$1,234.50", "1234.50"},
        {"12-5", "125"},
        {"abc-12", "-12"},
        {"1.2.3", "1.23"},
        {"", "0"},
        {"-", "0"},
        {"--5", "-5"},
        {".5", "0.5"},
        {"-.5", "-.5"},
        {"1,000", "1000"},
        {"+7e3", "73"},
        {"x", "0"},
        {"- 4 2", "-42"},
        {".", "0."},
        {"-.", "-."},
        // The scan ends at the first zero byte.
        {std::string("12\0"
                     "34",
                     5),
         "12"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(CleanNumber(in), out) << "input '" << in << "'";
}

TEST(CleanNumberTest, IntAndFloatConversionsOfTheCleanedText) {
    // Out-of-range values are not clamped but raise EConvertError, as the loop below checks for
    // both ends of the 32-bit range.
    const std::pair<std::string, int> ints[] = {
        {"25", 25},
        {"x", 0},
        {"", 0},
        {"-12", -12},
        {"port 2500", 2500},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
    };
    for (const auto& [in, out] : ints)
        EXPECT_EQ(CleanStrToInt(in), out) << "input '" << in << "'";
    // A kept point and a value beyond 32 bits are conversion errors.
    for (const char* bad : {"3.7", ".5", "2147483648", "99999999999", "-2147483649"})
        EXPECT_THROW(CleanStrToInt(bad), EConvertError) << "input '" << bad << "'";
    // Catches the error once more to check its message, which the edit widget later puts after its
    // "Overflow:" prefix.
    try {
        CleanStrToInt("3.7");
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "'3.7' is not a valid integer value");
    }

    // "1." converts to 1 and "1,234.50" to 1234.5 because the comma is removed during cleaning
    // before the conversion.
    const std::pair<std::string, double> floats[] = {
        {"12.7", 12.7}, {".5", 0.5}, {"-.5", -0.5}, {"abc", 0}, {"1.", 1}, {"1,234.50", 1234.5},
    };
    for (const auto& [in, out] : floats)
        EXPECT_DOUBLE_EQ(CleanStrToFloat(in), out) << "input '" << in << "'";
    // The full stop is the separator whatever the desktop's locale says.
    EXPECT_THROW(CleanStrToFloat("-."), EConvertError);
    // Four hundred digits exceed the range of a double, so the float conversion raises too.
    EXPECT_THROW(CleanStrToFloat(std::string(400, '9')), EConvertError);
}

TEST(RoundToDecimalsTest, RoundsHalfwayCasesToTheEvenNeighbour) {
    struct Case {
        int digits;
        double value, expected;
    };
    // Ties go to the even neighbour in both signs: 2.5 gives 2, 3.5 gives 4, -2.5 gives -2 and
    // 0.125 at two digits gives 0.12; a digit count of -1 here gives 8 for 7.6.
    const Case cases[] = {
        {2, 0.125, 0.12}, {0, 2.5, 2},   {0, 3.5, 4}, {-1, 7.6, 8},
        {1, 12.75, 12.8}, {0, -2.5, -2}, {3, 1.0, 1}, {0, 12.7, 13},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(RoundToDecimals(c.digits, c.value), c.expected)
            << c.digits << " digits of " << c.value;
}

TEST(TextCleaningTest, SmallHelpersOfTheTextCleaningFamily) {
    EXPECT_EQ(StripLeadingChar('0', "0042"), "42");
    // A string made only of the stripped character comes back empty.
    EXPECT_EQ(StripLeadingChar('0', "000"), "");
    EXPECT_EQ(StripLeadingChar(' ', "a b"), "a b");

    EXPECT_EQ(RemoveChars("<a@b.c>", "<>"), "a@b.c");
    // Removal also stops at the first zero byte, so the "cd" after it is dropped.
    EXPECT_EQ(RemoveChars(std::string("ab\0cd", 5), "x"), "ab");

    EXPECT_EQ(RemoveFirst("ab", "xabyab"), "xyab");
    // Matching is case-sensitive, and an empty pattern leaves the text as it is.
    EXPECT_EQ(RemoveFirst("AB", "xabyab"), "xabyab");
    EXPECT_EQ(RemoveFirst("", "abc"), "abc");

    // Trailing carriage returns and line feeds are removed, yet never the first character: "\r\n"
    // keeps "\r", "\n" stays "\n", and "\n\n\n" keeps one "\n"; breaks in the middle stay.
    const std::pair<std::string, std::string> trims[] = {
        {"abc\r\n", "abc"}, {"\r\n", "\r"},       {"\n", "\n"},     {"", ""},
        {"a\n\r\n\r", "a"}, {"a\r\nb", "a\r\nb"}, {"\n\n\n", "\n"},
    };
    for (const auto& [in, out] : trims)
        EXPECT_EQ(TrimTrailingLineBreaks(in), out);
}

TEST(NextTokenTest, WalksADelimitedLineFieldByField) {
    struct Case {
        std::string source;
        std::string token, rest;
    };
    // The token runs up to the delimiter or a zero byte, and the source keeps what follows that
    // one character: "a::b" leaves ":b", and "x:" leaves an empty rest.
    const Case cases[] = {
        {"a:b:c", "a", "b:c"},
        {"abc", "abc", ""},
        {":x", "", "x"},
        {"", "", ""},
        {"a::b", "a", ":b"},
        {"x:", "x", ""},
        // A zero byte ends the token like the delimiter does.
        {std::string("ab\0c:d", 6), "ab", "c:d"},
    };
    for (const Case& c : cases) {
        // The token starts as "old" to show that each call overwrites it, even with an empty
        // token.
        std::string source = c.source, token = "old";
        NextToken(source, ':', token);
        EXPECT_EQ(token, c.token) << "source '" << c.source << "'";
        EXPECT_EQ(source, c.rest) << "source '" << c.source << "'";
    }

    std::string line = "USER:host::end", token;
    std::vector<std::string> fields;
    // Looping until the source is empty yields every field, the empty one between two delimiters
    // included; a trailing delimiter would add no empty last field.
    while (!line.empty()) {
        NextToken(line, ':', token);
        fields.push_back(token);
    }
    EXPECT_EQ(fields, (std::vector<std::string>{"USER", "host", "", "end"}));

    // One variable as both source and token.
    std::string same = "left right";
    // The same string as source and token must still give the first word, so the helper cannot
    // write the token before it has read the source.
    NextToken(same, ' ', same);
    EXPECT_EQ(same, "left");
}

TEST(ComparePrefixTest, MatchesOverTheShorterLengthIgnoringCase) {
    struct Case {
        std::string text, prefix;
        bool match;
    };
    // Only the shorter length is compared, so "+O" matches "+OK"; an empty prefix matches
    // anything, yet an empty text does not match a non-empty prefix.
    const Case cases[] = {
        {"ok Password required", "OK", true},
        {"+O", "+OK", true},
        {"", "+OK", false},
        {"anything", "", true},
        {"", "", true},
        {"-ERR", "+OK", false},
        {"+OK", "+OK", true},
        {"+ok 2 320", "+OK", true},
        {"RETR 1", "retr", true},
        {"RE", "TOP", false},
        // Only ASCII letters fold.
        {"\xC4x", "\xE4x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ComparePrefix(c.text, c.prefix) == 0, c.match)
            << "'" << c.text << "' against '" << c.prefix << "'";

    const std::vector<std::string> list = {"From: a", "Subject: b", "subject: c"};
    int index = 7;
    // The first index of a match is returned, here 1, although "subject: c" at 2 also matches.
    EXPECT_EQ(FindPrefixIndex(list, "SUBJECT:"), 1);
    EXPECT_TRUE(FindPrefix(list, "from:", index));
    EXPECT_EQ(index, 0);
    EXPECT_FALSE(FindPrefix(list, "To:", index));
    // On a miss the index is set to -1 rather than left at its old value.
    EXPECT_EQ(index, -1);
    EXPECT_EQ(FindPrefixIndex({}, ""), -1);
}

TEST(SplitLinesTest, BreakRunsGiveAnEmptyLineOnEveryThirdCharacter) {
    using Lines = std::vector<std::string>;
    // A trailing break adds no empty line, empty text gives no line at all, and a zero byte stays
    // inside its line; runs of break characters give fewer empty lines than breaks, as the rows
    // show.
    const std::pair<std::string, Lines> cases[] = {
        {"a\r\nb", {"a", "b"}},
        {"a\r\n\r\nb", {"a", "", "b"}},
        {"a\n\nb", {"a", "b"}},
        {"a\r\n\r\n\r\nb", {"a", "", "b"}},
        {"\r\n\r\n", {""}},
        {"abc", {"abc"}},
        {"", {}},
        {"a\r\n", {"a"}},
        {"\n\n\nx", {"", "x"}},
        {std::string("a\0b\nc", 5), {std::string("a\0b", 3), "c"}},
    };
    for (const auto& [text, expected] : cases) {
        Lines lines;
        SplitLines(text, lines);
        EXPECT_EQ(lines, expected) << "text '" << text << "'";
    }

    // Lines are appended to the vector passed in; existing entries are kept.
    Lines kept = {"first"};
    SplitLines("second\r\nthird", kept);
    EXPECT_EQ(kept, (Lines{"first", "second", "third"}));
}

TEST(ParentPathTest, RemovesTrailingComponentsWithEitherSeparator) {
    struct Case {
        std::string path;
        int levels;
        std::string expected;
    };
    // A trailing separator is dropped before levels are counted, either slash counts, and removing
    // more levels than exist gives the drive ("C:") or an empty string.
    const Case cases[] = {
        {"C:\\a\\b\\c\\", 1, "C:\\a\\b"},
        {"C:\\a\\b\\c\\", 0, "C:\\a\\b\\c"},
        {"C:\\a", 3, "C:"},
        {"a\\b", 5, ""},
        {"", 1, ""},
        {"C:\\Program Files\\App\\app.exe", 1, "C:\\Program Files\\App"},
        {"C:\\Program Files\\App\\app.exe", 2, "C:\\Program Files"},
        {"/opt/corvessa/bin/CorvessaClient", 1, "/opt/corvessa/bin"},
        {"/opt/corvessa/bin/", 1, "/opt/corvessa"},
        {"/home/u/a\\b", 1, "/home/u/a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParentPath(c.path, c.levels), c.expected) << c.path << " by " << c.levels;
}

TEST(IsNumericAddressTest, DigitsBlanksAndFullStopsOnly) {
    // Only digits, blanks and full stops are allowed, so empty text counts as numeric and an IPv6
    // "::1" does not.
    const std::pair<std::string, bool> cases[] = {
        {"192.168.0.1", true},   {"", true},     {" 10 . 0 ", true}, {"mail.example.com", false},
        {"192.168.0.1a", false}, {"::1", false}, {"1-2", false},
    };
    for (const auto& [text, numeric] : cases)
        EXPECT_EQ(IsNumericAddress(text), numeric) << "'" << text << "'";
}

// A small real tree in a temporary folder.
class FileTreeTest : public ::testing::Test {
protected:
    // Each test gets its own temporary home, so the tree starts empty.
    void SetUp() override { Root = home.Path() + "/tree"; }

    void MakeFile(const std::string& relative, const std::string& content = "x") {
        fs::path path = fs::path(Root) / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << content;
    }
    void MakeFolder(const std::string& relative) {
        fs::create_directories(fs::path(Root) / relative);
    }

    TTestHome home;
    std::string Root;
};

TEST_F(FileTreeTest, FindsTheFileAtTheTopOrDepthFirstBelow) {
    MakeFile("Prefs.js");
    MakeFile("profile/deeper/Prefs.js");
    // A match at the starting folder wins over a deeper one.
    EXPECT_EQ(FindFileInTree(Root, "Prefs.js"), Root + "/Prefs.js");

    fs::remove(fs::path(Root) / "Prefs.js");
    EXPECT_EQ(FindFileInTree(Root, "Prefs.js"), Root + "/profile/deeper/Prefs.js");
    // The search may start below the tree's root just as well.
    EXPECT_EQ(FindFileInTree(Root + "/profile", "Prefs.js"), Root + "/profile/deeper/Prefs.js");
}

TEST_F(FileTreeTest, EmptyWhenNoBranchHoldsTheFile) {
    // Each entry is a different way for a branch not to hold the file, so the empty result covers
    // every one.
    MakeFile("a.txt");            // a plain file met in the listing
    MakeFolder("empty");          // an empty folder
    MakeFile("other/notes.txt");  // a folder without it
    MakeFile(".hidden/Prefs.js"); // hidden folders are not listed
    MakeFolder("named/Prefs.js"); // a folder of that name is no file
    EXPECT_EQ(FindFileInTree(Root, "Prefs.js"), "");
    // A starting folder that does not exist gives an empty result rather than an error.
    EXPECT_EQ(FindFileInTree(Root + "/missing", "Prefs.js"), "");
}

TEST_F(FileTreeTest, ALinkBackUpTheTreeDoesNotLoop) {
    MakeFolder("a/b");
    // The link points back at the root, so a search that followed it without limit would never
    // end; the search must still finish and then find a file added later.
    fs::create_directory_symlink(Root, fs::path(Root) / "a/b/up");
    EXPECT_EQ(FindFileInTree(Root, "Prefs.js"), "");
    MakeFile("z/Prefs.js");
    EXPECT_EQ(FindFileInTree(Root, "Prefs.js"), Root + "/z/Prefs.js");
}

TEST_F(FileTreeTest, ShellDeletePathTakesFilesFoldersAndPatterns) {
    MakeFile("one.txt");
    MakeFile("folder/sub/two.txt");
    EXPECT_TRUE(ShellDeletePath(Root + "/one.txt"));
    EXPECT_FALSE(fs::exists(fs::path(Root) / "one.txt"));
    EXPECT_TRUE(ShellDeletePath(Root + "/folder"));
    EXPECT_FALSE(fs::exists(fs::path(Root) / "folder"));

    // Deleting something already gone, or an empty path, returns false.
    EXPECT_FALSE(ShellDeletePath(Root + "/folder"));
    EXPECT_FALSE(ShellDeletePath(""));

    // Wildcards in the last name, letter case ignored as the shell does.
    MakeFile("CorvessaClient.Ini");
    MakeFile("PVAccounts.ini");
    MakeFile("Whitelist.lst");
    MakeFile("Trust.PV");
    // The pattern matches "CorvessaClient.Ini" too, because case is ignored, while "Whitelist.lst"
    // stays.
    EXPECT_TRUE(ShellDeletePath(Root + "/*.ini"));
    EXPECT_FALSE(fs::exists(fs::path(Root) / "CorvessaClient.Ini"));
    EXPECT_FALSE(fs::exists(fs::path(Root) / "PVAccounts.ini"));
    EXPECT_TRUE(fs::exists(fs::path(Root) / "Whitelist.lst"));
    // A pattern that matches nothing counts as a failure.
    EXPECT_FALSE(ShellDeletePath(Root + "/*.eee")); // nothing matched
    EXPECT_TRUE(ShellDeletePath(Root + "/Tr?st.pv"));
    // "*.*" removes the remaining files, so the folder ends empty.
    EXPECT_TRUE(ShellDeletePath(Root + "/*.*"));
    EXPECT_TRUE(fs::is_empty(Root));
}

TEST_F(FileTreeTest, ShellDeletePathFailsOnAFolderItCannotEmpty) {
    // The root user can delete regardless of permissions, so the failure cannot be produced there.
    if (geteuid() == 0)
        GTEST_SKIP() << "root ignores folder permissions";
    MakeFile("locked/inner/file.txt");
    // Without write permission on the inner folder its file cannot be removed, so the whole delete
    // must report false.
    fs::permissions(fs::path(Root) / "locked/inner", fs::perms::owner_write,
                    fs::perm_options::remove);
    EXPECT_FALSE(ShellDeletePath(Root + "/locked"));
    // Write permission is restored so the temporary home can be removed after the test.
    fs::permissions(fs::path(Root) / "locked/inner", fs::perms::owner_write, fs::perm_options::add);
}

TEST(ProcessHelpersTest, VersionAndLoginName) {
    EXPECT_EQ(GetFileVersionText(), CORVESSA_VERSION_TEXT);
    const passwd* entry = getpwuid(getuid());
    // With no password entry for the user the expected name is empty.
    EXPECT_EQ(GetLoginUserName(), entry ? std::string(entry->pw_name) : std::string());
}

TEST(WaitForEventPumpingTest, ReturnsOnceTheEventIsSetAndRaisesOtherwise) {
    TLocalEvent event;
    event.Set();
    // An event already set returns at once, even with a zero wait.
    EXPECT_NO_THROW(WaitForEventPumping(event, 0, "never"));

    // Handlers keep running during the wait; one of them sets the event.
    event.Reset();
    bool handlerRan = false;
    // The timer fires only if the wait handles queued events, which is how the handler gets to set
    // the event.
    QTimer::singleShot(0, [&] {
        handlerRan = true;
        event.Set();
    });
    EXPECT_NO_THROW(WaitForEventPumping(event, 30, "no signal"));
    EXPECT_TRUE(handlerRan);

    event.Reset();
    try {
        // An unset event with a zero wait raises EWaitTimeOut carrying the text passed in.
        WaitForEventPumping(event, 0, "Timeout waiting for the server");
        FAIL() << "no time-out";
    } catch (const EWaitTimeOut& e) {
        EXPECT_STREQ(e.what(), "Timeout waiting for the server");
    }
}

TEST(ScrambleTextTest, RoundTripsEveryByteAndStaysIniSafe) {
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    // All 256 byte values in order make one input, so the round trip and the permutation check
    // cover every byte.
    std::string scrambled = ScrambleText(all);
    ASSERT_EQ(scrambled.size(), all.size());
    EXPECT_EQ(UnscrambleText(scrambled), all);
    // A bijection: every byte value occurs once.
    std::string sorted = scrambled;
    std::sort(sorted.begin(), sorted.end());
    std::string sortedAll = all;
    std::sort(sortedAll.begin(), sortedAll.end());
    EXPECT_EQ(sorted, sortedAll);

    // A stored password must survive an ini line: no printable character
    // may turn into a zero byte, a tab, a line break or a blank.
    for (int b = 0x20; b <= 0x7E; ++b) {
        // Each printable byte is scrambled alone, so this checks only a single byte at the start
        // of a string.
        unsigned char s = static_cast<unsigned char>(ScrambleText(std::string(1, char(b)))[0]);
        EXPECT_TRUE(s != 0 && s != '\t' && s != '\r' && s != '\n' && s != ' ')
            << "byte " << b << " scrambles into " << int(s);
    }
    EXPECT_EQ(ScrambleText(""), "");
    EXPECT_NE(ScrambleText("secret"), "secret");
}

TEST(AsciiTextTest, LetterCaseFoldsOnlyForAsciiLetters) {
    // Bytes outside ASCII are left as they are in both case conversions.
    EXPECT_EQ(LowerCaseAscii("User@Example.COM \xC4"), "user@example.com \xC4");
    EXPECT_EQ(UpperCaseAscii("quit\xE4"), "QUIT\xE4");
    EXPECT_EQ(TrimText(" \t a b \r\n"), "a b");
    // Trimming also removes zero bytes and control characters, not just blanks.
    EXPECT_EQ(TrimText(Bytes({' ', '\0', 'x', '\x01'})), "x");
    EXPECT_TRUE(SameTextAscii("Inbox", "INBOX"));
    EXPECT_FALSE(SameTextAscii("Inbox", "Inbox2"));
    EXPECT_LT(CompareTextAscii("abc", "ABD"), 0);
    // When one text is a prefix of the other, the longer sorts after it.
    EXPECT_GT(CompareTextAscii("abcd", "ABC"), 0);
    EXPECT_EQ(CompareTextAscii("", ""), 0);
}

} // namespace
