/*
 * Reads and writes the client settings through one table that maps each section and key to a
 * member of TClientSettings. Load and Save walk the table and pick the read or write call from the
 * member's type. Defaults come from a freshly made object, and integers are brought into each
 * entry's Low..High range.
 */
#include "client/session/uClientSettings.h"

#include "platform/IniFile.h"

#include <algorithm>
#include <climits>
#include <variant>

namespace {

using TField =
    std::variant<std::string TClientSettings::*, int TClientSettings::*, bool TClientSettings::*>;

struct TSettingKey {
    const char* Section;
    const char* Key;
    TField Field;
    // By default the range spans every int, so the clamp changes nothing. Example: a "Msg
    // Handling" of 7 becomes 4 (mhNoFilter), and -5 becomes -1.
    int Low = INT_MIN; // integers are brought into Low..High
    int High = INT_MAX;
    // Only the "Flag" entry sets this to false, so Save skips that key and Load still reads it.
    bool Written = true; // false: another program's key, only read
};

// Every key of the file, in the order the client writes them.
const TSettingKey kKeys[] = {
    {"SERVER", "Host", &TClientSettings::Host},
    {"SERVER", "AuthPort", &TClientSettings::AuthPort},
    {"SERVER", "ForewardPort", &TClientSettings::ForewardPort},
    {"SERVER", "Verify Port", &TClientSettings::VerifyPort},
    {"SERVER", "Trust Port", &TClientSettings::TrustPort},
    {"LOCAL", "Msg Handling", &TClientSettings::MsgHandling, -1, mhNoFilter},
    {"LOCAL", "AppendToOutgoing", &TClientSettings::AppendToOutgoing},
    {"LOCAL", "Response Messages", &TClientSettings::ResponseMessages, -1, rmChallenge},
    {"LOCAL", "Holdtime", &TClientSettings::Holdtime},
    {"LOCAL", "AddHeader", &TClientSettings::AddHeader},
    {"LOCAL", "NoDeleteBounce", &TClientSettings::NoDeleteBounce},
    {"LOCAL", "Recruitment Message File", &TClientSettings::RecruitFile},
    {"LOCAL", "RecruitMsgType", &TClientSettings::RecruitMsgType},
    {"LOCAL", "Current Skin", &TClientSettings::CurrentSkin},
    {"LOCAL", "Challenges Per Hour", &TClientSettings::ChallengesPerHour, 0, 100000},
    {"PTEST", "Flag", &TClientSettings::PortTestPassed, INT_MIN, INT_MAX, false},
};

} // namespace

void TClientSettings::Load(const TIniFile& ini) {
    // A missing key takes the member's initial value, not the value the object held before Load.
    const TClientSettings defaults;
    for (const TSettingKey& k : kKeys) {
        std::visit(
            [&](auto field) {
                using T = std::decay_t<decltype(this->*field)>;
                // The branch is chosen at compile time from the member type, so each table entry
                // needs a member of string, bool or int type.
                if constexpr (std::is_same_v<T, std::string>)
                    this->*field = ini.ReadString(k.Section, k.Key, defaults.*field);
                else if constexpr (std::is_same_v<T, bool>)
                    this->*field = ini.ReadBool(k.Section, k.Key, defaults.*field);
                else
                    this->*field = std::clamp(ini.ReadInteger(k.Section, k.Key, defaults.*field),
                                              k.Low, k.High);
            },
            k.Field);
    }
}

void TClientSettings::Save(TIniFile& ini) const {
    // All keys in one replace of the file: a crash or a kill during the
    // save leaves the old settings or the new ones, never a mix.
    ini.BeginUpdate();
    for (const TSettingKey& k : kKeys) {
        // The key is left untouched in the file, neither written nor removed.
        if (!k.Written)
            continue;
        std::visit(
            [&](auto field) {
                using T = std::decay_t<decltype(this->*field)>;
                if constexpr (std::is_same_v<T, std::string>)
                    ini.WriteString(k.Section, k.Key, this->*field);
                else if constexpr (std::is_same_v<T, bool>)
                    ini.WriteBool(k.Section, k.Key, this->*field);
                else
                    ini.WriteInteger(k.Section, k.Key, this->*field);
            },
            k.Field);
    }
    ini.UpdateFile();
}

// mhMarkAll, mhNoFilter and any value outside the enum, such as -1, give the unfiltered view.
TViewFilter ViewFilterFor(int msgHandling) {
    switch (msgHandling) {
    case mhDeleteBad:
    case mhHoldBad:
        return vfGood;
    case mhShowBad:
        return vfBad;
    default:
        return vfAll;
    }
}

// True only for 0 and 1: the two choices whose view shows good mail while bad mail is held or
// deleted.
bool PreviewAvailableFor(int msgHandling) {
    return msgHandling == mhDeleteBad || msgHandling == mhHoldBad;
}
