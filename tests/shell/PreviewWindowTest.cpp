// The preview window, offscreen: what it lists, what its choices do to the
// records, what it hands back when it closes; and, through the client with
// its window against the fake provider, that the choices take effect at
// the account's next POP3 session.
#include "client/shell/fPreviewAction.h"

#include "client/proxy/uBBSocket.h"
#include "client/shell/fPalvenorClient.h"
#include "client/shell/fPalvenorClientControls.h"
#include "client/shell/uAccount.h"
#include "client/shell/uIconMgr.h"
#include "client/shell/uSessionBroker.h"
#include "platform/ErrorLog.h"
#include "platform/Pump.h"
#include "tests/shell/ClientFixture.h"
#include "tests/support/FakeProvider.h"
#include "tests/support/TestClient.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <clocale>
#include <gtest/gtest.h>
#include <memory>

namespace {

rMessage Record(const std::string& sender, const std::string& uid, const std::string& subject,
                char cls, int displayNumber = 0, bool deleteFlag = false, bool seen = false) {
    rMessage r;
    r.Sender = sender;
    r.UniqueId = uid;
    r.Subject = subject;
    r.Class = cls;
    r.DisplayNumber = displayNumber;
    r.Size = 1200;
    r.DeleteFlag = deleteFlag;
    r.Seen = seen;
    return r;
}

// The window as the user sees it: its controls, found by name.
struct TWindow {
    TPreviewAction& Form;

    template <class T> T* Find(const char* name) const {
        T* found = Form.findChild<T*>(name);
        if (!found)
            throw std::runtime_error(std::string("no control named ") + name);
        return found;
    }
    QTableWidget* List() const { return Find<QTableWidget>("lvMessageList"); }
    TRadioGroup* Group(const char* name) const { return Find<TRadioGroup>(name); }
    std::string Cell(int row, int column) const {
        return List()->item(row, column)->text().toStdString();
    }
    std::string Status(int row) const { return Cell(row, 1); }
    QColor StatusColour(int row) const { return List()->item(row, 1)->background().color(); }
    void Select(int row) const {
        List()->selectRow(row);
        emit List()->cellClicked(row, 0);
    }
    // A click on an item of a group, as the user makes it.
    void Click(const char* group, int item) const { Group(group)->Button(item)->click(); }
    void Press(const char* button) const { Find<QPushButton>(button)->click(); }
    // The states of the four groups: -2 disabled, else the item (-1 none).
    std::vector<int> Groups() const {
        std::vector<int> states;
        for (const char* name :
             {"rgDeleteItem", "rgChallengeSender", "rgAddToWhitelist", "rgForceDownload"}) {
            TRadioGroup* g = Group(name);
            states.push_back(g->isEnabled() ? g->ItemIndex() : (g->ItemIndex() == -1 ? -2 : -3));
        }
        return states;
    }
};

const int Off = -2;

class PreviewWindowTest : public TClientFixture {
protected:
    void SetUp() override {
        TClientFixture::SetUp();
        Account.Name = "Home Mail";
        Records = std::make_shared<TDynamicMessageArray>(TDynamicMessageArray{
            Record("friend@example.org", "u1", "Lunch", 'G', 1, false, true),
            Record("stranger@example.net", "u2", "  Offer  ", 'B'),
            Record("asked@example.com", "u3", "=?utf-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?=", 'A'),
            Record("junk@spam.example", "u4", "=?utf-8?B?@@not base64@@?=", 'B', 0, true, true),
            Record("me@example.org", "u5", "Note to self", 'S', 0, true),
        });
        Opened = *Records;
    }

    // The window as the client opens it: on the account's records, which
    // the window edits in place.
    TPreviewAction* Open(int responseMode = 2) {
        Window =
            new TPreviewAction(Records, responseMode, Account.Name, [this] { return &Account; });
        Window->ShowCentred();
        return Window;
    }

