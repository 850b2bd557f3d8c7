// The pool inside request coroutines on one I/O thread: the same answers
// and error texts as the blocking calls, statements of concurrent requests
// pipelined on one connection yet failing alone, transactions on
// connections of their own, batches, and a connection killed mid-flight.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/coro/coro.h"
#include "platform/database/database.h"
#include "platform/metrics/metrics.h"
#include "support/db.h"
#include "support/io_thread.h"

namespace {

using testsupport::IoThread;

namespace asio = boost::asio;
using database::Pool;

class PoolInCoroutines : public ::testing::Test {
protected:
    void SetUp() override {
        url_ = testsupport::FreshDatabase();
        database::PoolOptions opts;
        opts.txConnsPerThread = 2;
        auto p = database::Connect(url_, opts);
        ASSERT_TRUE(p) << p.error().message;
        db_ = *p;
        testsupport::ExecSQL(url_,
                             "CREATE TABLE t (id int PRIMARY KEY, v text NOT NULL);"
                             "CREATE TABLE counter (n int NOT NULL); INSERT INTO counter VALUES (0)");
    }
    void TearDown() override {
        db_.reset();
        testsupport::DropDatabase(url_);
    }

    std::string url_;
    std::shared_ptr<Pool> db_;
    IoThread io_;
};

// The text a statement comes back with: its rows' first cells, or its error.
std::string Outcome(database::Querier& q, const std::string& sql, const std::vector<database::Param>& params) {
    auto r = q.QueryParams({}, sql, params);
    if (!r) return "error: " + r.error().message;
    std::string out = "rows:";
    for (std::size_t i = 0; i < r->Size(); ++i) out += " " + std::string(r->Text(i, 0));
    return out + " affected " + std::to_string(r->Affected());
}

TEST_F(PoolInCoroutines, SameAnswersAndErrorTextsAsBlockingCalls) {
    testsupport::ExecSQL(url_, "INSERT INTO t VALUES (1, 'one')");
    struct Case {
        std::string sql;
        std::vector<database::Param> params;
    } cases[] = {
        {"SELECT v FROM t WHERE id = $1", {database::ToParam(1)}},
        {"SELECT v FROM t WHERE id = $1", {database::ToParam(2)}},                                   // no rows
        {"INSERT INTO t VALUES ($1, $2)", {database::ToParam(1), database::ToParam("x")}},           // unique violation
        {"INSERT INTO t VALUES ($1, $2)", {database::ToParam(3), database::ToParam(std::nullopt)}},  // not null
        {"SELEC 1", {}},                                                 // syntax error at PREPARE
        {"SELECT 1 / $1::int", {database::ToParam(0)}},                  // error at execution
        {"SELECT $1::int", {database::ToParam("abc")}},                  // bad parameter text
        {"SELECT $1::text", {database::Param{std::string("a\0b", 3)}}},  // NUL byte, refused here
        {"UPDATE t SET v = v WHERE id >= $1", {database::ToParam(0)}},
    };
    std::vector<std::string> blocking, suspended(std::size(cases));
    for (const auto& c : cases) blocking.push_back(Outcome(*db_, c.sql, c.params));
    io_.Run(1, [&](int) {
        for (std::size_t i = 0; i < std::size(cases); ++i) suspended[i] = Outcome(*db_, cases[i].sql, cases[i].params);
    });
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(suspended[i], blocking[i]) << cases[i].sql;
    // A statement that failed to prepare is prepared afresh once it can be.
    io_.Run(1, [&](int) {
        EXPECT_EQ(Outcome(*db_, "SELECT v FROM t WHERE id = $1", {database::ToParam(1)}), "rows: one affected 1");
    });
}

TEST_F(PoolInCoroutines, ConcurrentStatementsShareOneConnectionAndFailAlone) {
    constexpr int kRequests = 64;
    std::vector<std::string> pid(kRequests), echo(kRequests);
    std::vector<bool> failed(kRequests);
    io_.Run(kRequests, [&](int i) {
        auto r = db_->QueryRow({}, "SELECT pg_backend_pid()::text");
        std::string p;
        EXPECT_TRUE(r.Scan(p));
        pid[i] = p;
        // Every fourth request fails; the others around it must not notice.
        auto e = db_->Query({}, "SELECT (10 / $1::int)::text", i % 4 == 0 ? 0 : i);
        failed[i] = !e;
        if (e) echo[i] = std::string(e->Text(0, 0));
    });
    EXPECT_EQ(std::set<std::string>(pid.begin(), pid.end()).size(), 1u)
        << "statements outside transactions use one connection per thread";
    for (int i = 0; i < kRequests; ++i) {
        EXPECT_EQ(failed[i], i % 4 == 0) << i;
        if (i % 4 != 0) {
            EXPECT_EQ(echo[i], std::to_string(10 / i)) << i;
        }
    }
}

TEST_F(PoolInCoroutines, TransactionsHoldTheirOwnConnectionsAndQueueBeyondTheThreadsSet) {
    constexpr int kRequests = 12;  // more than the two connections each thread keeps for transactions
    std::string sharedPid;
    std::set<std::string> txPids;
    std::atomic<int> committed{0};
    io_.Run(kRequests, [&](int i) {
        auto tx = db_->Begin({});
        ASSERT_TRUE(tx) << tx.error().message;
        database::RollbackOnExit guard(**tx, {});
        std::string p;
        ASSERT_TRUE((*tx)->QueryRow({}, "SELECT pg_backend_pid()::text").Scan(p));
        txPids.insert(p);
        ASSERT_TRUE(db_->QueryRow({}, "SELECT pg_backend_pid()::text").Scan(sharedPid));
        ASSERT_TRUE((*tx)->Exec({}, "UPDATE counter SET n = n + 1"));
        // Half commit, half roll back (the guard does it).
        if (i % 2 == 0) {
            ASSERT_TRUE((*tx)->Commit({}));
            ++committed;
        }
    });
    EXPECT_EQ(testsupport::Int(*db_, "SELECT n FROM counter"), committed.load());
    EXPECT_EQ(committed.load(), kRequests / 2);
    EXPECT_LE(txPids.size(), 2u);
    EXPECT_EQ(txPids.count(sharedPid), 0u) << "a transaction never runs on the shared connection";
}

TEST_F(PoolInCoroutines, FailedCommitAndStatementsAfterAnErrorInsideATransaction) {
    io_.Run(1, [&](int) {
        auto tx = db_->Begin({});
        ASSERT_TRUE(tx);
        EXPECT_FALSE((*tx)->Exec({}, "SELECT 1 / 0"));
        auto after = (*tx)->Exec({}, "SELECT 1");
        ASSERT_FALSE(after);
        EXPECT_EQ(database::SqlState(after.error()), "25P02");
        auto c = (*tx)->Commit({});
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().message, "commit unexpectedly resulted in rollback");
        // The connection went back clean: a new transaction works.
        auto tx2 = db_->Begin({});
        ASSERT_TRUE(tx2);
        EXPECT_TRUE((*tx2)->Exec({}, "INSERT INTO t VALUES (5, 'five')"));
        EXPECT_TRUE((*tx2)->Commit({}));
    });
    EXPECT_EQ(testsupport::Int(*db_, "SELECT count(*) FROM t"), 1);
}

