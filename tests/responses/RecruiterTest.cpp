// The challenge page, the outgoing message, the batch rules, the settings
// of "Recruit.Ini" with the password's fallback, and the SMTP client
// against the fake provider over loopback.
#include "client/responses/fRecruiterCore.h"
#include "client/responses/fRecruiterMessage.h"
#include "client/responses/uChallengeToken.h"
#include "client/responses/uReturnPostage.h"
#include "client/responses/uSentlist.h"
#include "platform/Clock.h"
#include "platform/Prompter.h"
#include "shared/uProductSite.h"
#include "shared/uRZUtil.h"
#include "tests/support/FakeProvider.h"
#include "tests/support/TestHome.h"

#include <QByteArray>
#include <QLocale>
#include <QTimeZone>
#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Stands in for a desktop with no keyring: each read answers saNoKeyring and each write fails, so
// the core gets no password from this store and keeps none in it.
class TNoKeyring : public TSecretStore {
public:
    TAnswer Read(const std::string&, std::string&) override { return saNoKeyring; }
    bool Write(const std::string&, const std::string&) override { return false; }
};

// The provider's SMTP server, seen from the batch: what it was given, and
// what the invitation list held on disk at each message.
class TRecordingTransport : public TMailTransport {
public:
    // Keeps a reference to the test's home, so the home must outlive the transport; the fixture
    // declares Home before Transport for that reason.
    explicit TRecordingTransport(const TTestHome& home) : Home_(home) {}
    // The target is recorded and the attempt counted whether or not the connection succeeds; the
    // "refused" text is set on every call and only matters when Reachable is false.
    bool Connect(const rSmtpTarget& target, std::string& error) override {
        Target = target;
        ++Connects;
        error = "refused";
        return Reachable;
    }
    bool Send(const std::string& from, const std::string& to, const std::string& message,
              std::string& error) override {
        // Before it decides the outcome, the transport notes how many lines Invitations.lst holds
        // at this moment (0 while the file is absent), so a test can tell how far the batch had
        // saved before each message, refused ones included.
        SavedAtSend.push_back(
            Home_.Exists("Invitations.lst") ? Lines(Home_.ReadFile("Invitations.lst")) : 0);
        // Only the one recipient named in FailFor is refused, with an SMTP-style 550 reply; a
        // refused message is not added to Sent.
        if (FailFor == to) {
            error = "550 no";
            return false;
        }
        Sent.push_back({from, to, message});
        return true;
    }
    void Disconnect() override { ++Disconnects; }

    // Counts line feeds, so "a\r\nb\r\n" gives 2; a last line without a line end is not counted.
    static int Lines(const std::string& text) {
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }

    struct TSent {
        std::string From, To, Message;
    };
    // Set by a test before a batch: Reachable decides Connect's result, and FailFor picks the one
    // recipient whose Send fails.
    bool Reachable = true;
    std::string FailFor;
    rSmtpTarget Target;
    int Connects = 0, Disconnects = 0;
    std::vector<TSent> Sent;
    std::vector<int> SavedAtSend;

private:
    const TTestHome& Home_;
};

// Decodes everything after the first blank line, that is, the CR LF CR LF that ends the headers,
// so it expects a message that has headers.
std::string Base64Body(const std::string& message) {
    const size_t at = message.find("\r\n\r\n");
    return QByteArray::fromBase64(QByteArray::fromStdString(message.substr(at + 4))).toStdString();
}

