/*
 * Works out the programs' data folder and runtime folder from environment variables, the
 * executable's location and the filesystem. RuntimeFolder takes $CORVESSA_RUNTIME_DIR, then
 * $XDG_RUNTIME_DIR/corvessa, then a fallback under $TMPDIR or /tmp. ChooseFallback picks that
 * fallback once per process and caches it together with its note or error. PrepareRuntimeFolder
 * calls setenv, so it must run before other threads; it hands a fallback folder on to child
 * processes through $CORVESSA_RUNTIME_DIR.
 */
#include "platform/AppFolder.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string EnvOrEmpty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// $XDG_RUNTIME_DIR/corvessa when the desktop gives a runtime folder.
std::string XdgRuntimeFolder() {
    std::string xdg = EnvOrEmpty("XDG_RUNTIME_DIR");
    // A runtime folder the user cannot write into is passed over, and the fallback is taken
    // instead.
    if (xdg.empty() || access(xdg.c_str(), W_OK) != 0)
        return {};
    return JoinPath(xdg, "corvessa");
}

std::string HomeFolder() {
    std::string home = EnvOrEmpty("HOME");
    // With $HOME unset or empty, AppFolder's default folder ends up under /tmp/.local/share.
    return home.empty() ? std::string("/tmp") : home;
}

// Creates a missing folder (and its parents); the folder itself is made
// private. With forcePrivate an existing one is closed to others too.
void EnsureFolder(const std::string& path, bool forcePrivate) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        if (forcePrivate)
            fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
        return;
    }
    fs::path parent = fs::path(path).parent_path();
    if (!parent.empty())
        fs::create_directories(parent, ec);
    // mkdir's 0700 is reduced by the umask, so chmod restores it when this call made the folder.
    // With forcePrivate, chmod also runs when mkdir failed, for instance because another process
    // made the folder meanwhile.
    if (::mkdir(path.c_str(), 0700) == 0 || forcePrivate)
        ::chmod(path.c_str(), 0700);
}

struct TFallback {
    std::string Folder, Note, Error;
};

std::string OctalMode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// What makes the fallback folder unsafe to use; empty when it is fine.
std::string FallbackProblem(const std::string& path) {
    struct stat st {};
    // lstat, not stat, so a symbolic link at the path is reported as a link rather than followed.
    if (::lstat(path.c_str(), &st) != 0)
        return std::strerror(errno);
    if (S_ISLNK(st.st_mode))
        return "it is a symbolic link";
    if (!S_ISDIR(st.st_mode))
        return "it is not a folder";
    if (st.st_uid != ::getuid())
        return "it belongs to user " + std::to_string(st.st_uid);
    // Only the nine permission bits are compared, so any group or other access fails the check.
    // OctalMode shows four digits, for example "0755".
    if ((st.st_mode & 0777) != 0700)
        return "its mode is " + OctalMode(st.st_mode) + ", not 0700";
    return {};
}

TFallback ChooseFallback() {
    std::string base = EnvOrEmpty("TMPDIR");
    // Trailing slashes are dropped, but a lone "/" stays, so TMPDIR="/" gives "/corvessa-<uid>".
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    if (base.empty())
        base = "/tmp";
    const std::string path = JoinPath(base, "corvessa-" + std::to_string(::getuid()));
    TFallback f;
    std::string problem;
    if (::mkdir(path.c_str(), 0700) == 0) {
        ::chmod(path.c_str(), 0700);
        f.Folder = path;
        return f;
    }
    // EEXIST means something is already there, so it is inspected; any other mkdir error is itself
    // the problem.
    problem = errno == EEXIST ? FallbackProblem(path) : std::string(std::strerror(errno));
    if (problem.empty()) {
        f.Folder = path;
        return f;
    }
    // mkdtemp replaces the six X's and creates the folder with mode 0700, owned by the user.
    std::string fresh = path + "-XXXXXX";
    if (!::mkdtemp(fresh.data())) {
        f.Error = "Cannot use the runtime folder " + path + " (" + problem +
                  ") nor create a private one beside it: " + std::strerror(errno);
        return f;
    }
    f.Folder = fresh;
    f.Note = "The runtime folder " + path + " is not safe to use (" + problem +
             "); this run uses " + fresh + " instead";
    return f;
}

