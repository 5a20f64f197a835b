// One suite for every stamp store: the embedded SQLite one and the shared
// PostgreSQL one (a throw-away cluster), so the server may rely on the same
// behaviour from both.

#include "tests/server/PostgresCluster.h"
#include "tools/central-server/PostgresStampStore.h"
#include "tools/central-server/SqliteStampStore.h"

#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <memory>
#include <mutex>
#include <sqlite3.h>
#include <thread>

namespace {

// A kind of store: a fresh database of it, a store object on a database
// (again and again: a restart, or one of several front ends), and a way to
// make a database claim a newer version of the tables.
struct TStoreKind {
    // Shown in gtest output and used as the suffix of each instantiated test name; SetUp compares
    // it with "PostgreSQL" to decide on skipping, so the two spellings must stay the same.
    std::string Name;
    // Each call yields a location no earlier call used: a file path for SQLite, a connection
    // string for PostgreSQL.
    std::function<std::string()> NewDatabase;
    // Called once per test in SetUp, again after a simulated restart, and once per thread in the
    // concurrency test, so it must give an independent object each time.
    std::function<std::unique_ptr<TStampStore>(const std::string& where)> Open;
    // Leaves the database at the given location in a state that a later Open is expected to refuse
    // with a "newer version" message.
    std::function<void(const std::string& where)> MakeNewer;
};

// gtest names the kind in its output.
void PrintTo(const TStoreKind& kind, std::ostream* out) {
    *out << kind.Name;
}

// Function-local static, so one temporary directory is made on first use and shared by every
// SQLite database of the run; QTemporaryDir removes it when the static is destroyed at exit.
QTemporaryDir& Folder() {
    static QTemporaryDir folder;
    return folder;
}

TStoreKind Sqlite() {
    return {"SQLite",
            [] {
                // Counts calls so the files come out as stamps1.db, stamps2.db and so on, never
                // reusing a path within the run.
                static int n = 0;
                return Folder().path().toStdString() + "/stamps" + std::to_string(++n) + ".db";
            },
            [](const std::string& path) { return std::make_unique<TSqliteStampStore>(path); },
            [](const std::string& path) {
                // Through a store of today first, so the tables are there.
                TSqliteStampStore{path};
                // A raw connection, opened after the store object above has been destroyed, so the
                // version can be set behind the store's back.
                sqlite3* db = nullptr;
                // ASSERT inside this lambda only returns from the lambda, so a failure is recorded
                // and the calling test still goes on to Open.
                ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
                EXPECT_EQ(sqlite3_exec(db, "PRAGMA user_version = 7", nullptr, nullptr, nullptr),
                          SQLITE_OK);
                sqlite3_close(db);
            }};
}

// Each database comes from the one shared throw-away cluster; the location passed around is a
// libpq connection string.
TStoreKind Postgres() {
    return {"PostgreSQL", [] { return TPostgresCluster::Shared().NewDatabase(); },
            [](const std::string& conninfo) {
                // The second argument is the value that ConnectionsEndedByTheDatabaseAreMadeAgain
                // reads back through Concurrency().
                return std::make_unique<TPostgresStampStore>(conninfo, 3);
            },
            [](const std::string& conninfo) {
                // The temporary is built and destroyed within this statement, which creates the
                // tables before a row with version 7 is added.
                TPostgresStampStore{conninfo};
                TPostgresCluster::Query(conninfo, "INSERT INTO corvessa_schema VALUES (7)");
            }};
}

class StampStore : public testing::TestWithParam<TStoreKind> {
protected:
    // GTEST_SKIP returns from SetUp and the body is then not run, so Where and Store stay empty
    // for a skipped PostgreSQL case.
    void SetUp() override {
        if (GetParam().Name == "PostgreSQL" && !TPostgresCluster::Shared().Available())
            GTEST_SKIP() << TPostgresCluster::Shared().Missing();
        Where = GetParam().NewDatabase();
        Store = Open();
    }
    // Another store object on the fixture's database, used to stand for a restarted server or a
    // second front end.
    std::unique_ptr<TStampStore> Open() const { return GetParam().Open(Where); }

