/*
 * Turns a skin name into a Qt style sheet and applies it to the running application. FileSkin
 * looks in the program folder's skins folder before the shared one, StyleSheet reads the file it
 * found, and every failure along the way falls back to the Desert sheet compiled into the
 * resources. Apply keeps the skin it resolved in Current_, which decides whether Changed is
 * emitted next time.
 */
#include "client/shell/uSkins.h"

#include "client/shell/uResources.h"
#include "platform/AppFolder.h"
#include "platform/AtomicFile.h"
#include "shared/uRZUtil.h"

#include <QApplication>
#include <QFile>
#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

const char* const TSkinManager::DefaultSkin = "Desert";

namespace {

const char* const SkinExtension = ".qss";

std::string BuiltInDesert() {
    InitTrayResources();
    QFile file(":/skins/Desert.qss");
    // An unreadable resource gives an empty sheet, and setting an empty sheet leaves the
    // application with Qt's default look.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().toStdString();
}

} // namespace

std::string TSkinManager::InstalledSkinsFolder() {
    const std::string shared = InstalledDataFolder();
    return shared.empty() ? std::string() : JoinPath(shared, "Skins");
}

TSkinManager::TSkinManager(std::string skinsFolder, QObject* parent, std::string sharedFolder)
    : QObject(parent),
      Folder_(skinsFolder.empty() ? JoinPath(AppFolder(), "Skins") : std::move(skinsFolder)),
      SharedFolder_(std::move(sharedFolder)) {}

std::vector<std::string> TSkinManager::Folders() const {
    std::vector<std::string> folders{Folder_};
    // The shared folder is left out when it is empty or is the same path as Folder_, so no folder
    // is scanned twice.
    if (!SharedFolder_.empty() && SharedFolder_ != Folder_)
        folders.push_back(SharedFolder_);
    return folders;
}

std::vector<std::string> TSkinManager::AvailableSkins() const {
    // Desert is listed even when no folder holds a file for it, because the built-in sheet stands
    // in for it.
    std::vector<std::string> names{DefaultSkin};
    for (const std::string& folder : Folders()) {
        std::error_code ec;
        // An error opening or walking a folder ends that folder's scan quietly, so a missing
        // folder adds no names.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path& path = it->path();
            if (path.extension() == SkinExtension && it->is_regular_file(ec))
                names.push_back(path.stem().string());
        }
    }
    // Sorting without regard to case puts names that differ only in case next to each other, and
    // unique keeps the first of each run. stable_sort keeps the earlier one: the built-in Desert
    // ahead of a "desert.qss", and a program-folder file ahead of a shared one. For example,
    // {"Desert","Ocean","desert","ocean"} becomes {"Desert","Ocean"}.
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return CompareTextAscii(a, b) < 0;
    });
    names.erase(
        std::unique(names.begin(), names.end(),
                    [](const std::string& a, const std::string& b) { return SameTextAscii(a, b); }),
        names.end());
    return names;
}

std::pair<std::string, std::string> TSkinManager::FileSkin(const std::string& name) const {
    // Only names a folder really holds are used, so a name from the
    // settings file can never reach a path outside the folders.
    for (const std::string& folder : Folders()) {
        std::string found;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path& path = it->path();
            if (path.extension() != SkinExtension || !it->is_regular_file(ec))
                continue;
            std::string stem = path.stem().string();
            if (stem == name)
                return {folder, stem};
            // An exact-case match returns at once. Otherwise the first case-insensitive match in
            // directory order is kept and used only after the whole folder is scanned, before the
            // next folder is tried. For "ocean", an "Ocean.qss" in the program folder wins over an
            // "ocean.qss" in the shared folder.
            if (found.empty() && SameTextAscii(stem, name))
                found = stem;
        }
        if (!found.empty())
            return {folder, found};
    }
    return {};
}

std::string TSkinManager::StyleSheet(const std::string& name, std::string* skin) const {
    const auto [folder, file] =
        name.empty() ? std::pair<std::string, std::string>() : FileSkin(name);
    std::string sheet;
    // A file that was found but cannot be read also gives Desert, reported through skin as
    // DefaultSkin.
    if (!file.empty() && ReadWholeFile(JoinPath(folder, file + SkinExtension), sheet)) {
        if (skin)
            *skin = file;
        return sheet;
    }
    if (skin)
        *skin = DefaultSkin;
    return BuiltInDesert();
}

std::string TSkinManager::Apply(const std::string& name) {
    std::string skin;
    std::string sheet = StyleSheet(name, &skin);
    // Only a QApplication carries style sheets. Under a plain QCoreApplication the skin is still
    // resolved and made current, but nothing is applied.
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
        app->setStyleSheet(QString::fromUtf8(sheet.data(), static_cast<int>(sheet.size())));
    // The comparison uses the resolved name, so asking for "ocean" while "Ocean" is current emits
    // nothing.
    bool changed = !Current_.empty() && Current_ != skin;
    Current_ = skin;
    if (changed)
        emit Changed(QString::fromStdString(skin));
    return skin;
}