// With a real site the page is the classic one, its link and a sentence
// that a reply does the same; without one (the default build's placeholder)
// it asks for a reply and points nowhere.
TEST(ReturnPostage, ExactPageWithEscapingAndDays) {
    const QDate day(2026, 3, 4);
    // The expected date uses the system locale's short form, the same form the page must show for
    // the received day.
    const std::string date = QLocale::system().toString(day, QLocale::ShortFormat).toStdString();
    const std::string site = "https://site.test";
    // The expected pages are built from shared pieces (head, the phrase after "Please", why, the
    // middle, thanks, end), so the two cases differ only in that phrase and in the middle
    // paragraph.
    const std::string head =
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"><HTML>  <HEAD>    "
        "<TITLE> Corvessa Challenge Response </TITLE>  </HEAD>  <HEAD><B>My anti-spam "
        "software doesn't yet know your address, so it has sent you this email. "
        "</B></HEAD>  <BODY>  <HR><P>Please ";
    const std::string why =
        ", to ensure that the recent message you sent and all future email is promptly "
        "received. <B>You don't have to resend the email described below</B> and you won't be "
        "asked to do this again. "
        "<UL><LI>To:            me@home.test</LI>"
        "<LI>From:          o&#39;neil+x@far.test</LI>"
        "<LI>Date Received: " +
        date +
        "</LI>"
        "<LI>Subject:       &lt;b&gt;Hi &amp; &quot;you&quot;&lt;/b&gt;</LI></UL>";
    const std::string thanks = "<P>Thank you for helping me to keep spam out of my computer and "
                               "I look forward to reading your email.";
    const std::string end = "<P><B>The message referenced above will be saved for 10 days "
                            "pending verification.</B></P> </HTML>";
    // With a real site the link carries both addresses percent-encoded ('@' as %40, the apostrophe
    // as %27, '+' as %2B), and the 10 days given appear in the closing sentence.
    EXPECT_EQ(TReturnPostage::BuildChallengeBody("<b>Hi & \"you\"</b>", "o'neil+x@far.test", 10,
                                                 "me@home.test", day, {site, true}),
              head + "click the link below" + why +
                  "<P>This link to Corvessa asks you to enter some numbers in a box. Spammer's "
                  "robots can't do this.<P><NOBR><A href=\"" +
                  site +
                  "/Executables/ChalResp.dll/Go?&recipient=me%40home.test&sender=o%27neil%2Bx%"
                  "40far.test\"> click here to validate the email</A></P></NOBR>"
                  "<P>Or simply reply to this message: your reply does the same, and it needs no "
                  "words.</P>" +
                  thanks +
                  " This software really works for me. If you'd like to try it yourself you can "
                  "get a 30-day free trial at <A href=\"" +
                  site + "\">" + site + "</A>." + end);
    // With Real false the page asks for a reply: there is no link and no trial advertisement, and
    // thanks runs straight into the closing sentence.
    EXPECT_EQ(TReturnPostage::BuildChallengeBody("<b>Hi & \"you\"</b>", "o'neil+x@far.test", 10,
                                                 "me@home.test", day, {site, false}),
              head + "reply to this message" + why +
                  "<P>Just reply to this message; it needs no words. Your reply tells my software "
                  "that you are a person, which spammer's robots are not.</P>" +
                  thanks + end);
    // The build's placeholder is no site.
    EXPECT_FALSE(TChallengeSite::OfBuild().Real);
    // As plain text, the same words.
    const std::string text = TReturnPostage::BuildChallengeText("hi", "a@far.test", 10,
                                                                "me@home.test", day, {site, false});
    // The plain-text form carries no markup, and its subject line is the raw subject ended by CR
    // LF.
    EXPECT_EQ(text.find('<'), std::string::npos) << text;
    EXPECT_NE(text.find("Please reply to this message, to ensure that"), std::string::npos);
    EXPECT_NE(text.find("  Subject:       hi\r\n"), std::string::npos);
    EXPECT_NE(text.find("saved for 10 days pending verification."), std::string::npos);
    EXPECT_NE(TReturnPostage::BuildChallengeText("hi", "a@far.test", 10, "me@home.test", day,
                                                 {site, true})
                  .find(site + "/Executables/ChalResp.dll/Go?&recipient=me%40home.test"),
              std::string::npos);
}