    std::string Where;
    std::unique_ptr<TStampStore> Store;
};

// Only the code, issue time and recipients vary; host and sender are fixed, which is enough where
// a test checks presence, counts or issue times.
TStoredStamp Stamp(const std::string& code, std::int64_t issued,
                   std::vector<std::string> recipients = {"a@x"}) {
    return {code, "stamps.example", "10.0.0.9", std::move(recipients), issued};
}

// A waiting code: not used, with a list hash of 0 and an empty reply, which Redeem is expected to
// fill in.
TStoredCode Code(const std::string& code, const std::string& requester, std::int64_t issued) {
    return {code, requester, issued, false, 0, ""};
}

// Codes of 32 characters, as the server makes them, told apart by n.
std::string Hex(int n) {
    // Pads on the left with 'c' to 32 characters: Hex(7) is 31 'c' followed by "7", Hex(1000) is
    // 28 'c' followed by "1000".
    std::string text = std::to_string(n);
    return std::string(32 - text.size(), 'c') + text;
}

// Fixed clock in seconds; tests pass kNow - 599 as the valid-from time, so a code issued at kNow
// counts as live and one issued at kNow - 600 as expired.
constexpr std::int64_t kNow = 1'800'000'000;

} // namespace

TEST_P(StampStore, KeepsStampsWholeAndEachCodeOnce) {
    // Texts that a careless store would take for syntax.
    const TStoredStamp odd{Hex(1),
                           "fe'1.example",
                           "10.0.0.1",
                           {"o\"brien@x", "back\\slash@x", "{brace}@x", "null@x"},
                           kNow};
    // Both stamps go in with one call, as one batch.
    Store->Add({odd, Stamp(Hex(2), kNow - 5)});
    const std::optional<TStoredStamp> found = Store->Find(Hex(1));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->Host, odd.Host);
    EXPECT_EQ(found->Sender, odd.Sender);
    EXPECT_EQ(found->Recipients, odd.Recipients);
    EXPECT_EQ(found->Issued, kNow);
    EXPECT_EQ(Store->Find(Hex(2))->Issued, kNow - 5);
    EXPECT_FALSE(Store->Find(Hex(3)).has_value());

    // A batch with a code stored already goes in not at all.
    EXPECT_THROW(Store->Add({Stamp(Hex(3), kNow), Stamp(Hex(1), kNow)}), EStampStore);
    EXPECT_FALSE(Store->Find(Hex(3)).has_value());
    EXPECT_EQ(Store->Count(), 2u);
}

TEST_P(StampStore, RemovesExpiredStampsAndCodesInBatches) {
    for (int i = 0; i < 5; ++i) {
        Store->Add({Stamp(Hex(i), 100 + i)});
        // Valid-from 0 keeps every code live; the last two arguments act as the per-requester
        // share and total cap, here both 100 so nothing is pushed out.
        ASSERT_TRUE(Store->AddCode(Code(Hex(i), "10.0.0.1", 100 + i), 0, 100, 100));
    }
    // Stamps issued before 103 are those at 100, 101 and 102; with at most 2 removed per call the
    // calls return 2, then 1, then 0.
    EXPECT_EQ(Store->RemoveIssuedBefore(103, 2), 2u);
    EXPECT_EQ(Store->RemoveIssuedBefore(103, 2), 1u);
    EXPECT_EQ(Store->RemoveIssuedBefore(103, 2), 0u);
    EXPECT_EQ(Store->Count(), 2u);
    EXPECT_TRUE(Store->Find(Hex(3)) && Store->Find(Hex(4)));

    // Codes issued before 104 are the four at 100 to 103; batches of 3 give 3 and then 1, leaving
    // only Hex(4).
    EXPECT_EQ(Store->RemoveCodesIssuedBefore(104, 3), 3u);
    EXPECT_EQ(Store->RemoveCodesIssuedBefore(104, 3), 1u);
    EXPECT_EQ(Store->CodeCount(), 1u);
    EXPECT_TRUE(Store->FindCode(Hex(4)).has_value());
}

