// The download component against a real HTTP server on loopback.
#include "platform/AtomicFile.h"
#include "tests/support/TestHome.h"
#include "tests/support/UpdateSite.h"
#include "updater/uWinInet.h"

#include <gtest/gtest.h>

namespace {

class WinInetTest : public ::testing::Test {
protected:
    std::string Url(const std::string& path) const { return Site.Base() + path; }

    // Downloads path into the program folder; the reports in order.
    std::vector<int> Fetch(const std::string& path, const std::string& file = "out.bin") {
        std::vector<int> reports;
        Inet.OpenSession();
        Inet.OpenUrl(Url(path));
        Inet.DownloadToFile(Home.File(file), [&reports](int s) { reports.push_back(s); });
        Inet.CloseUrl();
        Inet.CloseSession();
        return reports;
    }

    TTestHome Home;
    TUpdateSite Site;
    TWinInet Inet;
};

TEST_F(WinInetTest, BlocksOf2048BytesWithOneReportPerRead) {
    struct TCase {
        size_t Size;
        std::vector<int> Reports;
    };
    // One report 2 per read, the final empty read included.
    const TCase cases[] = {
        {0, {0, 2, 1}},          {1, {0, 2, 2, 1}},          {2048, {0, 2, 2, 1}},
        {4096, {0, 2, 2, 2, 1}}, {5000, {0, 2, 2, 2, 2, 1}},
    };
    for (const TCase& c : cases) {
        std::string body;
        for (size_t i = 0; i < c.Size; ++i)
            body += static_cast<char>(i * 7 + 3);
        Site.PutRaw("file.bin", body);
        EXPECT_EQ(Fetch("file.bin"), c.Reports) << c.Size;
        EXPECT_EQ(Home.ReadFile("out.bin"), body) << c.Size;
    }

    // Without a callback the download goes on all the same, and replaces
    // what was there.
    Site.PutRaw("file.bin", "new");
    Inet.OpenSession();
    Inet.OpenUrl(Url("file.bin"));
    Inet.DownloadToFile(Home.File("out.bin"), {});
    EXPECT_EQ(Home.ReadFile("out.bin"), "new");
    EXPECT_EQ(Inet.ContentLength(), 3);
    EXPECT_EQ(Inet.BytesRead(), 3u);
}

TEST_F(WinInetTest, AsksAsKVZUpdateAndNeverFromACache) {
    Site.PutRaw("a.txt", "a");
    Fetch("a.txt");
    Fetch("a.txt");
    auto requests = Site.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.Path, "/a.txt");
        EXPECT_EQ(r.Agent, "KVZUpdate");
        EXPECT_EQ(r.CacheControl, "no-cache");
    }
}

TEST_F(WinInetTest, FailuresCarryTheFixedTexts) {
    auto openFailure = [this](const std::string& url) -> std::string {
        try {
            Inet.OpenUrl(url);
        } catch (const EInternetError& e) {
            return e.what();
        }
        return "opened";
    };
    // No session.
    EXPECT_EQ(openFailure(Url("x")), "Unable to open URL: " + Url("x"));

    Inet.OpenSession();
    // An HTTP error is a failure to open; its status is the code.
    EXPECT_EQ(openFailure(Url("missing.txt")), "Unable to open URL: " + Url("missing.txt"));
    EXPECT_EQ(Inet.LastError(), 404);
    // Nobody listens.
    std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
    EXPECT_EQ(openFailure(closed), "Unable to open URL: " + closed);
    EXPECT_EQ(Inet.LastError(), 7); // libcurl: could not connect

    // The server hangs up half-way: the file keeps what came.
    Inet.OpenUrl(Url("truncated/3000"));
    try {
        Inet.DownloadToFile(Home.File("part.bin"), {});
        FAIL() << "a cut download succeeded";
    } catch (const EInternetError& e) {
        EXPECT_STREQ(e.what(), "Can't read URL:");
    }
    EXPECT_EQ(Home.ReadFile("part.bin"), std::string(3000, 'x'));

    // A file that cannot be created.
    Site.PutRaw("a.txt", "a");
    Inet.OpenUrl(Url("a.txt"));
    EXPECT_THROW(Inet.DownloadToFile(Home.File("no/such/folder"), {}), EInOutError);
}

TEST_F(WinInetTest, ConnectivityCheckAsksTheSite) {
    EXPECT_TRUE(Inet.IsConnected(Site.Base()));
    EXPECT_FALSE(Inet.IsConnected("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/"));
    // No request is made: a connection is all it takes.
    EXPECT_TRUE(Site.Requests().empty());
}

} // namespace
