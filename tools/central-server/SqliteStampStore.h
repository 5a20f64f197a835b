#pragma once
// The embedded stamp store: one SQLite database file in WAL mode, stamps
// and waiting authorization codes both. Each change is one short
// transaction whose cost does not grow with the number of stamps kept.

#include "tools/central-server/StampStore.h"

#include <memory>

struct sqlite3;
struct sqlite3_stmt;

class TSqliteStampStore : public TStampStore {
public:
    // Opens or creates the database at path (":memory:" for one that lives
    // only as long as the object). Every change survives a crash of the
    // program at once; with durable it is also on the disk, and so survives
    // a power cut, before the call returns (one disk flush each, which costs
    // milliseconds). Raises EStampStore when the file cannot be opened or is
    // not a stamp database.
    explicit TSqliteStampStore(const std::string& path, bool durable = false);
    ~TSqliteStampStore() override;
    TSqliteStampStore(const TSqliteStampStore&) = delete;
    TSqliteStampStore& operator=(const TSqliteStampStore&) = delete;

    void Add(const std::vector<TStoredStamp>& stamps) override;
    std::optional<TStoredStamp> Find(const std::string& code) override;
    std::size_t RemoveIssuedBefore(std::int64_t time, std::size_t limit) override;
    std::size_t Count() override;

    bool AddCode(const TStoredCode& code, std::int64_t validFrom, std::size_t perRequester,
                 std::size_t total) override;
    std::optional<TStoredCode> FindCode(const std::string& code) override;
    TRedeemed Redeem(const std::string& code, std::int64_t validFrom, std::uint64_t listHash,
                     const TStoredStamp& stamp, const std::string& reply) override;
    std::size_t RemoveCodesIssuedBefore(std::int64_t time, std::size_t limit) override;
    std::size_t CodeCount() override;

private:
    class TStatement;
    class TTransaction;
    void Execute(const char* sql);
    void Close();
    void SyncCommits(bool full);
    std::size_t CodesKept();
    [[noreturn]] void Fail(const std::string& what) const;

    sqlite3* Db_ = nullptr;
    bool Durable_ = false;
    bool FullSync_ = false;
    std::unique_ptr<TStatement> Insert_, Select_, Remove_, CountAll_;
    std::unique_ptr<TStatement> InsertCode_, SelectCode_, EvictOwn_, RemoveCodes_, CodesKept_,
        ClaimCode_;
};

// Whether path holds an SQLite database (judged by its first bytes).
bool IsSqliteFile(const std::string& path);

// The store named by the --state option: an in-memory one for an empty
// name, else the database at that path. When the path holds a text state
// file of an earlier version, that file is left as it is and its stamps
// are imported once into a database beside it (path + ".sqlite"), which
// later starts then use; the imported stamps count as issued when the text
// file was last written. note tells what was done; null with error when
// nothing could be opened.
std::unique_ptr<TStampStore> OpenStateStore(const std::string& path, const std::string& host,
                                            bool durable, std::string& note, std::string& error);
