#pragma once
#include "client/server/uServerRequests.h"

#include <string>

class TIniFile;

// The client's settings file "CorvessaClient.Ini": every key with its
// default, read and written in the order of the file's table. Its SERVER
// section is what the central server's requests take.
struct TClientSettings : TServerSettings {
    // LOCAL
    int MsgHandling = 1;
    bool AppendToOutgoing = true;
    int ResponseMessages = 2;
    int Holdtime = 3;
    bool AddHeader = false;
    bool NoDeleteBounce = false;
    std::string RecruitFile = "recruit-1.txt";
    int RecruitMsgType = 1;
    std::string CurrentSkin = "Desert";
    // PTEST: written only by the installer's port test
    bool PortTestPassed = false;

    void Load(const TIniFile& ini);
    // Writes every key but "Flag", in table order; keys of others stay.
    void Save(TIniFile& ini) const;
};

inline constexpr char kClientIniName[] = "CorvessaClient.Ini";
inline constexpr char kAccountsIniName[] = "PVAccounts.ini";

// Which messages the mail program is shown, derived from "Msg Handling".
enum TViewFilter { vfAll = 0, vfGood = 1, vfBad = 2 };
TViewFilter ViewFilterFor(int msgHandling);