TEST_P(StampStore, ACodeBuysOneStamp) {
    // Issued at kNow with valid-from kNow - 599, so the code is live.
    ASSERT_TRUE(Store->AddCode(Code(Hex(1), "10.0.0.1", kNow), kNow - 599, 256, 1000));
    const std::optional<TStoredCode> waiting = Store->FindCode(Hex(1));
    ASSERT_TRUE(waiting.has_value());
    EXPECT_EQ(waiting->Requester, "10.0.0.1");
    EXPECT_EQ(waiting->Issued, kNow);
    EXPECT_FALSE(waiting->Used);

    // A hash with the top bit set must come back as it went in.
    const std::uint64_t hash = 0xfedcba9876543210ull;
    // The first redemption stores the offered stamp and records the list hash and reply on the
    // code for later repeats.
    const TRedeemed first = Store->Redeem(Hex(1), kNow - 599, hash, Stamp(Hex(10), kNow), "reply");
    EXPECT_EQ(first.Outcome, TRedeem::Stamped);
    EXPECT_EQ(first.Reply, "reply");
    EXPECT_TRUE(Store->Find(Hex(10)).has_value());

    // Each case offers the same new stamp Hex(11) with reply "new"; none of them may store it.
    struct TCase {
        const char* What;
        std::string Code;
        std::int64_t ValidFrom;
        std::uint64_t Hash;
        TRedeem Outcome;
        std::string Reply;
    } cases[] = {
        {"the same list again", Hex(1), kNow - 599, hash, TRedeem::Repeated, "reply"},
        {"another list", Hex(1), kNow - 599, hash + 1, TRedeem::Used, ""},
        {"a code never issued", Hex(2), kNow - 599, hash, TRedeem::Unknown, ""},
        {"an expired code", Hex(1), kNow + 1, hash, TRedeem::Unknown, ""},
    };
    for (const TCase& c : cases) {
        const TRedeemed r = Store->Redeem(c.Code, c.ValidFrom, c.Hash, Stamp(Hex(11), kNow), "new");
        EXPECT_EQ(r.Outcome, c.Outcome) << c.What;
        EXPECT_EQ(r.Reply, c.Reply) << c.What;
    }
    // Only the first stamp was stored.
    EXPECT_FALSE(Store->Find(Hex(11)).has_value());
    EXPECT_EQ(Store->Count(), 1u);

    // An expired code that waits stores nothing either.
    ASSERT_TRUE(Store->AddCode(Code(Hex(3), "10.0.0.1", kNow - 600), kNow - 600, 256, 1000));
    EXPECT_EQ(Store->Redeem(Hex(3), kNow - 599, 1, Stamp(Hex(12), kNow), "x").Outcome,
              TRedeem::Unknown);
    EXPECT_EQ(Store->Count(), 1u);

    const std::optional<TStoredCode> used = Store->FindCode(Hex(1));
    EXPECT_TRUE(used->Used);
    EXPECT_EQ(used->ListHash, hash);
    EXPECT_EQ(used->Reply, "reply");
}