TEST(OutgoingMessage, HeadersLineEndsAndEncodings) {
    rOutgoingMessage m;
    m.From = "me@home.test";
    m.To = "you@far.test";
    // Non-ASCII and long enough that the subject must be split into several encoded words.
    m.Subject = "[Corvessa] Grüße aus Köln, eine recht lange Betreffzeile mit Umlauten äöü";
    // Line feeds only, plus a line holding just a dot, to check the conversion to CR LF and that
    // dot-stuffing is not done here.
    m.Body = "Line one\n.\nLine three";
    m.Html = false;
    // An offset of 3600 seconds gives the "+0100" zone in the Date header.
    m.Date = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::OffsetFromUTC, 3600);
    m.MessageId = "id1@home.test";
    const std::string text = BuildOutgoingMessage(m);
    // The headers up to and including the CR LF of the last header line; the + 2 keeps that CR LF
    // and drops the blank line.
    const std::string head = text.substr(0, text.find("\r\n\r\n") + 2);
    EXPECT_NE(head.find("Date: Fri, 02 Jan 2026 03:04:05 +0100\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("From: me@home.test\r\nTo: <you@far.test>\r\n"), std::string::npos);
    EXPECT_NE(head.find("Message-ID: <id1@home.test>\r\n"), std::string::npos);
    EXPECT_NE(head.find("Auto-Submitted: auto-replied\r\n"), std::string::npos);
    EXPECT_NE(head.find("Content-Type: text/plain; charset=UTF-8\r\n"), std::string::npos);
    // The subject: encoded words, folded, that decode to the subject whole.
    const size_t s = head.find("Subject: ") + 9;
    // The subject's value runs up to the CR LF before Message-ID, so this relies on Message-ID
    // coming right after Subject.
    std::string folded = head.substr(s, head.find("\r\nMessage-ID") - s), decoded;
    // Walks each "=?UTF-8?B?...?=" word: at + 10 skips the 10-character prefix, each whole word
    // may be at most 75 characters, and the words are decoded one by one and joined, which
    // rebuilds the subject only if no word splits a base64 group.
    for (size_t at = 0; (at = folded.find("=?UTF-8?B?", at)) != std::string::npos;) {
        const size_t end = folded.find("?=", at + 10);
        ASSERT_LE(end + 2 - at, 75u);
        decoded +=
            QByteArray::fromBase64(QByteArray::fromStdString(folded.substr(at + 10, end - at - 10)))
                .toStdString();
        at = end + 2;
    }
    EXPECT_EQ(decoded, m.Subject);
    // At least one fold: a word's end, CR LF, a space, then the next word.
    EXPECT_NE(folded.find("?=\r\n =?UTF-8?B?"), std::string::npos);
    // Every line ends in CR LF; the lone dot stays for the SMTP client to stuff.
    EXPECT_EQ(text.substr(text.find("\r\n\r\n") + 4), "Line one\r\n.\r\nLine three\r\n");
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            ASSERT_EQ(text[i - 1], '\r') << i;
        }
    }

    // A page in one long line goes in base64.
    m.Html = true;
    m.Body = std::string(2000, 'x');
    const std::string html = BuildOutgoingMessage(m);
    EXPECT_NE(html.find("Content-Type: text/html; charset=UTF-8\r\n"
                        "Content-Transfer-Encoding: base64\r\n"),
              std::string::npos);
    // The 2000 characters come back whole after decoding, with the CR LF that ends the body's last
    // line.
    EXPECT_EQ(Base64Body(html), std::string(2000, 'x') + "\r\n");
}

