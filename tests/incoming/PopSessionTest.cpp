// The POP3 session engine against the fake provider's mailbox, without
// sockets: every dialogue is run with the provider's replies fed whole and
// again one byte at a time, and must come out the same.
#include "client/incoming/uPopData3Records.h"
#include "client/responses/uStringListFix.h"
#include "tests/incoming/PopHarness.h"
#include "tests/support/PopMailbox.h"

#include <QByteArray>
#include <algorithm>
#include <gtest/gtest.h>

namespace {

const TFeed kFeeds[] = {TFeed::Whole, TFeed::ByteByByte};

std::string FeedName(TFeed feed) {
    return feed == TFeed::Whole ? "whole" : "byte by byte";
}

const std::vector<TFakeMessage>& kMailbox = kFourMessages;

void Prepare(TPopHarness& h, int msgHandling, const std::vector<TFakeMessage>& mailbox = kMailbox) {
    h.Provider.SetLogin("joe", "pw");
    h.Provider.SetMailbox(mailbox);
    h.Filter.White = {kFourMessagesWhitelist.begin(), kFourMessagesWhitelist.end()};
    h.Filter.Settings.MsgHandling = msgHandling;
}

std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    return text;
}

std::string Size(int server) {
    return FourMessagesSize(server);
}

struct TViewCase {
    const char* Name;
    int MsgHandling;
    std::vector<int> Visible; // server numbers the mail program sees, in its order
    bool OwnStat;             // STAT passes as the provider wrote it
    const char* Mark;         // on the subject of a retrieved whitelisted message
};

const TViewCase kViews[] = {
    {"good mail", mhHoldBad, {2, 4}, false, "[W] "},
    {"bad mail", mhShowBad, {1, 3}, false, ""},
    {"all", mhNoFilter, {1, 2, 3, 4}, true, ""},
};

const std::vector<std::string> kCommands = {
    "USER joe", "PASS pw", "STAT",   "LIST",   "UIDL", "LIST 2",
    "retr 2",   "TOP 1 0", "LIST 5", "DELE 1", "QUIT",
};

// What the mail program must see of kCommands in a view.
std::string ExpectedTranscript(const TViewCase& v) {
    auto shown = [&](int server) {
        auto it = std::find(v.Visible.begin(), v.Visible.end(), server);
        return it == v.Visible.end() ? 0 : static_cast<int>(it - v.Visible.begin()) + 1;
    };
    size_t total = 0, visible = 0;
    for (int s = 1; s <= 4; ++s) {
        total += kMailbox[static_cast<size_t>(s) - 1].Text.size();
        if (shown(s))
            visible += kMailbox[static_cast<size_t>(s) - 1].Text.size();
    }
    std::string t = Lines(
        {"+OK fake POP3 server ready", "+OK joe is welcome here", "+OK maildrop locked and ready"});
    t += v.OwnStat
             ? "+OK 4 " + std::to_string(total) + "\r\n"
             : "+OK " + std::to_string(v.Visible.size()) + " " + std::to_string(visible) + "\r\n";
    // The message count of LIST's status line is mapped like a number.
    t += shown(4) ? "+OK " + std::to_string(shown(4)) + " messages (" + std::to_string(total) +
                        " octets)\r\n"
                  : "+OK \r\n";
    for (int s = 1; s <= 4; ++s)
        if (shown(s))
            t += std::to_string(shown(s)) + " " + Size(s) + "\r\n";
    t += ".\r\n+OK unique-id listing follows\r\n";
    for (int s = 1; s <= 4; ++s)
        if (shown(s))
            t += std::to_string(shown(s)) + " u" + std::to_string(s) + "\r\n";
    t += ".\r\n";
    const int second = v.Visible[1], first = v.Visible[0];
    t += "+OK 2 " + Size(second) + "\r\n";
    std::string retrieved = kMailbox[static_cast<size_t>(second) - 1].Text;
    retrieved.insert(retrieved.find("Subject: ") + 9, v.Mark);
    t += "+OK " + Size(second) + " octets\r\n" + retrieved + ".\r\n";
    // A TOP reply is marked as a RETR reply is.
    std::string top = kMailbox[static_cast<size_t>(first) - 1].Text;
    top.insert(top.find("Subject: ") + 9, v.Mark);
    t += "+OK top of message follows\r\n" + top.substr(0, top.find("\r\n\r\n") + 4) + ".\r\n";
    t += "-ERR no such message\r\n";
    t += "+OK message " + std::to_string(first) + " deleted\r\n";
    t += "+OK fake POP3 server signing off (1 messages deleted)\r\n";
    return t;
}

std::vector<std::string> ExpectedCommands(const TViewCase& v) {
    const std::string first = std::to_string(v.Visible[0]);
    const std::string second = std::to_string(v.Visible[1]);
    return {"USER joe",
            "PASS pw",
            "CAPA",
            "STAT",
            "UIDL",
            "LIST",
            "TOP 1 0",
            "TOP 2 0",
            "TOP 3 0",
            "TOP 4 0",
            "STAT",
            "LIST",
            "UIDL",
            "LIST " + second,
            "retr " + second,
            "TOP " + first + " 0",
            v.OwnStat ? "LIST 5" : "LIST 0",
            "DELE " + first,
            "QUIT"};
}

