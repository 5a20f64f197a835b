/*
 * Keeps the stamps and the waiting codes in PostgreSQL through a fixed pool of libpq connections.
 * Each public call takes one idle connection with Acquire, waiting while none is free.
 * OnConnection then opens that connection if needed and runs one prepared statement, retrying once
 * after a broken connection where the call allows it. The TLease destructor gives the connection
 * back. The constructor opens the first connection, creates the tables under an advisory lock when
 * corvessa_schema holds no version, and prepares the statements; the other connections connect and
 * prepare on first use. Capping codes, redeeming and purging each run as one server-side function,
 * so each is one round trip and one transaction.
 */
#include "tools/central-server/PostgresStampStore.h"

#include <algorithm>
#include <libpq-fe.h>
#include <string_view>
#include <utility>

namespace {

using TSteady = std::chrono::steady_clock;

// After a connection could not be made, the next try waits this long:
// while the database is away, requests are answered at once ("451 ...")
// instead of each waiting for a connection that fails again.
constexpr auto kRetryAfter = std::chrono::seconds(1);

// Expired codes removed at most by one AUTHORIZE that finds the store full.
constexpr int kSweepBatch = 1000;

// Renders the two-integer advisory lock key as the text "class, key" spliced into SQL; only the
// constants of this class ever go in.
std::string Lock(int key) {
    return std::to_string(TPostgresStampStore::kLockClass) + ", " + std::to_string(key);
}

// Version 1 of the tables. Waiting codes are counted in code_count by
// statement triggers, so the cap on them needs no count of the table at
// every AUTHORIZE; whatever deletes codes locks that row first, so a purge
// and an AUTHORIZE never wait for each other in opposite order. A code's
// seq tells its requester's oldest. Each change is one function call: one
// round trip and one transaction, whatever a front end dies in the middle
// of.
std::string SchemaVersion1() {
    // In corvessa_add_code, the subquery with OFFSET p_per_requester - 1 finds the requester's Nth
    // newest seq, and every code at or below it goes, along with expired ones. With N = 256 and
    // 256 codes held, the oldest is removed, and the new one brings the count back to 256. With
    // fewer than N codes the subquery is NULL, and only expired codes are removed. When the total
    // is still at the cap, up to kSweepBatch expired codes are swept, oldest first, and false
    // comes back only if that freed nothing. The removed trigger skips its UPDATE when nothing was
    // deleted.
    return R"SQL(
CREATE TABLE stamps (
    code text PRIMARY KEY,
    host text NOT NULL,
    sender text NOT NULL,
    recipients text NOT NULL,
    issued bigint NOT NULL);
CREATE INDEX stamps_by_issued ON stamps (issued);

CREATE TABLE codes (
    code text PRIMARY KEY,
    requester text NOT NULL,
    issued bigint NOT NULL,
    seq bigint GENERATED ALWAYS AS IDENTITY,
    list_hash bigint,
    reply text);
CREATE INDEX codes_by_requester ON codes (requester, seq);
CREATE INDEX codes_by_issued ON codes (issued);

CREATE TABLE code_count (n bigint NOT NULL);
INSERT INTO code_count VALUES (0);

CREATE FUNCTION corvessa_codes_added() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    UPDATE code_count SET n = n + (SELECT count(*) FROM added);
    RETURN NULL;
END $$;
CREATE FUNCTION corvessa_codes_removed() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF EXISTS (SELECT 1 FROM removed) THEN
        UPDATE code_count SET n = n - (SELECT count(*) FROM removed);
    END IF;
    RETURN NULL;
END $$;
CREATE FUNCTION corvessa_codes_emptied() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    UPDATE code_count SET n = 0;
    RETURN NULL;
END $$;
CREATE TRIGGER codes_added AFTER INSERT ON codes REFERENCING NEW TABLE AS added
    FOR EACH STATEMENT EXECUTE FUNCTION corvessa_codes_added();
CREATE TRIGGER codes_removed AFTER DELETE ON codes REFERENCING OLD TABLE AS removed
    FOR EACH STATEMENT EXECUTE FUNCTION corvessa_codes_removed();
CREATE TRIGGER codes_emptied AFTER TRUNCATE ON codes
    FOR EACH STATEMENT EXECUTE FUNCTION corvessa_codes_emptied();

-- AUTHORIZEs take turns on the count's row, so a requester's share and
-- the cap hold however many front ends ask at once. A code lost with a
-- crash of the database costs its client one more AUTHORIZE, so its
-- commit does not wait for the disk.
CREATE FUNCTION corvessa_add_code(p_code text, p_requester text, p_issued bigint,
        p_valid_from bigint, p_per_requester bigint, p_total bigint)
    RETURNS boolean LANGUAGE plpgsql AS $$
DECLARE
    kept bigint;
BEGIN
    PERFORM set_config('synchronous_commit', 'off', true);
    PERFORM 1 FROM code_count FOR UPDATE;
    DELETE FROM codes WHERE requester = p_requester AND (issued < p_valid_from OR seq <=
        (SELECT seq FROM codes WHERE requester = p_requester
         ORDER BY seq DESC OFFSET p_per_requester - 1 LIMIT 1));
    SELECT n INTO kept FROM code_count;
    IF kept >= p_total THEN
        DELETE FROM codes WHERE code IN
            (SELECT code FROM codes WHERE issued < p_valid_from ORDER BY issued LIMIT )SQL" +
           std::to_string(kSweepBatch) + R"SQL();
        SELECT n INTO kept FROM code_count;
        IF kept >= p_total THEN
            RETURN false;
        END IF;
    END IF;
    -- A call repeated after its connection was lost finds its code there.
    INSERT INTO codes (code, requester, issued) VALUES (p_code, p_requester, p_issued)
        ON CONFLICT (code) DO NOTHING;
    RETURN true;
END $$;

-- Outcome 0: stamped; 1: the same list again, its reply; 2: used by
-- another list; 3: unknown or expired. The row lock of the UPDATE makes a
-- second front end redeeming the same code wait, and then find it used.
CREATE FUNCTION corvessa_redeem(p_code text, p_valid_from bigint, p_list_hash bigint,
        p_reply text, p_stamp text, p_host text, p_sender text, p_recipients text,
        p_issued bigint)
    RETURNS TABLE (r_outcome integer, r_reply text) LANGUAGE plpgsql AS $$
DECLARE
    used_hash bigint;
    used_reply text;
BEGIN
    UPDATE codes SET list_hash = p_list_hash, reply = p_reply
        WHERE code = p_code AND issued >= p_valid_from AND codes.reply IS NULL;
    IF FOUND THEN
        INSERT INTO stamps (code, host, sender, recipients, issued)
            VALUES (p_stamp, p_host, p_sender, p_recipients, p_issued);
        RETURN QUERY SELECT 0, p_reply;
        RETURN;
    END IF;
    SELECT c.list_hash, c.reply INTO used_hash, used_reply FROM codes c
        WHERE c.code = p_code AND c.issued >= p_valid_from;
    IF NOT FOUND THEN
        RETURN QUERY SELECT 3, NULL::text;
    ELSIF used_hash = p_list_hash THEN
        RETURN QUERY SELECT 1, used_reply;
    ELSE
        RETURN QUERY SELECT 2, NULL::text;
    END IF;
END $$;

-- One front end at a time removes expired rows, a batch per transaction;
-- another that finds the lock taken leaves the work to it.
CREATE FUNCTION corvessa_purge_stamps(p_before bigint, p_limit bigint)
    RETURNS bigint LANGUAGE plpgsql AS $$
DECLARE
    removed bigint;
BEGIN
    IF NOT pg_try_advisory_xact_lock()SQL" +
           Lock(TPostgresStampStore::kPurgeLock) + R"SQL() THEN
        RETURN 0;
    END IF;
    DELETE FROM stamps WHERE code IN
        (SELECT code FROM stamps WHERE issued < p_before ORDER BY issued LIMIT p_limit);
    GET DIAGNOSTICS removed = ROW_COUNT;
    RETURN removed;
END $$;
CREATE FUNCTION corvessa_purge_codes(p_before bigint, p_limit bigint)
    RETURNS bigint LANGUAGE plpgsql AS $$
DECLARE
    removed bigint;
BEGIN
    IF NOT pg_try_advisory_xact_lock()SQL" +
           Lock(TPostgresStampStore::kPurgeLock) + R"SQL() THEN
        RETURN 0;
    END IF;
    PERFORM set_config('synchronous_commit', 'off', true);
    PERFORM 1 FROM code_count FOR UPDATE;
    DELETE FROM codes WHERE code IN
        (SELECT code FROM codes WHERE issued < p_before ORDER BY issued LIMIT p_limit);
    GET DIAGNOSTICS removed = ROW_COUNT;
    RETURN removed;
END $$;
)SQL";
}

