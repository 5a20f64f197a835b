// Whitelist.lst, Invitations.lst and ToDelete.lst that cannot be read as
// lists. A damaged one is set aside, never emptied; one that cannot be read
// is left where it is and never replaced; either way the lists count as
// lost (their correspondents would be strangers) until the user puts it
// right, also across a restart, and the good files beside it are not
// touched.
#include "client/responses/uSentlist.h"
#include "client/responses/uWhitelist.h"
#include "tests/support/TestHome.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string US = "\x1F";
constexpr int kToday = 40000;

// Good lists. The invitation has expired: a Load that went on while the
// deletion queue is lost would retire it and queue its sender, whose held
// mail would then be deleted.
const std::string kWhitelist = "friend@x.com\r\n@@family.org\r\n";
const std::string kInvitations = "old@x.com" + US + "1=39000:hello\r\n";
const std::string kQueue = "queued@y.com" + US + "1\r\n";

struct TListFile {
    std::string Name;
    std::string Good;
    // Text of another kind, or lines that are no entries of this one, and
    // the first bad line as the log gives it.
    std::string Junk;
    std::string JunkReason;
};

const TListFile kListFiles[] = {
    {"Whitelist.lst", kWhitelist, "friend@x.com\r\nthese are my \x01friends:\r\n",
     "line 2 is no whitelist entry"},
    {"Invitations.lst", kInvitations,
     "new@x.com" + US + "1=" + std::to_string(kToday) + ":hi\r\nold@x.com" + US +
         "1=yesterday:hello\r\n",
     "line 2 is no invitation entry"},
    {"ToDelete.lst", kQueue, kQueue + kInvitations, "line 2 is no queued address"},
};

// Loads the lists as the client does and asks whether they are lost. No
// correspondent is known from a file that was not used.
bool LoadLists(const TTestHome& home, const TClock& clock, const std::string& file,
               std::string& why) {
    if (file == "Whitelist.lst") {
        TWhitelist list(home.Path());
        list.WhitelistLoad();
        const bool lost = list.WhitelistLost(&why);
        if (lost) {
            EXPECT_FALSE(list.WhitelistContains("friend@x.com"));
        }
        return lost;
    }
    TSentlist lists(home.Path(), 3, clock);
    lists.Load(1);
    return lists.Lost(&why);
}

// A save of the lists after such a load: it must not replace what is there.
void SaveLists(const TTestHome& home, const TClock& clock, const std::string& file) {
    if (file == "Whitelist.lst") {
        TWhitelist list(home.Path());
        list.WhitelistLoad();
        EXPECT_THROW(list.WhitelistAdd("new@x.com"), EFileWriteError);
        return;
    }
    TSentlist lists(home.Path(), 3, clock);
    lists.Load(1);
    lists.AddEntry("new@x.com", std::to_string(kToday), "s");
    lists.QueueKey("new@x.com" + US + "1");
    EXPECT_THROW(lists.SaveIfChanged(), EFileWriteError);
}

