/*
 * Finds the processes of the supported mail programs by reading /proc, turns them into list items
 * and asks chosen ones to end. ListProcesses gathers every process with its owner, names and
 * command line; ListRunningPrograms matches those against the installers' process names and merges
 * them into one item per program; StopProcesses sends SIGTERM to the pids an item carries.
 * TUnattendedRunningCheck runs the first two in a row and turns the result into a refusal text.
 */
#include "configure/uRunningPrograms.h"

#include "platform/AsciiText.h"
#include "platform/AtomicFile.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string BaseName(const std::string& path) {
    size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// At most 50 characters, as the list shows them.
std::string Cut50(const std::string& text) {
    return text.size() > 50 ? text.substr(0, 50) : text;
}

} // namespace

std::vector<TProcessInfo> ListProcesses() {
    std::vector<TProcessInfo> list;
    // When /proc cannot be opened the list is simply empty, so callers see no running programs.
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return list;
    while (dirent* entry = ::readdir(proc)) {
        // Only all-digit entries are processes; others such as "self" or "sys" are skipped.
        if (!std::all_of(entry->d_name, entry->d_name + std::strlen(entry->d_name),
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            continue;
        std::string dir = std::string("/proc/") + entry->d_name;
        struct stat st {};
        // The owner of the /proc/<pid> folder gives the process's user; a process that ended
        // meanwhile fails here and is left out.
        if (::stat(dir.c_str(), &st) != 0)
            continue;
        TProcessInfo info;
        info.Pid = static_cast<pid_t>(std::stol(entry->d_name));
        info.Uid = st.st_uid;
        std::string comm, cmdline;
        ReadWholeFile(dir + "/comm", comm);
        ReadWholeFile(dir + "/cmdline", cmdline);
        info.ShortName = TrimText(comm);
        // The command line holds NUL-separated arguments, so argv[0] runs up to the first NUL.
        std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
        // An empty command line (as kernel threads have) falls back to the kernel's name;
        // "/usr/bin/thunderbird" gives "thunderbird".
        info.Name = argv0.empty() ? info.ShortName : BaseName(argv0);
        // The NULs become blanks, and a trailing one is removed by the trim.
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        info.CommandLine = TrimText(cmdline);
        list.push_back(std::move(info));
    }
    ::closedir(proc);
    return list;
}

std::vector<TRunningItem> ListRunningPrograms(const std::vector<TInstallers>& installers,
                                              const std::vector<TProcessInfo>& processes,
                                              bool viewRaw) {
    std::vector<TRunningItem> items;
    const uid_t me = ::getuid();
    for (const TProcessInfo& p : processes) {
        if (viewRaw) {
            // The raw view lists every process of every user, each with its own pid, and nothing
            // is merged.
            items.push_back({Cut50(p.Name) + ": " + Cut50(p.CommandLine), {p.Pid}});
            continue;
        }
        // Another user's programs keep their own settings, not this user's.
        if (p.Uid != me)
            continue;
        auto named = [&](const TInstallers& e) {
            return std::any_of(e.ProcessNames.begin(), e.ProcessNames.end(),
                               [&](const std::string& n) {
                                   return SameTextAscii(n, p.Name) || SameTextAscii(n, p.ShortName);
                               });
        };
        // Only the first entry whose names match counts, by file name or kernel name, ASCII case
        // ignored.
        auto entry = std::find_if(installers.begin(), installers.end(), named);
        if (entry == installers.end() || entry->CloseMode == cmNotListed)
            continue;
        std::string text = entry->Vendor + ": " + entry->ProgramName;
        // Several processes of one program (two "thunderbird" processes, say) share one item,
        // which then holds both pids.
        auto item = std::find_if(items.begin(), items.end(), [&](const TRunningItem& i) {
            return SameTextAscii(i.Text, text);
        });
        if (item == items.end()) {
            items.push_back({text, {}});
            item = items.end() - 1;
        }
        // Items of any other close mode keep no pids, which marks them as not stoppable.
        if (entry->CloseMode == cmAskToQuit)
            item->Pids.push_back(p.Pid);
    }
    // A stable sort keeps equal texts, such as raw lines of the same program, in process order.
    std::stable_sort(items.begin(), items.end(), [](const TRunningItem& a, const TRunningItem& b) {
        return CompareTextAscii(a.Text, b.Text) < 0;
    });
    return items;
}

int StopProcesses(const std::vector<pid_t>& pids) {
    int asked = 0;
    const uid_t me = ::getuid();
    for (pid_t pid : pids) {
        struct stat st {};
        std::string dir = "/proc/" + std::to_string(pid);
        // Pid 1, the installer itself, vanished processes and other users' processes are never
        // signalled.
        if (pid <= 1 || pid == ::getpid() || ::stat(dir.c_str(), &st) != 0 || st.st_uid != me)
            continue;
        if (::kill(pid, SIGTERM) == 0)
            ++asked;
    }
    return asked;
}

std::string CannotStopText(const std::string& itemText) {
    return itemText + " can't be shut down automatically. \r\n" +
           "You must close it manually before installing/uninstalling Corvessa.\r\n" +
           "You can do that now if you wish.";
}

bool TUnattendedRunningCheck::CheckRunningPrograms() {
    Reason_.clear();
    // With ViewRaw_ every process is listed, so the check refuses whenever any process shows.
    for (const TRunningItem& item : ListRunningPrograms(Installers_, ListProcesses(), ViewRaw_))
        Reason_ += (Reason_.empty() ? "" : ", ") + item.Text;
    return Reason_.empty();
}