// The mail program's numbers are the view's, in commands and in replies,
// whether it waits for each reply or sends everything at once.
TEST(PopSessionTest, TheMailProgramSeesOnlyItsViewNumberedWithoutGaps) {
    for (const TViewCase& view : kViews)
        for (TFeed feed : kFeeds)
            for (bool pipelined : {false, true}) {
                SCOPED_TRACE(std::string(view.Name) + ", " + FeedName(feed) +
                             (pipelined ? ", pipelined" : ""));
                TPopHarness h(feed);
                Prepare(h, view.MsgHandling);
                h.Open();
                std::string all;
                for (const std::string& command : kCommands) {
                    if (pipelined)
                        all += command + "\r\n";
                    else
                        h.Send(command + "\r\n");
                }
                if (pipelined)
                    h.Send(all);
                EXPECT_EQ(h.Got, ExpectedTranscript(view));
                EXPECT_EQ(h.Provider.Commands(), ExpectedCommands(view));
                EXPECT_EQ(h.Provider.DeletedUids(),
                          std::vector<std::string>{"u" + std::to_string(view.Visible[0])});
                EXPECT_EQ(h.Filter.Captured, "<joe>pw");
                EXPECT_TRUE(h.Raised.empty());
            }
}

TEST(PopSessionTest, RecordsCarryTheHeadersAndTheListing) {
    const std::vector<TFakeMessage> mailbox = {
        {"From: Ann <A@X.test>\r\nSubject: hi there\r\n\r\nx\r\n", "a"},
        {"FROM: b@x.test (Bob)\r\nsubject: lower\r\n\r\nx\r\n", "b"},
        {"From: <>\r\n\r\nx\r\n", "c"},
        {"From: Nobody\r\nSubject:\r\n\r\nx\r\n", "d"},
    };
    for (TFeed feed : kFeeds) {
        SCOPED_TRACE(FeedName(feed));
        TPopHarness h(feed);
        Prepare(h, mhHoldBad, mailbox);
        h.Open();
        h.Send("USER joe\r\nPASS pw\r\nSTAT\r\n");
        const TDynamicMessageArray& records = *h.Session->MessageList().Records;
        ASSERT_EQ(records.size(), 4u);
        const std::vector<std::string> senders = {"A@X.test", "b@x.test", "NOADDRESS", "NOADDRESS"};
        const std::vector<std::string> subjects = {"hi there", "lower", "", ""};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(records[i].Sender, senders[i]) << i;
            EXPECT_EQ(records[i].Subject, subjects[i]) << i;
            EXPECT_EQ(records[i].UniqueId, mailbox[i].Uid);
            EXPECT_EQ(records[i].Size, static_cast<int>(mailbox[i].Text.size()));
            EXPECT_EQ(records[i].Class, 'B');
        }
    }
}

TEST(PopSessionTest, NumbersMapBetweenTheViewAndTheProvider) {
    TPopHarness h;
    h.Open();
    TMessageList& list = h.Session->MessageList();
    struct TCase {
        int MsgHandling;
        std::vector<std::pair<int, int>> ToServer, ToClient; // (in, out)
    };
    // Display numbers 0, 1, 0, 2: messages 2 and 4 are good.
    const TCase cases[] = {
        {mhHoldBad, {{1, 2}, {2, 4}, {3, 0}, {0, 0}, {-1, 0}}, {{1, 0}, {2, 1}, {4, 2}, {5, 0}}},
        {mhShowBad, {{1, 1}, {2, 3}, {3, 0}, {0, 0}}, {{1, 1}, {2, 0}, {3, 2}, {0, 0}}},
        {mhNoFilter, {{3, 3}, {7, 7}}, {{4, 4}, {5, 0}, {0, 0}}},
    };
    for (const TCase& c : cases) {
        h.Filter.Settings.MsgHandling = c.MsgHandling;
        list.Reset();
        for (int dn : {0, 1, 0, 2}) {
            rMessage record;
            record.DisplayNumber = dn;
            record.Class = 'B';
            list.Records->push_back(record);
        }
        for (auto [in, out] : c.ToServer)
            EXPECT_EQ(h.Session->MapToServer(in), out) << c.MsgHandling << ": " << in;
        for (auto [in, out] : c.ToClient)
            EXPECT_EQ(h.Session->MapToClient(in), out) << c.MsgHandling << ": " << in;
        // Without a scan nothing is listed; only the all view passes numbers on.
        list.Reset();
        EXPECT_EQ(h.Session->MapToClient(1), 0);
        EXPECT_EQ(h.Session->MapToServer(1), c.MsgHandling == mhNoFilter ? 1 : 0);
    }
}

TEST(PopSessionTest, EmptyMailboxEndsTheScanAtStat) {
    for (int handling : {mhHoldBad, mhShowBad, mhNoFilter}) {
        SCOPED_TRACE(handling);
        TPopHarness h;
        Prepare(h, handling, {});
        h.Provider.Script("STAT", TFakeReply::Say("+OK 0 0 nothing here\r\n"));
        h.Provider.Script("STAT", TFakeReply::Say("+OK 0 0 nothing here\r\n"));
        h.Open();
        h.Send("USER joe\r\nPASS pw\r\nSTAT\r\nLIST\r\n");
        h.Take();
        EXPECT_EQ(h.Provider.Commands(),
                  (std::vector<std::string>{"USER joe", "PASS pw", "CAPA", "STAT", "STAT",
                                            "LIST"}));
        h.Provider.Script("STAT", TFakeReply::Say("+OK 0 0 nothing here\r\n"));
        h.Send("STAT\r\n");
        EXPECT_EQ(h.Take(), handling == mhNoFilter ? "+OK 0 0 nothing here\r\n" : "+OK 0 0\r\n");
    }
}