TEST_P(StampStore, ARequesterPushesOutOnlyItsOwnCodesAndTheCapHolds) {
    const std::int64_t validFrom = kNow - 599;
    // Share 3 per requester and cap 6 in total for every call in this test.
    auto add = [&](int n, const std::string& requester, std::int64_t issued = kNow) {
        return Store->AddCode(Code(Hex(n), requester, issued), validFrom, 3, 6);
    };
    // An expired code of its own goes first, then its oldest.
    ASSERT_TRUE(add(1, "10.0.0.1", kNow - 600));
    ASSERT_TRUE(add(2, "10.0.0.2"));
    for (int n = 3; n <= 6; ++n)
        ASSERT_TRUE(add(n, "10.0.0.1"));
    EXPECT_FALSE(Store->FindCode(Hex(1)));
    EXPECT_FALSE(Store->FindCode(Hex(3)));
    EXPECT_TRUE(Store->FindCode(Hex(4)) && Store->FindCode(Hex(5)) && Store->FindCode(Hex(6)));
    // Hex(2), Hex(4), Hex(5) and Hex(6) remain.
    EXPECT_EQ(Store->CodeCount(), 4u);

    // A used code counts until it expires.
    EXPECT_EQ(Store->Redeem(Hex(2), validFrom, 1, Stamp(Hex(20), kNow), "r").Outcome,
              TRedeem::Stamped);
    // Hex(7) and Hex(8) bring the total to the cap of 6, with the used Hex(2) still counted.
    ASSERT_TRUE(add(7, "10.0.0.3"));
    ASSERT_TRUE(add(8, "10.0.0.3"));
    EXPECT_EQ(Store->CodeCount(), 6u);
    // Full: a newcomer is denied, a requester at its share still gets codes
    // at its own expense, and another's code stays.
    EXPECT_FALSE(add(9, "10.0.0.4"));
    EXPECT_FALSE(Store->FindCode(Hex(9)));
    EXPECT_TRUE(add(10, "10.0.0.1"));
    EXPECT_FALSE(Store->FindCode(Hex(4)));
    EXPECT_TRUE(Store->FindCode(Hex(2)) && Store->FindCode(Hex(7)));
    EXPECT_EQ(Store->CodeCount(), 6u);

    // Expired codes of anyone make room.
    EXPECT_TRUE(Store->AddCode(Code(Hex(11), "10.0.0.4", kNow + 600), kNow + 1, 3, 6));
    EXPECT_EQ(Store->CodeCount(), 1u);
}

TEST_P(StampStore, StampsAndCodesOutliveTheStoreObject) {
    Store->Add({Stamp(Hex(1), kNow)});
    ASSERT_TRUE(Store->AddCode(Code(Hex(2), "10.0.0.1", kNow), kNow - 599, 256, 1000));
    ASSERT_TRUE(Store->AddCode(Code(Hex(3), "10.0.0.1", kNow), kNow - 599, 256, 1000));
    ASSERT_EQ(Store->Redeem(Hex(3), kNow - 599, 7, Stamp(Hex(4), kNow), "three").Outcome,
              TRedeem::Stamped);
    // The first store object is destroyed before the next opens, as in a server restart.
    Store.reset();

    Store = Open();
    // Stamps Hex(1) and Hex(4); codes Hex(2) waiting and Hex(3) used.
    EXPECT_EQ(Store->Count(), 2u);
    EXPECT_EQ(Store->CodeCount(), 2u);
    EXPECT_TRUE(Store->Find(Hex(1)).has_value());
    const TRedeemed waiting = Store->Redeem(Hex(2), kNow - 599, 8, Stamp(Hex(5), kNow), "two");
    EXPECT_EQ(waiting.Outcome, TRedeem::Stamped);
    // The repeat with hash 7 must find the reply "three" recorded before the restart.
    const TRedeemed repeated = Store->Redeem(Hex(3), kNow - 599, 7, Stamp(Hex(6), kNow), "x");
    EXPECT_EQ(repeated.Outcome, TRedeem::Repeated);
    EXPECT_EQ(repeated.Reply, "three");
    // Hex(1), Hex(4) and Hex(5); the repeat stored no Hex(6).
    EXPECT_EQ(Store->Count(), 3u);
}

TEST_P(StampStore, ANewerVersionOfTheTablesIsRefused) {
    // A database of its own, separate from the fixture's, so MakeNewer does not disturb Store.
    const std::string where = GetParam().NewDatabase();
    GetParam().MakeNewer(where);
    try {
        // The returned store is discarded; reaching the next line means Open did not throw.
        GetParam().Open(where);
        ADD_FAILURE() << "a database of a newer version was opened";
    } catch (const EStampStore& e) {
        EXPECT_NE(std::string(e.what()).find("newer version"), std::string::npos) << e.what();
    }
}

