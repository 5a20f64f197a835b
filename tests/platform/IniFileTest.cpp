/*
 * Exercises TIniFile on real files under a private test home. Lookups ignore case and fall back to
 * defaults. A write changes only its own line and keeps comments, foreign keys and line ends.
 * BeginUpdate and UpdateFile group writes into one replace that merges what other writers put on
 * disk meanwhile. A path holding a folder or FIFO reads as empty and refuses writes. Each test
 * gets a fresh home through the fixture; Inode tells whether a write replaced the file or left it
 * untouched.
 */
#include "platform/IniFile.h"
#include "tests/support/TestHome.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The fixture gives each test its own home and the path of test.ini inside it; nothing is shared
// between tests.
class IniFileTest : public ::testing::Test {
protected:
    // Which file the path names: a replace makes a new one.
    ino_t Inode() const {
        struct stat st {};
        // Returns 0 when the path cannot be stat'ed. A changed number means the file was replaced
        // by a new one; an equal number means nothing was written.
        return ::stat(Path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    TTestHome Home;
    // Members are initialised in declaration order, so Home must stay declared before Path, which
    // calls Home.File.
    std::string Path = Home.File("test.ini");
};

TEST_F(IniFileTest, ReadsWithDefaultsAndIgnoresCase) {
    Home.WriteFile("test.ini", "[Server]\r\nHost = example.org \r\nAuthPort=2600\r\n"
                               "Bad=12x\r\n[LOCAL]\r\nAddHeader=1\r\nNoDeleteBounce=0\r\n"
                               "Other=-3\r\n");
    TIniFile ini(Path);
    // The value is trimmed of the blanks around it: " example.org " reads as "example.org".
    EXPECT_EQ(ini.ReadString("SERVER", "host", "d"), "example.org");
    EXPECT_EQ(ini.ReadString("server", "missing", "d"), "d");
    EXPECT_EQ(ini.ReadString("nosection", "Host", "d"), "d");
    EXPECT_EQ(ini.ReadInteger("SERVER", "AUTHPORT", 1), 2600);
    // "12x" is not a whole integer and falls back to the default; the same holds for a non-numeric
    // value such as Host below.
    EXPECT_EQ(ini.ReadInteger("SERVER", "Bad", 7), 7);
    EXPECT_EQ(ini.ReadInteger("SERVER", "Host", 7), 7);
    EXPECT_TRUE(ini.ReadBool("local", "addheader", false));
    EXPECT_FALSE(ini.ReadBool("local", "nodeletebounce", true));
    EXPECT_TRUE(ini.ReadBool("local", "other", false)); // any non-zero is true
    EXPECT_TRUE(ini.ReadBool("local", "missing", true));
    // A file that does not exist reads as empty, so every lookup returns its default.
    EXPECT_EQ(TIniFile(Home.File("absent.ini")).ReadString("a", "b", "def"), "def");
}

TEST_F(IniFileTest, WriteChangesOnlyItsOwnKey) {
    const std::string original = "; written by hand\r\n"
                                 "[SERVER]\r\n"
                                 "Host=old\r\n"
                                 "Foreign = keep  me \r\n"
                                 "\r\n"
                                 "[PTEST]\r\n"
                                 "Flag=1\n" // a different line end survives too
                                 "junk line without equals\r\n";
    Home.WriteFile("test.ini", original);
    TIniFile ini(Path);

    ini.WriteString("server", "HOST", "new");
    std::string expected = original;
    // 8 is the length of "Host=old"; only that line changes, and the other lines keep their bytes,
    // "\n" line end included.
    expected.replace(expected.find("Host=old"), 8, "Host=new");
    EXPECT_EQ(Home.ReadFile("test.ini"), expected);

    // A new key goes to the end of its section, before the blank line.
    ini.WriteInteger("Server", "AuthPort", 2600);
    // The +2 skips the CRLF that ends the "Foreign" line, so the new key lands before the blank
    // line that ends [SERVER].
    expected.insert(expected.find("\r\n\r\n[PTEST]") + 2, "AuthPort=2600\r\n");
    EXPECT_EQ(Home.ReadFile("test.ini"), expected);

    // A new section goes to the end of the file.
    ini.WriteBool("LOCAL", "AddHeader", true);
    // A new section is appended after a blank line, and the lines written use CRLF.
    expected += "\r\n[LOCAL]\r\nAddHeader=1\r\n";
    EXPECT_EQ(Home.ReadFile("test.ini"), expected);
    // Only the outer blanks are trimmed, so the two blanks inside "keep  me" survive.
    EXPECT_EQ(ini.ReadString("server", "foreign", ""), "keep  me");
}

TEST_F(IniFileTest, KeysAppendedInWriteOrderAndFileCreated) {
    // The file does not exist yet. The first write creates it, and sections are separated by a
    // blank line.
    TIniFile ini(Path);
    ini.WriteString("SERVER", "Host", "h");
    ini.WriteInteger("SERVER", "AuthPort", 1);
    ini.WriteInteger("LOCAL", "Holdtime", 3);
    ini.WriteInteger("SERVER", "ForewardPort", 2);
    // ForewardPort joins [SERVER] after AuthPort even though [LOCAL] was written in between.
    EXPECT_EQ(
        Home.ReadFile("test.ini"),
        "[SERVER]\r\nHost=h\r\nAuthPort=1\r\nForewardPort=2\r\n\r\n[LOCAL]\r\nHoldtime=3\r\n");
}

TEST_F(IniFileTest, SectionsListingAndErasing) {
    Home.WriteFile("test.ini", "[A]\nx=1\n[b]\ny=2\n[B]\nz=3\n[C]\n");
    TIniFile ini(Path);
    // Section names are compared without case. The first spelling, "b", is listed and "B" is not.
    // The empty [C] still counts.
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"A", "b", "C"}));
    EXPECT_EQ(ini.ReadSection("a"), (std::vector<std::string>{"x"}));
    EXPECT_TRUE(ini.SectionExists("c"));
    EXPECT_TRUE(ini.ValueExists("B", "Y"));
    // Lookups stop at the first section of a name. z, under the second spelling [B], is not found.
    EXPECT_FALSE(ini.ValueExists("B", "z")); // the first section of a name counts
    ini.EraseSection("B");
    // Erasing "B" removes both [b] and [B] with their keys, as the remaining text shows.
    EXPECT_EQ(Home.ReadFile("test.ini"), "[A]\nx=1\n[C]\n");
    ini.DeleteKey("a", "X");
    // Deleting the last key of a section leaves the section header in place.
    EXPECT_EQ(Home.ReadFile("test.ini"), "[A]\n[C]\n");
}

