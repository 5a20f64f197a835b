#pragma once
#include "client/server/uServerSettings.h"

#include <string>

class TIniFile;

// The choices of "Msg Handling", in the order the main window lists them.
enum TMsgHandling {
    mhDeleteBad = 0, // "Display Good mail, Automatically delete Badmail"
    mhHoldBad = 1,   // "Display Good mail, Hold Bad mail on server"
    mhShowBad = 2,   // "Display Bad mail, Hold Good mail on server"
    mhMarkAll = 3,   // "Display All, Mark message subject lines ..."
    mhNoFilter = 4,  // "Display All  (no filter)"
};

// The choices of "Response Messages".
enum TResponseMessages {
    rmNone = 0,      // "None"
    rmRecruit = 1,   // "Send Message to Non-Good Mail Senders"
    rmChallenge = 2, // "Use Challenge/Response with Whitelist"
};

// The client's settings file "CorvessaClient.Ini". The members' initial
// values are the defaults of missing keys; one table in the .cpp names the
// section and key of each, and both Load and Save follow it. Its SERVER
// section is what the central server's requests take.
struct TClientSettings : TServerSettings {
    // LOCAL
    int MsgHandling = mhHoldBad;
    bool AppendToOutgoing = true;
    int ResponseMessages = rmChallenge;
    int Holdtime = 3;
    bool AddHeader = false;
    bool NoDeleteBounce = false;
    std::string RecruitFile = "recruit-1.txt";
    int RecruitMsgType = 1;
    std::string CurrentSkin = "Desert";
    // Challenges and recruitment messages sent per account and hour at most.
    int ChallengesPerHour = 30;
    // PTEST: written only by the installer's port test
    bool PortTestPassed = false;

    // Reads every key. A choice out of range is brought into range (-1 for
    // "none chosen" up to the last item), as the window can show it.
    void Load(const TIniFile& ini);
    // Writes every key but "Flag", in table order, in one replace of the
    // file; keys of others stay.
    void Save(TIniFile& ini) const;
};

inline constexpr char kClientIniName[] = "CorvessaClient.Ini";

// Which messages the mail program is shown, derived from "Msg Handling".
enum TViewFilter { vfAll = 0, vfGood = 1, vfBad = 2 };
TViewFilter ViewFilterFor(int msgHandling);
// A preview of waiting mail needs the good-mail view with bad mail held or
// deleted on the server.
bool PreviewAvailableFor(int msgHandling);
