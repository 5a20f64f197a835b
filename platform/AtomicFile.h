#pragma once
#include <cstddef>
#include <limits>
#include <string>
#include <sys/types.h>

// The programs' data files are read and written only through these, so a
// folder, a FIFO or a device where a file belongs never hangs or ends a
// program, and a save never leaves half a file.

// How the read of a data file went.
enum class TReadStatus {
    rsRead,     // the whole file was read
    rsMissing,  // there is no such file: callers use their defaults
    rsFailed,   // there is something else (a folder, a FIFO, a device) or it
                // cannot be opened or read; why says what
    rsTooLarge, // a regular file larger than the reader's limit: not read
};

// Reads a whole regular file as bytes (a symbolic link is followed). A
// FIFO is never opened for reading, so the read never waits for a writer.
// why (when given) gets a short reason for rsFailed, e.g. "it is a folder"
// or "Permission denied", and for rsTooLarge. A file of more than maxSize
// bytes is not read into memory (data stays as it was).
TReadStatus ReadDataFile(const std::string& path, std::string& data, std::string* why = nullptr,
                         std::size_t maxSize = std::numeric_limits<std::size_t>::max());

// Reads a whole file as bytes. False when it is missing, is no regular
// file, or cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string& data);

// Why path cannot be used as a data file: empty when it is a regular file
// or does not exist; else e.g. "it is a folder".
std::string DataFileProblem(const std::string& path);

// Writes all of data to fd, going on after short writes and signals.
// False (errno says why) when the write fails.
bool WriteAll(int fd, const std::string& data);

// Files the programs create hold addresses, subjects and account data:
// readable by their owner only.
inline constexpr mode_t kPrivateFileMode = 0600;

// Replaces the file at path with data in one step: the data go to a
// temporary file in the same folder ("<name>.unfinished-save.XXXXXX"),
// which is flushed to disk and renamed over the old file. A crash or a full
// disk leaves either the old file or the new one, never half of one. The
// old file's permission bits are kept; a new file gets newFileMode. A path
// that holds a folder, a FIFO or another file that is not regular is left
// alone, and so is a read-only file. Returns false (and leaves the old file
// alone) when anything fails; errorText then says why.
bool WriteFileAtomically(const std::string& path, const std::string& data,
                         std::string* errorText = nullptr, mode_t newFileMode = kPrivateFileMode);

// Removes what interrupted saves left in folder: the temporary files of
// WriteFileAtomically whose writer has gone (a save in progress in another
// program is left alone), and "<name>.tmp<pid>" files that earlier versions
// named after a process that no longer runs. Returns how many went.
int RemoveUnfinishedSaves(const std::string& folder);
