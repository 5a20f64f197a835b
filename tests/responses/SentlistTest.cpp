/*
 * Tests TSentlist, which keeps the invitation list (Invitations.lst) and the deletion queue
 * (ToDelete.lst), and the sorted string list beneath them. Keys join address, 0x1F and account; an
 * invitation's value is a day number, a colon and the subject, where a subject starting with 0x1F
 * marks an entry as dealt with. Load drops invitations older than the hold time, queues the
 * unmarked ones among them and writes both files back, while adds and marks wait for
 * SaveIfChanged. Each test writes files into a temporary home, runs the lists against a manual
 * clock and compares the files byte for byte.
 */
#include "client/responses/uSentlist.h"
#include "client/responses/uStringListFix.h"
#include "tests/support/TestHome.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

// The separator between address and account in every key.
const std::string US = "\x1F";
// Any day number works here; only the differences from it matter.
constexpr int kToday = 40000;

// A key as the lists write it: address, 0x1F, account.
std::string Key(const std::string& address, int account) {
    return address + US + std::to_string(account);
}

// A whole Invitations.lst line: key, "=", day, ":", subject.
std::string Invitation(const std::string& address, int account, int day,
                       const std::string& subject) {
    return Key(address, account) + "=" + std::to_string(day) + ":" + subject;
}

class SentlistTest : public ::testing::Test {
protected:
    // Each test starts on kToday.
    SentlistTest() { Clock.SetDay(kToday); }
    TTestHome Home;
    TManualClock Clock;
};