// Core is declared last, so every member its constructor is given is built before it.
class RecruiterBatch : public ::testing::Test {
protected:
    RecruiterBatch() : Core(Home.Path(), Clock, Prompter, Transport, Keyring) {
        // The account's context: the automatic server, its port and a hold time of 5 days; with
        // osAutomatic the batch sends through this server, using the login it is given.
        Core.Context.AutoServer = "smtp.home.test";
        Core.Context.ServerPort = 587;
        Core.Context.HoldDays = 5;
        Core.Settings.Authenticate = osAutomatic;
        // The key from which each challenge token is derived; Key is declared before Core, so it
        // lives as long as Core does.
        Core.Key = &Key;
    }
    std::vector<std::string> SentTo() const {
        std::vector<std::string> to;
        for (const auto& s : Transport.Sent)
            to.push_back(s.To);
        return to;
    }
    // Today's day number as text, the form that follows "=" in an Invitations.lst line.
    std::string Today() const { return std::to_string(Clock.Today()); }

    TTestHome Home;
    TManualClock Clock;
    TScriptedPrompter Prompter;
    TRecordingTransport Transport{Home};
    TNoKeyring Keyring;
    // A new secret for each fixture, so tokens are not shared between tests.
    TChallengeKey Key{{TChallengeKey::NewSecret()}};
    TRecruiterCore Core;
};

TEST_F(RecruiterBatch, SkipsDeclinesAndUnsuitableAddresses) {
    Home.WriteFile("Invitations.lst", "old@x.test\x1f"
                                      "1=" +
                                          Today() + ":before\r\n");
    // Each sender is "<address>subject", with an optional name before the bracket.
    const std::vector<std::string> senders = {
        "Mail Delivery Subsystem <mailer@x.test>bounce", // skipped: a bounce
        "<ME@Home.Test>self",                            // skipped: own address
        "<>empty",                                       // skipped: no address
        "<old@x.test>again",                             // skipped: answered before
        "<a,b@x.test>hello",                             // commas go: ab@x.test
        "<c@x.test>[Corvessa] re",                       // declined: a challenge
        "<d@x.test>Mail",                                // declined: start of a literal
        "<e@x.test>",                                    // empty subject: sent
        "<nodomain>x",                                   // unsuitable: recorded
        "<f=g@x.test>x",                                 // unsuitable
        "<[h]@x.test>x",                                 // unsuitable
        "<" + std::string(40, 'l') + "@xxxxx.test>x",    // 51 characters: unsuitable
        "<fail@x.test>x",                                // the server refuses: not recorded
    };
    Transport.FailFor = "fail@x.test";
    // The login is given as "<user>password"; the checks below show "<joe>pw" split into user joe
    // and password pw.
    Core.SendBatch(senders, "me@home.test", 1, "<joe>pw", true);
    EXPECT_EQ(SentTo(), (std::vector<std::string>{"ab@x.test", "e@x.test"}));
    // Rereads the lists from disk, so the checks see what the batch saved, not what it holds in
    // memory.
    TSentlist list(Home.Path(), 5, Clock);
    list.Load(1);
    // (An address with "=" is not recorded: its key would end at the "=",
    // and the line would spoil the whole file.)
    for (const char* recorded : {"old@x.test", "ab@x.test", "e@x.test", "nodomain", "[h]@x.test"})
        EXPECT_TRUE(list.Contains(recorded)) << recorded;
    // Too long to be sent to, but recorded all the same, like the other unsuitable addresses.
    EXPECT_TRUE(list.Contains(std::string(40, 'l') + "@xxxxx.test"));
    for (const char* not_recorded : {"c@x.test", "d@x.test", "fail@x.test", "me@home.test"})
        EXPECT_FALSE(list.Contains(not_recorded)) << not_recorded;
    EXPECT_TRUE(Prompter.History.empty()); // not every entry failed
    // Challenge page, subject, authentication with the captured login.
    ASSERT_FALSE(Transport.Sent.empty());
    // Tokens depend on the account and the address, so the token can be recomputed here; the
    // subject becomes "[Corvessa] " + the original subject + " [#token]", and the Message-ID
    // begins with the token.
    const std::string token = Key.TokenFor(1, "ab@x.test");
    EXPECT_NE(Transport.Sent[0].Message.find("Subject: [Corvessa] hello [#" + token + "]\r\n"),
              std::string::npos);
    EXPECT_NE(Transport.Sent[0].Message.find("Message-ID: <" + token + "."), std::string::npos);
    // The default build has no site: the challenge asks for a reply.
    const std::string& sent = Transport.Sent[0].Message;
    // The body may be sent as plain text or in base64, so it is decoded only when the message
    // mentions base64.
    EXPECT_NE((sent.find("base64") == std::string::npos ? sent : Base64Body(sent))
                  .find("Please reply to this message"),
              std::string::npos);
    EXPECT_EQ(Transport.Target.Host, "smtp.home.test");
    EXPECT_EQ(Transport.Target.Port, 587);
    EXPECT_TRUE(Transport.Target.Authenticate);
    EXPECT_EQ(Transport.Target.User, "joe");
    EXPECT_EQ(Transport.Target.Password, "pw");
}