// AUTH logins (RFC 5034) start the filter as USER and PASS do, and their
// login is captured; no secret reaches the trace.
TEST(PopSessionTest, SaslLoginsAreFilteredAndCaptured) {
    const std::string plain = QByteArray("\0joe\0pw", 7).toBase64().toStdString();
    const std::vector<std::vector<std::string>> logins = {
        {"AUTH PLAIN " + plain},     {"auth plain", plain},   {"AUTH LOGIN", "am9l", "cHc="},
        {"AUTH LOGIN am9l", "cHc="}, {"USER joe", "PASS pw"},
    };
    for (const auto& login : logins) {
        for (TFeed feed : kFeeds) {
            SCOPED_TRACE(login[0] + ", " + FeedName(feed));
            TPopHarness h(feed);
            Prepare(h, mhHoldBad);
            h.Provider.EnableSasl(true);
            h.Open();
            for (const std::string& line : login)
                h.Send(line + "\r\n");
            h.Take();
            h.Send("STAT\r\n");
            EXPECT_EQ(h.Take(),
                      "+OK 2 " + std::to_string(std::stoi(Size(2)) + std::stoi(Size(4))) + "\r\n");
            EXPECT_EQ(h.Filter.Captured, "<joe>pw");
            for (const std::string& line : h.Trace) {
                EXPECT_EQ(line.find("pw"), std::string::npos) << line;
                EXPECT_EQ(line.find("cHc="), std::string::npos) << line;
                EXPECT_EQ(line.find(plain), std::string::npos) << line;
            }
        }
    }
}

TEST(PopSessionTest, StlsNeverPassesTheFilter) {
    TPopHarness h;
    h.Provider.OfferStls(true);
    h.Provider.EnableSasl(true);
    h.Open();
    h.Take();
    h.Send("CAPA\r\n");
    EXPECT_EQ(h.Take(), "+OK capability list follows\r\nUSER\r\nUIDL\r\nTOP\r\n"
                        "SASL PLAIN LOGIN\r\n.\r\n");
    h.Send("STLS\r\n");
    EXPECT_EQ(h.Take().substr(0, 5), "-ERR ");
    h.Send("stls\r\n");
    EXPECT_EQ(h.Take().substr(0, 5), "-ERR ");
    EXPECT_EQ(h.Provider.Commands(), std::vector<std::string>{"CAPA"});
}

// A scanned message is not read again by the next session; a record that
// is stale is.
TEST(PopSessionTest, LaterSessionsReuseTheRecordsByUniqueId) {
    TPopHarness h;
    Prepare(h, mhHoldBad);
    h.Open();
    h.Send("USER joe\r\nPASS pw\r\nSTAT\r\nQUIT\r\n");
    ASSERT_TRUE(h.Account.Messages);
    ASSERT_EQ(h.Account.Messages->size(), 4u);
    EXPECT_TRUE(h.Home.Exists("Home.pvw"));
    const size_t before = h.Provider.Commands().size();

    h.Open();
    h.Send("USER joe\r\nPASS pw\r\nSTAT\r\n");
    const std::vector<std::string> commands = h.Provider.Commands();
    const std::vector<std::string> second(commands.begin() + static_cast<long>(before),
                                          commands.end());
    EXPECT_EQ(second,
              (std::vector<std::string>{"USER joe", "PASS pw", "CAPA", "STAT", "UIDL", "LIST",
                                        "STAT"}));
    EXPECT_EQ(h.Session->MessageList().GoodCount, 2);

    // A pending mark whose sender is no longer pending is read again, and
    // the records survive a restart of the client through the ".pvw" file.
    (*h.Account.Messages)[2].Class = 'P';
    WritePreviewRecords("Home", h.Account.Messages);
    h.Account.Messages.reset();
    const size_t third = h.Provider.Commands().size();
    h.Open();
    h.Send("USER joe\r\nPASS pw\r\nSTAT\r\n");
    std::vector<std::string> tops;
    const std::vector<std::string> all = h.Provider.Commands();
    for (size_t i = third; i < all.size(); ++i)
        if (all[i].rfind("TOP", 0) == 0)
            tops.push_back(all[i]);
    EXPECT_EQ(tops, std::vector<std::string>{"TOP 3 0"});
}