// Every statement a connection runs besides the schema's, prepared once
// per connection; values always go as parameters.
struct TPrepared {
    // The name Run passes to PQexecPrepared; Sql is its text, with $n placeholders.
    const char* Name;
    const char* Sql;
};
// "add" turns five parallel arrays into rows with unnest, so element i of each array makes one
// stamp; Add builds all five arrays in one loop, so they always have the same length.
constexpr TPrepared kStatements[] = {
    {"add", "INSERT INTO stamps (code, host, sender, recipients, issued) SELECT * FROM"
            " unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::bigint[])"},
    {"find", "SELECT host, sender, recipients, issued FROM stamps WHERE code = $1"},
    {"count", "SELECT count(*) FROM stamps"},
    {"purge_stamps", "SELECT corvessa_purge_stamps($1, $2)"},
    {"add_code", "SELECT corvessa_add_code($1, $2, $3, $4, $5, $6)"},
    {"find_code", "SELECT requester, issued, list_hash, reply FROM codes WHERE code = $1"},
    {"redeem", "SELECT r_outcome, r_reply FROM corvessa_redeem($1, $2, $3, $4, $5, $6, $7, $8,"
               " $9)"},
    {"purge_codes", "SELECT corvessa_purge_codes($1, $2)"},
    {"code_count", "SELECT n FROM code_count"},
};

