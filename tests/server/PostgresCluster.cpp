/*
 * Builds a disposable PostgreSQL cluster for tests. The constructor finds initdb and pg_ctl, picks
 * an unprivileged owner when running as root, makes a temporary folder, runs initdb into its data
 * subfolder, appends loopback-only settings to postgresql.conf and starts the server. Run is the
 * one path for launching the PostgreSQL programs: it forks a child that writes into a log file in
 * the folder, and Log reads those files back into exception texts. Start and Stop keep Running_,
 * which the destructor checks before an immediate shutdown and the removal of the folder.
 * ConnInfo, NewDatabase and Query reach the server through libpq over TCP on Port_.
 */
#include "tests/server/PostgresCluster.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed unchanged to execve, so the PostgreSQL programs inherit the test's whole environment.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// access checks with the real user and group ids, not the effective ones.
bool Executable(const fs::path& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

// The folder of initdb and pg_ctl, or "".
std::string FindBinDir() {
    // A set variable overrides the whole search: if either program is missing there, the result is
    // "" with no fallback to the other places.
    if (const char* given = std::getenv("CORVESSA_PG_BINDIR"); given && *given)
        return Executable(fs::path(given) / "initdb") && Executable(fs::path(given) / "pg_ctl")
                   ? given
                   : "";
    // Debian keeps each major version's programs apart; the newest wins.
    std::vector<std::pair<int, std::string>> found;
    std::error_code error;
    // A missing /usr/lib/postgresql sets error instead of throwing, so the loop just runs zero
    // times.
    for (const fs::directory_entry& entry : fs::directory_iterator("/usr/lib/postgresql", error)) {
        const fs::path bin = entry.path() / "bin";
        const std::string name = entry.path().filename().string();
        // Only folders named by digits and dots count; atoi keeps the leading number, so "16"
        // ranks as 16 and "9.6" as 9.
        if (Executable(bin / "initdb") && Executable(bin / "pg_ctl") &&
            name.find_first_not_of("0123456789.") == std::string::npos)
            found.emplace_back(std::atoi(name.c_str()), bin.string());
    }
    // Pairs compare by major number first, then by path string, so the highest major version is
    // chosen.
    if (!found.empty())
        return std::max_element(found.begin(), found.end())->second;
    const char* path = std::getenv("PATH");
    // PATH is split on ':'; empty entries are skipped rather than read as the current folder.
    std::istringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');)
        if (!folder.empty() && Executable(fs::path(folder) / "initdb") &&
            Executable(fs::path(folder) / "pg_ctl"))
            return folder;
    return "";
}

int FreeTcpPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // sin_port is in network byte order, hence ntohs.
    return ntohs(address.sin_port);
}

} // namespace

TPostgresCluster::TPostgresCluster(bool fast) {
    BinDir_ = FindBinDir();
    if (BinDir_.empty()) {
        Missing_ = "PostgreSQL is not installed: no initdb and pg_ctl in CORVESSA_PG_BINDIR, "
                   "/usr/lib/postgresql/*/bin or on PATH (Debian package postgresql; "
                   "scripts/test.sh installs it)";
        return;
    }
    // PostgreSQL refuses to start under root, so with effective uid 0 the programs run as
    // "postgres", else "nobody"; Run applies Uid_ and Gid_ in each child.
    if (::geteuid() == 0) {
        const passwd* owner = ::getpwnam("postgres");
        if (!owner)
            owner = ::getpwnam("nobody");
        if (!owner) {
            Missing_ = "PostgreSQL refuses to run as root, and there is no user \"postgres\" or "
                       "\"nobody\" to run it as";
            return;
        }
        SwitchUser_ = true;
        Uid_ = owner->pw_uid;
        Gid_ = owner->pw_gid;
    }
    // mkdtemp fills in the XXXXXX in place and creates the folder with mode 0700, so only its
    // owner can use it; the chown below gives it to the switched-to user.
    char folder[] = "/tmp/corvessa-pg-XXXXXX";
    if (!::mkdtemp(folder))
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    Folder_ = folder;
    if (SwitchUser_ && ::chown(Folder_.c_str(), Uid_, Gid_) != 0)
        throw std::runtime_error("chown " + Folder_ + ": " + std::strerror(errno));

    // Trust authentication with superuser corvessa matches ConnInfo, which sends no password;
    // --no-sync skips flushing the new files to disk.
    if (Run({BinDir_ + "/initdb", "-D", Folder_ + "/data", "-A", "trust", "-U", "corvessa",
             "--no-locale", "-E", "UTF8", "--no-sync"},
            Folder_ + "/initdb.log") != 0)
        throw std::runtime_error("initdb failed:\n" + Log("initdb.log"));
    // Appending keeps initdb's file and adds these lines after its defaults, and PostgreSQL takes
    // the last setting of a parameter; the socket folder is this cluster's own temporary folder.
    std::ofstream conf(Folder_ + "/data/postgresql.conf", std::ios::app);
    conf << "\nlisten_addresses = '127.0.0.1'\n"
         << "unix_socket_directories = '" << Folder_ << "'\n"
         << "max_connections = 60\n"
         << "shared_buffers = 32MB\n";
    if (fast)
        conf << "fsync = off\nfull_page_writes = off\n";
    // Closed before Start so pg_ctl finds the complete settings on disk.
    conf.close();
    Start();
}