// What the user chose in the preview window takes effect at the next scan,
// and marked messages are deleted on the provider before the QUIT.
TEST(PopSessionTest, PreviewDecisionsAndDeletionsAtTheEndOfTheSession) {
    for (TFeed feed : kFeeds) {
        SCOPED_TRACE(FeedName(feed));
        TPopHarness h(feed);
        Prepare(h, mhHoldBad);
        h.Open();
        h.Send("USER joe\r\nPASS pw\r\nSTAT\r\nQUIT\r\n");
        TDynamicMessageArray& saved = *h.Account.Messages;
        saved[0].Class = 'F';       // force the download
        saved[2].Class = 'W';       // whitelist the sender
        saved[1].DeleteFlag = true; // delete, though whitelisted
        saved[3].Class = 'A';       // challenge
        h.Open();
        h.Take();
        h.Send("USER joe\r\nPASS pw\r\nSTAT\r\nLIST\r\n");
        EXPECT_EQ(h.Take(),
                  "+OK joe is welcome here\r\n+OK maildrop locked and ready\r\n"
                  "+OK 3 " +
                      std::to_string(std::stoi(Size(1)) + std::stoi(Size(3)) + std::stoi(Size(4))) +
                      "\r\n+OK 3 messages (" +
                      std::to_string(std::stoi(Size(1)) + std::stoi(Size(2)) + std::stoi(Size(3)) +
                                     std::stoi(Size(4))) +
                      " octets)\r\n1 " + Size(1) + "\r\n2 " + Size(3) + "\r\n3 " + Size(4) +
                      "\r\n.\r\n");
        EXPECT_TRUE(h.Filter.White.count("c@x.test"));
        EXPECT_EQ(h.Session->ResponseList().Count(), 1);
        h.Send("QUIT\r\n");
        EXPECT_EQ(h.Provider.Commands().back(), "QUIT");
        EXPECT_EQ(h.Provider.Commands()[h.Provider.Commands().size() - 2], "DELE 2");
        EXPECT_EQ(h.Provider.DeletedUids(), std::vector<std::string>{"u2"});
        EXPECT_TRUE(h.Filter.IconShows("menu off"));
        EXPECT_TRUE(h.Session->Closing());
    }
}

TEST(PopSessionTest, DeletingBadMailDeletesEveryHiddenMessageAtQuit) {
    TPopHarness h;
    Prepare(h, mhDeleteBad);
    h.Open();
    h.Send("USER joe\r\nPASS pw\r\nSTAT\r\nQUIT\r\n");
    const std::vector<std::string> commands = h.Provider.Commands();
    EXPECT_EQ(std::vector<std::string>(commands.end() - 3, commands.end()),
              (std::vector<std::string>{"DELE 1", "DELE 3", "QUIT"}));
    EXPECT_EQ(h.Provider.MailboxUids(), (std::vector<std::string>{"u2", "u4"}));
}

TEST(PopSessionTest, RsetRescansBeforeTheNextCommand) {
    for (TFeed feed : kFeeds) {
        SCOPED_TRACE(FeedName(feed));
        TPopHarness h(feed);
        Prepare(h, mhMarkAll); // no saved records: the rescan reads every message again
        h.Open();
        h.Send("USER joe\r\nPASS pw\r\nDELE 1\r\nRSET\r\nSTAT\r\n");
        const std::vector<std::string> commands = h.Provider.Commands();
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "UIDL"), 2);
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "TOP 4 0"), 2);
        EXPECT_EQ(commands.back(), "STAT");
        EXPECT_FALSE(h.Session->RescanDue());
        EXPECT_TRUE(h.Raised.empty()) << h.Raised.front();
    }
}

TEST(PopSessionTest, QuitBeforeTheLoginEndsNothing) {
    TPopHarness h;
    Prepare(h, mhDeleteBad);
    h.Filter.Shown = true;
    h.Open();
    h.Take();
    h.Send("USER joe\r\nQUIT\r\n");
    EXPECT_EQ(h.Take(), "+OK joe is welcome here\r\n+OK fake POP3 server signing off\r\n");
    EXPECT_EQ(h.Provider.Commands(), (std::vector<std::string>{"USER joe", "QUIT"}));
    EXPECT_NE(std::find(h.Trace.begin(), h.Trace.end(), "FORCE QUIT"), h.Trace.end());
    EXPECT_FALSE(h.Filter.IconShows("working"));
}

TEST(PopSessionTest, AReplyIsRelayedOnlyInWholeLines) {
    TPopHarness h;
    h.Provider.Script("NOOP", TFakeReply::Say(""));
    h.Open();
    h.Take();
    h.Send("NOOP\r\n");
    h.FromProvider("+OK par");
    EXPECT_EQ(h.Got, "");
    h.FromProvider("tial\r\n");
    EXPECT_EQ(h.Take(), "+OK partial\r\n");
}

struct TTimeOutCase {
    const char* Verb; // left without a reply
    std::int64_t WaitMs;
    const char* Tip;
};

