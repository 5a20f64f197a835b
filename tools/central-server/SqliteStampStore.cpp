#include "tools/central-server/SqliteStampStore.h"

#include "platform/AtomicFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Version 1 of the layout. The code index answers VALIDATE, the index on
// the issue time lets the purge find expired stamps without a full scan.
// The codes came later, in tables an older server leaves alone, so the
// version stays: that server still serves the stamps of this file. Their
// number is kept by triggers, so the cap on waiting codes needs no count
// of the table at every AUTHORIZE; a code's rowid tells its requester's
// oldest.
constexpr int kSchemaVersion = 1;
constexpr const char* kSchema =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS stamps ("
    " code TEXT NOT NULL UNIQUE,"
    " host TEXT NOT NULL,"
    " sender TEXT NOT NULL,"
    " recipients TEXT NOT NULL,"
    " issued INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS stamps_by_issued ON stamps (issued);"
    "CREATE TABLE IF NOT EXISTS codes ("
    " code TEXT NOT NULL UNIQUE,"
    " requester TEXT NOT NULL,"
    " issued INTEGER NOT NULL,"
    " list_hash INTEGER,"
    " reply TEXT);"
    "CREATE INDEX IF NOT EXISTS codes_by_requester ON codes (requester);"
    "CREATE INDEX IF NOT EXISTS codes_by_issued ON codes (issued);"
    "CREATE TABLE IF NOT EXISTS code_count (n INTEGER NOT NULL);"
    "INSERT INTO code_count SELECT count(*) FROM codes"
    " WHERE NOT EXISTS (SELECT 1 FROM code_count);"
    "CREATE TRIGGER IF NOT EXISTS codes_added AFTER INSERT ON codes"
    " BEGIN UPDATE code_count SET n = n + 1; END;"
    "CREATE TRIGGER IF NOT EXISTS codes_removed AFTER DELETE ON codes"
    " BEGIN UPDATE code_count SET n = n - 1; END;"
    "COMMIT;";

// Expired codes removed at most by one AUTHORIZE that finds the store full.
constexpr std::int64_t kSweepBatch = 1000;

// A busy reader (the sqlite3 shell of an administrator) is waited for
// rather than failed.
constexpr int kBusyTimeoutMs = 5000;

std::string ColumnText(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
                : std::string();
}

} // namespace

// One prepared statement, reset after every use so it holds no lock.
class TSqliteStampStore::TStatement {
public:
    TStatement(const TSqliteStampStore& store, const char* sql) : Store_(store) {
        if (sqlite3_prepare_v2(store.Db_, sql, -1, &Handle_, nullptr) != SQLITE_OK)
            Store_.Fail("not a stamp database");
    }
    ~TStatement() { sqlite3_finalize(Handle_); }
    TStatement(const TStatement&) = delete;
    TStatement& operator=(const TStatement&) = delete;

    void Bind(int index, const std::string& text) {
        Check(sqlite3_bind_text(Handle_, index, text.data(), static_cast<int>(text.size()),
                                SQLITE_TRANSIENT));
    }
    void Bind(int index, std::int64_t value) { Check(sqlite3_bind_int64(Handle_, index, value)); }
    // True while a row is there to read.
    bool Step() {
        int rc = sqlite3_step(Handle_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE) {
            std::string reason = sqlite3_errmsg(Store_.Db_);
            sqlite3_reset(Handle_);
            throw EStampStore(reason);
        }
        return false;
    }
    void Reset() {
        sqlite3_reset(Handle_);
        sqlite3_clear_bindings(Handle_);
    }
    sqlite3_stmt* Handle() const { return Handle_; }

private:
    void Check(int rc) {
        if (rc != SQLITE_OK)
            Store_.Fail("bind");
    }
    const TSqliteStampStore& Store_;
    sqlite3_stmt* Handle_ = nullptr;
};

