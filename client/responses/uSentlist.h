#pragma once
// The invitation list ("Invitations.lst") and the deletion queue
// ("ToDelete.lst") of the program folder.
//
// An invitation line is key "=" day ":" [0x1F] subject, where the key is the
// sender's address in lower case, 0x1F and the account number. The optional
// 0x1F after the ":" says the sender's held mail has already been dealt with,
// so the invitation's expiry must not queue the address again. The deletion
// queue holds one key per line.
//
// Several objects may hold copies of the same files (each POP3 session has
// one, each challenge batch another): the files are the shared medium, read
// again by Load and written by SaveIfChanged; the last writer wins.

#include "client/responses/uStringListFix.h"
#include "platform/Clock.h"

#include <mutex>
#include <string>

class TSentlist : public TSaveStringList {
public:
    // Empty lists over the files of folder. "Today" comes from clock, which
    // must outlive the object.
    TSentlist(std::string folder, int maxAgeDays, const TClock& clock = TClock::System());
    // Does not save: owners call SaveIfChanged first.
    ~TSentlist() override = default;
    TSentlist(const TSentlist&) = delete;
    TSentlist& operator=(const TSentlist&) = delete;

    std::string InvitationsPath;
    std::string ToDeletePath;
    // Set by every change of either list, cleared by a successful save.
    bool Changed = false;
    // Account number of the last Load; every key is built with it. 0 stands
    // for all accounts together.
    int Account = 0;
    std::string Folder;
    int MaxAgeDays;
    // The deletion queue: sorted, duplicates ignored, letter case ignored.
    TSaveStringList ToDelete{TDuplicates::dupIgnore};

    // The one lock of every list object of the process, re-entrant.
    static std::recursive_mutex& ListLock();

    // Account <= 0: address as given. Otherwise the address trimmed and in
    // lower case, 0x1F, the account number in decimal.
    static std::string MakeKey(const std::string& address, int account);
    // The whole number after the first 0x1F of text; 0 when there is no
    // 0x1F or the rest is not a whole number.
    static int AccountOfEntry(const std::string& text);

    // Saves pending changes, reads both files for account, drops expired
    // invitations (queueing their keys unless marked) and saves again.
    // A missing or unreadable file gives an empty list. Raises
    // EFileWriteError when a save fails.
    void Load(int account);
    // The expiry step of Load, over the entries as they stand.
    void ExpireInvitations();
    // When Changed: saves both lists, then clears Changed. A failed save
    // raises EFileWriteError and leaves Changed set.
    void SaveIfChanged();

    bool Contains(const std::string& address) const;
    // Days since the invitation of address was sent; 0 when there is none.
    // Raises EConvertError when its day field is not a number.
    int AgeInDays(const std::string& address) const;
    // Adds key "=" day ":" subject without looking for an existing entry.
    void AddEntry(const std::string& address, const std::string& day, const std::string& subject);
    void Remove(const std::string& address);
    void DeleteAt(int index);
    // Deletes every invitation with that key and queues the key unless the
    // invitation carried the marker.
    void RetireKey(const std::string& key);
    // Marks every invitation of address as dealt with (never twice).
    void MarkEntries(const std::string& address);
    void QueueKey(const std::string& key);
    void MarkAndQueue(const std::string& address);
    bool IsQueued(const std::string& address) const;
    void Unqueue(const std::string& address);
    void UnqueueAt(int index);
    // Account != 0: drops that account's queue entries; 0: empties the queue.
    void ClearQueue(int account);

private:
    // The list's key of an address as the mail brought it.
    std::string KeyOf(const std::string& address) const;
    const TClock& Clock_;
};