// A local step or a TOP without a reply ends the session: the user is told
// on the icon, the provider is quit, and the held command is refused as a
// temporary failure.
TEST(PopSessionTest, LocalStepsTimeOut) {
    const TTimeOutCase cases[] = {
        {"UIDL", TPopSession::kLocalStepMs, PopTexts::kLocalTimeOut},
        {"TOP", TPopSession::kTopReplyMs, PopTexts::kVerifyTimeOut},
    };
    for (const TTimeOutCase& c : cases) {
        SCOPED_TRACE(c.Verb);
        TPopHarness h;
        Prepare(h, mhHoldBad);
        h.Provider.Script(c.Verb, TFakeReply::Say(""));
        h.Open();
        h.Send("USER joe\r\nPASS pw\r\nSTAT\r\n");
        h.Advance(c.WaitMs - 1);
        EXPECT_FALSE(h.Session->Closing());
        h.Advance(1);
        EXPECT_TRUE(h.Filter.IconShows(std::string("tip:") + c.Tip));
        EXPECT_TRUE(h.Session->Closing());
        EXPECT_TRUE(h.DestroyAsked);
        EXPECT_TRUE(h.Closed);
        EXPECT_EQ(h.SentToProvider.substr(h.SentToProvider.size() - 6), "QUIT\r\n");
        const std::string got = h.Take();
        EXPECT_EQ(got.substr(got.find("-ERR")), "-ERR [SYS/TEMP] " + ShownReply(c.Tip) + "\r\n");
        // From now on the mail program's text goes nowhere.
        h.Send("LIST\r\n");
        EXPECT_EQ(h.SentToProvider.substr(h.SentToProvider.size() - 6), "QUIT\r\n");
    }
}

TEST(PopSessionTest, ACommandWaitsForTheReplyBeforeItAtMostAMinute) {
    TPopHarness h;
    Prepare(h, mhHoldBad);
    h.Filter.Shown = true;
    h.Open();
    h.Send("USER joe\r\nPASS pw\r\nSTAT\r\n");
    h.Provider.Script("NOOP", TFakeReply::Say(""));
    h.Send("NOOP\r\nLIST\r\n");
    h.Advance(TPopSession::kOutstandingMs - 1);
    EXPECT_EQ(h.SentToProvider.substr(h.SentToProvider.size() - 6), "NOOP\r\n");
    h.Advance(1);
    EXPECT_NE(std::find(h.Trace.begin(), h.Trace.end(), "TIME OUT"), h.Trace.end());
    EXPECT_EQ(h.SentToProvider.substr(h.SentToProvider.size() - 12), "QUIT\r\nLIST\r\n");
    EXPECT_TRUE(h.Session->Closing());
}

// A reply that keeps coming is not overdue, however long it takes: the
// minute counts from the provider's last text.
TEST(PopSessionTest, AReplyStillComingIsWaitedFor) {
    TPopHarness h;
    Prepare(h, mhHoldBad);
    h.Open();
    h.Send("USER joe\r\nPASS pw\r\nSTAT\r\n");
    h.Provider.Script("NOOP", TFakeReply::Say(""));
    h.Send("NOOP\r\nLIST\r\n");
    h.Advance(TPopSession::kOutstandingMs - 1);
    h.FromProvider("+OK");
    h.Advance(TPopSession::kOutstandingMs - 1);
    EXPECT_FALSE(h.Session->Closing());
    h.FromProvider(" still here\r\n");
    EXPECT_EQ(h.SentToProvider.substr(h.SentToProvider.size() - 6), "LIST\r\n");
    EXPECT_FALSE(h.Session->Closing());
}

struct TBadScan {
    const char* Verb;
    const char* Reply;
    const char* Cause; // what the mail program is told
    const char* Error; // what goes on to the socket layer; empty: nothing
};

// A mailbox the session cannot read whole is decided nothing of: the mail
// program's command is refused as a temporary failure naming the cause
// (never a mailbox shown empty or half-classified), nothing is deleted,
// and both connections end.
TEST(PopSessionTest, AScanThatCannotCompleteEndsTheSessionWithATemporaryError) {
    const TBadScan cases[] = {
        {"STAT", "-ERR busy\r\n", "the mail server's STAT reply cannot be used: -ERR busy",
         "Home\r\nPOP ERROR in STAT"},
        {"STAT", "+OK many\r\n", "the mail server's STAT reply cannot be used: +OK many",
         "Home\r\nPOP ERROR in STAT"},
        {"STAT", "+OK 1099511627776 0\r\n",
         "the mail server's STAT reply cannot be used: +OK 1099511627776 0",
         "Home\r\nPOP ERROR in STAT"},
        {"UIDL", "+OK\r\n1 u1\r\n3 u3\r\n.\r\n", "the mail server's UIDL list is out of order",
         "UIDL List Error"},
        {"LIST", "+OK\r\n1 big\r\n.\r\n", "the mail server's LIST reply cannot be used: 1 big",
         "Home: Error in LIST cmd."},
        {"LIST", "+OK\r\n1 10\r\n1 10\r\n2 10\r\n3 10\r\n.\r\n",
         "the mail server's LIST reply numbers its messages out of order",
         "Home: Error in LIST cmd."},
        {"LIST", "+OK\r\n1 10\r\n.\r\n",
         "the mail server's LIST reply names 1 messages, its STAT 4", ""},
        {"TOP", "-ERR no such message\r\n",
         "the mail server did not give the headers of message 1: -ERR no such message", ""},
    };
    for (const TBadScan& c : cases) {
        for (TFeed feed : kFeeds) {
            SCOPED_TRACE(std::string(c.Verb) + " " + c.Reply + ", " + FeedName(feed));
            TPopHarness h(feed);
            Prepare(h, mhDeleteBad);
            h.Provider.Script(c.Verb, TFakeReply::Say(c.Reply));
            h.Open();
            h.Send("USER joe\r\nPASS pw\r\n");
            h.Take();
            h.Send("STAT\r\nLIST\r\n");
            EXPECT_EQ(h.Take(), std::string("-ERR [SYS/TEMP] ") + c.Cause + "\r\n");
            EXPECT_EQ(h.Raised,
                      *c.Error ? std::vector<std::string>{c.Error} : std::vector<std::string>{});
            EXPECT_TRUE(h.Closed);
            EXPECT_TRUE(h.Session->Closing());
            const std::vector<std::string> commands = h.Provider.Commands();
            EXPECT_EQ(commands.back(), "QUIT");
            EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                                    [](const std::string& c) { return c.rfind("DELE", 0) == 0; }),
                      0);
            EXPECT_TRUE(h.Provider.DeletedUids().empty());
        }
    }
}