// Several front ends at once, each with a store object of its own on the
// one database: the limits and the one stamp per code hold.
TEST_P(StampStore, FrontEndsAtOnceKeepTheLimitsAndOneStampPerCode) {
    constexpr int kFrontEnds = 6;
    // Runs work on kFrontEnds threads at once, each with its own store object, and joins them all
    // before returning.
    auto together = [&](const std::function<void(TStampStore&, int)>& work) {
        std::vector<std::thread> threads;
        for (int f = 0; f < kFrontEnds; ++f)
            threads.emplace_back([&, f] {
                std::unique_ptr<TStampStore> store = Open();
                work(*store, f);
            });
        for (std::thread& t : threads)
            t.join();
    };

    // One requester asks everywhere: it ends with its share, the newest.
    std::mutex mutex;
    std::vector<std::string> given;
    together([&](TStampStore& store, int f) {
        for (int i = 0; i < 20; ++i) {
            const std::string code = Hex(f * 100 + i);
            // Share 5 and a cap of 1000: every call is expected to succeed by pushing out the
            // requester's own earlier codes, so all 120 are given while only 5 remain.
            if (store.AddCode(Code(code, "10.0.0.1", kNow), kNow - 599, 5, 1000)) {
                // given is shared by the threads, so pushes are serialised.
                std::lock_guard lock(mutex);
                given.push_back(code);
            }
        }
    });
    EXPECT_EQ(given.size(), 20u * kFrontEnds);
    // Of all codes handed out, exactly five are still stored.
    EXPECT_EQ(std::count_if(given.begin(), given.end(),
                            [&](const std::string& c) { return Store->FindCode(c).has_value(); }),
              5);
    EXPECT_EQ(Store->CodeCount(), 5u);

    // Many requesters against the cap: exactly the cap is kept.
    std::atomic<int> denied = 0;
    together([&](TStampStore& store, int f) {
        for (int i = 0; i < 10; ++i)
            if (!store.AddCode(Code(Hex(1000 + f * 100 + i),
                                    "10.1." + std::to_string(f) + "." + std::to_string(i), kNow),
                               kNow - 599, 5, 40))
                ++denied;
    });
    EXPECT_EQ(Store->CodeCount(), 40u);
    EXPECT_EQ(denied, kFrontEnds * 10 - 35);

    // One code redeemed everywhere at once: one stamp, one reply for all.
    ASSERT_TRUE(Store->AddCode(Code(Hex(1), "10.0.0.9", kNow), kNow - 599, 5, 1000));
    std::vector<TRedeemed> outcomes(kFrontEnds);
    together([&](TStampStore& store, int f) {
        // Same code and hash 42 everywhere, but each front end offers its own stamp and reply.
        outcomes[f] = store.Redeem(Hex(1), kNow - 599, 42, Stamp(Hex(500 + f), kNow),
                                   "reply " + std::to_string(f));
    });
    EXPECT_EQ(std::count_if(outcomes.begin(), outcomes.end(),
                            [](const TRedeemed& r) { return r.Outcome == TRedeem::Stamped; }),
              1);
    // The losers are expected to see the winner's reply, whichever front end won.
    for (const TRedeemed& r : outcomes)
        EXPECT_EQ(r.Reply, outcomes.front().Reply);
    // Only the winner's stamp; earlier phases stored stamps of none.
    EXPECT_EQ(Store->Count(), 1u);
}

// The generator names each instance after its kind, for example
// Stores/StampStore.ACodeBuysOneStamp/SQLite.
INSTANTIATE_TEST_SUITE_P(Stores, StampStore, testing::Values(Sqlite(), Postgres()),
                         [](const testing::TestParamInfo<TStoreKind>& info) {
                             return info.param.Name;
                         });

// What only the shared store does.
class PostgresStore : public testing::Test {
protected:
    void SetUp() override {
        if (!TPostgresCluster::Shared().Available())
            GTEST_SKIP() << TPostgresCluster::Shared().Missing();
        // A fresh database per test from the shared cluster, as a connection string.
        ConnInfo = TPostgresCluster::Shared().NewDatabase();
    }
    std::string ConnInfo;
};

