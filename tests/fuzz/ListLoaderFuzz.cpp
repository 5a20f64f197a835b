// Feeds arbitrary list files to the invitation and deletion lists, runs the
// expiry and the list operations on what was read, and checks that the
// lists stay sorted, that no expired invitation survives and that a list
// written out reads back the same.
//
// Input: account byte, hold-time byte, "Invitations.lst" text, a zero byte,
// "ToDelete.lst" text.
#include "client/responses/uSentlist.h"
#include "shared/uRZUtil.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void Fail(int line) {
    std::fprintf(stderr, "check failed at line %d\n", line);
    std::abort();
}
#define Check(condition)                                                                           \
    do {                                                                                           \
        if (!(condition))                                                                          \
            Fail(__LINE__);                                                                        \
    } while (false)

void CheckSorted(const TSaveStringList& list, bool strictly) {
    for (int i = 1; i < list.Count(); ++i) {
        int order = CompareTextAscii(list[i - 1], list[i]);
        Check(strictly ? order < 0 : order <= 0);
    }
}

void CheckReadsBack(const TSaveStringList& list, TDuplicates duplicates) {
    TSaveStringList again(duplicates);
    again.SetText(list.Text());
    Check(again.Items() == list.Items());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    static TManualClock clock;
    clock.SetDay(40000);
    int account = data[0] % 6;
    int maxAge = data[1] % 16;
    std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    size_t split = rest.find('\0');
    std::string invitations = rest.substr(0, split);
    std::string toDelete = split == std::string::npos ? std::string() : rest.substr(split + 1);

    TSentlist lists("/nonexistent-folder", maxAge, clock);
    lists.Account = account;
    lists.SetText(invitations);
    lists.ToDelete.SetText(toDelete);
    lists.ExpireInvitations();

    CheckSorted(lists, false);
    CheckSorted(lists.ToDelete, true);
    for (const std::string& entry : lists.Items()) {
        if (entry.empty())
            continue;
        std::string value = TSaveStringList::ValueOf(entry);
        std::string day = value.substr(0, value.find(':'));
        Check(!day.empty());
        Check(40000 - std::atoll(day.c_str()) <= maxAge);
    }

    // Every operation on the addresses the lists hold.
    std::vector<std::string> addresses;
    for (int i = 0; i < lists.Count() && i < 8; ++i) {
        std::string name = lists.Names(i);
        addresses.push_back(name.substr(0, name.find('\x1F')));
    }
    for (int i = 0; i < lists.ToDelete.Count() && i < 4; ++i)
        addresses.push_back(lists.ToDelete[i].substr(0, lists.ToDelete[i].find('\x1F')));
    for (const std::string& address : addresses) {
        // No sender has an empty address (a missing one is "NOADDRESS"),
        // and its key would start with the separator that trimming drops.
        if (TrimText(address).empty())
            continue;
        bool contained = lists.Contains(address);
        try {
            int age = lists.AgeInDays(address);
            Check(contained || age == 0);
        } catch (const EConvertError&) {
            Check(contained);
        }
        // Marking is done once: a second time changes nothing.
        lists.MarkEntries(address);
        std::vector<std::string> marked = lists.Items();
        lists.MarkEntries(address);
        Check(lists.Items() == marked);
        std::string key = TSentlist::MakeKey(LowerCaseAscii(TrimText(address)), account);
        for (const std::string& entry : lists.Items()) {
            if (contained && TSaveStringList::NameOf(entry) == key) {
                std::string value = TSaveStringList::ValueOf(entry);
                size_t colon = value.find(':');
                Check(colon != std::string::npos && colon + 1 < value.size() &&
                      value[colon + 1] == '\x1F');
            }
        }
        lists.MarkAndQueue(address);
        if (contained)
            Check(lists.IsQueued(address));
        lists.Unqueue(address);
        lists.Remove(address);
        CheckSorted(lists, false);
        CheckSorted(lists.ToDelete, true);
    }
    lists.ClearQueue(account);
    for (const std::string& key : lists.ToDelete.Items())
        Check(account != 0 && TSentlist::AccountOfEntry(key) != account);
    CheckReadsBack(lists, TDuplicates::dupAccept);
    CheckReadsBack(lists.ToDelete, TDuplicates::dupIgnore);
    return 0;
}