// A peer that never ends its line cannot make the session hold more than
// the cap: the session ends with a word to the mail program.
TEST(PopSessionTest, EndlessLinesEndTheSession) {
    const std::string endless(TPopSession::kMaxLine + 1, 'x');
    for (bool fromProvider : {true, false}) {
        SCOPED_TRACE(fromProvider ? "provider" : "mail program");
        TPopHarness h;
        Prepare(h, mhHoldBad);
        h.Open();
        h.Send("USER joe\r\n");
        h.Take();
        if (fromProvider) {
            h.Provider.Script("XTND", TFakeReply::Say(""));
            h.Send("XTND\r\n");
            h.FromProvider(endless);
        } else {
            h.Send(endless);
        }
        EXPECT_TRUE(h.Closed);
        EXPECT_EQ(h.Take(), "-ERR line too long; the session was ended\r\n");
        ASSERT_EQ(h.Raised.size(), 1u);
        EXPECT_NE(h.Raised[0].find("without a line end"), std::string::npos);
        EXPECT_TRUE(h.Session->Closing());
    }
}

// The user asked for a preview: the mail program is shown an empty mailbox
// and its QUIT opens the preview window.
TEST(PopSessionTest, ArmedPreviewShowsNothingAndQuitOpensThePreview) {
    TPopHarness h;
    Prepare(h, mhHoldBad);
    h.Filter.PreviewIconState = true;
    h.Open();
    h.Send("USER joe\r\nPASS pw\r\n");
    h.Take();
    h.Send("STAT\r\nLIST\r\nUIDL 1\r\n");
    EXPECT_EQ(h.Filter.Stage, pvArmed);
    EXPECT_EQ(h.Take(), "+OK 0 0\r\n+OK 0 messages\r\n.\r\n-ERR no such message\r\n");
    h.Send("QUIT\r\n");
    EXPECT_EQ(h.Take(), "+OK \r\n"); // the provider's own reply is not passed on
    EXPECT_EQ(h.Filter.PreviewsOpened, 1);
    EXPECT_EQ(h.Filter.PreviewRecords, h.Session->MessageList().Records);
    EXPECT_EQ(h.Filter.Stage, pvIdle);
    EXPECT_EQ(h.Provider.Commands().back(), "QUIT");
    EXPECT_TRUE(h.Provider.DeletedUids().empty());
}

TEST(PopSessionTest, TheTraceShowsTheDialogueWithoutPasswords) {
    TPopHarness h;
    Prepare(h, mhHoldBad);
    h.Filter.Shown = true;
    h.Open();
    h.Send("USER joe\r\nPASS pw\r\nretr 1\r\n");
    auto has = [&](const std::string& line) {
        return std::find(h.Trace.begin(), h.Trace.end(), line) != h.Trace.end();
    };
    EXPECT_TRUE(has("AUTHORIZE STATE"));
    EXPECT_TRUE(has("C:Home1-PASS ********"));
    EXPECT_TRUE(has("TRANSACTION STATE"));
    EXPECT_TRUE(has("STAT: Home+OK 4 " + std::to_string(std::stoi(Size(1)) + std::stoi(Size(2)) +
                                                        std::stoi(Size(3)) + std::stoi(Size(4)))));
    EXPECT_TRUE(has("UIDL: Home1 u1"));
    EXPECT_TRUE(has("CONT: Home4 " + Size(4)));
    EXPECT_TRUE(has("TOP: 3"));
    EXPECT_TRUE(has("Subject: three"));
    EXPECT_TRUE(has("C:Home2-retr 2"));
    for (const std::string& line : h.Trace)
        EXPECT_EQ(line.find("PASS pw"), std::string::npos);
}

} // namespace

