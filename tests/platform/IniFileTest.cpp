#include "platform/IniFile.h"
#include "tests/support/TestHome.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

class IniFileTest : public ::testing::Test {
protected:
    TTestHome Home;
    std::string Path = Home.File("test.ini");
};

TEST_F(IniFileTest, ReadsWithDefaultsAndIgnoresCase) {
    Home.WriteFile("test.ini", "[Server]\r\nHost = example.org \r\nAuthPort=2600\r\n"
                               "Bad=12x\r\n[LOCAL]\r\nAddHeader=1\r\nNoDeleteBounce=0\r\n"
                               "Other=-3\r\n");
    TIniFile ini(Path);
    EXPECT_EQ(ini.ReadString("SERVER", "host", "d"), "example.org");
    EXPECT_EQ(ini.ReadString("server", "missing", "d"), "d");
    EXPECT_EQ(ini.ReadString("nosection", "Host", "d"), "d");
    EXPECT_EQ(ini.ReadInteger("SERVER", "AUTHPORT", 1), 2600);
    EXPECT_EQ(ini.ReadInteger("SERVER", "Bad", 7), 7);
    EXPECT_EQ(ini.ReadInteger("SERVER", "Host", 7), 7);
    EXPECT_TRUE(ini.ReadBool("local", "addheader", false));
    EXPECT_FALSE(ini.ReadBool("local", "nodeletebounce", true));
    EXPECT_TRUE(ini.ReadBool("local", "other", false)); // any non-zero is true
    EXPECT_TRUE(ini.ReadBool("local", "missing", true));
    EXPECT_EQ(TIniFile(Home.File("absent.ini")).ReadString("a", "b", "def"), "def");
}

TEST_F(IniFileTest, WriteChangesOnlyItsOwnKey) {
    const std::string original = "; written by hand\r\n"
                                 "[SERVER]\r\n"
                                 "Host=old\r\n"
                                 "Foreign = keep  me \r\n"
                                 "\r\n"
                                 "[PTEST]\r\n"
                                 "Flag=1\n"   // a different line end survives too
                                 "junk line without equals\r\n";
    Home.WriteFile("test.ini", original);
    TIniFile ini(Path);

    ini.WriteString("server", "HOST", "new");
    std::string expected = original;
    expected.replace(expected.find("Host=old"), 8, "Host=new");
    EXPECT_EQ(Home.ReadFile("test.ini"), expected);

    // A new key goes to the end of its section, before the blank line.
    ini.WriteInteger("Server", "AuthPort", 2600);
    expected.insert(expected.find("\r\n\r\n[PTEST]") + 2, "AuthPort=2600\r\n");
    EXPECT_EQ(Home.ReadFile("test.ini"), expected);

    // A new section goes to the end of the file.
    ini.WriteBool("LOCAL", "AddHeader", true);
    expected += "\r\n[LOCAL]\r\nAddHeader=1\r\n";
    EXPECT_EQ(Home.ReadFile("test.ini"), expected);
    EXPECT_EQ(ini.ReadString("server", "foreign", ""), "keep  me");
}

TEST_F(IniFileTest, KeysAppendedInWriteOrderAndFileCreated) {
    TIniFile ini(Path);
    ini.WriteString("SERVER", "Host", "h");
    ini.WriteInteger("SERVER", "AuthPort", 1);
    ini.WriteInteger("LOCAL", "Holdtime", 3);
    ini.WriteInteger("SERVER", "ForewardPort", 2);
    EXPECT_EQ(Home.ReadFile("test.ini"),
              "[SERVER]\r\nHost=h\r\nAuthPort=1\r\nForewardPort=2\r\n\r\n[LOCAL]\r\nHoldtime=3\r\n");
}

TEST_F(IniFileTest, SectionsListingAndErasing) {
    Home.WriteFile("test.ini", "[A]\nx=1\n[b]\ny=2\n[B]\nz=3\n[C]\n");
    TIniFile ini(Path);
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"A", "b", "C"}));
    EXPECT_EQ(ini.ReadSection("a"), (std::vector<std::string>{"x"}));
    EXPECT_TRUE(ini.SectionExists("c"));
    EXPECT_TRUE(ini.ValueExists("B", "Y"));
    EXPECT_FALSE(ini.ValueExists("B", "z")); // the first section of a name counts
    ini.EraseSection("B");
    EXPECT_EQ(Home.ReadFile("test.ini"), "[A]\nx=1\n[C]\n");
    ini.DeleteKey("a", "X");
    EXPECT_EQ(Home.ReadFile("test.ini"), "[A]\n[C]\n");
}

TEST_F(IniFileTest, FailedWriteRaisesAndLeavesFileWhole) {
    Home.WriteFile("test.ini", "[A]\r\nx=1\r\n");
    chmod(Path.c_str(), 0444);
    TIniFile ini(Path);
    EXPECT_THROW(ini.WriteString("A", "x", "2"), EIniFileError);
    EXPECT_EQ(Home.ReadFile("test.ini"), "[A]\r\nx=1\r\n");
    chmod(Path.c_str(), 0644);
    TIniFile missingFolder(Home.File("no/such/folder/x.ini"));
    EXPECT_THROW(missingFolder.WriteString("A", "x", "1"), EIniFileError);
}

} // namespace