TEST_F(PoolInCoroutines, BatchAnswersEachStatementInOrder) {
    testsupport::ExecSQL(url_, "INSERT INTO t VALUES (1, 'one'), (2, 'two')");
    std::vector<database::Statement> batch{
        {"SELECT v FROM t WHERE id = $1", {database::ToParam(1)}},
        {"SELECT 1 / $1::int", {database::ToParam(0)}},
        {"SELECT v FROM t ORDER BY id", {}},
    };
    auto check = [](const std::vector<database::Result<database::Rows>>& r) {
        ASSERT_EQ(r.size(), 3u);
        ASSERT_TRUE(r[0]);
        EXPECT_EQ(r[0]->Text(0, 0), "one");
        ASSERT_FALSE(r[1]);
        EXPECT_EQ(database::SqlState(r[1].error()), "22012");
        ASSERT_TRUE(r[2]);
        EXPECT_EQ(r[2]->Size(), 2u);
    };
    check(db_->QueryBatch({}, batch));
    io_.Run(4, [&](int) { check(db_->QueryBatch({}, batch)); });
}

TEST_F(PoolInCoroutines, KilledConnectionFailsWhatIsInFlightThenANewOneServes) {
    std::string pid;
    io_.Run(1, [&](int) { ASSERT_TRUE(db_->QueryRow({}, "SELECT pg_backend_pid()::text").Scan(pid)); });
    std::vector<bool> ok(8);
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        testsupport::ExecSQL(url_, "SELECT pg_terminate_backend(" + pid + ")");
    });
    auto t0 = std::chrono::steady_clock::now();
    // The statements would sleep a minute; failing long before that shows the
    // broken connection was noticed, not waited out (the margin is wide so a
    // loaded machine does not matter).
    io_.Run(8, [&](int i) { ok[i] = db_->Exec({}, "SELECT pg_sleep(60)").has_value(); });
    killer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30))
        << "in-flight statements waited for their answers";
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(ok[i]) << i;
    std::string again;
    io_.Run(1, [&](int) { ASSERT_TRUE(db_->QueryRow({}, "SELECT pg_backend_pid()::text").Scan(again)); });
    EXPECT_NE(again, pid);
}

