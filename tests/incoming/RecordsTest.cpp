/*
 * Checks how a POP3 account's message list is counted and how two per-account files survive on
 * disk: the preview file of message records (.pvw) and the stamp cache (.vmg). TMessageList is
 * exercised in memory alone. The preview file goes through WritePreviewRecords and
 * LoadPreviewRecords. The cache goes through a TStampCache built on an account, which reads its
 * file and writes it on SaveCache or when it goes out of scope. Each file test runs in a TTestHome
 * folder that holds the files and ErrorLog.txt, and the damaged-file test builds a fresh home for
 * each case.
 */
#include "client/incoming/uPopData3Records.h"
#include "client/incoming/uPopData3StampCache.h"
#include "client/responses/uStringListFix.h"
#include "platform/AtomicFile.h"
#include "platform/DamagedFile.h"
#include "tests/support/TestHome.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Reads a whole file by its full path, since the set-aside copies are found by path rather than by
// a name in the home.
std::string ReadAt(const std::string& path) {
    std::string data;
    ReadDataFile(path, data);
    return data;
}

// Builds an rMessage in field order: sender, UID, subject, display number, size, class letter,
// delete flag, seen flag; both flags default to false.
rMessage Record(std::string sender, std::string uid, std::string subject, int display, int size,
                char cls, bool del = false, bool seen = false) {
    return rMessage{
        std::move(sender), std::move(uid), std::move(subject), display, size, cls, del, seen};
}

