#pragma once
#include <string>

// Replaces the file at path with data in one step: the data go to a
// temporary file in the same folder, which is flushed to disk and renamed
// over the old file. A crash or a full disk leaves either the old file or
// the new one, never half of one. The old file's permission bits are kept.
// Returns false (and leaves the old file alone) when anything fails;
// errorText then says why.
bool WriteFileAtomically(const std::string& path, const std::string& data,
                         std::string* errorText = nullptr);

// Reads a whole file as bytes. False when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string& data);