// Immediate mode skips the shutdown checkpoint, as the data folder is deleted right after; the
// exit status is ignored.
TPostgresCluster::~TPostgresCluster() {
    if (Running_)
        Run({BinDir_ + "/pg_ctl", "-D", Folder_ + "/data", "-m", "immediate", "-w", "stop"},
            Folder_ + "/pg_ctl.log");
    // Folder_ stays empty when the constructor returned early for a missing installation, so
    // nothing is removed then.
    if (!Folder_.empty()) {
        std::error_code ignored;
        fs::remove_all(Folder_, ignored);
    }
}

// Reads a whole log file from the cluster folder; a file that cannot be opened gives "".
std::string TPostgresCluster::Log(const std::string& file) const {
    std::ifstream in(Folder_ + "/" + file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The argv pointers point into args, which outlives execve; argv[0] must be a full path because
// execve does no PATH search.
int TPostgresCluster::Run(const std::vector<std::string>& args, const std::string& output) const {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // O_CLOEXEC keeps this descriptor out of the executed program; the dup2 copies on stdout and
    // stderr do not carry the flag and stay open.
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        throw std::runtime_error(output + ": " + std::strerror(errno));
    if (SwitchUser_ && ::fchown(out, Uid_, Gid_) != 0) {
        ::close(out);
        throw std::runtime_error("fchown " + output + ": " + std::strerror(errno));
    }
    // Everything the child needs is made before the fork: after it, only
    // calls that are safe in a copy of a threaded process.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        // setgroups drops root's supplementary groups first, because after setuid the process can
        // no longer change groups; 126 marks a failed switch or chdir, 127 a failed execve, and
        // the caller sees both as a nonzero status.
        if (SwitchUser_ &&
            (::setgroups(0, nullptr) != 0 || ::setgid(Gid_) != 0 || ::setuid(Uid_) != 0))
            ::_exit(126);
        if (::chdir(Folder_.c_str()) != 0)
            ::_exit(126);
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    ::close(out);
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    int status = 0;
    // waitpid is restarted when a signal interrupts it; a child ended by a signal yields -1.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void TPostgresCluster::Start() {
    if (Running_)
        return;
    // Another test may take a free port between the look and the start.
    for (int attempt = 0;; ++attempt) {
        // The first attempt keeps an already chosen port, so a Start after Stop reuses it and
        // earlier ConnInfo strings stay valid; retries pick a new port, and attempts 0, 1 and 2
        // give three tries in all.
        if (Port_ == 0 || attempt > 0)
            Port_ = FreeTcpPort();
        // -w waits up to 120 seconds for the server to accept connections; -o hands the port
        // option to the server itself.
        if (Run({BinDir_ + "/pg_ctl", "-D", Folder_ + "/data", "-l", Folder_ + "/server.log", "-w",
                 "-t", "120", "-o", "-p " + std::to_string(Port_), "start"},
                Folder_ + "/pg_ctl.log") == 0) {
            Running_ = true;
            return;
        }
        // pg_ctl.log holds only the last attempt, since Run truncates it each time.
        if (attempt == 2)
            throw std::runtime_error("the PostgreSQL server did not start:\n" + Log("pg_ctl.log") +
                                     Log("server.log"));
    }
}

void TPostgresCluster::Stop() {
    if (!Running_)
        return;
    // Cleared before stopping, so after a failed stop the destructor does not run pg_ctl stop
    // again.
    Running_ = false;
    if (Run({BinDir_ + "/pg_ctl", "-D", Folder_ + "/data", "-m", "fast", "-w", "stop"},
            Folder_ + "/pg_ctl.log") != 0)
        throw std::runtime_error("the PostgreSQL server did not stop:\n" + Log("pg_ctl.log"));
}

// A function-local static, built on the first call (once, even with concurrent callers) and
// destroyed at program exit, when its destructor stops the server and deletes the folder.
TPostgresCluster& TPostgresCluster::Shared() {
    static TPostgresCluster cluster;
    return cluster;
}

std::string TPostgresCluster::ConnInfo(const std::string& database) const {
    return "host=127.0.0.1 port=" + std::to_string(Port_) + " user=corvessa dbname=" + database;
}

std::string TPostgresCluster::NewDatabase() {
    // Names come from a per-object counter, corvessa_1, corvessa_2 and so on; CREATE DATABASE runs
    // over a connection to the default database, and the returned string names the new one.
    const std::string name = "corvessa_" + std::to_string(++Databases_);
    Query(ConnInfo(), "CREATE DATABASE " + name);
    return ConnInfo(name);
}

std::string TPostgresCluster::Query(const std::string& conninfo, const std::string& sql) {
    // Each call opens its own connection and finishes it before returning; PQconnectdb returns an
    // object even on failure, which PQfinish still has to release.
    PGconn* conn = PQconnectdb(conninfo.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        const std::string reason = PQerrorMessage(conn);
        PQfinish(conn);
        throw std::runtime_error("cannot connect: " + reason);
    }
    PGresult* result = PQexec(conn, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    std::string value;
    std::string reason;
    // The error text is copied before PQclear frees the result and thrown only after both handles
    // are released; a command that returns no rows gives "".
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        reason = PQresultErrorMessage(result);
    else if (PQntuples(result) > 0 && PQnfields(result) > 0)
        value = PQgetvalue(result, 0, 0);
    PQclear(result);
    PQfinish(conn);
    if (!reason.empty())
        throw std::runtime_error(sql + ": " + reason);
    return value;
}