// Collapses each run of newlines, tabs and spaces into one space and drops blanks at either end.
// "ERROR:  x\n  DETAIL: y\n" becomes "ERROR: x DETAIL: y", and a null or all-blank message becomes
// "unknown error".
std::string Trimmed(const char* message) {
    // libpq's messages run over several lines; the log keeps one per event.
    std::string text;
    for (const char* c = message ? message : ""; *c; ++c) {
        const bool blank = *c == '\n' || *c == '\t' || *c == ' ';
        if (!blank)
            text += *c;
        else if (!text.empty() && text.back() != ' ')
            text += ' ';
    }
    if (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text.empty() ? "unknown error" : text;
}

// A connection that broke during a call: the call may be made again on a
// new one.
class ELost : public EStampStore {
public:
    using EStampStore::EStampStore;
};

// Owns one PGresult and clears it on destruction; a moved-from object holds null, so only the new
// owner frees it. It cannot be copied, which prevents a double PQclear.
class TResult {
public:
    explicit TResult(PGresult* result) : Result_(result) {}
    ~TResult() { PQclear(Result_); }
    TResult(TResult&& other) noexcept : Result_(std::exchange(other.Result_, nullptr)) {}
    TResult(const TResult&) = delete;
    TResult& operator=(const TResult&) = delete;
    int Rows() const { return PQntuples(Result_); }
    bool Null(int row, int column) const { return PQgetisnull(Result_, row, column) != 0; }
    // Uses the length libpq reports rather than the terminating zero; libpq gives an empty string
    // for a NULL field.
    std::string Text(int row, int column) const {
        return std::string(PQgetvalue(Result_, row, column),
                           static_cast<std::size_t>(PQgetlength(Result_, row, column)));
    }
    std::int64_t Number(int row, int column) const {
        return std::stoll(PQgetvalue(Result_, row, column));
    }

private:
    PGresult* Result_;
};

// A text array literal for one parameter: every element quoted, so no
// value can be taken for anything but an element.
std::string TextArray(const std::vector<std::string>& values) {
    // Every element is quoted, with each quote or backslash preceded by a backslash. {a, b"c}
    // becomes {"a","b\"c"}, and an empty vector gives "{}". A comma goes in front once anything
    // follows the opening brace.
    std::string text = "{";
    for (const std::string& value : values) {
        if (text.size() > 1)
            text += ',';
        text += '"';
        for (char c : value) {
            if (c == '"' || c == '\\')
                text += '\\';
            text += c;
        }
        text += '"';
    }
    return text + "}";
}

} // namespace