TEST_F(RecruiterBatch, SavesAtEveryFifthPositionAndStopsAtFifty) {
    std::vector<std::string> senders;
    for (int i = 1; i <= 70; ++i)
        senders.push_back("<s" + std::to_string(i) + "@x.test>hi");
    // The 50th is skipped, and still the last one looked at.
    senders[49] = "<me@home.test>self";
    Core.SendBatch(senders, "me@home.test", 1, "<joe>pw", true);
    ASSERT_EQ(Transport.Sent.size(), 49u);
    // On disk at the 6th and 11th message: what the saves at 5 and 10 wrote.
    EXPECT_EQ(Transport.SavedAtSend[5], 5);
    EXPECT_EQ(Transport.SavedAtSend[10], 10);
    EXPECT_EQ(Transport.SavedAtSend[4], 0);
    // The last save writes all 49 sent addresses.
    EXPECT_EQ(TRecordingTransport::Lines(Home.ReadFile("Invitations.lst")), 49);
    // The whole batch uses one connection, closed once.
    EXPECT_EQ(Transport.Disconnects, 1);
}

TEST_F(RecruiterBatch, HourlyCapLeavesTheRestForLater) {
    // Counts messages per account within an hour, measured on the fixture's manual clock.
    THourlyCap cap(Clock);
    Core.Cap = &cap;
    Core.PerHour = 3;
    std::vector<std::string> senders;
    for (int i = 1; i <= 5; ++i)
        senders.push_back("<s" + std::to_string(i) + "@x.test>hi");
    // Of five senders, three are sent and two are left for a later batch.
    Core.SendBatch(senders, "me@home.test", 1, "<joe>pw", true);
    EXPECT_EQ(Transport.Sent.size(), 3u);
    Core.SendBatch(senders, "me@home.test", 1, "<joe>pw", true);
    EXPECT_EQ(Transport.Sent.size(), 3u); // still the same hour
    // Account 2 has its own count, so three more are sent: 3 + 3 = 6.
    Core.SendBatch(senders, "me@home.test", 2, "<joe>pw", true);
    EXPECT_EQ(Transport.Sent.size(), 6u); // another account has its own
    // Past the hour, account 1 may send again; s1 to s3 are already in the list and are skipped,
    // so only s4 and s5 go: 6 + 2 = 8.
    Clock.Set(Clock.Now().addSecs(3601));
    Core.SendBatch(senders, "me@home.test", 1, "<joe>pw", true);
    EXPECT_EQ(SentTo().back(), "s5@x.test");
    EXPECT_EQ(Transport.Sent.size(), 8u);
}

