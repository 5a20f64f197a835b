// Data files that cannot be read as what they should be: a damaged one is
// renamed aside, never emptied and never put over another copy; one that
// cannot be read at all is reported once and left where it is.
#include "platform/DamagedFile.h"
#include "tests/support/TestHome.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Counts the places where part occurs in text. Each search restarts one byte past the last match,
// so overlapping matches count too: "aa" occurs twice in "aaa". The tests below use it to tell
// whether a report was logged once or again.
size_t Occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A kind that takes no "x", at most 64 bytes.
TDataFileKind OkLines() {
    // Check accepts a text by returning an empty string and rejects it by returning the reason.
    // The reason for text with an 'x' comes back as the read's Why ("not ok"). MaxSize 64 lets 64
    // bytes pass and sets a 65-byte file aside.
    TDataFileKind kind;
    kind.Check = [](const std::string& text) {
        return text.find('x') == std::string::npos ? std::string() : std::string("not ok");
    };
    kind.MaxSize = 64;
    // WhileUnreadable ends the report for a file that is left in place, and WhenSetAside ends the
    // report for one that is moved. The expected log lines below end with these texts.
    kind.WhileUnreadable = "nothing is kept meanwhile";
    kind.WhenSetAside = "It starts afresh.";
    return kind;
}

TEST(DamagedFileTest, CopiesAreNamedByTheLocalTimeAndNeverReplaceOneAnother) {
    TTestHome home;
    // A fixed clock makes the copy's name predictable: 2026-03-04 05:06:07 local time gives the
    // suffix ".damaged-20260304-050607".
    const TManualClock clock(QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7)));
    const std::string path = home.File("Some.lst");
    const std::string first = path + ".damaged-20260304-050607";
    home.WriteFile("Some.lst", "one");
    EXPECT_EQ(SetDamagedFileAside(path, "it is junk", OkLines(), clock), first);
    home.WriteFile("Some.lst", "two");
    // The clock has not moved, so the first name is taken. The second copy gets "-2" appended
    // rather than replacing the first.
    EXPECT_EQ(SetDamagedFileAside(path, "it is junk", OkLines(), clock), first + "-2");
    EXPECT_FALSE(home.Exists("Some.lst"));
    EXPECT_EQ(home.ReadFile("Some.lst.damaged-20260304-050607"), "one");
    EXPECT_EQ(home.ReadFile("Some.lst.damaged-20260304-050607-2"), "two");
    EXPECT_NE(home.ReadFile("ErrorLog.txt")
                  .find(path + " cannot be used (it is junk): it has been set aside as " + first +
                        ". It starts afresh."),
              std::string::npos);
    // Only copies of that file count, not of a file whose name ends alike.
    home.WriteFile("OtherSome.lst.damaged-20260304-050607", "x");
    // The list holds the copies of this path in the order they were made.
    // "OtherSome.lst.damaged-…" is excluded even though its name ends with the same text.
    EXPECT_EQ(DamagedCopies(path), (std::vector<std::string>{first, first + "-2"}));

    // A copy that cannot be made (its name would be too long, which fails
    // for root too) leaves the file where it is, and says so.
    const std::string longName(240, 'L');
    // 240 bytes plus the 24-byte ".damaged-20260304-050607" suffix makes a 264-byte name for the
    // copy, which the rename refuses with "File name too long"; SetDamagedFileAside then returns
    // "".
    home.WriteFile(longName, "three");
    EXPECT_EQ(SetDamagedFileAside(home.File(longName), "it is junk", OkLines(), clock), "");
    EXPECT_EQ(home.ReadFile(longName), "three");
    EXPECT_NE(home.ReadFile("ErrorLog.txt")
                  .find(home.File(longName) +
                        " cannot be used (it is junk) and cannot be set aside (File name too "
                        "long); it is left as it is; nothing is kept meanwhile"),
              std::string::npos);
}