TEST_F(PostgresStore, OnlyTheFrontEndHoldingThePurgeLockPurges) {
    TPostgresStampStore store(ConnInfo);
    // Both stamps and the code are issued at 100, so each purge below 200 would take them.
    store.Add({Stamp(Hex(1), 100), Stamp(Hex(2), 100)});
    ASSERT_TRUE(store.AddCode(Code(Hex(3), "10.0.0.1", 100), 0, 5, 100));

    // Another front end's purge, as the lock shows it.
    PGconn* other = PQconnectdb(ConnInfo.c_str());
    ASSERT_EQ(PQstatus(other), CONNECTION_OK);
    // Passes the store's own two lock keys as parameters, so this session takes exactly the lock
    // the store checks.
    auto run = [other](const char* sql) {
        const std::string key1 = std::to_string(TPostgresStampStore::kLockClass);
        const std::string key2 = std::to_string(TPostgresStampStore::kPurgeLock);
        const char* params[] = {key1.c_str(), key2.c_str()};
        PGresult* r = PQexecParams(other, sql, 2, nullptr, params, nullptr, nullptr, 0);
        EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
        PQclear(r);
    };
    // A session-level advisory lock: held by other until unlocked or until that connection ends.
    run("SELECT pg_advisory_lock($1::int, $2::int)");
    // While another session holds the lock, both purges return 0 and nothing is removed.
    EXPECT_EQ(store.RemoveIssuedBefore(200, 10), 0u);
    EXPECT_EQ(store.RemoveCodesIssuedBefore(200, 10), 0u);
    EXPECT_EQ(store.Count(), 2u);
    EXPECT_EQ(store.CodeCount(), 1u);

    run("SELECT pg_advisory_unlock($1::int, $2::int)");
    // With the lock free, both stamps and the code go, within the batch size of 10.
    EXPECT_EQ(store.RemoveIssuedBefore(200, 10), 2u);
    EXPECT_EQ(store.RemoveCodesIssuedBefore(200, 10), 1u);
    PQfinish(other);
}

TEST_F(PostgresStore, ConnectionsEndedByTheDatabaseAreMadeAgain) {
    // With 2 as second argument, which Concurrency() is expected to report back.
    TPostgresStampStore store(ConnInfo, 2);
    store.Add({Stamp(Hex(1), kNow)});
    ASSERT_TRUE(store.AddCode(Code(Hex(2), "10.0.0.1", kNow), kNow - 599, 5, 100));
    ASSERT_EQ(store.Concurrency(), 2u);
    // Two rounds, so a store that has already reconnected once must manage it again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // What a restart or an administrator does to every connection.
        TPostgresCluster::Query(ConnInfo, "SELECT count(pg_terminate_backend(pid)) FROM"
                                          " pg_stat_activity WHERE application_name ="
                                          " 'corvessa-central'");
        // The next calls after the termination must still succeed.
        EXPECT_TRUE(store.Find(Hex(1)).has_value());
        // Hex(10) and Hex(11) are new codes for one requester, within its share of 5.
        EXPECT_TRUE(store.AddCode(Code(Hex(10 + round), "10.0.0.1", kNow), kNow - 599, 5, 100));
    }
    // Hex(2), added before both rounds, must still be waiting.
    EXPECT_EQ(store.Redeem(Hex(2), kNow - 599, 1, Stamp(Hex(3), kNow), "r").Outcome,
              TRedeem::Stamped);
}

TEST_F(PostgresStore, ADatabaseThatCannotBeReachedIsNamed) {
    // The shared cluster's port, so the server answers, but the named database does not exist.
    const std::string nowhere =
        "host=127.0.0.1 port=" + std::to_string(TPostgresCluster::Shared().Port()) +
        " user=corvessa dbname=no_such_database";
    try {
        // The constructor is expected to throw, with the database's name in the message.
        TPostgresStampStore store(nowhere);
        ADD_FAILURE() << "a store without a database";
    } catch (const EStampStore& e) {
        EXPECT_NE(std::string(e.what()).find("no_such_database"), std::string::npos) << e.what();
    }
}
