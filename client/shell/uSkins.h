#pragma once
#include <QObject>
#include <QString>
#include <string>
#include <utility>
#include <vector>

// The look of every window: a Qt style sheet per skin, "<name>.qss" in the
// program folder's "Skins" folder, or in the "Skins" folder of the
// installed programs' shared files (/usr/share/corvessa/Skins). "Desert" is
// compiled in; it serves when no file of that name exists and whenever the
// chosen skin cannot be read.
class TSkinManager : public QObject {
    Q_OBJECT
public:
    static const char* const DefaultSkin; // "Desert"

    // The installed programs' skins folder; empty for programs that were
    // not installed under a prefix.
    static std::string InstalledSkinsFolder();

    // skinsFolder empty: "Skins" in the program folder. A skin of the
    // program folder wins over one of the same name in sharedFolder.
    explicit TSkinManager(std::string skinsFolder = "", QObject* parent = nullptr,
                          std::string sharedFolder = InstalledSkinsFolder());

    const std::string& SkinsFolder() const { return Folder_; }

    // "Desert" and every skin file of the folder, sorted, without repeats.
    std::vector<std::string> AvailableSkins() const;

    // The skin last applied; empty before the first Apply.
    const std::string& CurrentSkin() const { return Current_; }

    // Applies the named skin to the application and makes it current. A
    // name matches a file of the folder exactly or, failing that, without
    // regard to letter case; a name that matches nothing (or a file that
    // cannot be read) gives "Desert". Emits Changed when the current skin
    // becomes a different one, but not for the first Apply, which only
    // restores the saved choice. Returns the skin applied.
    std::string Apply(const std::string& name);

    // The style sheet Apply would use for name, and the skin it belongs to.
    std::string StyleSheet(const std::string& name, std::string* skin = nullptr) const;

signals:
    void Changed(const QString& skin);

private:
    // The file of the skin name: its folder and its name there; empty
    // when no folder holds it.
    std::pair<std::string, std::string> FileSkin(const std::string& name) const;
    std::vector<std::string> Folders() const;

    std::string Folder_;
    std::string SharedFolder_;
    std::string Current_;
};