// Anything else, such as a path with no '=', is not taken as a PostgreSQL connection.
bool IsPostgresConnInfo(const std::string& text) {
    return text.starts_with("postgresql://") || text.starts_with("postgres://") ||
           text.find('=') != std::string::npos;
}

// One libpq connection plus its retry gate. Only the holder of its lease touches it, so it needs
// no lock of its own. ConnInfo_ refers to the store's string, which lives as long as the pool
// does.
class TPostgresStampStore::TConnection {
public:
    explicit TConnection(const std::string& conninfo) : ConnInfo_(conninfo) {}
    ~TConnection() { Drop(); }
    TConnection(const TConnection&) = delete;
    TConnection& operator=(const TConnection&) = delete;

    bool Ready() const { return Conn_ && PQstatus(Conn_) == CONNECTION_OK; }
    PGconn* Handle() const { return Conn_; }

    // Makes the connection when there is none, with the statements
    // prepared when prepare says so (not before the tables are there).
    // Raises EStampStore when that fails, and then during the next second
    // without trying.
    void Open(bool prepare = true) {
        // A connection that is still up is reused without any check beyond PQstatus.
        if (Ready())
            return;
        const auto now = TSteady::now();
        // Inside the second after a failed attempt, the same message is raised again with no
        // network traffic.
        if (now < NextTry_)
            throw EStampStore(LastError_);
        Drop();
        // Ours first, the administrator's string after: what it sets wins.
        // Without these, a database host gone from the network would hold
        // a call for minutes of TCP retries.
        const char* keys[] = {
            "application_name",    "connect_timeout", "tcp_user_timeout", "keepalives_idle",
            "keepalives_interval", "options",         "dbname",           nullptr};
        // The third argument of PQconnectdbParams (expand_dbname = 1) parses the "dbname" value as
        // a full connection string or URI, and later keys override earlier ones. The units follow
        // libpq: connect_timeout is 5 s, tcp_user_timeout is 10000 ms, keepalives idle after 10 s
        // and probe every 5 s, and each statement is cancelled after 10000 ms.
        const char* values[] = {"corvessa-central",
                                "5",
                                "10000",
                                "10",
                                "5",
                                "-c statement_timeout=10000 -c client_min_messages=warning",
                                ConnInfo_.c_str(),
                                nullptr};
        Conn_ = PQconnectdbParams(keys, values, 1);
        try {
            if (!Conn_ || PQstatus(Conn_) != CONNECTION_OK)
                throw EStampStore("cannot connect to the database: " +
                                  Trimmed(Conn_ ? PQerrorMessage(Conn_) : "out of memory"));
            // Preparing parses the statements, and several name functions the schema creates;
            // before migration that would fail, which is why the constructor passes false.
            if (prepare)
                PrepareStatements();
        } catch (const EStampStore& e) {
            Drop();
            LastError_ = e.what();
            // Closes the gate: a failure at time t makes every Open before t + 1 s rethrow
            // LastError_.
            NextTry_ = now + kRetryAfter;
            throw EStampStore(LastError_);
        }
    }

    // Prepared statements belong to one session, so each new connection, including a reconnect
    // through Open, prepares all of them again.
    void PrepareStatements() {
        for (const TPrepared& statement : kStatements)
            Check(PQprepare(Conn_, statement.Name, statement.Sql, 0, nullptr));
    }

    // A broken connection is made again at its next use, without waiting.
    void Lost() {
        Drop();
        NextTry_ = {};
    }

    // All parameters go as text (null lengths and formats), and the result comes back as text. The
    // c_str pointers stay valid because params outlives the call.
    TResult Run(const char* name, const std::vector<std::string>& params) {
        std::vector<const char*> values;
        for (const std::string& p : params)
            values.push_back(p.c_str());
        return Check(PQexecPrepared(Conn_, name, static_cast<int>(values.size()), values.data(),
                                    nullptr, nullptr, 0));
    }

