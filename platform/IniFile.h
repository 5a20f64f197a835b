#pragma once
#include "platform/AtomicFile.h"
#include "platform/Exceptions.h"

#include <memory>
#include <string>
#include <vector>

class EIniFileError : public ECorvessa {
public:
    using ECorvessa::ECorvessa;
    const char* ClassName() const noexcept override { return "EIniFileException"; }
};

// A Windows profile ("ini") file, shared by the programs the way a profile
// file is shared on Windows.
//
// Section and key names match with ASCII letter case ignored. The file is
// read and parsed once; a read after another program has changed the file
// reads it again (a look at the file's identity, size and times tells), so
// reads always see the file as it is on disk. A write changes only the line
// of its own key and keeps all other lines (comments, unknown keys, order,
// line ends) byte for byte, and it is merged into the file as it is on disk
// at that moment: keys other programs wrote meanwhile survive. The file is
// replaced atomically, and not at all when nothing changed. Writes reach
// the disk at once, or, between BeginUpdate and UpdateFile, together in one
// replace. Values are plain text: no quoting, no escaping; blanks around
// names and values are not significant.
//
// A path that holds no regular file it can read (a folder, a FIFO, a file
// without read permission) reads as empty; Status says so and why, and
// writes to it are refused.
class TIniFile {
public:
    // How reads follow the file on disk: Live looks at the file before
    // every read; Once keeps to what the first read found (writes still
    // merge into the file as it is then), for a pass over a large file
    // that must not cost a look at the disk per key.
    enum TFollow { Live, Once };

    explicit TIniFile(std::string fileName, TFollow follow = Live);
    ~TIniFile();
    TIniFile(TIniFile&&) noexcept;
    TIniFile& operator=(TIniFile&&) noexcept;

    const std::string& FileName() const;

    // How the file read the last time it was read: read, missing, or failed
    // with StatusText saying why.
    TReadStatus Status() const;
    const std::string& StatusText() const;
    // Nothing but blank and comment lines (also true for a missing file).
    bool Blank() const;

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

    // Writes from here to the matching UpdateFile are kept and reach the
    // file together, in one replace, so a crash leaves all of them or none.
    // Nests. Writes still pending when the object goes are dropped.
    void BeginUpdate();
    // Ends one BeginUpdate; the outermost writes what is pending (raises
    // EIniFileError when that fails; the writes then stay pending).
    void UpdateFile();

private:
    struct TImpl;
    std::unique_ptr<TImpl> Impl_;
};