TEST(DamagedListsTest, ADamagedListIsSetAsideAnUnreadableOneLeftAndBothAreLostUntilPutRight) {
    TManualClock clock;
    clock.SetDay(kToday);
    for (const TListFile& file : kListFiles) {
        for (const TDataFileDamage& damage : DataFileDamages(kQueue)) {
            SCOPED_TRACE(file.Name + ": " + damage.What);
            TTestHome home;
            for (const TListFile& other : kListFiles)
                home.WriteFile(other.Name, other.Good);
            const std::string path = home.File(file.Name);
            fs::remove(path);
            damage.Make(path, file.Junk);
            const std::string reason = damage.Reason.empty() ? file.JunkReason : damage.Reason;
            struct stat before {};
            ::lstat(path.c_str(), &before);

            std::string why;
            EXPECT_TRUE(LoadLists(home, clock, file.Name, why));
            EXPECT_NE(why.find(path), std::string::npos) << why;
            const std::string log = home.ReadFile("ErrorLog.txt");
            const std::vector<std::string> copies = DamagedCopies(path);
            if (damage.SetAside) {
                ASSERT_EQ(copies.size(), 1u);
                EXPECT_TRUE(IsCopyName(copies[0], path)) << copies[0];
                EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
                struct stat copy {};
                ::lstat(copies[0].c_str(), &copy);
                EXPECT_EQ(copy.st_ino, before.st_ino); // the very file, whole
                EXPECT_NE(log.find(path + " cannot be used (" + reason +
                                   "): it has been set aside as " + copies[0] + "."),
                          std::string::npos)
                    << log;
                EXPECT_NE(log.find("rename it back to " + file.Name + ", or remove it"),
                          std::string::npos)
                    << log;
            } else {
                EXPECT_TRUE(copies.empty());
                struct stat now {};
                ::lstat(path.c_str(), &now);
                EXPECT_EQ(now.st_ino, before.st_ino);
                EXPECT_EQ(now.st_mode, before.st_mode);
                EXPECT_NE(log.find("Cannot read " + path + ": " + reason +
                                   "; until it can be "
                                   "read,"),
                          std::string::npos)
                    << log;
                SaveLists(home, clock, file.Name);
                ::lstat(path.c_str(), &now);
                EXPECT_EQ(now.st_ino, before.st_ino);
            }
            for (const TListFile& other : kListFiles) {
                if (other.Name != file.Name) {
                    EXPECT_EQ(home.ReadFile(other.Name), other.Good) << other.Name;
                }
            }

            // A restart finds them lost still; nothing is set aside twice or
            // reported again.
            EXPECT_TRUE(LoadLists(home, clock, file.Name, why));
            EXPECT_EQ(DamagedCopies(path), copies);
            EXPECT_EQ(home.ReadFile("ErrorLog.txt"), log);

            // Put right: the copy removed, or the file restored.
            for (const std::string& copy : copies)
                fs::remove(copy);
            if (!damage.SetAside) {
                fs::remove(path);
                home.WriteFile(file.Name, file.Good);
            }
            EXPECT_FALSE(LoadLists(home, clock, file.Name, why)) << why;
        }
    }
}

TEST(DamagedListsTest, NothingMailBringsCanMakeAListFileDamaged) {
    TTestHome home;
    TManualClock clock;
    clock.SetDay(kToday);
    {
        TSentlist lists(home.Path(), 3, clock);
        lists.Load(1);
        lists.AddEntry(std::string("odd\0one@x.com", 13), std::to_string(kToday),
                       std::string("nul\0cr\rlf\n", 10) + std::string(5000, 's'));
        lists.AddEntry("f=g@x.com", std::to_string(kToday), "s");
        lists.AddEntry("nodomain", std::to_string(kToday), "unsuitable, but recorded");
        lists.SaveIfChanged();
    }
    TSentlist lists(home.Path(), 3, clock);
    lists.Load(1);
    EXPECT_FALSE(lists.Lost());
    ASSERT_EQ(lists.Count(), 2);
    EXPECT_TRUE(lists.Contains("nodomain"));
    EXPECT_TRUE(lists.Contains(std::string("Odd\0one@x.com", 13)));
    EXPECT_EQ(lists[1], "odd one@x.com" + US + "1=" + std::to_string(kToday) + ":nul cr lf " +
                            std::string(998 - 10, 's'));

    TWhitelist list(home.Path());
    for (const std::string address : {"postmaster", "NOADDRESS", "ctl\x01@x.com", "Friend@x.com"})
        list.WhitelistAdd(address);
    EXPECT_EQ(home.ReadFile("Whitelist.lst"), "friend@x.com\r\n");
    TWhitelist again(home.Path());
    again.WhitelistLoad();
    EXPECT_FALSE(again.WhitelistLost());
    EXPECT_TRUE(DamagedCopies(home.File("Invitations.lst")).empty());
}

} // namespace
