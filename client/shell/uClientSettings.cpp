/*
 * Reads and writes the client's INI settings through TIniFile, in the sections SERVER, LOCAL and
 * PTEST, using a freshly constructed TClientSettings as the source of every default. ViewFilterFor
 * turns the message-handling number into a view filter.
 */
#include "client/shell/uClientSettings.h"

#include "platform/IniFile.h"

void TClientSettings::Load(const TIniFile& ini) {
    // A default-constructed copy supplies each key's fallback, so a missing key or section leaves
    // the member at its in-class default rather than at its earlier value.
    TClientSettings d;
    Host = ini.ReadString("SERVER", "Host", d.Host);
    AuthPort = ini.ReadInteger("SERVER", "AuthPort", d.AuthPort);
    ForewardPort = ini.ReadInteger("SERVER", "ForewardPort", d.ForewardPort);
    // Key names are matched exactly as written, spaces included: "Verify Port" here, but
    // "AuthPort" above.
    VerifyPort = ini.ReadInteger("SERVER", "Verify Port", d.VerifyPort);
    TrustPort = ini.ReadInteger("SERVER", "Trust Port", d.TrustPort);
    MsgHandling = ini.ReadInteger("LOCAL", "Msg Handling", d.MsgHandling);
    AppendToOutgoing = ini.ReadBool("LOCAL", "AppendToOutgoing", d.AppendToOutgoing);
    ResponseMessages = ini.ReadInteger("LOCAL", "Response Messages", d.ResponseMessages);
    Holdtime = ini.ReadInteger("LOCAL", "Holdtime", d.Holdtime);
    AddHeader = ini.ReadBool("LOCAL", "AddHeader", d.AddHeader);
    NoDeleteBounce = ini.ReadBool("LOCAL", "NoDeleteBounce", d.NoDeleteBounce);
    RecruitFile = ini.ReadString("LOCAL", "Recruitment Message File", d.RecruitFile);
    RecruitMsgType = ini.ReadInteger("LOCAL", "RecruitMsgType", d.RecruitMsgType);
    CurrentSkin = ini.ReadString("LOCAL", "Current Skin", d.CurrentSkin);
    // PortTestPassed is only read here, because Save writes no "Flag" key and so leaves the PTEST
    // section as it stands.
    PortTestPassed = ini.ReadBool("PTEST", "Flag", d.PortTestPassed);
}

void TClientSettings::Save(TIniFile& ini) const {
    ini.WriteString("SERVER", "Host", Host);
    ini.WriteInteger("SERVER", "AuthPort", AuthPort);
    ini.WriteInteger("SERVER", "ForewardPort", ForewardPort);
    ini.WriteInteger("SERVER", "Verify Port", VerifyPort);
    ini.WriteInteger("SERVER", "Trust Port", TrustPort);
    ini.WriteInteger("LOCAL", "Msg Handling", MsgHandling);
    ini.WriteBool("LOCAL", "AppendToOutgoing", AppendToOutgoing);
    ini.WriteInteger("LOCAL", "Response Messages", ResponseMessages);
    ini.WriteInteger("LOCAL", "Holdtime", Holdtime);
    ini.WriteBool("LOCAL", "AddHeader", AddHeader);
    ini.WriteBool("LOCAL", "NoDeleteBounce", NoDeleteBounce);
    ini.WriteString("LOCAL", "Recruitment Message File", RecruitFile);
    ini.WriteInteger("LOCAL", "RecruitMsgType", RecruitMsgType);
    ini.WriteString("LOCAL", "Current Skin", CurrentSkin);
}

TViewFilter ViewFilterFor(int msgHandling) {
    // Example: 0 or 1 gives vfGood, 2 gives vfBad, and any other number, such as 3 or -1, gives
    // vfAll.
    switch (msgHandling) {
    case 0:
    case 1:
        return vfGood;
    case 2:
        return vfBad;
    default:
        return vfAll;
    }
}