TEST_F(RecruiterBatch, FailuresRecordNothingAndSayItOnce) {
    const std::vector<std::string> senders = {"<a@x.test>hi", "<b@x.test>hi"};
    Transport.Reachable = false;
    Core.SendBatch(senders, "me@home.test", 1, "<joe>pw", true);
    // One prompt for the whole batch, not one for each sender.
    ASSERT_EQ(Prompter.History.size(), 1u);
    EXPECT_EQ(Prompter.LastText(), RecruitTexts::kUnableToSend);
    // Either the file does not exist or it is empty.
    EXPECT_FALSE(Home.Exists("Invitations.lst") && !Home.ReadFile("Invitations.lst").empty());

    // Choice 1 without a captured login: its own message, nothing tried.
    Prompter.History.clear();
    const int connects = Transport.Connects;
    // With an empty login string Connect is never called, and only the credentials message is
    // shown.
    Core.SendBatch(senders, "me@home.test", 1, "", true);
    EXPECT_EQ(Transport.Connects, connects);
    ASSERT_EQ(Prompter.History.size(), 1u);
    EXPECT_EQ(Prompter.LastText(), RecruitTexts::kCredentials);

    // Reached, but every message refused.
    Prompter.History.clear();
    Transport.Reachable = true;
    Transport.FailFor = "a@x.test";
    // The same address twice: the first refusal records nothing, so the second attempt is not
    // skipped as answered, and it is refused as well.
    Core.SendBatch({"<a@x.test>hi", "<a@x.test>again"}, "me@home.test", 1, "<joe>pw", true);
    EXPECT_EQ(Prompter.LastText(), RecruitTexts::kUnableToSend);
    EXPECT_FALSE(Home.Exists("Invitations.lst") && !Home.ReadFile("Invitations.lst").empty());
}

TEST_F(RecruiterBatch, ServerChoicesAndPorts) {
    struct TCase {
        int Choice;
        std::string Name;
        int Port;
        std::string Host;
        TTlsMode Tls;
    };
    // The port is read from "host:port" after the blanks are trimmed; 465 brings implicit TLS and
    // other ports STARTTLS when offered; with no authentication the account's server and port are
    // used.
    const TCase cases[] = {
        {osNoAuthentication, "", 587, "smtp.home.test", tmStartTlsIfOffered},
        {osSpecified, "mail.other.test", 587, "mail.other.test", tmStartTlsIfOffered},
        {osSpecified, "mail.other.test:465", 465, "mail.other.test", tmImplicit},
        {osSpecified, " mail.other.test:2525 ", 2525, "mail.other.test", tmStartTlsIfOffered},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Core.Settings.Authenticate = c.Choice;
        Core.Settings.ServerName = c.Name;
        Core.Settings.UserName = "u";
        Core.Settings.Password = "p";
        rSmtpTarget target;
        ASSERT_TRUE(Core.Target(target, false));
        EXPECT_EQ(target.Host, c.Host);
        EXPECT_EQ(target.Port, c.Port);
        EXPECT_EQ(target.Tls, c.Tls);
        EXPECT_EQ(target.Authenticate, c.Choice == osSpecified);
    }
    // The account's own port 0 stands for 25, and its security is followed.
    Core.Settings.Authenticate = osNoAuthentication;
    // Port 0 becomes 25, and the account's "TLS" security gives implicit TLS.
    Core.Context.ServerPort = 0;
    Core.Context.SmtpSecurity = "TLS";
    rSmtpTarget target;
    ASSERT_TRUE(Core.Target(target, false));
    EXPECT_EQ(target.Port, 25);
    EXPECT_EQ(target.Tls, tmImplicit);
}