// A provider may give a new message the unique id of one that is gone (RFC
// 1939 allows it): the record kept for the old message must not stand for
// the new one, which is read and classified afresh.
TEST(PopSessionTest, AUniqueIdThatComesBackIsReadAgain) {
    const std::string stranger = "From: stranger@x.test\r\nSubject: s\r\n\r\nbad\r\n";
    const std::string friendly = "From: friend@x.test\r\nSubject: hello\r\n\r\ngood\r\n";
    // The same size as the stranger's message.
    const std::string sameSize = "From: friend@x.test\r\nSubject: s..\r\n\r\nbad\r\n";
    ASSERT_EQ(stranger.size(), sameSize.size());
    ASSERT_NE(stranger.size(), friendly.size());
    struct TCase {
        const char* Name;
        int MsgHandling;
        std::vector<TFakeMessage> Later; // the mailbox of the second session
        int Tops;                        // TOPs of the second session
    };
    const TCase cases[] = {
        // The stranger's message is held, then gone; the new one is bigger.
        {"another size", mhHoldBad, {{friendly, "u1"}}, 1},
        // The stranger's message was deleted; the new one has its size too.
        {"deleted, same size", mhDeleteBad, {{sameSize, "u1"}}, 1},
        // An id listed twice identifies neither message.
        {"listed twice", mhHoldBad, {{stranger, "u1"}, {friendly, "u1"}}, 2},
    };
    for (const TCase& c : cases) {
        for (TFeed feed : kFeeds) {
            SCOPED_TRACE(std::string(c.Name) + ", " + FeedName(feed));
            TPopHarness h(feed);
            Prepare(h, c.MsgHandling, {{stranger, "u1"}});
            h.Filter.White = {"friend@x.test"};
            h.Open();
            h.Send("USER joe\r\nPASS pw\r\nSTAT\r\nQUIT\r\n");
            h.Provider.SetMailbox(c.Later);
            const size_t before = h.Provider.Commands().size();
            h.Open();
            h.Take();
            h.Send("USER joe\r\nPASS pw\r\nSTAT\r\n");
            const std::string& good = c.Later.back().Text;
            EXPECT_EQ(h.Take(), "+OK joe is welcome here\r\n+OK maildrop locked and ready\r\n"
                                "+OK 1 " +
                                    std::to_string(good.size()) + "\r\n");
            const std::vector<std::string> commands = h.Provider.Commands();
            EXPECT_EQ(std::count_if(commands.begin() + static_cast<long>(before), commands.end(),
                                    [](const std::string& c) { return c.rfind("TOP", 0) == 0; }),
                      c.Tops);
            h.Send("RETR 1\r\nQUIT\r\n");
            EXPECT_NE(h.Take().find(good.substr(good.find("\r\n\r\n"))), std::string::npos);
            // Deleting bad mail deletes the stranger's message at most.
            for (const std::string& uid : h.Provider.MailboxUids())
                EXPECT_EQ(uid, "u1");
            EXPECT_EQ(h.Provider.MailboxUids().size(), c.Later.size());
        }
    }
}

// After the mail program's DELE the view is as RFC 1939 has it: the message
// is neither counted nor listed, the others keep their numbers, and RSET
// brings it back.
TEST(PopSessionTest, TheMailProgramsDeletionsLeaveItsViewAsRfc1939Says) {
    for (const TViewCase& v : kViews) {
        for (TFeed feed : kFeeds) {
            SCOPED_TRACE(std::string(v.Name) + ", " + FeedName(feed));
            TPopHarness h(feed);
            Prepare(h, v.MsgHandling);
            h.Open();
            h.Send("USER joe\r\nPASS pw\r\n");
            h.Take();
            int all = 0;
            for (int server : v.Visible)
                all += std::stoi(Size(server));
            const int first = std::stoi(Size(v.Visible[0]));
            const std::string count = std::to_string(v.Visible.size());
            const std::string less = std::to_string(v.Visible.size() - 1);
            h.Send("STAT\r\n");
            EXPECT_EQ(h.Take(), "+OK " + count + " " + std::to_string(all) + "\r\n");
            h.Send("DELE 1\r\n");
            h.Take();
            h.Send("STAT\r\n");
            EXPECT_EQ(h.Take(), "+OK " + less + " " + std::to_string(all - first) + "\r\n");
            h.Send("UIDL\r\n");
            std::string listing = h.Take();
            EXPECT_EQ(listing.find("\r\n1 "), std::string::npos) << listing;
            EXPECT_NE(listing.find("\r\n2 u" + std::to_string(v.Visible[1]) + "\r\n"),
                      std::string::npos)
                << listing;
            h.Send("RSET\r\nSTAT\r\n");
            EXPECT_EQ(h.Take(), "+OK\r\n+OK " + count + " " + std::to_string(all) + "\r\n");
        }
    }
}

// A provider that goes away in the middle of the scan, or before it has
// begun an answer, leaves no mail program without one.
TEST(PopSessionTest, AProviderThatGoesAwayLeavesNoCommandUnanswered) {
    struct TCase {
        const char* Verb;
        size_t CutAt;
        const char* Sent;
        const char* Expected;
    };
    const TCase cases[] = {
        {"TOP", 20, "STAT\r\n",
         "-ERR [SYS/TEMP] the mail server closed the connection before the mailbox was read\r\n"},
        {"UIDL", 0, "LIST\r\n",
         "-ERR [SYS/TEMP] the mail server closed the connection before the mailbox was read\r\n"},
        {"NOOP", 0, "STAT\r\nNOOP\r\n",
         "+OK 2 99\r\n-ERR [SYS/TEMP] the mail server closed the connection\r\n"},
        // Only whole lines are relayed: an answer cut in its status line
        // has not begun.
        {"RETR", 10, "STAT\r\nRETR 1\r\n",
         "+OK 2 99\r\n-ERR [SYS/TEMP] the mail server closed the connection\r\n"},
        // One that has begun is not finished with a word of ours.
        {"RETR", 20, "STAT\r\nRETR 1\r\n", "+OK 2 99\r\n+OK 46 octets\r\n"},
    };
    for (const TCase& c : cases) {
        for (TFeed feed : kFeeds) {
            SCOPED_TRACE(std::string(c.Verb) + ", " + FeedName(feed));
            TPopHarness h(feed);
            Prepare(h, mhHoldBad);
            TFakeReply cut;
            cut.CutAt = c.CutAt;
            h.Provider.Script(c.Verb, cut);
            h.Open();
            h.Send("USER joe\r\nPASS pw\r\n");
            h.Take();
            h.Send(c.Sent);
            EXPECT_EQ(h.Take(), c.Expected);
            EXPECT_TRUE(h.Provider.DeletedUids().empty());
        }
    }
}

