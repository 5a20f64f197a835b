#include "platform/AppFolder.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string EnvOrEmpty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string HomeFolder() {
    std::string home = EnvOrEmpty("HOME");
    return home.empty() ? std::string("/tmp") : home;
}

void EnsureFolder(const std::string& path, bool privateMode) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (privateMode)
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
}

} // namespace

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty())
        return name;
    if (folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

std::string ExecutableFolder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return fs::current_path(ec).string();
    return exe.parent_path().string();
}

std::string SiblingProgram(const std::string& name) {
    return JoinPath(ExecutableFolder(), name);
}

std::string AppFolder() {
    std::string home = EnvOrEmpty("CORVESSA_HOME");
    if (!home.empty()) {
        while (home.size() > 1 && home.back() == '/')
            home.pop_back();
        EnsureFolder(home, false);
        return home;
    }
    std::string exeFolder = ExecutableFolder();
    if (access(exeFolder.c_str(), W_OK) == 0)
        return exeFolder;
    std::string data = EnvOrEmpty("XDG_DATA_HOME");
    if (data.empty())
        data = JoinPath(HomeFolder(), ".local/share");
    std::string folder = JoinPath(data, "corvessa");
    EnsureFolder(folder, false);
    return folder;
}

std::string RuntimeFolder() {
    std::string folder = EnvOrEmpty("CORVESSA_RUNTIME_DIR");
    if (folder.empty()) {
        std::string xdg = EnvOrEmpty("XDG_RUNTIME_DIR");
        if (!xdg.empty() && access(xdg.c_str(), W_OK) == 0)
            folder = JoinPath(xdg, "corvessa");
        else
            folder = "/tmp/corvessa-" + std::to_string(getuid());
    }
    EnsureFolder(folder, true);
    return folder;
}