// Without a keyring (no D-Bus session here) the password is kept scrambled
// in a file only its owner can read, and the log says so.
TEST(RecruitIni, RoundTripWithThePasswordFallback) {
    TTestHome home;
    // With no session bus address in the environment, DesktopKeyring finds no keyring, so the
    // password goes to the file.
    TScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    std::unique_ptr<TSecretStore> keyring = DesktopKeyring();
    TRecruitIni ini(home.Path(), *keyring, TClock::System());
    rRecruitSettings s;
    s.MessageFile = "/tmp/msg.txt";
    s.Format = 0;
    s.Authenticate = osSpecified;
    s.ServerName = "mail.other.test:2525";
    s.UserName = "joe";
    s.Password = "s3cret pw";
    ini.Write(s);
    // The default message file is used only when the file has none, so the saved path comes back.
    const rRecruitSettings back = ini.Read("default.txt");
    EXPECT_EQ(back.MessageFile, s.MessageFile);
    EXPECT_EQ(back.Format, 0);
    EXPECT_EQ(back.Authenticate, osSpecified);
    EXPECT_EQ(back.ServerName, s.ServerName);
    EXPECT_EQ(back.UserName, "joe");
    EXPECT_EQ(back.Password, "s3cret pw");
    const std::string file = home.ReadFile("Recruit.Ini");
    EXPECT_EQ(file.find("s3cret"), std::string::npos);
    // The file holds the scrambled form of the password, never the plain text.
    EXPECT_NE(file.find("Password=" + ScrambleText("s3cret pw")), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(ini.Path().c_str(), &st), 0);
    // Read and write for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(home.ReadFile("ErrorLog.txt").find("obfuscated, not encrypted"), std::string::npos);

    // Defaults of a missing file.
    TTestHome other;
    // A missing file gives the default message file passed in, Format 1, osAutomatic and an empty
    // password.
    const rRecruitSettings fresh =
        TRecruitIni(other.Path(), *keyring, TClock::System()).Read("d.txt");
    EXPECT_EQ(fresh.MessageFile, "d.txt");
    EXPECT_EQ(fresh.Format, 1);
    EXPECT_EQ(fresh.Authenticate, osAutomatic);
    EXPECT_EQ(fresh.Password, "");
}

// The SMTP client against the fake provider: AUTH LOGIN, the envelope, the
// text as sent (a lone dot survives the stuffing), one connection reused.
TEST(CurlSmtp, SendsThroughTheProviderWithLogin) {
    TFakeProvider smtp(TFakeProtocol::Smtp);
    smtp.SetLogin("joe", "pw");
    smtp.Start(TFakeProvider::ThisThread);
    TCurlSmtp client;
    rSmtpTarget target;
    target.Host = "127.0.0.1";
    target.Port = smtp.Port();
    // Plain SMTP with no TLS, since the fake server listens on loopback.
    target.Tls = tmPlain;
    target.Authenticate = true;
    target.User = "joe";
    target.Password = "pw";
    std::string error;
    ASSERT_TRUE(client.Connect(target, error)) << error;
    // Holds a line that is only a dot and a line starting with two dots; the client must dot-stuff
    // both on the wire so that the server, after removing the stuffing, stores this text exactly.
    const std::string text = "Subject: t\r\n\r\nbody\r\n.\r\n..two\r\n";
    ASSERT_TRUE(client.Send("me@home.test", "you@far.test", text, error))
        << error << smtp.Received();
    // The second message goes over the same connection, without a new Connect.
    ASSERT_TRUE(client.Send("me@home.test", "them@far.test", text, error)) << error;
    client.Disconnect();
    const std::vector<TFakeMail> mails = smtp.Mails();
    ASSERT_EQ(mails.size(), 2u);
    // The envelope addresses arrive in angle brackets.
    EXPECT_EQ(mails[0].From, "<me@home.test>");
    EXPECT_EQ(mails[0].Recipients, std::vector<std::string>{"<you@far.test>"});
    EXPECT_EQ(mails[0].Data, text);
    const std::vector<std::string> commands = smtp.Commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "AUTH LOGIN"), commands.end());

    // A wrong password: the connection fails, nothing is sent.
    target.Password = "wrong";
    EXPECT_FALSE(client.Connect(target, error));
    EXPECT_FALSE(error.empty());
    // A closed port.
    smtp.Stop();
    target.Password = "pw";
    EXPECT_FALSE(client.Connect(target, error));
}

} // namespace
