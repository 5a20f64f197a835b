/*
 * Maps a Windows path inside a Wine prefix to a host path. The drive letter picks a folder under
 * the prefix. The rest of the path is normalized lexically into components, and each component is
 * then looked up, ignoring ASCII case, in the folder built so far.
 */
#include "configure/uWinePaths.h"

#include "platform/AsciiText.h"

#include <cctype>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The entry of folder whose name is name in some letter case; name itself
// when the exact spelling exists or nothing matches.
std::string MatchEntry(const fs::path& folder, const std::string& name) {
    std::error_code ec;
    // The exact spelling is tried first, so the usual case needs no scan of the folder.
    if (fs::exists(folder / name, ec))
        return name;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string entry = it->path().filename().string();
        if (SameTextAscii(entry, name))
            return entry;
    }
    return name;
}

} // namespace

std::string WinePathToUnix(const std::string& prefix, const std::string& windowsPath) {
    const std::string path = TrimText(windowsPath);
    // The path is trimmed first; a text such as "\\server\share" or "folder\x" has no drive letter
    // and gives an empty result.
    if (path.size() < 2 || path[1] != ':' || !std::isalpha(static_cast<unsigned char>(path[0])))
        return {};
    if (path.size() > 2 && path[2] != '\\' && path[2] != '/')
        return {}; // "C:folder" is relative to the drive's current folder
    const std::string drive = std::string(1, LowerCharAscii(path[0])) + ":";
    fs::path folder = fs::path(prefix) / "dosdevices" / drive;
    std::error_code ec;
    // Only C: has the drive_c folder to turn to; any other drive without its dosdevices link keeps
    // that missing path.
    if (!fs::exists(folder, ec) && drive == "c:")
        folder = fs::path(prefix) / "drive_c";

    std::vector<std::string> parts;
    std::string part;
    // i runs up to path.size() inclusive, so the last component is flushed too. For example,
    // "C:\a\.\b\..\c" leaves parts {"a","c"}, and a ".." above the drive root is dropped.
    for (size_t i = 2; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '\\' || path[i] == '/') {
            if (part == "..") {
                if (!parts.empty())
                    parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            part.clear();
        } else {
            part += path[i];
        }
    }
    // Once a component matches nothing, the folder no longer exists, so MatchEntry keeps each
    // later component as written.
    for (const std::string& p : parts)
        folder /= MatchEntry(folder, p);
    return folder.string();
}
