#pragma once
// The registry that Windows mail programs see when they run under Wine:
// the text files "user.reg" (the current user's keys) and "system.reg"
// (the local machine's keys) of the Wine prefix ($WINEPREFIX, else
// ~/.wine).
//
// The files are read and written in Wine's own text format: key lines with
// their time stamps, value lines with Wine's escapes, "hex:" data wrapped
// over continuation lines, "dword:", "str(2):", "hex(2):" and the rest.
// A write changes only the key it touches (its value lines and time
// stamps); every other byte of the file stays as it was. Files are replaced
// atomically.
//
// Wine's server keeps the registry in memory while any Windows program of
// the prefix runs and writes it back when it ends, which would undo our
// changes. So a write is refused (ERegistryException) while a wineserver of
// the prefix runs.

#include "platform/Exceptions.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class ERegistryException : public ECorvessa {
public:
    using ECorvessa::ECorvessa;
    const char* ClassName() const noexcept override { return "ERegistryException"; }
};

// Value types, numbered as Windows numbers them.
inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_MULTI_SZ = 7;
inline constexpr uint32_t REG_QWORD = 11;

// One value as Windows holds it: the type and the raw bytes. Texts are
// UTF-16LE with their terminating zero unit.
struct TRegValueData {
    uint32_t Type = REG_NONE;
    std::string Data;

    bool operator==(const TRegValueData&) const = default;
};

// Conversions between the programs' byte strings (UTF-8) and the UTF-16LE
// data of a text value (with its terminating zero unit).
std::string Utf8ToRegText(const std::string& text);
// Stops at the first zero unit; an odd last byte is ignored.
std::string RegTextToUtf8(const std::string& data);

// One registry file of Wine, parsed. Key paths are relative to the file's
// root, with single backslashes ("Software\Microsoft"), compared without
// regard to ASCII letter case; value names likewise ("" is the default
// value).
class TRegFile {
public:
    TRegFile() = default;
    // Parses text. False (and an empty registry) when it is not a Wine
    // registry file; errorText then says why.
    bool Parse(const std::string& text, std::string* errorText = nullptr);
    // The file's text: unchanged keys byte for byte as parsed.
    std::string Text() const;
    bool Changed() const { return Changed_; }

    bool KeyExists(const std::string& path) const;
    // Names of the direct subkeys, spelled as stored, sorted as Windows
    // enumerates them (letter case ignored).
    std::vector<std::string> SubKeys(const std::string& path) const;
    std::vector<std::string> ValueNames(const std::string& path) const;
    std::optional<TRegValueData> Value(const std::string& path, const std::string& name) const;

    // Creates the key (and its parents, implicitly) when missing.
    void CreateKey(const std::string& path);
    void SetValue(const std::string& path, const std::string& name, const TRegValueData& value);
    bool DeleteValue(const std::string& path, const std::string& name);
    // Deletes the key with every subkey.
    bool DeleteKey(const std::string& path);

    // The stamp that keys changed from now on get: 100-ns units since
    // 1601-01-01 (Windows file time). Now, unless a test sets one.
    std::optional<uint64_t> FixedTime;

private:
    struct TValue {
        std::string Name;
        TRegValueData Data;
        std::string Raw; // the line(s) as read; empty for a new or changed value
    };
    struct TKey {
        std::string Path;
        std::string Raw;               // the whole block as read, trailing blank lines included
        std::vector<std::string> Meta; // "#class=..." / "#link" lines, kept
        std::vector<TValue> Values;
        bool Dirty = false;
        uint64_t Time = 0;
    };

    int FindKey(const std::string& path) const;
    TKey& TouchKey(const std::string& path);
    std::string Render(const TKey& key) const;
    uint64_t Now() const;

    std::string Header_;
    std::vector<TKey> Keys_;
    bool Changed_ = false;
};

// The Wine prefix: $WINEPREFIX, else ~/.wine.
std::string WinePrefix();
// True when a wineserver of this prefix runs (it would write its copy of
// the registry back over ours when it ends).
bool WineServerRunning(const std::string& prefix);

enum class TRegRoot { CurrentUser, LocalMachine };

// The registry accessor the installer and its mail-program adapters share.
// Its root and its open key are state that callers set before use, as with
// the Windows registry class. Paths that begin with "\" start at the root,
// others at the open key. Reads see the files as they are on disk; every
// write reaches its file at once.
class TRegistry {
public:
    explicit TRegistry(std::string prefix = WinePrefix());

    const std::string& Prefix() const { return Prefix_; }
    void SetRootKey(TRegRoot root);
    TRegRoot RootKey() const { return Root_; }

    // Opens key; with canCreate a missing key is made. False when it does
    // not exist (and is not made).
    bool OpenKey(const std::string& key, bool canCreate);
    // Opens key for reading only: never creates it.
    bool OpenKeyReadOnly(const std::string& key) { return OpenKey(key, false); }
    void CloseKey();
    // The open key, as a path from the root without leading backslash;
    // empty for the root itself.
    const std::string& CurrentPath() const { return Current_; }

    bool KeyExists(const std::string& key);
    std::vector<std::string> GetKeyNames();
    std::vector<std::string> GetValueNames();
    bool ValueExists(const std::string& name);
    std::optional<TRegValueData> ReadValue(const std::string& name);

    // A text value's text (REG_SZ or REG_EXPAND_SZ); empty when missing.
    // Raises ERegistryException for a value of another type.
    std::string ReadString(const std::string& name);
    // A REG_DWORD value. Raises ERegistryException when missing or of
    // another type.
    int32_t ReadInteger(const std::string& name);
    // The raw bytes of any value; empty when missing.
    std::string ReadBinaryData(const std::string& name);

    // These raise ERegistryException when the file cannot be written (for
    // instance while Wine runs in the prefix).
    void WriteString(const std::string& name, const std::string& text);
    void WriteExpandString(const std::string& name, const std::string& text);
    void WriteInteger(const std::string& name, int32_t value);
    void WriteBinaryData(const std::string& name, const std::string& bytes);
    void WriteValue(const std::string& name, const TRegValueData& value);
    bool DeleteValue(const std::string& name);
    bool DeleteKey(const std::string& key);

    // The message a refused write carries.
    std::string WineRunningText() const;

private:
    struct TLoaded {
        std::string Path;
        TRegFile File;
        bool Loaded = false;
        int64_t Stamp = -1; // modification time seen at loading
        int64_t Size = -1;
    };
    TLoaded& Current();
    std::string Resolve(const std::string& key) const;
    void Save(TLoaded& loaded);
    bool Change(TLoaded& loaded, const std::function<bool(TRegFile&)>& change);

    std::string Prefix_;
    TRegRoot Root_ = TRegRoot::CurrentUser;
    std::string Current_;
    TLoaded User_;
    TLoaded Machine_;
};