TEST_F(IniFileTest, FailedWriteRaisesAndLeavesFileWhole) {
    Home.WriteFile("test.ini", "[A]\r\nx=1\r\n");
    // With the file read-only, the write throws and the text on disk stays as it was.
    chmod(Path.c_str(), 0444);
    TIniFile ini(Path);
    EXPECT_THROW(ini.WriteString("A", "x", "2"), EIniFileError);
    EXPECT_EQ(Home.ReadFile("test.ini"), "[A]\r\nx=1\r\n");
    chmod(Path.c_str(), 0644);
    // A write into a folder that does not exist throws instead of creating the folders.
    TIniFile missingFolder(Home.File("no/such/folder/x.ini"));
    EXPECT_THROW(missingFolder.WriteString("A", "x", "1"), EIniFileError);
}

TEST_F(IniFileTest, ReadsSeeWhatOthersWroteSinceTheLastRead) {
    Home.WriteFile("test.ini", "[A]\r\nx=1\r\n");
    TIniFile ini(Path);
    EXPECT_EQ(ini.ReadInteger("A", "x", 0), 1);
    // Rewritten in place, with the same size, and replaced by another file.
    Home.WriteFile("test.ini", "[A]\r\nx=2\r\n");
    EXPECT_EQ(ini.ReadInteger("A", "x", 0), 2);
    // Another object replaces the file with a new one, and the first object's next read picks up
    // the added section.
    TIniFile(Path).WriteString("B", "y", "3");
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"A", "B"}));
    fs::remove(Path);
    // Once the file is gone, reads fall back to defaults and Status reports it missing.
    EXPECT_EQ(ini.ReadInteger("A", "x", 0), 0);
    EXPECT_EQ(ini.Status(), TReadStatus::rsMissing);

    // Once keeps to its first read, yet its writes merge with the disk.
    Home.WriteFile("test.ini", "[A]\r\nx=1\r\n");
    // With Once the text is read a single time, so later reads ignore changes on disk.
    TIniFile once(Path, TIniFile::Once);
    EXPECT_EQ(once.ReadInteger("A", "x", 0), 1);
    Home.WriteFile("test.ini", "[A]\r\nx=2\r\n");
    EXPECT_EQ(once.ReadInteger("A", "x", 0), 1);
    once.WriteString("B", "y", "3");
    // The write starts from the disk's current text, x=2, not from the stale x=1 the object read.
    // Only [B] is added.
    EXPECT_EQ(Home.ReadFile("test.ini"), "[A]\r\nx=2\r\n\r\n[B]\r\ny=3\r\n");
}

