#pragma once
// The shared stamp store: a PostgreSQL database that several front ends
// use at once, for the stamps and the waiting authorization codes both, so
// a STAMP may reach another front end than its AUTHORIZE and a restart
// loses no code. Each store object keeps a small pool of connections, so a
// front end serves several requests at once; a lost connection is made
// again when next needed.

#include "tools/central-server/StampStore.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

class TPostgresStampStore : public TStampStore {
public:
    // conninfo is a libpq connection string ("host=db1 dbname=stamps") or
    // URI ("postgresql://db1/stamps"). The first connection is made here,
    // and the tables are created, or brought to this version, by whichever
    // front end comes first; the others at most connections, as calls need
    // them. Raises EStampStore when the database cannot be reached or holds
    // the tables of a newer version.
    explicit TPostgresStampStore(const std::string& conninfo, std::size_t connections = 4);
    ~TPostgresStampStore() override;
    TPostgresStampStore(const TPostgresStampStore&) = delete;
    TPostgresStampStore& operator=(const TPostgresStampStore&) = delete;

    void Add(const std::vector<TStoredStamp>& stamps) override;
    std::optional<TStoredStamp> Find(const std::string& code) override;
    // Only one front end at a time removes expired stamps or codes: while
    // another does, this removes nothing and answers 0.
    std::size_t RemoveIssuedBefore(std::int64_t time, std::size_t limit) override;
    std::size_t Count() override;

    bool AddCode(const TStoredCode& code, std::int64_t validFrom, std::size_t perRequester,
                 std::size_t total) override;
    std::optional<TStoredCode> FindCode(const std::string& code) override;
    TRedeemed Redeem(const std::string& code, std::int64_t validFrom, std::uint64_t listHash,
                     const TStoredStamp& stamp, const std::string& reply) override;
    std::size_t RemoveCodesIssuedBefore(std::int64_t time, std::size_t limit) override;
    std::size_t CodeCount() override;

    std::size_t Concurrency() const override { return Pool_.size(); }

    // "database NAME on HOST:PORT", never the password.
    std::string Description() const { return Description_; }

    // The version of the tables this program makes and understands.
    static constexpr int kSchemaVersion = 1;
    // The advisory lock the purge runs under ((kLockClass, kPurgeLock)), for
    // an administrator who wants to hold the purge off.
    static constexpr int kLockClass = 0x436f7276; // "Corv"
    static constexpr int kMigrateLock = 1;
    static constexpr int kPurgeLock = 2;

private:
    class TConnection;
    class TLease;
    TLease Acquire();
    void Release(TConnection* connection);
    // The number the prepared statement answers (a count; never below 0).
    std::size_t CountOf(const char* statement, const std::vector<std::string>& args);

    std::string ConnInfo_;
    std::string Description_;
    std::vector<std::unique_ptr<TConnection>> Pool_;
    std::mutex Mutex_;
    std::condition_variable Freed_;
    std::vector<TConnection*> Idle_;
};

// Whether text names a PostgreSQL database for --store: a URI
// (postgresql:// or postgres://) or a libpq connection string (key=value).
bool IsPostgresConnInfo(const std::string& text);