TEST(DamagedFileTest, WhatCannotBeReadIsLeftAndWhatIsNoFileOfItsKindIsSetAside) {
    struct TCase {
        const char* What;
        std::function<void(const std::string&)> Make;
        TDataFileState State;
        std::string Why;
    };
    // Each case pairs a way of making data.lst with the state and reason that ReadDataFileChecked
    // must report. The first two cases need no reason; the last three leave the path in place.
    const std::vector<TCase> cases = {
        {"good", [](const std::string& p) { WriteAt(p, "ok\nok"); }, TDataFileState::dfRead, ""},
        {"missing", [](const std::string&) {}, TDataFileState::dfMissing, ""},
        {"rejected by its check", [](const std::string& p) { WriteAt(p, "ok\nx"); },
         TDataFileState::dfSetAside, "not ok"},
        {"NUL bytes", [](const std::string& p) { WriteAt(p, std::string("ok\0", 3)); },
         TDataFileState::dfSetAside, "it holds NUL bytes"},
        {"too large", [](const std::string& p) { WriteAt(p, std::string(65, 'o')); },
         TDataFileState::dfSetAside, "it is larger than 64 bytes"},
        {"a folder", [](const std::string& p) { fs::create_directory(p); },
         TDataFileState::dfUnreadable, "it is a folder"},
        {"a FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); },
         TDataFileState::dfUnreadable, "it is a FIFO (named pipe), not a regular file"},
        // A read error, which happens to root as well.
        {"a read error", [](const std::string& p) { fs::create_symlink("/proc/self/mem", p); },
         TDataFileState::dfUnreadable, "Input/output error"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        // A fresh home for each case keeps one case's log lines and damaged copies out of the next
        // case's checks.
        TTestHome home;
        const std::string path = home.File("data.lst");
        c.Make(path);
        // data starts as "stale" to show the outcome: a good read replaces it, while a set-aside
        // or an unreadable file leaves it empty.
        std::string data = "stale";
        const TDataFileRead read = ReadDataFileChecked(path, data, OkLines());
        EXPECT_EQ(read.State, c.State);
        EXPECT_EQ(read.Why, c.Why);
        const std::string log = home.Exists("ErrorLog.txt") ? home.ReadFile("ErrorLog.txt") : "";
        switch (c.State) {
        case TDataFileState::dfRead:
            EXPECT_EQ(data, "ok\nok");
            EXPECT_EQ(home.ReadFile("data.lst"), "ok\nok");
            EXPECT_EQ(log, "");
            break;
        case TDataFileState::dfSetAside:
            EXPECT_EQ(data, "");
            // symlink_status checks the path itself, so even a symlink left at the path would
            // count as still there.
            EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
            EXPECT_EQ(DamagedCopies(path), std::vector<std::string>{read.AsidePath});
            EXPECT_NE(log.find(path + " cannot be used (" + c.Why + "): it has been set aside as " +
                               read.AsidePath + ". It starts afresh."),
                      std::string::npos)
                << log;
            break;
        case TDataFileState::dfUnreadable: {
            EXPECT_EQ(data, "");
            EXPECT_TRUE(read.Blocked());
            // The read-error case puts a symlink at the path, so existence is checked on the link
            // and not on /proc/self/mem behind it.
            EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
            EXPECT_TRUE(DamagedCopies(path).empty());
            const std::string report =
                "Cannot read " + path + ": " + c.Why + "; nothing is kept meanwhile";
            EXPECT_NE(log.find(report), std::string::npos) << log;
            // A problem that lasts is reported once, not at every read ...
            ReadDataFileChecked(path, data, OkLines());
            // The second read meets the same problem, and the log still holds the report only
            // once.
            EXPECT_EQ(Occurrences(home.ReadFile("ErrorLog.txt"), report), 1u);
            // ... and again when it comes back after the file was fine.
            fs::remove(path);
            // A good read in between ends the problem, so the same fault made again below is
            // reported a second time.
            home.WriteFile("data.lst", "ok");
            EXPECT_EQ(ReadDataFileChecked(path, data, OkLines()).State, TDataFileState::dfRead);
            fs::remove(path);
            c.Make(path);
            ReadDataFileChecked(path, data, OkLines());
            EXPECT_EQ(Occurrences(home.ReadFile("ErrorLog.txt"), report), 2u);
            break;
        }
        default:
            EXPECT_EQ(log, "");
        }
    }
}

TEST(DamagedFileTest, AFileWithoutReadPermissionIsLeft) {
    // Root can read a file whose mode grants no read bit, so the check would not fail.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    TTestHome home;
    home.WriteFile("data.lst", "ok");
    ::chmod(home.File("data.lst").c_str(), 0200);
    // Mode 0200 lets the owner write but not read. The file must be left in place with its text,
    // not set aside as damaged.
    std::string data;
    const TDataFileRead read = ReadDataFileChecked(home.File("data.lst"), data, OkLines());
    EXPECT_EQ(read.State, TDataFileState::dfUnreadable);
    EXPECT_EQ(read.Why, "Permission denied");
    ::chmod(home.File("data.lst").c_str(), 0600);
    // The read permission is restored so the test can read the file back and show that it was kept
    // unchanged.
    EXPECT_EQ(home.ReadFile("data.lst"), "ok");
}

} // namespace
