#include "client/responses/uSentlist.h"

#include "platform/AppFolder.h"
#include "shared/uRZUtil.h"

#include <algorithm>
#include <climits>

namespace {

constexpr char kUnitSeparator = '\x1F';

// The day field of an invitation: between the first "=" and the next ":".
std::string DayField(const std::string& entry) {
    std::string value = TSaveStringList::ValueOf(entry);
    return value.substr(0, value.find(':'));
}

// Line ends would split an entry in two, and a NUL byte would make the
// whole file unreadable: both become blanks.
std::string AsLineText(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n' || c == '\0')
            c = ' ';
    return text;
}

// The longest line a message header may have: a subject is never longer
// in the list, however long the mail made it.
constexpr size_t kMaxSubject = 998;

// key "=" day ":" rest. (Unsuitable addresses are recorded too, so the
// key need not hold an "@".)
bool IsInvitationEntry(const std::string& line) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0)
        return false;
    const size_t colon = line.find(':', eq + 1);
    int day = 0;
    return colon != std::string::npos && ParseDecimalInt(line.substr(eq + 1, colon - eq - 1), day);
}

// A key alone, without the "=" part of an invitation.
bool IsQueueEntry(const std::string& line) {
    return line.find('=') == std::string::npos;
}

const char kWhileUnreadable[] =
    "until it can be read, the invitation and deletion lists count as lost: no mail is deleted, "
    "nobody is challenged, and mail not known to be good is held";

std::string WhenSetAside(const std::string& name) {
    return "While that copy is there, the invitation and deletion lists count as lost: no mail is "
           "deleted, nobody is challenged, and mail not known to be good is held. Repair the copy "
           "and rename it back to " +
           name + ", or remove it, to end this.";
}

} // namespace

const TDataFileKind& TSentlist::InvitationsKind() {
    static const TDataFileKind kind{
        [](const std::string& text) {
            return FirstBadLine(text, IsInvitationEntry, "invitation entry");
        },
        kMaxDataFileSize, kWhileUnreadable, WhenSetAside("Invitations.lst")};
    return kind;
}

const TDataFileKind& TSentlist::ToDeleteKind() {
    static const TDataFileKind kind{
        [](const std::string& text) { return FirstBadLine(text, IsQueueEntry, "queued address"); },
        kMaxDataFileSize, kWhileUnreadable, WhenSetAside("ToDelete.lst")};
    return kind;
}

TSentlist::TSentlist(std::string folder, int maxAgeDays, const TClock& clock)
    : TSaveStringList(TDuplicates::dupAccept), InvitationsPath(JoinPath(folder, "Invitations.lst")),
      ToDeletePath(JoinPath(folder, "ToDelete.lst")), Folder(std::move(folder)),
      MaxAgeDays(maxAgeDays), Clock_(clock) {}

std::recursive_mutex& TSentlist::ListLock() {
    static std::recursive_mutex lock;
    return lock;
}

std::string TSentlist::MakeKey(const std::string& address, int account) {
    if (account <= 0)
        return address;
    return AsLineText(LowerCaseAscii(TrimText(address))) + kUnitSeparator + std::to_string(account);
}

int TSentlist::AccountOfEntry(const std::string& text) {
    size_t at = text.find(kUnitSeparator);
    int account = 0;
    if (at == std::string::npos || !ParseDecimalInt(text.substr(at + 1), account))
        return 0;
    return account;
}

std::string TSentlist::KeyOf(const std::string& address) const {
    return MakeKey(LowerCaseAscii(TrimText(address)), Account);
}

void TSentlist::Load(int account) {
    std::lock_guard lock(ListLock());
    SaveIfChanged();
    Account = account;
    InvitationsPath = JoinPath(Folder, "Invitations.lst");
    ToDeletePath = JoinPath(Folder, "ToDelete.lst");
    struct {
        TSaveStringList* List;
        const std::string& Path;
        const TDataFileKind& Kind;
    } const files[] = {{this, InvitationsPath, InvitationsKind()},
                       {&ToDelete, ToDeletePath, ToDeleteKind()}};
    LostWhy_.clear();
    for (size_t i = 0; i < 2; ++i) {
        TSaveStringList& list = *files[i].List;
        list.Clear();
        Reads_[i] = list.LoadFromFile(files[i].Path, files[i].Kind, Clock_);
        // A file holding only a line end is an empty list, not one empty entry.
        if (list.Count() == 1 && list.Strings(0).empty())
            list.Clear();
        if (LostWhy_.empty())
            LostWhy_ = LostFileReason(files[i].Path, Reads_[i]);
    }
    // Expiry queues addresses whose held mail is then deleted: it waits
    // until both lists are whole again.
    if (!LostWhy_.empty())
        return;
    ExpireInvitations();
    SaveIfChanged();
}

bool TSentlist::Lost(std::string* why) const {
    if (why)
        *why = LostWhy_;
    return !LostWhy_.empty();
}

void TSentlist::ExpireInvitations() {
    std::lock_guard lock(ListLock());
    int today = Clock_.Today();
    for (int i = Count() - 1; i >= 0; --i) {
        if (i >= Count()) {
            // RetireKey removed several entries at once.
            i = Count();
            continue;
        }
        const std::string& entry = Items_[static_cast<size_t>(i)];
        if (entry.empty())
            continue;
        int day = 0;
        if (ParseDecimalInt(DayField(entry), day) &&
            static_cast<long long>(today) - day <= MaxAgeDays)
            continue;
        // An expired invitation, or one whose day is unreadable: its age
        // cannot be known, so it is treated as expired rather than kept
        // for ever. A line without "=" is no invitation at all and just
        // goes.
        if (entry.find('=') == std::string::npos)
            Delete(i);
        else
            RetireKey(NameOf(entry));
        Changed = true;
    }
}

