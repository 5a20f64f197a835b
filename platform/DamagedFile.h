#pragma once
// Data files that cannot be read as what they should be. Something at a
// data file's path that cannot be read at all (a folder, a FIFO, a file
// without read permission, a read error) is reported and left where it
// is. A file that reads but is no file of its kind (junk, NUL bytes, far
// larger than the programs ever write) is renamed aside to
// "NAME.damaged-YYYYMMDD-HHMMSS" in the same folder and reported. Either
// way nothing the user may still need is emptied or removed, and the
// error log tells where it is and what it means.

#include "platform/Clock.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// The largest data file the programs read. Each is read whole on the
// client's main thread, most of them at every mail session: a file beyond
// this would hold every session up, and none that the programs write comes
// near it (the lists keep addresses and short subjects, the stamp cache and
// the message records one line per waiting message).
inline constexpr std::size_t kMaxDataFileSize = 64 * 1024 * 1024;

// What a kind of data file is, for its reader.
struct TDataFileKind {
    // Why text is no file of this kind; empty when it is one. Null: any
    // text is. Text holding a NUL byte is never a data file and does not
    // reach the check.
    std::function<std::string(const std::string& text)> Check;
    std::size_t MaxSize = kMaxDataFileSize;
    // What it means for the user while such a file cannot be read (added
    // to its report).
    std::string WhileUnreadable;
    // What it means once such a file has been set aside (added to its
    // report, after the copy's name).
    std::string WhenSetAside;
};

enum class TDataFileState {
    dfRead,       // read and accepted
    dfMissing,    // there is no file
    dfUnreadable, // something is there that cannot be read: reported, left
    dfSetAside,   // it was damaged and has been renamed aside: reported
    dfDamaged,    // it is damaged but could not be renamed: reported, left
};

struct TDataFileRead {
    TDataFileState State = TDataFileState::dfMissing;
    // Why it was not read (the last three states).
    std::string Why;
    // dfSetAside: where the file is now.
    std::string AsidePath;

    // Is something still at the path that was not read? Then it must not
    // be replaced by what a reader holds in memory.
    bool Blocked() const {
        return State == TDataFileState::dfUnreadable || State == TDataFileState::dfDamaged;
    }
};

// Reads a data file for use. data gets the text for dfRead and is emptied
// otherwise. A file that does not fit kind is set aside (SetDamagedFileAside)
// unless it changed while it was read: a good file another program saved
// meanwhile is read again instead.
TDataFileRead ReadDataFileChecked(const std::string& path, std::string& data,
                                  const TDataFileKind& kind,
                                  const TClock& clock = TClock::System());

// Renames the damaged file at path to "PATH.damaged-YYYYMMDD-HHMMSS" (the
// local time of clock; "-2", "-3" ... appended when that name is taken,
// never replacing anything) and logs "PATH cannot be used (REASON): it has
// been set aside as NEWPATH." with kind.WhenSetAside. Returns the new path.
// When it cannot be renamed, the file stays, that is reported (once, as
// ReportDataFileProblem does) with kind.WhileUnreadable, and the result is
// empty.
std::string SetDamagedFileAside(const std::string& path, const std::string& reason,
                                const TDataFileKind& kind, const TClock& clock = TClock::System());

// Writes text to the error log as the report of a problem of the data file
// at path, unless the last report for that path said the same: a problem
// that lasts is logged once, not at every session that meets it again.
void ReportDataFileProblem(const std::string& path, const std::string& text);
// The file at path is fine, or gone: its next problem is reported afresh.
void ClearDataFileReport(const std::string& path);

// Did the last read of path in this program find something there that it
// could not read (dfUnreadable, dfDamaged)? A writer that does not read
// the file first asks this before it replaces or removes it.
bool DataFileBlocked(const std::string& path);

// For a file whose loss matters (a list the user's mail depends on): why
// it counts as lost after a read that gave read. It could not be read, it
// is damaged and still there, or a set-aside copy of it is in its folder
// (so the loss lasts until the user repairs and restores the copy or
// removes it, a restart included). Empty when it is not lost.
std::string LostFileReason(const std::string& path, const TDataFileRead& read);

// The set-aside copies of path ("NAME.damaged-..." in its folder), sorted.
std::vector<std::string> DamagedCopies(const std::string& path);
