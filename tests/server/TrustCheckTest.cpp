/*
 * Checks TTrustCheck against a central test process: hosts listed in the trust file of a test home
 * are trusted in any letter case without asking, hosts the service confirms join that list, and
 * refused or unanswered hosts are neither trusted nor kept. The list is written back to the file
 * when the checker is destroyed, even when empty.
 */
#include "client/server/uTrustCheck.h"
#include "tests/server/CentralProcess.h"
#include "tests/support/TestHome.h"

#include <gtest/gtest.h>

TEST(TrustCheck, ConfirmedHostIsKeptAcrossARestartInAnyLetterCase) {
    TTestHome home;
    // Mixed case and a mix of LF and CRLF line ends.
    home.WriteFile(kTrustFileName, "first.example\nSecond.Example\r\n");
    {
        TCentralProcess central({"--trust", "Stamp.Example"});
        TTrustCheck trust("localhost", central.TrustPort);
        EXPECT_EQ(trust.FileName(), home.File("Trust.PV"));
        EXPECT_TRUE(trust.IsTrusted("SECOND.example")); // listed: no question
        EXPECT_TRUE(trust.IsTrusted("stamp.example"));  // confirmed by the service
        EXPECT_TRUE(trust.IsTrusted("STAMP.EXAMPLE"));  // now listed
        // One request only, in lower case and numbered 0; the third lookup was answered from the
        // list.
        EXPECT_EQ(central.Requests("trust"), (std::vector<std::string>{"0 stamp.example"}));
    }
    // Written back with CRLF after each entry; listed names keep their case and the confirmed one
    // is lower case.
    EXPECT_EQ(home.ReadFile("Trust.PV"), "first.example\r\nSecond.Example\r\nstamp.example\r\n");

    // No trust service at all now: only the file can answer.
    TTrustCheck again("localhost", ClosedUdpPort());
    EXPECT_TRUE(again.IsTrusted("Stamp.EXAMPLE"));
    EXPECT_TRUE(again.IsTrusted("first.example"));
}

TEST(TrustCheck, RefusedOrUnansweredHostIsNotListedAndTheListIsStillSaved) {
    TTestHome home;
    {
        TCentralProcess central;
        TTrustCheck trust("localhost", central.TrustPort);
        EXPECT_FALSE(trust.IsTrusted("rogue.example"));
        EXPECT_FALSE(trust.IsTrusted("rogue.example")); // asked again: not remembered
        // Both lookups reached the service.
        EXPECT_EQ(central.Requests("trust").size(), 2u);
        EXPECT_EQ(trust.Trust("rogue.example"), TTrustCheck::ttRefused);
        central.Stop();
        // The service is gone: no verdict on the host.
        EXPECT_EQ(trust.Trust("localhost"), TTrustCheck::ttUnknown);
        EXPECT_FALSE(trust.IsTrusted("localhost"));
        EXPECT_TRUE(trust.Hosts().empty());
        EXPECT_FALSE(home.Exists("Trust.PV"));
    }
    EXPECT_TRUE(home.Exists("Trust.PV"));
    // An empty list is saved as an empty file.
    EXPECT_EQ(home.ReadFile("Trust.PV"), "");
}
