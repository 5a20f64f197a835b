#pragma once
// A throw-away PostgreSQL cluster (Debian's postgresql package) for the
// tests and benchmarks of the shared stamp store: made with initdb in a
// temporary folder, served by pg_ctl on a free loopback port, removed at
// the end. As root, PostgreSQL runs as the user "postgres" (or "nobody"),
// since it refuses to run as root.

#include <string>
#include <sys/types.h>
#include <vector>

class TPostgresCluster {
public:
    // Finds PostgreSQL's programs (CORVESSA_PG_BINDIR, else the newest
    // /usr/lib/postgresql/*/bin, else initdb on PATH); without them
    // Available() is false and Missing() says why. Otherwise makes and
    // starts the cluster, and throws std::runtime_error with initdb's or the
    // server's log when that fails. fast: no disk flushes (a crash of the
    // machine loses the cluster, which a test never needs).
    explicit TPostgresCluster(bool fast = true);
    ~TPostgresCluster();
    TPostgresCluster(const TPostgresCluster&) = delete;
    TPostgresCluster& operator=(const TPostgresCluster&) = delete;

    bool Available() const { return Missing_.empty(); }
    const std::string& Missing() const { return Missing_; }
    int Port() const { return Port_; }

    // A libpq connection string for database: TCP on loopback, the
    // superuser "corvessa", no password.
    std::string ConnInfo(const std::string& database = "postgres") const;
    // A fresh empty database; its connection string.
    std::string NewDatabase();
    // Runs the test's own sql in the database of conninfo; the first value
    // of the first row ("" when none). Throws std::runtime_error on failure.
    static std::string Query(const std::string& conninfo, const std::string& sql);

    // The cluster of this test program, made at its first use and removed
    // at the program's end.
    static TPostgresCluster& Shared();

    // A fast shutdown (connections are ended) and a start on the same port;
    // each does nothing when the server is down or up already.
    void Stop();
    void Start();

private:
    // Runs a PostgreSQL program as the cluster's owner, its output into
    // the file output; the exit status.
    int Run(const std::vector<std::string>& args, const std::string& output) const;
    std::string Log(const std::string& file) const;

    std::string BinDir_;
    std::string Missing_;
    std::string Folder_;
    bool SwitchUser_ = false;
    uid_t Uid_ = 0;
    gid_t Gid_ = 0;
    int Port_ = 0;
    int Databases_ = 0;
    bool Running_ = false;
};
