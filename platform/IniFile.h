#pragma once
#include "platform/Exceptions.h"

#include <string>
#include <vector>

class EIniFileError : public ECorvessa {
public:
    using ECorvessa::ECorvessa;
    const char* ClassName() const noexcept override { return "EIniFileException"; }
};

// A Windows profile ("ini") file, read and written key by key.
//
// Section and key names match with ASCII letter case ignored. Every read
// looks at the file as it is on disk now, and every write reaches the disk
// at once, so several programs can share one file the way they share a
// profile file on Windows. A write changes only the line of its own key and
// keeps all other lines (comments, unknown keys, order, line ends) byte for
// byte; the file is replaced atomically. Values are plain text: no quoting,
// no escaping; blanks around names and values are not significant.
class TIniFile {
public:
    explicit TIniFile(std::string fileName);

    const std::string& FileName() const { return FileName_; }

    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& defaultValue) const;
    // Decimal; a missing or non-numeric value gives the default.
    int ReadInteger(const std::string& section, const std::string& key, int defaultValue) const;
    // True when the value reads as a non-zero integer.
    bool ReadBool(const std::string& section, const std::string& key, bool defaultValue) const;

    // Raise EIniFileError when the file cannot be written.
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    void WriteInteger(const std::string& section, const std::string& key, int value);
    void WriteBool(const std::string& section, const std::string& key, bool value);

    // Section names in file order (the first spelling of each).
    std::vector<std::string> ReadSections() const;
    // Key names of one section in file order.
    std::vector<std::string> ReadSection(const std::string& section) const;
    bool SectionExists(const std::string& section) const;
    bool ValueExists(const std::string& section, const std::string& key) const;

    void EraseSection(const std::string& section);
    void DeleteKey(const std::string& section, const std::string& key);

private:
    std::string FileName_;
};