void TSentlist::SaveIfChanged() {
    if (!Changed)
        return;
    // What could not be read is not replaced by what is in memory.
    for (size_t i = 0; i < 2; ++i)
        if (Reads_[i].Blocked())
            throw EFileWriteError(
                "file write error on: " + (i == 0 ? InvitationsPath : ToDeletePath) +
                " (it could not be read, so it is not replaced)");
    SaveToFile(InvitationsPath);
    ToDelete.SaveToFile(ToDeletePath);
    Changed = false;
}

bool TSentlist::Contains(const std::string& address) const {
    std::lock_guard lock(ListLock());
    return IndexOfName(KeyOf(address)) >= 0;
}

int TSentlist::AgeInDays(const std::string& address) const {
    std::lock_guard lock(ListLock());
    int index = IndexOfName(KeyOf(address));
    if (index < 0)
        return 0;
    std::string dayText = DayField(Items_[static_cast<size_t>(index)]);
    const int day = StrToInt(dayText);
    // Wide enough for any day a hand-edited file may hold.
    long long age = static_cast<long long>(Clock_.Today()) - day;
    return static_cast<int>(std::clamp<long long>(age, INT_MIN, INT_MAX));
}

void TSentlist::AddEntry(const std::string& address, const std::string& day,
                         const std::string& subject) {
    std::lock_guard lock(ListLock());
    // Its key would end at the "=" (so it could never be found) and leave
    // a line that is no invitation.
    if (TrimText(address).empty() || address.find('=') != std::string::npos)
        return;
    // A line break in the subject would split the entry into two lines of
    // the file, the second one read back as an invitation of its own.
    Add(AsLineText(MakeKey(address, Account)) + "=" + AsLineText(day) + ":" +
        AsLineText(subject.substr(0, kMaxSubject)));
    Changed = true;
}

void TSentlist::Remove(const std::string& address) {
    std::lock_guard lock(ListLock());
    int index = IndexOfName(KeyOf(address));
    if (index >= 0) {
        Delete(index);
        Changed = true;
    }
}

void TSentlist::DeleteAt(int index) {
    std::lock_guard lock(ListLock());
    Delete(index);
    Changed = true;
}

void TSentlist::RetireKey(const std::string& key) {
    std::lock_guard lock(ListLock());
    std::string name = LowerCaseAscii(TrimText(key));
    for (int i = Count() - 1; i >= 0; --i) {
        const std::string& entry = Items_[static_cast<size_t>(i)];
        // The entry's own name is trimmed too, so an entry edited by hand
        // with blanks around its key still leaves when it expires.
        if (entry.find('=') == std::string::npos || !SameTextAscii(TrimText(NameOf(entry)), name))
            continue;
        std::string value = ValueOf(entry);
        size_t colon = value.find(':');
        std::string rest = colon == std::string::npos ? std::string() : value.substr(colon + 1);
        if (rest.empty() || rest[0] != kUnitSeparator)
            ToDelete.Add(name);
        Delete(i);
        Changed = true;
    }
}

void TSentlist::MarkEntries(const std::string& address) {
    std::lock_guard lock(ListLock());
    if (!Contains(address))
        return;
    std::string key = KeyOf(address);
    for (std::string& entry : Items_) {
        size_t eq = entry.find('=');
        if (eq == std::string::npos || entry.compare(0, eq, key) != 0)
            continue;
        std::string value = entry.substr(eq + 1);
        size_t colon = value.find(':');
        std::string day = value.substr(0, colon);
        std::string subject = colon == std::string::npos ? std::string() : value.substr(colon + 1);
        if (subject.empty() || subject[0] != kUnitSeparator)
            subject.insert(subject.begin(), kUnitSeparator);
        entry = key + "=" + day + ":" + subject;
        Changed = true;
    }
    Sort();
}

void TSentlist::QueueKey(const std::string& key) {
    std::lock_guard lock(ListLock());
    ToDelete.Add(LowerCaseAscii(TrimText(key)));
    Changed = true;
}

void TSentlist::MarkAndQueue(const std::string& address) {
    std::lock_guard lock(ListLock());
    if (!Contains(address))
        return;
    MarkEntries(address);
    QueueKey(KeyOf(address));
}

bool TSentlist::IsQueued(const std::string& address) const {
    std::lock_guard lock(ListLock());
    return ToDelete.IndexOf(KeyOf(address)) >= 0;
}

void TSentlist::Unqueue(const std::string& address) {
    std::lock_guard lock(ListLock());
    int index = ToDelete.IndexOf(KeyOf(address));
    if (index >= 0) {
        ToDelete.Delete(index);
        Changed = true;
    }
}

void TSentlist::UnqueueAt(int index) {
    std::lock_guard lock(ListLock());
    ToDelete.Delete(index);
    Changed = true;
}

void TSentlist::ClearQueue(int account) {
    std::lock_guard lock(ListLock());
    if (account == 0) {
        ToDelete.Clear();
    } else {
        for (int i = ToDelete.Count() - 1; i >= 0; --i)
            if (AccountOfEntry(ToDelete.Strings(i)) == account)
                ToDelete.Delete(i);
    }
    Changed = true;
}