// The value of the sample `name` (with its labels) in the pool's metrics.
double PoolSample(const Pool& db, const std::string& name) {
    metrics::Writer w;
    db.WriteMetrics(w);
    const std::string& text = w.Text();
    auto at = text.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    return std::stod(text.substr(at + name.size() + 2));
}

TEST_F(PoolInCoroutines, ThreadsConnectionsCountInThePoolsMetrics) {
    const std::string idle = R"(db_pool_connections{state="idle"})";
    const std::string inUse = R"(db_pool_connections{state="in_use"})";
    const double idleBefore = PoolSample(*db_, idle);
    const double waitsBefore = PoolSample(*db_, "db_pool_wait_seconds_count");
    double busyDuringTx = 0;
    io_.Run(1, [&](int) {
        ASSERT_TRUE(db_->Exec({}, "SELECT 1"));  // dials the thread's shared connection
        auto tx = db_->Begin({});                // and one for the transaction
        ASSERT_TRUE(tx);
        busyDuringTx = PoolSample(*db_, inUse);
        EXPECT_FALSE((*tx)->Exec({}, "SELECT 1 / 0"));
        (void)(*tx)->Rollback({});
    });
    EXPECT_GE(busyDuringTx, 1) << "a transaction's connection is in use while it is open";
    EXPECT_EQ(PoolSample(*db_, inUse), 0);
    EXPECT_EQ(PoolSample(*db_, idle), idleBefore + 2) << "the shared connection and the transaction's";
    EXPECT_GE(PoolSample(*db_, "db_pool_wait_seconds_count"), waitsBefore + 2);
    EXPECT_GE(PoolSample(*db_, "db_errors_total"), 1) << "the failed statement inside the transaction";
}

// A connection the I/O thread dials reports what libpq says with the
// connection string's password masked, as the blocking pool does.
TEST(PoolInCoroutinesSecrets, DialErrorsNeverShowThePassword) {
    const std::string admin = testsupport::AdminDatabaseURL();
    const std::string name = "s3cr3tpw_" + std::to_string(::getpid());
    testsupport::ExecSQL(admin, "DROP DATABASE IF EXISTS " + name);
    testsupport::ExecSQL(admin, "CREATE DATABASE " + name);
    // The password also names the database, so that the server's refusal quotes it.
    std::string url = admin.substr(0, admin.rfind('/')) + "/" + name;
    url.insert(url.find("postgres@") + 8, ":" + name);
    auto db = database::Connect(url);
    ASSERT_TRUE(db) << db.error().message;
    testsupport::ExecSQL(admin, "DROP DATABASE " + name + " WITH (FORCE)");
    std::string message;
    {
        IoThread io;
        io.Run(1, [&](int) {
            auto r = (*db)->Exec({}, "SELECT 1");
            ASSERT_FALSE(r);
            message = r.error().message;
        });
    }
    EXPECT_EQ(message.find(name), std::string::npos) << message;
    EXPECT_NE(message.find("xxxxx"), std::string::npos) << message;
}

}  // namespace