    // Fixed text of this program, never anything from outside.
    TResult Script(const std::string& sql) { return Check(PQexec(Conn_, sql.c_str())); }

private:
    // The raw result is wrapped first, so it is freed even when an exception leaves. A failure
    // whose connection is no longer CONNECTION_OK raises ELost, which OnConnection may retry. Any
    // other failure, such as a constraint violation or a statement timeout, raises a plain
    // EStampStore and is not repeated.
    TResult Check(PGresult* raw) {
        TResult result(raw);
        const ExecStatusType status = raw ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
            return result;
        const std::string reason = Trimmed(raw ? PQresultErrorMessage(raw) : PQerrorMessage(Conn_));
        if (PQstatus(Conn_) != CONNECTION_OK)
            throw ELost(reason);
        throw EStampStore(reason);
    }

    void Drop() {
        if (Conn_)
            PQfinish(Conn_);
        Conn_ = nullptr;
    }

    const std::string& ConnInfo_;
    PGconn* Conn_ = nullptr;
    // A default time point lies in the past, so the first Open tries at once.
    TSteady::time_point NextTry_{};
    std::string LastError_;
};

// One connection of the pool, given back when the call is done.
class TPostgresStampStore::TLease {
public:
    // Hands its connection back in the destructor, so a call that throws still returns it to the
    // pool. Acquire returns a temporary, which needs neither copy nor move.
    TLease(TPostgresStampStore& store, TConnection* connection)
        : Store_(store), Connection_(connection) {}
    ~TLease() { Store_.Release(Connection_); }
    TLease(const TLease&) = delete;
    TLease& operator=(const TLease&) = delete;
    TConnection* operator->() const { return Connection_; }
    TConnection& operator*() const { return *Connection_; }

private:
    TPostgresStampStore& Store_;
    TConnection* Connection_;
};

// Blocks while all connections are leased. Of the idle ones, an open connection is preferred;
// otherwise the last one is taken and connects inside OnConnection.
TPostgresStampStore::TLease TPostgresStampStore::Acquire() {
    std::unique_lock lock(Mutex_);
    Freed_.wait(lock, [this] { return !Idle_.empty(); });
    // A connection that is up saves a new one the time to connect.
    auto pick =
        std::find_if(Idle_.begin(), Idle_.end(), [](const TConnection* c) { return c->Ready(); });
    if (pick == Idle_.end())
        pick = Idle_.end() - 1;
    TConnection* connection = *pick;
    Idle_.erase(pick);
    return TLease(*this, connection);
}

// The waiter is notified after the mutex is released, so it does not wake only to block on the
// lock.
void TPostgresStampStore::Release(TConnection* connection) {
    {
        std::lock_guard lock(Mutex_);
        Idle_.push_back(connection);
    }
    Freed_.notify_one();
}

namespace {

// Runs call on a connection of the pool. A connection that broke during it
// is made again, and the call repeated once when repeat allows: every call
// but Add gives the same outcome when made twice.
template <typename TLeaseT, typename F> auto OnConnection(TLeaseT& lease, bool repeat, F call) {
    // Open is inside the loop so that after Lost the second attempt connects again at once. An
    // EStampStore from Open, or any failure other than ELost, leaves straight away. A second
    // ELost, or a first one when repeat is false, becomes EStampStore.
    for (int attempt = 0;; ++attempt) {
        lease->Open();
        try {
            return call(*lease);
        } catch (const ELost& e) {
            lease->Lost();
            if (!repeat || attempt > 0)
                throw EStampStore(std::string("the connection to the database broke: ") + e.what());
        }
    }
}

} // namespace