TEST_F(IniFileTest, UpdateWritesAllKeysInOneReplaceMergedWithOtherWriters) {
    Home.WriteFile("test.ini", "[LOCAL]\r\nHoldtime=3\r\n");
    const ino_t before = Inode();
    TIniFile ini(Path);
    ini.BeginUpdate();
    ini.WriteInteger("LOCAL", "Holdtime", 5);
    // The nested BeginUpdate must be matched by its own UpdateFile. The first UpdateFile below
    // only closes the nesting, so nothing reaches the disk yet.
    ini.BeginUpdate(); // nested: only the outermost writes
    ini.WriteString("SERVER", "Host", "h");
    ini.UpdateFile();
    EXPECT_EQ(ini.ReadInteger("LOCAL", "Holdtime", 0), 5); // seen by its writer at once
    EXPECT_EQ(Home.ReadFile("test.ini"), "[LOCAL]\r\nHoldtime=3\r\n");
    // The unchanged inode shows that the inner UpdateFile neither replaced nor touched the file.
    EXPECT_EQ(Inode(), before);
    // Another program writes meanwhile; its key survives the update.
    TIniFile(Path).WriteBool("PTEST", "Flag", true);
    // The outermost UpdateFile rereads the disk, keeps [PTEST] written meanwhile, applies the
    // pending changes and appends [SERVER] after it.
    ini.UpdateFile();
    EXPECT_EQ(Home.ReadFile("test.ini"), "[LOCAL]\r\nHoldtime=5\r\n\r\n[PTEST]\r\nFlag=1\r\n"
                                         "\r\n[SERVER]\r\nHost=h\r\n");

    // Writing what the file holds already writes nothing.
    const ino_t now = Inode();
    ini.BeginUpdate();
    ini.WriteInteger("LOCAL", "Holdtime", 5);
    ini.WriteString("server", "HOST", "h");
    ini.UpdateFile();
    ini.WriteBool("PTEST", "Flag", true);
    ini.DeleteKey("PTEST", "absent");
    EXPECT_EQ(Inode(), now);
    // And no temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(Home.Path()), fs::directory_iterator()), 1);
}

TEST_F(IniFileTest, ProgramsWritingAtOnceKeepEachOthersKeys) {
    // Each writer reads the file again and writes it under the folder's
    // lock: without that, one would put back the file as it was before the
    // other's write.
    auto writer = [this](const std::string& section) {
        // Each thread uses its own object on the same path, so the two act like separate programs.
        TIniFile ini(Path);
        for (int i = 0; i < 100; ++i)
            ini.WriteInteger(section, "key" + std::to_string(i), i);
    };
    // Both writers run at once. Each section must end with all 100 of its keys, so neither writer
    // may drop the other's writes.
    std::thread a(writer, "A"), b(writer, "B");
    a.join();
    b.join();
    TIniFile ini(Path);
    for (const char* section : {"A", "B"})
        EXPECT_EQ(ini.ReadSection(section).size(), 100u) << section;
}

TEST_F(IniFileTest, WhatIsNoReadableFileReadsEmptyAndRefusesWrites) {
    struct TCase {
        const char* What;
        std::function<void()> Make;
        const char* Reason;
    };
    // Each case puts something at the path that is not a regular file, together with the reason
    // StatusText must give.
    const TCase cases[] = {
        {"folder", [this] { fs::create_directory(Path); }, "it is a folder"},
        {"FIFO", [this] { ::mkfifo(Path.c_str(), 0600); },
         "it is a FIFO (named pipe), not a regular file"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        // remove_all clears the folder or FIFO left by the previous case before the next one is
        // made.
        fs::remove_all(Path);
        c.Make();
        TIniFile ini(Path);
        EXPECT_EQ(ini.Status(), TReadStatus::rsFailed);
        EXPECT_EQ(ini.StatusText(), c.Reason);
        EXPECT_EQ(ini.ReadString("A", "x", "default"), "default");
        EXPECT_TRUE(ini.ReadSections().empty());
        EXPECT_THROW(ini.WriteString("A", "x", "1"), EIniFileError);
        // Inside an update the write is only queued, so the failure surfaces at UpdateFile rather
        // than at WriteString.
        ini.BeginUpdate();
        ini.WriteString("A", "x", "1");
        EXPECT_THROW(ini.UpdateFile(), EIniFileError);
        // The folder or FIFO is still there after the refused writes, so nothing replaced it.
        EXPECT_EQ(DataFileProblem(Path), c.Reason);
    }
}

TEST_F(IniFileTest, BlankMeansNothingButBlankLinesAndComments) {
    // A text is blank only if it holds nothing but empty lines, lines of blanks, and ';' or '#'
    // comments. Any key, section header, junk or binary makes it not blank.
    const std::pair<const char*, bool> cases[] = {
        {"", true},          {"\r\n  \r\n; note\r\n# note\r\n", true},
        {"junk\r\n", false}, {"x=1\r\n", false},
        {"[A]\r\n", false},  {"\x01\x02binary", false},
    };
    for (const auto& [text, blank] : cases) {
        Home.WriteFile("test.ini", text);
        EXPECT_EQ(TIniFile(Path).Blank(), blank) << text;
    }
}

} // namespace
