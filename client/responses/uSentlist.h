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
//
// Lost lists: an empty list would make every invited sender a stranger
// again, whose held mail is then deleted or who is challenged once more.
// So a file that cannot be read (a folder, a FIFO, no permission, a read
// error) or that had to be set aside as damaged makes the lists lost, and
// so does a set-aside copy ("Invitations.lst.damaged-...") in the folder,
// until the user repairs and restores it or removes it; a restart does not
// end it. While the lists are lost, Load expires nothing.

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
    // lower case (line ends and NUL bytes as blanks), 0x1F, the account
    // number in decimal.
    static std::string MakeKey(const std::string& address, int account);
    // The whole number after the first 0x1F of text; 0 when there is no
    // 0x1F or the rest is not a whole number.
    static int AccountOfEntry(const std::string& text);

    // Saves pending changes, reads both files for account, drops expired
    // invitations (queueing their keys unless marked) and saves again.
    // A missing or unreadable file gives an empty list; so does a damaged
    // one, which is set aside. Raises EFileWriteError when a save fails.
    void Load(int account);
    // Were the lists lost at the last Load (see above)? why (when given)
    // gets the first reason: the file and what is wrong with it.
    bool Lost(std::string* why = nullptr) const;
    // What the two files must be; a line that is not an entry of its file
    // makes the file damaged.
    static const TDataFileKind& InvitationsKind();
    static const TDataFileKind& ToDeleteKind();
    // The expiry step of Load, over the entries as they stand.
    void ExpireInvitations();
    // When Changed: saves both lists, then clears Changed. A failed save
    // raises EFileWriteError and leaves Changed set. A file the last Load
    // could not read is not replaced: that is a failed save too.
    void SaveIfChanged();

    bool Contains(const std::string& address) const;
    // Days since the invitation of address was sent; 0 when there is none.
    // Raises EConvertError when its day field is not a number.
    int AgeInDays(const std::string& address) const;
    // Adds key "=" day ":" subject without looking for an existing entry.
    // Line ends and NUL bytes become blanks, and a subject is cut at 998
    // bytes (the longest header line), so no mail can make the file
    // unreadable. An empty address, or one with "=" (its key would end
    // there), is not added.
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
    // What the last Load found: invitations, then the deletion queue.
    TDataFileRead Reads_[2];
    std::string LostWhy_;
};