// At least one connection is made even when connections is 0; all but the first stay unconnected
// until a call needs them.
TPostgresStampStore::TPostgresStampStore(const std::string& conninfo, std::size_t connections)
    : ConnInfo_(conninfo) {
    for (std::size_t i = 0; i < std::max<std::size_t>(connections, 1); ++i) {
        Pool_.push_back(std::make_unique<TConnection>(ConnInfo_));
        Idle_.push_back(Pool_.back().get());
    }
    TConnection& first = *Pool_.front();
    first.Open(false);
    try {
        // Front ends started together: one creates or migrates, the others
        // wait for its commit and find the tables there.
        first.Script("BEGIN");
        // Blocks until a front end holding the same lock commits; the transaction-level lock is
        // released by the COMMIT below.
        first.Script("SELECT pg_advisory_xact_lock(" + Lock(kMigrateLock) + ")");
        first.Script("CREATE TABLE IF NOT EXISTS corvessa_schema (version integer NOT NULL)");
        const int found = static_cast<int>(
            first.Script("SELECT coalesce(max(version), 0) FROM corvessa_schema").Number(0, 0));
        // Tables newer than this program are refused rather than used.
        if (found > kSchemaVersion)
            throw EStampStore("the database holds stamp tables of a newer version (" +
                              std::to_string(found) + "); this server knows version " +
                              std::to_string(kSchemaVersion));
        // No version row means an empty database: the whole version 1 script and its version row
        // commit together.
        if (found < 1) {
            first.Script(SchemaVersion1());
            first.Script("INSERT INTO corvessa_schema VALUES (1)");
        }
        first.Script("COMMIT");
        // Only now do the functions the statements call exist.
        first.PrepareStatements();
    } catch (const EStampStore&) {
        // Dropping the connection aborts the open transaction on the server, so a failed migration
        // leaves nothing half-made, and the advisory lock goes with it.
        first.Lost();
        throw;
    }
    PGconn* handle = first.Handle();
    // A host starting with "/" is a Unix socket directory, reported as "the socket in" that
    // directory.
    const std::string host = PQhost(handle) ? PQhost(handle) : "";
    Description_ = std::string("database ") + PQdb(handle) + " on " +
                   (host.starts_with("/") ? "the socket in " + host : host) + ":" + PQport(handle);
}

TPostgresStampStore::~TPostgresStampStore() = default;

// Nothing to store means no lease is taken and no round trip is made.
void TPostgresStampStore::Add(const std::vector<TStoredStamp>& stamps) {
    if (stamps.empty())
        return;
    std::vector<std::string> codes, hosts, senders, recipients, issued;
    for (const TStoredStamp& stamp : stamps) {
        codes.push_back(stamp.Code);
        hosts.push_back(stamp.Host);
        senders.push_back(stamp.Sender);
        recipients.push_back(JoinRecipients(stamp.Recipients));
        issued.push_back(std::to_string(stamp.Issued));
    }
    // Issued times are plain integers, so they go into the bigint array unquoted, for example
    // "{100,200}".
    std::string issuedArray = "{";
    for (const std::string& i : issued)
        issuedArray += (issuedArray.size() > 1 ? "," : "") + i;
    issuedArray += "}";
    const std::vector<std::string> params = {TextArray(codes), TextArray(hosts), TextArray(senders),
                                             TextArray(recipients), issuedArray};
    TLease lease = Acquire();
    // One statement: all of them or none. Not repeated after a broken
    // connection, which may have stored them.
    OnConnection(lease, false, [&](TConnection& c) { return c.Run("add", params).Rows(); });
}

// Zero rows means no stamp with this code; recipients come back joined in one column and are split
// again.
std::optional<TStoredStamp> TPostgresStampStore::Find(const std::string& code) {
    TLease lease = Acquire();
    return OnConnection(lease, true, [&](TConnection& c) -> std::optional<TStoredStamp> {
        TResult row = c.Run("find", {code});
        if (row.Rows() == 0)
            return std::nullopt;
        TStoredStamp stamp;
        stamp.Code = code;
        stamp.Host = row.Text(0, 0);
        stamp.Sender = row.Text(0, 1);
        stamp.Recipients = SplitRecipients(row.Text(0, 2));
        stamp.Issued = row.Number(0, 3);
        return stamp;
    });
}