std::once_flag FallbackOnce;
std::atomic<bool> FallbackChosen{false};
TFallback Fallback;

const TFallback& TheFallback() {
    // call_once makes the choice once even when threads race. FallbackChosen is stored after
    // Fallback is assigned, so a reader that sees it true sees the finished result.
    std::call_once(FallbackOnce, [] {
        Fallback = ChooseFallback();
        FallbackChosen = true;
    });
    return Fallback;
}

bool FallbackInUse() {
    // True only when neither environment source gives a folder, the same test RuntimeFolder makes
    // before it takes the fallback.
    return EnvOrEmpty("CORVESSA_RUNTIME_DIR").empty() && XdgRuntimeFolder().empty();
}

} // namespace

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty())
        return name;
    if (folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

std::string PathInFolder(const std::string& folder, const std::string& path) {
    if (path.empty() || path.front() == '/')
        return path;
    return JoinPath(folder, path);
}

std::string ExecutableFolder() {
    std::error_code ec;
    // When /proc/self/exe cannot be read, the current folder is used instead.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return fs::current_path(ec).string();
    return exe.parent_path().string();
}

std::string SiblingProgram(const std::string& name) {
    return JoinPath(ExecutableFolder(), name);
}

std::string InstalledDataFolder(const std::string& programFolder) {
    std::string folder = programFolder;
    // Trailing slashes are removed so that "/usr/bin/" still has "bin" as its file name;
    // "/usr/bin" gives "/usr/share/corvessa" when that folder exists.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    const fs::path bin(folder);
    if (bin.filename() != "bin")
        return {};
    const fs::path data = bin.parent_path() / "share" / "corvessa";
    std::error_code ec;
    return fs::is_directory(data, ec) ? data.string() : std::string();
}

bool IsInstalledProgramFolder(const std::string& programFolder) {
    return !InstalledDataFolder(programFolder).empty();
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
    // A writable executable folder is used only outside an installed prefix, so a package's bin
    // folder never receives data, even when the program runs as root.
    if (access(exeFolder.c_str(), W_OK) == 0 && !IsInstalledProgramFolder(exeFolder))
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
    if (folder.empty())
        folder = XdgRuntimeFolder();
    // The fallback gets no EnsureFolder: ChooseFallback has already made or checked it, and an
    // empty Folder means it failed.
    if (folder.empty())
        return TheFallback().Folder;
    EnsureFolder(folder, true);
    return folder;
}

// Once PrepareRuntimeFolder has handed the chosen fallback on in
// $CORVESSA_RUNTIME_DIR, the choice made in this process still tells.
std::string RuntimeFolderNote() {
    return FallbackChosen ? Fallback.Note : std::string();
}

std::string RuntimeFolderError() {
    return FallbackChosen ? Fallback.Error : std::string();
}

bool PrepareRuntimeFolder(std::string& error) {
    // Read before RuntimeFolder is called, because only a fallback folder has to be exported to
    // child programs.
    const bool fallback = FallbackInUse();
    const std::string folder = RuntimeFolder();
    if (folder.empty()) {
        error = RuntimeFolderError();
        return false;
    }
    // The programs started from here use the same folder, even a fresh one
    // that they could not find by themselves.
    if (fallback)
        ::setenv("CORVESSA_RUNTIME_DIR", folder.c_str(), 1);
    // An unset or empty $XDG_RUNTIME_DIR gets the chosen folder, so Qt finds a runtime folder of
    // the user's own.
    if (EnvOrEmpty("XDG_RUNTIME_DIR").empty())
        ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    return true;
}