// What a mail program sends before the provider has greeted it waits for
// the greeting and is then handled in order.
TEST(PopSessionTest, CommandsBeforeTheGreetingWaitForIt) {
    for (TFeed feed : kFeeds) {
        SCOPED_TRACE(FeedName(feed));
        TPopHarness h(feed);
        Prepare(h, mhHoldBad);
        h.Open(false);
        h.Send("CAPA\r\nUSER joe\r\n");
        EXPECT_EQ(h.Got, "");
        EXPECT_TRUE(h.Provider.Commands().empty());
        h.Greet();
        EXPECT_EQ(h.Take(), "+OK fake POP3 server ready\r\n+OK capability list follows\r\n"
                            "USER\r\nUIDL\r\nTOP\r\n.\r\n+OK joe is welcome here\r\n");
        EXPECT_EQ(h.Provider.Commands(), (std::vector<std::string>{"CAPA", "USER joe"}));
    }
}

// The scan's round trips. A provider that announces PIPELINING gets STAT,
// UIDL and LIST in one write and then the TOPs with at most a window of
// them unanswered; any other (also one that refuses CAPA) gets each
// command only after the reply to the one before. What the mail program
// sees is the same either way.
TEST(PopSessionTest, TheScanPipelinesOnlyWhereTheProviderSaysItMay) {
    constexpr int kMessages = 40; // more than one window
    std::vector<TFakeMessage> mailbox;
    for (int i = 1; i <= kMessages; ++i)
        mailbox.push_back({"From: s" + std::to_string(i) + "@x.test\r\nSubject: m" +
                               std::to_string(i) + "\r\n\r\nhi\r\n",
                           "u" + std::to_string(i)});
    struct TCase {
        const char* Name;
        bool Announce;
        bool CapaRefused;
        bool MailProgramAsksCapa; // the scan takes its answer instead of asking
        bool Pipelined;
    };
    const TCase cases[] = {
        {"PIPELINING announced", true, false, false, true},
        {"PIPELINING in the mail program's CAPA", true, false, true, true},
        {"not announced", false, false, false, false},
        {"CAPA refused", true, true, false, false},
    };
    for (const TCase& c : cases) {
        for (TFeed feed : kFeeds) {
            SCOPED_TRACE(std::string(c.Name) + ", " + FeedName(feed));
            TPopHarness h(feed);
            Prepare(h, mhNoFilter, mailbox);
            h.Provider.AnnouncePipelining(c.Announce);
            if (c.CapaRefused)
                h.Provider.Script("CAPA", TFakeReply::Say("-ERR unknown command\r\n"));
            h.Open();
            h.Send(std::string(c.MailProgramAsksCapa ? "CAPA\r\n" : "") +
                   "USER joe\r\nPASS pw\r\n");
            h.Take();
            h.ProviderWrites.clear();
            h.Unanswered.clear();
            h.Send("STAT\r\n");
            const std::string stat = h.Take();
            EXPECT_EQ(stat.substr(0, 7), "+OK 40 ") << stat;
            EXPECT_EQ(h.Session->Pipelining(), c.Pipelined);
            ASSERT_EQ(h.Session->MessageList().Records->size(), size_t{kMessages});

            const size_t window = c.Pipelined ? TPopSession::kTopWindow : 1;
            std::vector<std::vector<std::string>> expectedListings = {{"STAT"}, {"UIDL"}, {"LIST"}};
            if (c.Pipelined)
                expectedListings = {{"STAT", "UIDL", "LIST"}};
            std::vector<std::vector<std::string>> listings;
            int tops = 0;
            size_t firstTops = 0, largest = 0;
            for (const std::vector<std::string>& write : h.ProviderWrites) {
                largest = std::max(largest, write.size());
                // The mail program's own commands follow the scan.
                if (tops == 0 && (write[0] == "STAT" || write[0] == "UIDL" || write[0] == "LIST"))
                    listings.push_back(write);
                const auto count = static_cast<size_t>(
                    std::count_if(write.begin(), write.end(), [](const std::string& line) {
                        return line.starts_with("TOP ");
                    }));
                if (tops == 0)
                    firstTops = count;
                tops += static_cast<int>(count);
            }
            EXPECT_EQ(listings, expectedListings);
            EXPECT_EQ(tops, kMessages);
            EXPECT_EQ(firstTops, window);
            EXPECT_EQ(largest, window);
            // Never more unanswered than the window, and the window is used.
            ASSERT_FALSE(h.Unanswered.empty());
            EXPECT_EQ(
                static_cast<size_t>(*std::max_element(h.Unanswered.begin(), h.Unanswered.end())),
                window);
            const std::vector<std::string> commands = h.Provider.Commands();
            EXPECT_EQ(std::count(commands.begin(), commands.end(), "CAPA"), 1);
        }
    }
}