// Every statement used here returns one row with one number; a negative value is clamped to 0.
std::size_t TPostgresStampStore::CountOf(const char* statement,
                                         const std::vector<std::string>& args) {
    TLease lease = Acquire();
    return OnConnection(lease, true, [&](TConnection& c) {
        return static_cast<std::size_t>(
            std::max<std::int64_t>(c.Run(statement, args).Number(0, 0), 0));
    });
}

// Answers 0 without removing anything while another front end holds the purge lock.
std::size_t TPostgresStampStore::RemoveIssuedBefore(std::int64_t time, std::size_t limit) {
    return CountOf("purge_stamps", {std::to_string(time), std::to_string(limit)});
}

std::size_t TPostgresStampStore::Count() {
    return CountOf("count", {});
}

// The function returns a boolean that arrives as the text "t" or "f". Repeating the call is safe
// because ON CONFLICT keeps one row per code.
bool TPostgresStampStore::AddCode(const TStoredCode& code, std::int64_t validFrom,
                                  std::size_t perRequester, std::size_t total) {
    const std::vector<std::string> params = {code.Code,
                                             code.Requester,
                                             std::to_string(code.Issued),
                                             std::to_string(validFrom),
                                             std::to_string(perRequester),
                                             std::to_string(total)};
    TLease lease = Acquire();
    return OnConnection(
        lease, true, [&](TConnection& c) { return c.Run("add_code", params).Text(0, 0) == "t"; });
}

// Used means the code has a stored reply. Reply is empty when there is none, and ListHash is set
// only when the column is not NULL.
std::optional<TStoredCode> TPostgresStampStore::FindCode(const std::string& code) {
    TLease lease = Acquire();
    return OnConnection(lease, true, [&](TConnection& c) -> std::optional<TStoredCode> {
        TResult row = c.Run("find_code", {code});
        if (row.Rows() == 0)
            return std::nullopt;
        TStoredCode stored;
        stored.Code = code;
        stored.Requester = row.Text(0, 0);
        stored.Issued = row.Number(0, 1);
        stored.Used = !row.Null(0, 3);
        if (!row.Null(0, 2))
            stored.ListHash = static_cast<std::uint64_t>(row.Number(0, 2));
        stored.Reply = row.Text(0, 3);
        return stored;
    });
}

// The hash is stored as bigint, so values of 2^63 and above wrap to negative numbers (2^63 becomes
// -2^63). The same mapping is used on every call, so equal hashes still compare equal. If a redeem
// is repeated after a broken connection, the first run has already set reply, so the second run
// reports Repeated with the same reply.
TRedeemed TPostgresStampStore::Redeem(const std::string& code, std::int64_t validFrom,
                                      std::uint64_t listHash, const TStoredStamp& stamp,
                                      const std::string& reply) {
    const std::vector<std::string> params = {code,
                                             std::to_string(validFrom),
                                             std::to_string(static_cast<std::int64_t>(listHash)),
                                             reply,
                                             stamp.Code,
                                             stamp.Host,
                                             stamp.Sender,
                                             JoinRecipients(stamp.Recipients),
                                             std::to_string(stamp.Issued)};
    TLease lease = Acquire();
    return OnConnection(lease, true, [&](TConnection& c) {
        TResult row = c.Run("redeem", params);
        TRedeemed redeemed;
        // Outcome 3 and any other number fall to Unknown.
        switch (row.Number(0, 0)) {
        case 0:
            redeemed = {TRedeem::Stamped, row.Text(0, 1)};
            break;
        case 1:
            redeemed = {TRedeem::Repeated, row.Text(0, 1)};
            break;
        case 2:
            redeemed.Outcome = TRedeem::Used;
            break;
        default:
            redeemed.Outcome = TRedeem::Unknown;
        }
        return redeemed;
    });
}

// Also answers 0 while another front end holds the purge lock. Each batch is its own transaction,
// locked on the count row as AUTHORIZE does.
std::size_t TPostgresStampStore::RemoveCodesIssuedBefore(std::int64_t time, std::size_t limit) {
    return CountOf("purge_codes", {std::to_string(time), std::to_string(limit)});
}

// Reads the trigger-kept count instead of counting the table.
std::size_t TPostgresStampStore::CodeCount() {
    return CountOf("code_count", {});
}
