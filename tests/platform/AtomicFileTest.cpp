// Reading and saving data files: whatever sits at a data file's path (a
// folder, a FIFO, a file others may not read), nothing hangs, nothing is
// destroyed, and saves leave no half files and no litter.
#include "platform/AtomicFile.h"
#include "platform/AppFolder.h"
#include "platform/ErrorLog.h"
#include "tests/support/TestHome.h"

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// What may sit where a data file belongs, made at path.
struct TOddFile {
    const char* What;
    std::function<void(const std::string&)> Make;
    const char* Reason;
};

const TOddFile kOddFiles[] = {
    {"folder", [](const std::string& p) { fs::create_directory(p); }, "it is a folder"},
    {"FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); },
     "it is a FIFO (named pipe), not a regular file"},
};

TEST(AtomicFileTest, ReadsRegularFilesAndRefusesWhatIsNone) {
    TTestHome home;
    home.WriteFile("plain", "text\r\n");
    std::string data, why;
    EXPECT_EQ(ReadDataFile(home.File("plain"), data, &why), TReadStatus::rsRead);
    EXPECT_EQ(data, "text\r\n");
    EXPECT_EQ(ReadDataFile(home.File("absent"), data, &why), TReadStatus::rsMissing);
    EXPECT_EQ(ReadDataFile(home.File("plain/below"), data, &why), TReadStatus::rsMissing);
    // A file whose size says 0 is read to its end all the same.
    EXPECT_EQ(ReadDataFile("/proc/self/stat", data, &why), TReadStatus::rsRead);
    EXPECT_FALSE(data.empty());

    for (const TOddFile& odd : kOddFiles) {
        SCOPED_TRACE(odd.What);
        const std::string path = home.File(odd.What);
        odd.Make(path);
        data = "kept";
        // A FIFO without a writer would block an ordinary open for ever.
        EXPECT_EQ(ReadDataFile(path, data, &why), TReadStatus::rsFailed);
        EXPECT_EQ(why, odd.Reason);
        EXPECT_EQ(data, "kept");
        EXPECT_EQ(DataFileProblem(path), odd.Reason);
        EXPECT_FALSE(ReadWholeFile(path, data));
        // A save does not put a file in its place.
        EXPECT_FALSE(WriteFileAtomically(path, "new", &why));
        EXPECT_NE(why.find(odd.Reason), std::string::npos) << why;
        EXPECT_EQ(DataFileProblem(path), odd.Reason);
    }
    EXPECT_EQ(DataFileProblem(home.File("plain")), "");
    EXPECT_EQ(DataFileProblem(home.File("absent")), "");
}

TEST(AtomicFileTest, NewFilesArePrivateAndOldOnesKeepTheirMode) {
    TTestHome home;
    const std::string fresh = home.File("fresh.lst");
    ASSERT_TRUE(WriteFileAtomically(fresh, "a\r\n"));
    EXPECT_EQ(ModeOf(fresh), 0600u);
    home.WriteFile("shared.lst", "old");
    ::chmod(home.File("shared.lst").c_str(), 0644);
    ASSERT_TRUE(WriteFileAtomically(home.File("shared.lst"), "new"));
    EXPECT_EQ(ModeOf(home.File("shared.lst")), 0644u);
    EXPECT_EQ(home.ReadFile("shared.lst"), "new");
    ASSERT_TRUE(WriteFileAtomically(home.File("public.sig"), "s", nullptr, 0644));
    EXPECT_EQ(ModeOf(home.File("public.sig")), 0644u);
    // Nothing else is left in the folder.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(home.Path()))
        ++entries;
    EXPECT_EQ(entries, 3);
}

TEST(AtomicFileTest, LeftoversOfInterruptedSavesGoUnlessTheirWriterRuns) {
    TTestHome home;
    home.WriteFile("CorvessaClient.Ini", "[A]\r\n");
    // Left by a save that was killed: no one holds it.
    home.WriteFile("CorvessaClient.Ini.unfinished-save.Ab12Cd", "[A]\r\nhalf");
    // A save in progress in another program holds its file locked.
    const std::string busy = home.File("PVAccounts.ini.unfinished-save.Zz99Yy");
    home.WriteFile("PVAccounts.ini.unfinished-save.Zz99Yy", "[B]");
    int held = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // What earlier versions left, named after a process that has ended, and
    // one of a process that still runs (this one).
    home.WriteFile("Whitelist.lst.tmp999999999", "x");
    const std::string alive = "Trust.PV.tmp" + std::to_string(::getpid());
    home.WriteFile(alive, "x");
    home.WriteFile("notes.tmp", "mine");

    EXPECT_EQ(RemoveUnfinishedSaves(home.Path()), 2);
    EXPECT_FALSE(home.Exists("CorvessaClient.Ini.unfinished-save.Ab12Cd"));
    EXPECT_FALSE(home.Exists("Whitelist.lst.tmp999999999"));
    EXPECT_TRUE(home.Exists("PVAccounts.ini.unfinished-save.Zz99Yy"));
    EXPECT_TRUE(home.Exists(alive));
    EXPECT_TRUE(home.Exists("notes.tmp"));
    EXPECT_TRUE(home.Exists("CorvessaClient.Ini"));
    ::close(held);
    EXPECT_EQ(RemoveUnfinishedSaves(home.Path()), 1);
}

TEST(AppFolderTest, AFolderTheProgramsCreateIsPrivate) {
    TTestHome home;
    const std::string made = home.Path() + "/new/corvessa";
    TScopedEnv variable("CORVESSA_HOME", made);
    EXPECT_EQ(AppFolder(), made);
    EXPECT_EQ(ModeOf(made), 0700u);
    // One that exists keeps its mode.
    ::chmod(made.c_str(), 0750);
    EXPECT_EQ(AppFolder(), made);
    EXPECT_EQ(ModeOf(made), 0750u);
}

TEST(ErrorLogTest, LogIsPrivateAndAnOddLogGoesToStandardError) {
    TTestHome home;
    WriteErrorLog("first");
    EXPECT_EQ(ModeOf(home.File("ErrorLog.txt")), 0600u);
    for (const TOddFile& odd : kOddFiles) {
        SCOPED_TRACE(odd.What);
        fs::remove(home.File("ErrorLog.txt"));
        odd.Make(home.File("ErrorLog.txt"));
        ::testing::internal::CaptureStderr();
        WriteErrorLog("entry that has nowhere else to go");
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(home.File("ErrorLog.txt")), std::string::npos) << err;
        EXPECT_NE(err.find("entry that has nowhere else to go"), std::string::npos) << err;
        // A data file that cannot be read is noted with its path and why.
        std::string data;
        EXPECT_EQ(ReadDataFileOrLog(home.File("ErrorLog.txt"), data), TReadStatus::rsFailed);
    }
}

} // namespace