// CR LF, a lone LF and a lone CR each end one line; a final line end adds no empty line, yet
// "\r\n" alone is one empty line, and "\r\r" leaves an empty line between.
TEST(SaveStringListTest, ReadsEveryLineEndAndKeepsCaseInsensitiveOrder) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"\r\n", {""}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\nb", {"a", "b"}},
        {"a\rb\r", {"a", "b"}},
        {"a\r\rb\n\nc", {"a", "", "b", "", "c"}},
        {"a\n\r\nb", {"a", "", "b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SplitTextLines(c.text), c.lines) << c.text;

    // Both lists sort ignoring case; the dupIgnore list drops an added line equal to one it holds
    // apart from case ("c" beside "C", "B=2" beside "b=2"), while dupAccept keeps it.
    TSaveStringList ignore(TDuplicates::dupIgnore), accept(TDuplicates::dupAccept);
    for (TSaveStringList* list : {&ignore, &accept})
        list->SetText("b=2\nA=1\r\na=3\rC\r\n");
    EXPECT_EQ(ignore.Items(), (std::vector<std::string>{"A=1", "a=3", "b=2", "C"}));
    ignore.Add("c");
    ignore.Add("B=2");
    EXPECT_EQ(ignore.Count(), 4);
    accept.Add("c");
    EXPECT_EQ(accept.Count(), 5);
    // IndexOfName and Values compare only the part before "=", ignoring case, so the whole line
    // "b=2" is not found as a name.
    EXPECT_EQ(accept.IndexOfName("a"), 0);
    EXPECT_EQ(accept.Values("B"), "2");
    EXPECT_EQ(accept.IndexOfName("b=2"), -1);
    // Index 5 is past the end of five items.
    EXPECT_THROW(accept.Delete(5), EListError);
    EXPECT_EQ(accept.Text(), "A=1\r\na=3\r\nb=2\r\nc\r\nC\r\n");
}

// With a hold time of 3 days, an entry 3 days old stays and one 4 days old expires and is queued;
// the marked entry expires without being queued; the future-dated one stays; the rewritten files
// use CR LF and the queue stays sorted.
TEST_F(SentlistTest, ExpiryKeepsTheHoldTimeAndQueuesOnlyUnmarkedEntries) {
    // Mixed line ends, as a file edited by hand may have them.
    Home.WriteFile("Invitations.lst",
                   Invitation("kept@x.com", 1, kToday - 3, "exactly three days") + "\n" +
                       Invitation("old@x.com", 1, kToday - 4, "one day more") + "\r" +
                       Invitation("marked@x.com", 2, kToday - 9, US + "dealt with") + "\r\n" +
                       Invitation("new@x.com", 2, kToday + 1, "sent tomorrow?") + "\r\n");
    Home.WriteFile("ToDelete.lst", Key("queued@y.com", 1) + "\r\n");

    TSentlist lists(Home.Path(), 3, Clock);
    lists.Load(1);

    EXPECT_EQ(Home.ReadFile("Invitations.lst"),
              Invitation("kept@x.com", 1, kToday - 3, "exactly three days") + "\r\n" +
                  Invitation("new@x.com", 2, kToday + 1, "sent tomorrow?") + "\r\n");
    EXPECT_EQ(Home.ReadFile("ToDelete.lst"),
              Key("old@x.com", 1) + "\r\n" + Key("queued@y.com", 1) + "\r\n");
    // Load has already written its changes, so nothing is pending.
    EXPECT_FALSE(lists.Changed);
    // Looked up without regard to case, within the loaded account 1.
    EXPECT_TRUE(lists.IsQueued("OLD@x.com"));
    EXPECT_EQ(lists.AgeInDays("kept@x.com"), 3);
}

// A file holding only one line end reads as no entries.
TEST_F(SentlistTest, AFileOfOneEmptyLineIsAnEmptyList) {
    Home.WriteFile("Invitations.lst", "\r\n");
    Home.WriteFile("ToDelete.lst", "\n");
    TSentlist lists(Home.Path(), 3, Clock);
    lists.Load(1);
    EXPECT_EQ(lists.Count(), 0);
    EXPECT_EQ(lists.ToDelete.Count(), 0);
}

TEST_F(SentlistTest, MarkedInvitationExpiresWithoutBeingQueuedAgain) {
    TSentlist lists(Home.Path(), 3, Clock);
    lists.Load(3);
    // The address is stored in lower case; a CR LF inside a subject becomes two spaces, keeping
    // each entry on one line.
    lists.AddEntry("Bounced@X.com", std::to_string(kToday), "Hi \"there\"");
    lists.AddEntry("held@x.com", std::to_string(kToday), "broken\r\nsubject");
    lists.MarkEntries("held@x.com");
    // Matching trims blanks and ignores case, and marking a marked entry again adds no second
    // 0x1F.
    lists.MarkEntries(" HELD@x.com ");
    lists.MarkAndQueue("bounced@x.com");
    lists.SaveIfChanged();
    EXPECT_EQ(Home.ReadFile("Invitations.lst"),
              Invitation("bounced@x.com", 3, kToday, US + "Hi \"there\"") + "\r\n" +
                  Invitation("held@x.com", 3, kToday, US + "broken  subject") + "\r\n");
    EXPECT_EQ(Home.ReadFile("ToDelete.lst"), Key("bounced@x.com", 3) + "\r\n");

    // Four days later both entries are past the 3-day hold and expire; being marked, neither is
    // queued again.
    Clock.AddDays(4);
    TSentlist later(Home.Path(), 3, Clock);
    later.Load(3);
    EXPECT_EQ(later.Count(), 0);
    EXPECT_EQ(Home.ReadFile("Invitations.lst"), "");
    EXPECT_EQ(Home.ReadFile("ToDelete.lst"), Key("bounced@x.com", 3) + "\r\n");
}

TEST_F(SentlistTest, KeysCarryTheAccountAndLookupsIgnoreBlanksAndCase) {
    EXPECT_EQ(TSentlist::MakeKey(" Some@Body.COM ", 3), "some@body.com" + US + "3");
    // Account 0 leaves the address as given, blanks and case included.
    EXPECT_EQ(TSentlist::MakeKey(" Some@Body.COM ", 0), " Some@Body.COM ");

    Home.WriteFile("Invitations.lst", Invitation("four@x.com", 4, kToday - 1, "s4") + "\r\n" +
                                          Invitation("three@x.com", 3, kToday - 2, "s3") + "\r\n");
    Home.WriteFile("ToDelete.lst", Key("a@x.com", 3) + "\r\n" + Key("b@x.com", 4) + "\r\n" +
                                       Key("c@x.com", 3) + "\r\n" + "legacy@x.com\r\n");
    TSentlist lists(Home.Path(), 3, Clock);
    lists.Load(3);

    EXPECT_TRUE(lists.Contains("  Three@X.Com "));
    // Load(3) keeps every line, but lookups see account 3 only, so account 4's entry is not found
    // and its age reads as 0.
    EXPECT_FALSE(lists.Contains("four@x.com"));
    EXPECT_EQ(lists.AgeInDays(" THREE@x.com"), 2);
    EXPECT_EQ(lists.AgeInDays("four@x.com"), 0);
    EXPECT_TRUE(lists.IsQueued(" A@X.COM"));
    EXPECT_FALSE(lists.IsQueued("b@x.com"));

    // An entry of another account is not removed, so nothing changes; the count of 1 afterwards is
    // that account 4 entry.
    lists.Remove("four@x.com");
    EXPECT_FALSE(lists.Changed);
    lists.Remove("THREE@x.com");
    EXPECT_TRUE(lists.Changed);
    EXPECT_EQ(lists.Count(), 1);

    // Account 3's queued keys go; account 4's key and the one without an account stay, and
    // ClearQueue(0) empties the whole queue.
    lists.ClearQueue(3);
    EXPECT_EQ(lists.ToDelete.Items(),
              (std::vector<std::string>{Key("b@x.com", 4), "legacy@x.com"}));
    lists.ClearQueue(0);
    EXPECT_EQ(lists.ToDelete.Count(), 0);
}

TEST(SentlistKeysTest, AccountOfEntryReadsTheNumberAfterTheSeparator) {
    struct Case {
        std::string text;
        int account;
    } cases[] = {
        {Key("a@x.com", 3), 3},
        {Key("a@x.com", 12) + "=40000:subject", 0}, // the rest must be a whole number
        {"a@x.com", 0},
        {"a@x.com" + US, 0},
        {"a@x.com" + US + "7" + US + "8", 0},
        {US + "42", 42},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TSentlist::AccountOfEntry(c.text), c.account) << c.text;
}

TEST_F(SentlistTest, AgeOfAnEntryWithAnUnreadableDayIsAConversionError) {
    TSentlist lists(Home.Path(), 3, Clock);
    lists.Load(1);
    // A day that is not a number can be stored, but reading its age raises EConvertError.
    lists.AddEntry("a@x.com", "soon", "s");
    EXPECT_THROW(lists.AgeInDays("a@x.com"), EConvertError);
}

TEST_F(SentlistTest, FailedSaveRaisesWithTheFullPathAndStaysPending) {
    Home.WriteFile("Invitations.lst", "");
    // The file becomes read-only, so the next save fails.
    std::filesystem::permissions(Home.File("Invitations.lst"),
                                 std::filesystem::perms::owner_read |
                                     std::filesystem::perms::group_read);
    TSentlist lists(Home.Path(), 3, Clock);
    lists.Load(1);
    lists.AddEntry("a@x.com", std::to_string(kToday), "s");
    try {
        lists.SaveIfChanged();
        FAIL() << "a read-only list file was written";
    } catch (const EFileWriteError& e) {
        EXPECT_EQ(std::string(e.what()), "file write error on: " + Home.File("Invitations.lst"));
    }
    // The failed save leaves the changes pending, so the later save below can write them once the
    // file is writable again.
    EXPECT_TRUE(lists.Changed);
    EXPECT_EQ(Home.ReadFile("Invitations.lst"), "");

    std::filesystem::permissions(Home.File("Invitations.lst"), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    lists.SaveIfChanged();
    EXPECT_FALSE(lists.Changed);
    EXPECT_EQ(Home.ReadFile("Invitations.lst"), Invitation("a@x.com", 1, kToday, "s") + "\r\n");
}

TEST_F(SentlistTest, PurgeStepsWorkOnTheWholeFileWithAccountZero) {
    Home.WriteFile("Invitations.lst", Invitation("a@x.com", 1, kToday, "s") + "\r\n" +
                                          Invitation("b@x.com", 9, kToday, "s") + "\r\n");
    Home.WriteFile("ToDelete.lst", Key("c@x.com", 9) + "\r\nnosuffix@x.com\r\n");
    TSentlist lists(Home.Path(), 3, Clock);
    // Account 0 loads the whole file without any account filter, so the caller chooses what to
    // drop by AccountOfEntry; both loops go backwards so a delete never shifts an index still to
    // be visited.
    lists.Load(0);
    for (int i = lists.Count() - 1; i >= 0; --i)
        if (TSentlist::AccountOfEntry(lists.Names(i)) != 1)
            lists.DeleteAt(i);
    for (int i = lists.ToDelete.Count() - 1; i >= 0; --i)
        if (TSentlist::AccountOfEntry(lists.ToDelete[i]) != 1)
            lists.UnqueueAt(i);
    lists.SaveIfChanged();
    EXPECT_EQ(Home.ReadFile("Invitations.lst"), Invitation("a@x.com", 1, kToday, "s") + "\r\n");
    EXPECT_EQ(Home.ReadFile("ToDelete.lst"), "");
}

} // namespace