    TAccount Account;
    TSharedMessages Records;
    TDynamicMessageArray Opened;
    QPointer<TPreviewAction> Window;
};

TEST_F(PreviewWindowTest, ListsEveryRecordWithStatusAndReadableSubject) {
    std::string oldLocale = std::setlocale(LC_CTYPE, nullptr);
    const bool utf8 = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
    int beeps = 0;
    SetBeepHandler([&] { ++beeps; });
    TWindow w{*Open()};
    SetBeepHandler(nullptr);
    std::setlocale(LC_CTYPE, oldLocale.c_str());

    EXPECT_EQ(w.Form.windowTitle().toStdString(), "Preview Action: Home Mail");
    EXPECT_TRUE(w.Form.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(w.Form.isModal());
    EXPECT_EQ(w.Find<QLabel>("Label1")->text().toStdString(), "5 Messages Held on Server");
    ASSERT_EQ(w.List()->rowCount(), 5);
    EXPECT_EQ(w.Cell(0, 0), "friend@example.org");
    EXPECT_EQ(w.Status(0), "Good Mail");
    EXPECT_EQ(w.Status(1), "Bad Mail");
    EXPECT_EQ(w.Status(2), "new Challenge");
    EXPECT_EQ(w.Status(3), "Bad Mail-DELETE");
    EXPECT_EQ(w.Status(4), "Self-Reference-DELETE");
    EXPECT_EQ(w.Cell(1, 2), "Offer");
    if (utf8) {
        EXPECT_EQ(w.Cell(2, 2), "Grüße aus Köln");
    }
    // A word that does not decode is shown as it stands, with a beep.
    EXPECT_EQ(w.Cell(3, 2), "=?utf-8?B?@@not base64@@?=");
    EXPECT_EQ(beeps, 1);
    // Unseen records have a yellow status cell; nothing else is coloured.
    EXPECT_EQ(w.StatusColour(0), QColor(Qt::white));
    EXPECT_EQ(w.StatusColour(1), QColor(Qt::yellow));
    EXPECT_EQ(w.StatusColour(3), QColor(Qt::white));
    EXPECT_EQ(w.List()->item(1, 0)->background().color(), QColor(Qt::white));
    // The sender column is wide enough for its longest address.
    EXPECT_GE(w.List()->columnWidth(0),
              w.List()->fontMetrics().horizontalAdvance("stranger@example.net"));
    // Nothing chosen yet: every group is disabled.
    EXPECT_EQ(w.Groups(), (std::vector<int>{Off, Off, Off, Off}));
    w.Form.close();
}

TEST_F(PreviewWindowTest, GoodMessageAllowsNoChoice) {
    TWindow w{*Open()};
    w.Select(1);
    EXPECT_EQ(w.Groups(), (std::vector<int>{1, 1, 1, 1}));
    w.Select(0);
    EXPECT_EQ(w.Groups(), (std::vector<int>{Off, Off, Off, Off}));
    // The menu follows the groups.
    auto* menu = w.Find<QMenu>("PopupMenu1");
    emit menu->aboutToShow();
    for (const char* item :
         {"DeleteFromServer1", "ChallengeSender1", "AddToWhitelist1", "ForceDownload1"})
        EXPECT_FALSE(w.Find<QAction>(item)->isEnabled()) << item;
    w.Form.close();
}

TEST_F(PreviewWindowTest, ChoicesChangeTheSelectedRecordAtOnce) {
    TWindow w{*Open()};
    w.Select(1);
    w.Click("rgDeleteItem", kChoiceYes);
    EXPECT_EQ(w.Status(1), "Bad Mail-DELETE");
    EXPECT_TRUE((*Records)[1].DeleteFlag);
    w.Click("rgDeleteItem", kChoiceNo);
    EXPECT_EQ(w.Status(1), "Bad Mail");

    // A record marked for deletion: forcing it clears the deletion; "NO"
    // returns it to the class it had when the window opened.
    w.Select(3);
    EXPECT_EQ(w.Groups(), (std::vector<int>{0, Off, 1, 1}));
    w.Click("rgForceDownload", kChoiceYes);
    EXPECT_EQ(w.Status(3), "Force Download");
    w.Click("rgForceDownload", kChoiceNo);
    EXPECT_EQ(w.Status(3), "Bad Mail");
    EXPECT_FALSE((*Records)[3].DeleteFlag);
    // The groups are set again only when a row is selected.
    EXPECT_EQ(w.Group("rgDeleteItem")->ItemIndex(), 0);
    w.Select(3);
    EXPECT_EQ(w.Groups(), (std::vector<int>{1, 1, 1, 1}));

    // The menu switches a group, and the group changes the record.
    w.Select(2);
    auto* menu = w.Find<QMenu>("PopupMenu1");
    emit menu->aboutToShow();
    EXPECT_TRUE(w.Find<QAction>("ChallengeSender1")->isChecked());
    EXPECT_FALSE(w.Find<QAction>("AddToWhitelist1")->isChecked());
    w.Find<QAction>("ChallengeSender1")->trigger();
    EXPECT_EQ(w.Status(2), "Bad Mail");
    w.Find<QAction>("AddToWhitelist1")->trigger();
    EXPECT_EQ(w.Status(2), "Whitelist");
    w.Find<QAction>("AddToWhitelist1")->trigger();
    EXPECT_EQ(w.Status(2), "new Challenge");
    // The selection stays where it was throughout.
    EXPECT_EQ(w.List()->currentRow(), 2);
    w.Form.close();
}

TEST_F(PreviewWindowTest, CancelGivesBackTheRecordsAsTheyWere) {
    Account.Messages = std::make_shared<TDynamicMessageArray>(Opened);
    TWindow w{*Open(1)};
    w.Select(1);
    w.Click("rgChallengeSender", kChoiceYes);
    EXPECT_EQ(w.Status(1), "new Recruit");
    w.Click("rgDeleteItem", kChoiceYes);
    w.Select(4);
    w.Click("rgAddToWhitelist", kChoiceYes);
    w.Press("bCancel");
    ASSERT_TRUE(Account.Messages);
    EXPECT_EQ(*Account.Messages, Opened);
    EXPECT_NE(Account.Messages, Records);
    // Nothing is written: the file is the one the session's scan wrote.
    EXPECT_FALSE(Home.Exists("HomeMail.pvw"));
    // The window frees itself.
    PumpUntil([&] { return Window.isNull(); }, 5000);
}

TEST_F(PreviewWindowTest, OkHandsBackTheChoicesAllSeen) {
    TWindow w{*Open()};
    w.Select(2);
    w.Click("rgForceDownload", kChoiceYes);
    w.Press("Button1");
    ASSERT_TRUE(Account.Messages);
    ASSERT_EQ(Account.Messages->size(), 5u);
    EXPECT_NE(Account.Messages, Records); // a copy
    for (const rMessage& r : *Account.Messages)
        EXPECT_TRUE(r.Seen) << r.UniqueId;
    EXPECT_EQ((*Account.Messages)[2].Class, 'F');
    // The records go to the account's file.
    const std::string file = Home.ReadFile("HomeMail.pvw");
    EXPECT_NE(file.find("\"asked@example.com\",\"u3\""), std::string::npos) << file;
    EXPECT_NE(file.find(",F,0,-1\r\n"), std::string::npos) << file;
    PumpUntil([&] { return Window.isNull(); }, 5000);

    // The next preview shows them white.
    TWindow again{*Open()};
    for (int row = 0; row < 5; ++row)
        EXPECT_EQ(again.StatusColour(row), QColor(Qt::white)) << row;
    again.Form.close();
}

// The client with its window, serving one account at the fake provider
// with bad mail held on the server and no answers to unknown senders, and
// the user's preview on.
class PreviewSessionTest : public PreviewWindowTest {
protected:
    void SetUp() override {
        PreviewWindowTest::SetUp();
        Provider.AddMessage("From: Stranger <stranger@example.net>\r\nSubject: Hello\r\n\r\nHi\r\n",
                            "uid-keep");
        Provider.AddMessage("From: junk@spam.example\r\nSubject: Buy now\r\n\r\nCheap\r\n",
                            "uid-junk");
        Provider.Start();
        Home.WriteFile("PVAccounts.ini", "[Home Mail]\r\nInstalled=1\r\nPOP Host=127.0.0.1\r\n"
                                         "OLD POP Port=" +
                                             std::to_string(Provider.Port()) +
                                             "\r\nSMTP Host=127.0.0.1\r\n"
                                             "eMail Address=me@example.org\r\nSerial=1\r\n");
        Home.WriteFile("CorvessaClient.Ini", "[PTEST]\r\nFlag=1\r\n[LOCAL]\r\nMsg Handling=1\r\n"
                                             "Response Messages=0\r\n");
        TClient::TOptions options;
        static_cast<TClientCoreOptions&>(options) = CoreOptions();
        options.TrayAvailable = true;
        Client = std::make_unique<TClient>(options);
        ASSERT_TRUE(Client->Start({}));
        Port = HomeAccount().PopListener->Port();
        emit Client->IconMgr()->LeftClicked();
        ASSERT_TRUE(Client->Core().IsPreviewState());
    }
    void TearDown() override {
        Client->Shutdown();
        PreviewWindowTest::TearDown();
    }

    TAccount& HomeAccount() const { return *Client->Core().Accounts()[0].Account; }

    // A mail program's session: it sees an empty mailbox, and its QUIT
    // opens the preview window.
    TPreviewAction& PreviewBySession() {
        TTestClient mail;
        mail.Connect(Port);
        mail.WaitFor("+OK");
        mail.Send("USER joe\r\nPASS pw\r\nSTAT\r\n");
        mail.WaitFor("+OK 0 0\r\n");
        mail.Send("QUIT\r\n");
        mail.WaitClosed();
        PumpUntil([&] { return Client->PreviewAction() != nullptr; }, 10000);
        return *Client->PreviewAction();
    }

    TFakeProvider Provider{TFakeProtocol::Pop3};
    std::unique_ptr<TClient> Client;
    quint16 Port = 0;
};

// The whole road: the user forces one message and deletes another; the
// next session lists the forced message for the mail program and deletes
// the other on the provider.
TEST_F(PreviewSessionTest, ChoicesTakeEffectAtTheNextSession) {
    TPreviewAction& form = PreviewBySession();
    TWindow w{form};
    ASSERT_EQ(w.List()->rowCount(), 2);
    EXPECT_EQ(w.Status(0), "Bad Mail");
    EXPECT_TRUE(form.isVisible());
    // One window at a time.
    Client->Core().Broker().Carry(
        {0, rq::OpenPreview{&HomeAccount(), std::make_shared<TDynamicMessageArray>()}}, nullptr);
    EXPECT_EQ(Client->PreviewAction(), &form);

    w.Select(0);
    w.Click("rgForceDownload", kChoiceYes);
    w.Select(1);
    w.Click("rgDeleteItem", kChoiceYes);
    EXPECT_EQ(w.Status(1), "Bad Mail-DELETE");
    w.Press("Button1");
    EXPECT_EQ(Client->PreviewAction(), nullptr);
    // The session that opened the window goes.
    PumpUntil([&] { return HomeAccount().Session == nullptr; }, 10000);

    TTestClient mail;
    mail.Connect(Port);
    mail.WaitFor("+OK");
    mail.Send("USER joe\r\nPASS pw\r\nUIDL\r\n");
    mail.WaitFor("\r\n.\r\n");
    EXPECT_NE(mail.Got.find("1 uid-keep\r\n.\r\n"), std::string::npos) << mail.Got;
    mail.Got.clear();
    mail.Send("RETR 1\r\n");
    mail.WaitFor("\r\n.\r\n");
    EXPECT_NE(mail.Got.find("Hi\r\n"), std::string::npos) << mail.Got;
    mail.Send("QUIT\r\n");
    mail.WaitClosed();
    PumpUntil([&] { return !Provider.DeletedUids().empty(); }, 10000);
    EXPECT_EQ(Provider.DeletedUids(), std::vector<std::string>{"uid-junk"});
    EXPECT_EQ(Provider.MailboxUids(), std::vector<std::string>{"uid-keep"});
}

// A mail program that has started a new session while the window was open
// keeps it: only the session that opened the window ends.
TEST_F(PreviewSessionTest, ConfirmingLeavesALaterSessionAlone) {
    TPreviewAction& form = PreviewBySession();
    TTestClient later;
    later.Connect(Port);
    later.WaitFor("+OK");
    later.Send("USER joe\r\nPASS pw\r\nSTAT\r\n");
    later.WaitFor("+OK 0 0\r\n");
    TPairData* session = HomeAccount().Session;
    ASSERT_NE(session, nullptr);

    TWindow{form}.Press("Button1");
    // Whatever the window asked for has run before this answer comes.
    later.Send("NOOP\r\n");
    later.WaitFor("+OK 0 0\r\n+OK");
    EXPECT_FALSE(later.Closed);
    EXPECT_EQ(HomeAccount().Session, session);
    // The records went to the account and its file all the same.
    ASSERT_TRUE(HomeAccount().Messages);
    EXPECT_TRUE(HomeAccount().Messages->at(0).Seen);
    EXPECT_TRUE(Home.Exists("HomeMail.pvw"));
    later.Send("QUIT\r\n");
    later.WaitClosed();
}

} // namespace