// BEGIN IMMEDIATE at once: a transaction that reads and then writes would
// otherwise find another writer in its way after it has read.
class TSqliteStampStore::TTransaction {
public:
    // full: the commit waits for the disk in --durable mode.
    TTransaction(TSqliteStampStore& store, bool full) : Store_(store) {
        Store_.SyncCommits(full);
        Store_.Execute("BEGIN IMMEDIATE");
    }
    ~TTransaction() {
        if (Open_)
            sqlite3_exec(Store_.Db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    TTransaction(const TTransaction&) = delete;
    TTransaction& operator=(const TTransaction&) = delete;
    void Commit() {
        Store_.Execute("COMMIT");
        Open_ = false;
    }

private:
    TSqliteStampStore& Store_;
    bool Open_ = true;
};

TSqliteStampStore::TSqliteStampStore(const std::string& path, bool durable) : Durable_(durable) {
    int rc =
        sqlite3_open_v2(path.c_str(), &Db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    try {
        if (rc != SQLITE_OK)
            Fail("cannot open");
        sqlite3_busy_timeout(Db_, kBusyTimeoutMs);
        // The file header is read here: a file that is not a database
        // fails now rather than at the first stamp.
        Execute("PRAGMA journal_mode = WAL");
        // In WAL mode NORMAL appends each commit to the write-ahead log
        // without waiting for the disk, which is flushed at checkpoints;
        // FULL waits for the disk at every commit.
        Execute(durable ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
        FullSync_ = durable;
        TStatement version(*this, "PRAGMA user_version");
        version.Step();
        const int found = sqlite3_column_int(version.Handle(), 0);
        version.Reset();
        if (found > kSchemaVersion)
            throw EStampStore("stamp database of a newer version (" + std::to_string(found) + ")");
        Execute(kSchema);
        if (found < kSchemaVersion)
            Execute(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
        Insert_ = std::make_unique<TStatement>(
            *this, "INSERT INTO stamps (code, host, sender, recipients, issued)"
                   " VALUES (?1, ?2, ?3, ?4, ?5)");
        Select_ = std::make_unique<TStatement>(
            *this, "SELECT host, sender, recipients, issued FROM stamps WHERE code = ?1");
        Remove_ = std::make_unique<TStatement>(
            *this, "DELETE FROM stamps WHERE rowid IN"
                   " (SELECT rowid FROM stamps WHERE issued < ?1 LIMIT ?2)");
        CountAll_ = std::make_unique<TStatement>(*this, "SELECT count(*) FROM stamps");
        InsertCode_ = std::make_unique<TStatement>(
            *this, "INSERT INTO codes (code, requester, issued) VALUES (?1, ?2, ?3)");
        SelectCode_ = std::make_unique<TStatement>(
            *this, "SELECT requester, issued, list_hash, reply FROM codes WHERE code = ?1");
        // The requester's expired codes, and all but its newest ?3 ones.
        EvictOwn_ = std::make_unique<TStatement>(
            *this, "DELETE FROM codes WHERE requester = ?1 AND (issued < ?2 OR rowid <="
                   " (SELECT rowid FROM codes WHERE requester = ?1"
                   " ORDER BY rowid DESC LIMIT 1 OFFSET ?3))");
        RemoveCodes_ = std::make_unique<TStatement>(
            *this, "DELETE FROM codes WHERE rowid IN"
                   " (SELECT rowid FROM codes WHERE issued < ?1 LIMIT ?2)");
        CodesKept_ = std::make_unique<TStatement>(*this, "SELECT n FROM code_count");
        ClaimCode_ = std::make_unique<TStatement>(
            *this, "UPDATE codes SET list_hash = ?2, reply = ?3"
                   " WHERE code = ?1 AND issued >= ?4 AND reply IS NULL");
    } catch (const EStampStore& e) {
        Close();
        throw EStampStore(path + ": " + e.what());
    }
}

TSqliteStampStore::~TSqliteStampStore() {
    Close();
}

void TSqliteStampStore::Close() {
    // The statements go first: a connection with statements left open
    // does not close.
    Insert_.reset();
    Select_.reset();
    Remove_.reset();
    CountAll_.reset();
    InsertCode_.reset();
    SelectCode_.reset();
    EvictOwn_.reset();
    RemoveCodes_.reset();
    CodesKept_.reset();
    ClaimCode_.reset();
    sqlite3_close(Db_);
    Db_ = nullptr;
}

void TSqliteStampStore::Fail(const std::string& what) const {
    throw EStampStore(what + ": " + (Db_ ? sqlite3_errmsg(Db_) : "out of memory"));
}

void TSqliteStampStore::Execute(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(Db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string reason = message ? message : sqlite3_errmsg(Db_);
        sqlite3_free(message);
        throw EStampStore(reason);
    }
}

void TSqliteStampStore::SyncCommits(bool full) {
    // Codes may be lost with a power cut (the client asks for another), so
    // only stamps pay for a disk flush in --durable mode.
    if (!Durable_ || FullSync_ == full)
        return;
    Execute(full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
    FullSync_ = full;
}

void TSqliteStampStore::Add(const std::vector<TStoredStamp>& stamps) {
    SyncCommits(true);
    // One stamp is one statement, which SQLite commits on its own.
    const bool batch = stamps.size() > 1;
    if (batch)
        Execute("BEGIN IMMEDIATE");
    try {
        for (const TStoredStamp& stamp : stamps) {
            Insert_->Bind(1, stamp.Code);
            Insert_->Bind(2, stamp.Host);
            Insert_->Bind(3, stamp.Sender);
            Insert_->Bind(4, JoinRecipients(stamp.Recipients));
            Insert_->Bind(5, stamp.Issued);
            Insert_->Step();
            Insert_->Reset();
        }
        if (batch)
            Execute("COMMIT");
    } catch (...) {
        Insert_->Reset();
        if (batch)
            sqlite3_exec(Db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::optional<TStoredStamp> TSqliteStampStore::Find(const std::string& code) {
    Select_->Bind(1, code);
    std::optional<TStoredStamp> found;
    if (Select_->Step()) {
        sqlite3_stmt* row = Select_->Handle();
        TStoredStamp stamp;
        stamp.Code = code;
        stamp.Host = ColumnText(row, 0);
        stamp.Sender = ColumnText(row, 1);
        stamp.Recipients = SplitRecipients(ColumnText(row, 2));
        stamp.Issued = sqlite3_column_int64(row, 3);
        found = std::move(stamp);
    }
    Select_->Reset();
    return found;
}

std::size_t TSqliteStampStore::RemoveIssuedBefore(std::int64_t time, std::size_t limit) {
    Remove_->Bind(1, time);
    Remove_->Bind(2, static_cast<std::int64_t>(limit));
    Remove_->Step();
    Remove_->Reset();
    return static_cast<std::size_t>(sqlite3_changes(Db_));
}

std::size_t TSqliteStampStore::Count() {
    CountAll_->Step();
    const std::int64_t count = sqlite3_column_int64(CountAll_->Handle(), 0);
    CountAll_->Reset();
    return static_cast<std::size_t>(count);
}

std::size_t TSqliteStampStore::CodesKept() {
    CodesKept_->Step();
    const std::int64_t count = sqlite3_column_int64(CodesKept_->Handle(), 0);
    CodesKept_->Reset();
    return static_cast<std::size_t>(std::max<std::int64_t>(count, 0));
}

bool TSqliteStampStore::AddCode(const TStoredCode& code, std::int64_t validFrom,
                                std::size_t perRequester, std::size_t total) {
    TTransaction transaction(*this, false);
    try {
        EvictOwn_->Bind(1, code.Requester);
        EvictOwn_->Bind(2, validFrom);
        EvictOwn_->Bind(3, static_cast<std::int64_t>(perRequester) - 1);
        EvictOwn_->Step();
        EvictOwn_->Reset();
        if (CodesKept() >= total) {
            RemoveCodes_->Bind(1, validFrom);
            RemoveCodes_->Bind(2, kSweepBatch);
            RemoveCodes_->Step();
            RemoveCodes_->Reset();
            if (CodesKept() >= total) {
                // The requester's own codes that went stay gone.
                transaction.Commit();
                return false;
            }
        }
        InsertCode_->Bind(1, code.Code);
        InsertCode_->Bind(2, code.Requester);
        InsertCode_->Bind(3, code.Issued);
        InsertCode_->Step();
        InsertCode_->Reset();
        transaction.Commit();
        return true;
    } catch (...) {
        EvictOwn_->Reset();
        RemoveCodes_->Reset();
        InsertCode_->Reset();
        throw;
    }
}

std::optional<TStoredCode> TSqliteStampStore::FindCode(const std::string& code) {
    SelectCode_->Bind(1, code);
    std::optional<TStoredCode> found;
    if (SelectCode_->Step()) {
        sqlite3_stmt* row = SelectCode_->Handle();
        TStoredCode stored;
        stored.Code = code;
        stored.Requester = ColumnText(row, 0);
        stored.Issued = sqlite3_column_int64(row, 1);
        stored.Used = sqlite3_column_type(row, 3) != SQLITE_NULL;
        stored.ListHash = static_cast<std::uint64_t>(sqlite3_column_int64(row, 2));
        stored.Reply = ColumnText(row, 3);
        found = std::move(stored);
    }
    SelectCode_->Reset();
    return found;
}

TRedeemed TSqliteStampStore::Redeem(const std::string& code, std::int64_t validFrom,
                                    std::uint64_t listHash, const TStoredStamp& stamp,
                                    const std::string& reply) {
    TTransaction transaction(*this, true);
    TRedeemed redeemed;
    try {
        ClaimCode_->Bind(1, code);
        ClaimCode_->Bind(2, static_cast<std::int64_t>(listHash));
        ClaimCode_->Bind(3, reply);
        ClaimCode_->Bind(4, validFrom);
        ClaimCode_->Step();
        ClaimCode_->Reset();
        if (sqlite3_changes(Db_) == 1) {
            Insert_->Bind(1, stamp.Code);
            Insert_->Bind(2, stamp.Host);
            Insert_->Bind(3, stamp.Sender);
            Insert_->Bind(4, JoinRecipients(stamp.Recipients));
            Insert_->Bind(5, stamp.Issued);
            Insert_->Step();
            Insert_->Reset();
            redeemed = {TRedeem::Stamped, reply};
        } else if (std::optional<TStoredCode> found = FindCode(code);
                   !found || found->Issued < validFrom) {
            redeemed.Outcome = TRedeem::Unknown;
        } else if (found->ListHash == listHash) {
            redeemed = {TRedeem::Repeated, found->Reply};
        } else {
            redeemed.Outcome = TRedeem::Used;
        }
        transaction.Commit();
    } catch (...) {
        ClaimCode_->Reset();
        Insert_->Reset();
        throw;
    }
    return redeemed;
}

std::size_t TSqliteStampStore::RemoveCodesIssuedBefore(std::int64_t time, std::size_t limit) {
    SyncCommits(false);
    RemoveCodes_->Bind(1, time);
    RemoveCodes_->Bind(2, static_cast<std::int64_t>(limit));
    RemoveCodes_->Step();
    RemoveCodes_->Reset();
    return static_cast<std::size_t>(sqlite3_changes(Db_));
}

std::size_t TSqliteStampStore::CodeCount() {
    return CodesKept();
}

bool IsSqliteFile(const std::string& path) {
    static const char kMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                    'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    char head[16] = {};
    const bool match = std::fread(head, 1, sizeof head, file) == sizeof head &&
                       std::memcmp(head, kMagic, sizeof head) == 0;
    std::fclose(file);
    return match;
}

namespace {

void RemoveDatabaseFiles(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        ::unlink((path + suffix).c_str());
}

} // namespace

std::unique_ptr<TStampStore> OpenStateStore(const std::string& path, const std::string& host,
                                            bool durable, std::string& note, std::string& error) {
    try {
        if (path.empty()) {
            note = "stamps kept in memory only";
            return std::make_unique<TSqliteStampStore>(":memory:");
        }
        // A folder or a FIFO is no database: SQLite would fail on the one
        // and wait for ever on the other.
        for (const std::string& file : {path, path + ".sqlite"}) {
            if (std::string problem = DataFileProblem(file); !problem.empty()) {
                error = file + ": " + problem;
                return nullptr;
            }
        }
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            if (errno != ENOENT) {
                error = path + ": " + std::strerror(errno);
                return nullptr;
            }
            note = "stamps in " + path + " (new)";
            return std::make_unique<TSqliteStampStore>(path, durable);
        }
        if (info.st_size == 0 || IsSqliteFile(path)) {
            note = "stamps in " + path;
            return std::make_unique<TSqliteStampStore>(path, durable);
        }

        // A text state file of an earlier version: it stays untouched, so
        // going back to that version loses nothing.
        const std::string database = path + ".sqlite";
        if (::access(database.c_str(), F_OK) == 0) {
            note = "stamps in " + database + " (imported earlier from " + path + ")";
            return std::make_unique<TSqliteStampStore>(database, durable);
        }
        std::vector<TStoredStamp> stamps;
        if (!ReadTextStateFile(path, host, info.st_mtime, stamps)) {
            error = "cannot read " + path;
            return nullptr;
        }
        // Built under another name and renamed when complete, so a crash
        // during the import leaves no half-filled database that a later
        // start would take as the finished one.
        const std::string building = database + ".importing";
        RemoveDatabaseFiles(building);
        try {
            TSqliteStampStore(building).Add(stamps);
        } catch (...) {
            RemoveDatabaseFiles(building);
            throw;
        }
        if (std::rename(building.c_str(), database.c_str()) != 0) {
            error = database + ": " + std::strerror(errno);
            RemoveDatabaseFiles(building);
            return nullptr;
        }
        note = "imported " + std::to_string(stamps.size()) + " stamps from " + path + " into " +
               database;
        return std::make_unique<TSqliteStampStore>(database, durable);
    } catch (const EStampStore& e) {
        error = e.what();
        return nullptr;
    }
}
