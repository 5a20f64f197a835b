#include "client/responses/uWhitelist.h"
#include "tests/support/TestHome.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Rewrites the file as an editor would, and moves its modification time on
// so the change is visible however coarse the file system's clock is.
void EditOnDisk(const TTestHome& home, const std::string& content) {
    auto before = fs::last_write_time(home.File("Whitelist.lst"));
    home.WriteFile("Whitelist.lst", content);
    fs::last_write_time(home.File("Whitelist.lst"), before + std::chrono::seconds(5));
}

TEST(WhitelistTest, AddressesAndDomainsMatchWithCaseIgnored) {
    TTestHome home;
    home.WriteFile("Whitelist.lst", "@@Example.COM\r\nfriend@other.org\nsome@third.net\r\n");
    TWhitelist list(home.Path());
    list.WhitelistLoad();

    struct Case {
        std::string address;
        bool listed;
    } cases[] = {
        {"Anyone@EXAMPLE.com", true},  {" friend@Other.ORG ", true},
        {"stranger@other.org", false}, {"someone@sub.example.com", false},
        {"example.com", false},        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(list.WhitelistContains(c.address), c.listed) << c.address;
}

TEST(WhitelistTest, AddSavesOnceAndAnEmptyListNeverOverwritesTheFile) {
    TTestHome home;
    TWhitelist list(home.Path());
    list.WhitelistLoad();
    EXPECT_FALSE(list.WhitelistContains("a@b.com"));
    list.WhitelistAdd("  New@Friend.COM ");
    list.WhitelistAdd("new@friend.com");
    list.WhitelistAdd("Another@Friend.com");
    EXPECT_EQ(home.ReadFile("Whitelist.lst"), "another@friend.com\r\nnew@friend.com\r\n");
    EXPECT_TRUE(list.WhitelistContains("NEW@friend.com"));

    TWhitelist unloaded(home.Path());
    unloaded.WhitelistSave();
    EXPECT_EQ(home.ReadFile("Whitelist.lst"), "another@friend.com\r\nnew@friend.com\r\n");
}

TEST(WhitelistTest, FileEditedOnDiskIsSeenAtTheNextLookupAndKeptByAdd) {
    TTestHome home;
    home.WriteFile("Whitelist.lst", "first@x.com\r\n");
    TWhitelist list(home.Path());
    list.WhitelistLoad();
    EXPECT_FALSE(list.WhitelistContains("second@x.com"));

    EditOnDisk(home, "first@x.com\r\nsecond@x.com\r\n");
    EXPECT_TRUE(list.WhitelistContains("second@x.com"));

    // An edit followed by an add (no lookup in between) must not be lost
    // when the list is written back.
    EditOnDisk(home, "first@x.com\r\nsecond@x.com\r\nthird@x.com\r\n");
    list.WhitelistAdd("fourth@x.com");
    EXPECT_EQ(home.ReadFile("Whitelist.lst"),
              "first@x.com\r\nfourth@x.com\r\nsecond@x.com\r\nthird@x.com\r\n");

    // A file that disappears leaves the list as it was.
    fs::remove(home.File("Whitelist.lst"));
    EXPECT_TRUE(list.WhitelistContains("third@x.com"));
}

TEST(WhitelistTest, JunkWrittenOverItWhileTheClientRunsIsSetAsideUntilARepairedCopyIsBack) {
    TTestHome home;
    home.WriteFile("Whitelist.lst", "friend@x.com\r\n");
    TWhitelist list(home.Path());
    list.WhitelistLoad();
    EXPECT_FALSE(list.WhitelistLost());

    EditOnDisk(home, std::string("friend@x.com\r\n\0\0junk", 20));
    // What it knew stays known; the junk is kept aside, and the list is
    // lost until the user has dealt with it.
    EXPECT_TRUE(list.WhitelistContains("friend@x.com"));
    std::string why;
    EXPECT_TRUE(list.WhitelistLost(&why));
    const std::vector<std::string> copies = DamagedCopies(list.Path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_NE(why.find(copies[0]), std::string::npos) << why;
    EXPECT_FALSE(home.Exists("Whitelist.lst"));

    // Repaired and renamed back.
    {
        std::ofstream(copies[0], std::ios::binary | std::ios::trunc)
            << "friend@x.com\r\nnew@x.com\r\n";
    }
    fs::rename(copies[0], list.Path());
    EXPECT_TRUE(list.WhitelistContains("new@x.com"));
    EXPECT_FALSE(list.WhitelistLost(&why)) << why;
}

TEST(WhitelistTest, ReadOnlyFileRaisesOnAdd) {
    TTestHome home;
    home.WriteFile("Whitelist.lst", "first@x.com\r\n");
    fs::permissions(home.File("Whitelist.lst"), fs::perms::owner_read);
    TWhitelist list(home.Path());
    list.WhitelistLoad();
    try {
        list.WhitelistAdd("second@x.com");
        FAIL() << "a read-only whitelist was written";
    } catch (const EFileWriteError& e) {
        EXPECT_EQ(std::string(e.what()), "file write error on: " + home.File("Whitelist.lst"));
    }
    EXPECT_TRUE(list.WhitelistContains("second@x.com"));
    EXPECT_EQ(home.ReadFile("Whitelist.lst"), "first@x.com\r\n");
}

} // namespace