TEST(MessageListTest, RecountNumbersGoodMailInServerOrderAndNeverShowsADeletedOne) {
    TMessageList list;
    // Display numbers as a scan leaves them: any non-zero value means good.
    list.Record(0) = Record("a@x", "u1", "s", 7, 100, 'G');
    list.Record(1) = Record("b@x", "u2", "s", 0, 200, 'B');
    // Deleted mail gets display number 0 even though the scan marked it good, and it counts as
    // bad.
    list.Record(2) = Record("c@x", "u3", "s", 1, 300, 'W', /*del=*/true);
    // Setting index 4 leaves slot 3 as an untouched record, which Recount counts as bad with no
    // bytes; so Counted is 5, BadCount 3 and BadBytes 200 + 300 + 0 = 500.
    list.Record(4) = Record("e@x", "u5", "s", 3, 2'000'000'000, 'G');
    list.Recount();

    std::vector<int> numbers;
    for (const rMessage& m : *list.Records)
        numbers.push_back(m.DisplayNumber);
    // Good mail is numbered 1, 2, ... in array order, so the scan's 7 and 3 become 1 and 2; every
    // other slot gets 0.
    EXPECT_EQ(numbers, (std::vector<int>{1, 0, 0, 0, 2}));
    EXPECT_EQ(list.Counted, 5);
    EXPECT_EQ(list.GoodCount, 2);
    EXPECT_EQ(list.BadCount, 3);
    // GoodBytes is 100 + 2,000,000,000; TotalBytes adds the bad 500.
    EXPECT_EQ(list.GoodBytes, 2'000'000'100);
    EXPECT_EQ(list.BadBytes, 500);
    EXPECT_EQ(list.TotalBytes, 2'000'000'600);

    // A new scan starts on a fresh array; a window holding the old one keeps it.
    TSharedMessages shown = list.Records;
    list.Lines.push_back("1 100");
    // Reset also clears Lines and the counts; shown still holds five entries, so the old array was
    // left as it was rather than emptied.
    list.Reset();
    EXPECT_EQ(shown->size(), 5u);
    EXPECT_TRUE(list.Records->empty());
    EXPECT_TRUE(list.Lines.empty());
    EXPECT_EQ(list.GoodCount, 0);
}

TEST(AccountFileNamesTest, SeparatorsAndPathCharactersAreRemoved) {
    struct Case {
        std::string account, vmg, pvw;
    } cases[] = {
        {"Home: Mail.Box", "HomeMailBox.vmg", "HomeMailBox.pvw"},
        {"../../etc/x", "etcx.vmg", "etcx.pvw"},
        {"..\\Win\\a b", "Winab.vmg", "Winab.pvw"},
        {"\tTab ", "Tab.vmg", "\tTab.pvw"},
    };
    // Both names drop colons, dots, spaces and path separators, so "../../etc/x" stays inside the
    // home folder; they differ on a leading tab, which only the stamp cache name removes.
    for (const auto& c : cases) {
        EXPECT_EQ(StampCacheFileName(c.account), c.vmg) << c.account;
        EXPECT_EQ(PreviewFileName(c.account), c.pvw) << c.account;
    }
}

class PreviewFileTest : public ::testing::Test {
protected:
    TTestHome Home;
    const std::string Account = "Home: Mail.Box";
    const std::string File = "HomeMailBox.pvw";
};

TEST_F(PreviewFileTest, RecordsRoundTripWithQuotesInTexts) {
    auto records = std::make_shared<TDynamicMessageArray>(TDynamicMessageArray{
        Record("a@x.com", "UID,1", "Say \"hi\", friend", 1, 1234, 'G', false, true),
        Record("", "u2", "no sender: not written", 0, 5, 'B'),
        Record("b@y.com", "u3", "blank class: not written", 0, 5, ' '),
        Record("c@z.com", "u4", "line\r\nbreak", 0, 99, 'P', true, false),
    });
    // Only the first and fourth records are written: one without a sender or with a blank class is
    // skipped. Each text is quoted, a double quote inside becomes \x1F and CR LF becomes two
    // spaces; flags are written as 0 or -1 and each record ends in CR LF.
    WritePreviewRecords(Account, records);
    EXPECT_EQ(Home.ReadFile(File),
              "\"a@x.com\",\"UID,1\",\"Say \x1Fhi\x1F, friend\",1,1234,G,0,-1\r\n"
              "\"c@z.com\",\"u4\",\"line  break\",0,99,P,-1,0\r\n");

    TSharedMessages loaded;
    ASSERT_TRUE(LoadPreviewRecords(Account, loaded));
    ASSERT_EQ(loaded->size(), 2u);
    // The first record comes back field for field, so \x1F reads back as a double quote; the
    // fourth keeps its two spaces, as the line break is not restored.
    EXPECT_EQ((*loaded)[0], (*records)[0]);
    EXPECT_EQ((*loaded)[1].Subject, "line  break");
    EXPECT_TRUE((*loaded)[1].DeleteFlag);

    // Saved records in memory are never replaced from the file.
    EXPECT_FALSE(LoadPreviewRecords(Account, loaded));

    // An empty array deletes the file rather than writing an empty one.
    WritePreviewRecords(Account, std::make_shared<TDynamicMessageArray>());
    EXPECT_FALSE(Home.Exists(File));
    WritePreviewRecords(Account, nullptr); // nothing to delete: no harm
}

TEST_F(PreviewFileTest, LinesAreReadLeniently) {
    // Two records with a blank line between them, the last one ended by a bare CR.
    Home.WriteFile(File, "\"a\",\"u\",\"s\",0,10,,0,True\n\n"
                         "junk\"b\"junk,\"v\" ,\"t\x1F\",2,20,Wx,false,7\r");
    TSharedMessages loaded;
    ASSERT_TRUE(LoadPreviewRecords(Account, loaded));
    ASSERT_EQ(loaded->size(), 2u);
    // An empty class field reads as 'X' and "True" as a set flag.
    EXPECT_EQ((*loaded)[0], Record("a", "u", "s", 0, 10, 'X', false, true));
    // Text around a quoted field and a space after it are skipped, only the first letter of "Wx"
    // is kept, "false" reads as false and 7 as true.
    EXPECT_EQ((*loaded)[1], Record("b", "v", "t\"", 2, 20, 'W', false, true));
}

TEST_F(PreviewFileTest, AnyBadLineSetsTheWholeFileAsideAndIsLogged) {
    const std::string good = "\"a@x\",\"u1\",\"s\",1,10,G,0,0\r\n";
    const std::string bad[] = {
        "\"b@x\",\"u2\",\"s\",one,10,G,0,0",   // display number not a number
        "\"b@x\",\"u2\",\"s\",1,,G,0,0",       // empty size
        "\"b@x\",\"u2\",\"s\",1,10,G,maybe,0", // delete flag not a boolean
        "\"b@x\",\"u2\",\"s\",1,10,G,0",       // field missing
        "\"b@x\",\"u2\",\"s",                  // quote not closed
        "b@x,u2,s,1,10,G,0,0",                 // no quotes at all
        "\"b@x\",\"u2\",\"s\",99999999999,10,G,0,0",
    };
    for (const std::string& line : bad) {
        SCOPED_TRACE(line);
        // Copies set aside by the previous case are removed first, so each case must leave exactly
        // one.
        for (const std::string& copy : DamagedCopies(Home.File(File)))
            fs::remove(copy);
        Home.WriteFile(File, good + line + "\r\n");
        TSharedMessages loaded;
        EXPECT_FALSE(LoadPreviewRecords(Account, loaded));
        EXPECT_EQ(loaded, nullptr);
        const std::vector<std::string> copies = DamagedCopies(Home.File(File));
        ASSERT_EQ(copies.size(), 1u);
        // The copy holds the file byte for byte, good line included: one bad line makes the whole
        // file unusable, and loaded stays null.
        EXPECT_EQ(ReadAt(copies[0]), good + line + "\r\n");
        EXPECT_NE(Home.ReadFile("ErrorLog.txt")
                      .find(Home.File(File) + " cannot be used (line 2 is no message record ("),
                  std::string::npos);
    }
}

TEST_F(PreviewFileTest, ReadOnlyFileIsLeftAloneWithoutAWord) {
    // Owner read-only permission makes the write fail; the old contents stay and, unlike
    // SaveCache, which throws, nothing is reported, not even in ErrorLog.txt.
    Home.WriteFile(File, "old\r\n");
    fs::permissions(Home.File(File), fs::perms::owner_read);
    auto records = std::make_shared<TDynamicMessageArray>(
        TDynamicMessageArray{Record("a@x", "u", "s", 0, 1, 'B')});
    WritePreviewRecords(Account, records);
    EXPECT_EQ(Home.ReadFile(File), "old\r\n");
    EXPECT_FALSE(Home.Exists("ErrorLog.txt"));
}

TEST(StampCacheTest, KeepsOnlyTheStampsSeenInTheLastSession) {
    TTestHome home;
    bool rescanDue = false;
    {
        TStampCache cache("Home: Mail.Box", [&] { return rescanDue; });
        // FileKey keeps the space that the file name HomeMailBox.vmg drops.
        EXPECT_EQ(cache.FileKey(), "Home MailBox");
        EXPECT_EQ(cache.Count(), 0);
        cache.AddConfirmed("Stamp-B");
        cache.AddConfirmed("stamp-a");
        cache.AddConfirmed("stamp-c");
    }
    // The destructor saved the cache; stamps are written in case-insensitive order, one per CR LF
    // line, in the spelling they were added with.
    EXPECT_EQ(home.ReadFile("HomeMailBox.vmg"), "stamp-a\r\nStamp-B\r\nstamp-c\r\n");

    {
        TStampCache cache("Home: Mail.Box", [&] { return rescanDue; });
        // Lookup ignores case, and a hit marks the stored stamp as seen in this session; an empty
        // stamp is never confirmed.
        EXPECT_TRUE(cache.Confirmed("STAMP-B"));
        EXPECT_FALSE(cache.Confirmed("stamp-d"));
        EXPECT_FALSE(cache.Confirmed(""));
        // A rescan is pending: nothing is dropped yet.
        rescanDue = true;
        // While the callback reports a rescan due, SaveCache writes every stamp, seen or not.
        cache.SaveCache();
        EXPECT_EQ(home.ReadFile("HomeMailBox.vmg"), "stamp-a\r\nStamp-B\r\nstamp-c\r\n");
        rescanDue = false;
        cache.AddConfirmed("stamp-c");
    }
    // Saved without a rescan due, only Stamp-B (confirmed) and stamp-c (added again) are left;
    // stamp-a was not seen this session and is dropped.
    EXPECT_EQ(home.ReadFile("HomeMailBox.vmg"), "Stamp-B\r\nstamp-c\r\n");

    // An empty line in the file confirms nothing.
    home.WriteFile("HomeMailBox.vmg", "\r\nstamp-x\n");
    // A null callback is accepted, and a bare LF ends a line as well.
    TStampCache cache("Home: Mail.Box", nullptr);
    EXPECT_EQ(cache.Values(), std::vector<std::string>{"stamp-x"});
}

TEST(StampCacheTest, WriteErrorReachesTheCaller) {
    TTestHome home;
    home.WriteFile("acct.vmg", "s1\r\n");
    // With the file read-only, reading still works but SaveCache throws EFileWriteError instead of
    // staying silent.
    fs::permissions(home.File("acct.vmg"), fs::perms::owner_read);
    TStampCache cache("acct", nullptr);
    EXPECT_TRUE(cache.Confirmed("s1"));
    EXPECT_THROW(cache.SaveCache(), EFileWriteError);
}

// The stamp cache and the message records, damaged or unreadable. Neither
// makes anything lost: a damaged one is set aside and the session starts
// without it (stamps validated again, messages read again); one that cannot
// be read is reported once and never removed or replaced.
TEST(DamagedRecordsTest, ADamagedFileIsSetAsideAndAnUnreadableOneLeftAlone) {
    const std::string account = "Home: Mail.Box";
    const std::string goodStamps = "stamp-a\r\nstamp-b\r\n";
    const std::string goodRecords = "\"a@x\",\"u1\",\"s\",1,10,G,0,0\r\n";
    // One entry per file kind: its good contents, contents it rejects, and the reason the log
    // gives for them.
    struct TFileKind {
        std::string Name, Good, Junk, JunkReason;
        // Reads it as a session does, and saves or deletes it as one does
        // at its end; true when anything was taken from the file.
        std::function<bool()> ReadAndSave;
    };
    const TFileKind kinds[] = {
        {"HomeMailBox.vmg", goodStamps, "stamp-a\r\nstamp\x01b\r\n", "line 2 is no stamp",
         [&] {
             TStampCache cache(account, nullptr);
             // used is true only when stamps came from the file; adding stamp-c gives SaveCache
             // something to write at the damaged path.
             const bool used = cache.Count() > 0;
             cache.AddConfirmed("stamp-c");
             cache.SaveCache();
             return used;
         }},
        {"HomeMailBox.pvw", goodRecords, goodRecords + "\"b@x\",\"u2\",\"s\",x,1,G,0,0\r\n",
         "line 2 is no message record ('x' is not a valid integer value)",
         [&] {
             TSharedMessages loaded;
             const bool used = LoadPreviewRecords(account, loaded);
             // With no records to keep the file is deleted (a folder or a
             // FIFO there was removed), with some it is written.
             WritePreviewRecords(account, nullptr);
             WritePreviewRecords(account,
                                 std::make_shared<TDynamicMessageArray>(
                                     TDynamicMessageArray{Record("c@x", "u", "s", 0, 1, 'B')}));
             return used;
         }},
    };
    // Each damage names itself, makes the path unusable in its own way, and says whether it must
    // be set aside and which reason is logged; an empty Reason means the kind's own junk reason.
    const std::vector<TDataFileDamage> damages = DataFileDamages("stamp\r\n");

    for (const TFileKind& kind : kinds) {
        for (const TDataFileDamage& damage : damages) {
            SCOPED_TRACE(kind.Name + ": " + damage.What);
            // A fresh home per case keeps copies and log lines of one case out of the next.
            TTestHome home;
            for (const TFileKind& other : kinds)
                home.WriteFile(other.Name, other.Good);
            const std::string path = home.File(kind.Name);
            fs::remove(path);
            damage.Make(path, kind.Junk);
            // The inode taken before the session shows later whether the file itself was renamed
            // aside or kept in place.
            struct stat before {};
            ::lstat(path.c_str(), &before);
            const std::string reason = damage.Reason.empty() ? kind.JunkReason : damage.Reason;

            // Either way nothing is taken from the file.
            EXPECT_FALSE(kind.ReadAndSave());
            const std::string log = home.ReadFile("ErrorLog.txt");
            const std::vector<std::string> copies = DamagedCopies(path);
            if (damage.SetAside) {
                ASSERT_EQ(copies.size(), 1u);
                EXPECT_TRUE(IsCopyName(copies[0], path)) << copies[0];
                struct stat copy {};
                ::lstat(copies[0].c_str(), &copy);
                // Same inode: the damaged file was renamed, not copied and rewritten.
                EXPECT_EQ(copy.st_ino, before.st_ino);
                EXPECT_NE(log.find(path + " cannot be used (" + reason +
                                   "): it has been set aside as " + copies[0] + ". The "),
                          std::string::npos)
                    << log;
                // The session goes on with a fresh file of its own.
                EXPECT_TRUE(home.Exists(kind.Name));
            } else {
                // An unreadable file is neither renamed nor rewritten: its inode and mode stay the
                // same.
                EXPECT_TRUE(copies.empty());
                struct stat now {};
                ::lstat(path.c_str(), &now);
                EXPECT_EQ(now.st_ino, before.st_ino);
                EXPECT_EQ(now.st_mode, before.st_mode);
                const std::string report = "Cannot read " + path + ": " + reason + "; ";
                EXPECT_NE(log.find(report), std::string::npos) << log;
                // The next session meets it again without a new report.
                kind.ReadAndSave();
                // The log is byte for byte unchanged after the second session.
                EXPECT_EQ(home.ReadFile("ErrorLog.txt"), log);
                ::lstat(path.c_str(), &now);
                EXPECT_EQ(now.st_ino, before.st_ino);
            }
            // The other kind's file is untouched by this one's damage.
            for (const TFileKind& other : kinds) {
                if (other.Name != kind.Name) {
                    EXPECT_EQ(home.ReadFile(other.Name), other.Good) << other.Name;
                }
            }
        }
    }
}

TEST(StampCacheTest, AStampThatWouldSpoilTheFileIsNotKept) {
    TTestHome home;
    {
        TStampCache cache("acct", nullptr);
        // A stamp with a control character is dropped when added, so the saved file holds only
        // stamp-good.
        cache.AddConfirmed("stamp\x01odd");
        cache.AddConfirmed("stamp-good");
    }
    EXPECT_EQ(home.ReadFile("acct.vmg"), "stamp-good\r\n");
}

} // namespace
