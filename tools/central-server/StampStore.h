#pragma once
// Where corvessa-central keeps the stamps it issued. The server only talks
// to the small interface below, so the embedded SQLite store can be swapped
// for a shared database when several front ends serve one set of stamps.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct TStoredStamp {
    std::string Code;                    // 32 hex digits, as in the stamp header
    std::string Host;                    // the stamp host that issued it
    std::string Sender;                  // dotted address of the client that asked
    std::vector<std::string> Recipients; // lower case, each once
    std::int64_t Issued = 0;             // seconds since 1970-01-01 UTC
};

// A store that cannot do what was asked (disk full, file damaged, locked).
class EStampStore : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TStampStore {
public:
    virtual ~TStampStore() = default;

    // Adds the stamps in one transaction: all of them or none. Raises
    // EStampStore, also when a code is stored already.
    virtual void Add(const std::vector<TStoredStamp>& stamps) = 0;
    // The stamp with this code, whatever its age.
    virtual std::optional<TStoredStamp> Find(const std::string& code) = 0;
    // Removes at most limit stamps issued before time; returns how many
    // went. Small batches keep each transaction short.
    virtual std::size_t RemoveIssuedBefore(std::int64_t time, std::size_t limit) = 0;
    virtual std::size_t Count() = 0;
};

// The parts of text between separators: n separators give n + 1 parts.
std::vector<std::string> SplitOn(const std::string& text, char separator);

// Reads a state file of the line format earlier versions wrote ("code TAB
// sender TAB recipients", "#" lines ignored). Every stamp gets host and
// issued. False when the file cannot be read.
bool ReadTextStateFile(const std::string& path, const std::string& host, std::int64_t issued,
                       std::vector<TStoredStamp>& stamps);
