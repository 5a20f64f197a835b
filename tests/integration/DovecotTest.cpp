// The POP3 filter against a real POP3 server: Dovecot, started here on a
// loopback port with a configuration, a password file and a maildir of its
// own, the real client in between and curl as the mail program.
//
// As root Dovecot runs its login processes as "dovenull" and the mail user
// as "nobody" (it refuses root for mail); as anyone else, everything runs
// as that user.
#include "tests/integration/ClientBinaries.h"

#include <QThread>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const char kDovecot[] = "/usr/sbin/dovecot";

// Four messages; the senders of 2 and 4 are on the whitelist.
const char* const kSenders[] = {"a@x.test", "w1@x.test", "c@x.test", "w2@x.test"};

std::string UserName(uid_t uid) {
    const passwd* pw = ::getpwuid(uid);
    return pw ? pw->pw_name : std::string();
}

std::string GroupName(gid_t gid) {
    const group* gr = ::getgrgid(gid);
    return gr ? gr->gr_name : std::string();
}

// The sizes of a listing "n size" line by line.
std::vector<std::string> Sizes(const std::string& listing) {
    std::vector<std::string> sizes;
    size_t pos = 0;
    while (pos < listing.size()) {
        const size_t end = listing.find("\r\n", pos);
        const std::string line = listing.substr(pos, end - pos);
        sizes.push_back(line.substr(line.find(' ') + 1));
        pos = end == std::string::npos ? listing.size() : end + 2;
    }
    return sizes;
}

class DovecotTest : public TClientProcessTest {
protected:
    void SetUp() override {
        if (!fs::exists(kDovecot))
            GTEST_SKIP() << kDovecot << " is missing (Debian's dovecot-pop3d)";
        Pop.Start();
        Smtp.Start();
        Port_ = FreeTcpPort();
        Dir_ = Home.Path() + "/dovecot";
        const bool root = ::geteuid() == 0;
        // The mail user must reach its maildir.
        for (const fs::path& folder : {fs::path(Home.Path()).parent_path(), fs::path(Home.Path())})
            fs::permissions(folder,
                            fs::perms::others_read | fs::perms::others_exec |
                                fs::perms::group_read | fs::perms::group_exec,
                            fs::perm_options::add);
        for (const char* sub : {"run", "state", "mail/joe/cur", "mail/joe/new", "mail/joe/tmp"})
            fs::create_directories(Dir_ + "/" + sub);
        for (size_t i = 0; i < 4; ++i)
            std::ofstream(Dir_ + "/mail/joe/new/100000000" + std::to_string(i + 1) + ".M" +
                          std::to_string(i + 1) + "P1.test")
                << "From: " << kSenders[i] << "\nSubject: message " << i + 1 << "\n\nbody " << i + 1
                << "\n";
        std::ofstream(Dir_ + "/passwd") << "joe:{PLAIN}pw::::::\n";

        std::string mailUser = UserName(::geteuid()), mailGroup = GroupName(::getegid());
        std::string loginUser = mailUser, internalUser = mailUser, internalGroup = mailGroup;
        if (root) {
            const passwd* nobody = ::getpwnam("nobody");
            ASSERT_NE(nobody, nullptr);
            mailUser = "nobody";
            mailGroup = GroupName(nobody->pw_gid);
            loginUser = "dovenull";
            internalUser = internalGroup = "dovecot";
            for (const auto& entry : fs::recursive_directory_iterator(Dir_ + "/mail"))
                ASSERT_EQ(::chown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
            ASSERT_EQ(::chown((Dir_ + "/mail").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        // Not root: the login processes cannot be locked into a folder.
        const std::string chroot = root ? "" : "  chroot =\n";
        std::ofstream(Dir_ + "/dovecot.conf")
            << "base_dir = " << Dir_ << "/run\n"
            << "state_dir = " << Dir_ << "/state\n"
            << "log_path = " << Dir_ << "/dovecot.log\n"
            << "protocols = pop3\nlisten = 127.0.0.1\nssl = no\n"
            << "disable_plaintext_auth = no\nauth_mechanisms = plain login\n"
            << "mail_location = maildir:" << Dir_ << "/mail/%u\n"
            << "default_login_user = " << loginUser << "\n"
            << "default_internal_user = " << internalUser << "\n"
            << "default_internal_group = " << internalGroup << "\n"
            << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << Dir_
            << "/passwd\n}\n"
            << "userdb {\n  driver = static\n  args = uid=" << mailUser << " gid=" << mailGroup
            << " home=" << Dir_ << "/mail/%u\n}\n"
            << "service pop3-login {\n"
            << chroot << "  inet_listener pop3 {\n    address = 127.0.0.1\n    port = " << Port_
            << "\n  }\n}\n"
            << "service anvil {\n"
            << chroot << "}\n";

        Dovecot_.start(kDovecot, {"-F", "-c", QString::fromStdString(Dir_ + "/dovecot.conf")});
        ASSERT_TRUE(Dovecot_.waitForStarted(10000));
        bool up = false;
        for (int i = 0; i < 200 && !up && Dovecot_.state() == QProcess::Running; ++i) {
            up = Accepts(Port_);
            if (!up)
                QThread::msleep(50);
        }
        ASSERT_TRUE(up) << Dovecot_.readAllStandardError().toStdString()
                        << Home.ReadFile("dovecot/dovecot.log");
        Home.WriteFile("Whitelist.lst", "w1@x.test\r\nw2@x.test\r\n");
    }

    void TearDown() override {
        TClientProcessTest::TearDown();
        if (Dovecot_.state() != QProcess::NotRunning) {
            Dovecot_.terminate();
            if (!Dovecot_.waitForFinished(10000))
                Dovecot_.kill();
        }
    }

    // The listing as Dovecot itself gives it.
    std::string DirectListing() const { return CurlPop(Port_).Out; }

    quint16 Port_ = 0;
    std::string Dir_;
    QProcess Dovecot_;
};

TEST_F(DovecotTest, TheFilteredViewRetrievesAndDeletesOnTheRealServer) {
    const std::vector<std::string> sizes = Sizes(DirectListing());
    ASSERT_EQ(sizes.size(), 4u) << Home.ReadFile("dovecot/dovecot.log");

    // Good mail shown, bad mail held on the server.
    WriteAccount("Msg Handling=1\r\nResponse Messages=0\r\n", Port_);
    QProcess* client = Serve();
    ASSERT_NE(client, nullptr);
    const TProgramResult list = CurlPop(PopPort);
    EXPECT_EQ(list.ExitCode, 0);
    EXPECT_EQ(list.Out, "1 " + sizes[1] + "\r\n2 " + sizes[3] + "\r\n");
    const TProgramResult retr = CurlPop(PopPort, "2");
    EXPECT_EQ(retr.ExitCode, 0);
    EXPECT_NE(retr.Out.find("From: w2@x.test\r\n"), std::string::npos) << retr.Out;
    // The mail program deletes its first message: the server's second.
    EXPECT_EQ(CurlPop(PopPort, "", {"-X", "DELE 1", "-I"}).ExitCode, 0);
    EXPECT_EQ(DirectListing(),
              "1 " + sizes[0] + "\r\n2 " + sizes[2] + "\r\n3 " + sizes[3] + "\r\n");
    Stop(client);

    // Bad mail deleted at the end of each session.
    WriteSettings("Msg Handling=0\r\nResponse Messages=0\r\n");
    client = Serve();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(CurlPop(PopPort).Out, "1 " + sizes[3] + "\r\n");
    EXPECT_EQ(DirectListing(), "1 " + sizes[3] + "\r\n");
    Stop(client);
}

} // namespace
