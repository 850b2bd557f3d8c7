// The pool's bound on the connections of the whole process, its behaviour
// behind a pooler by transaction, idle connections closed after their time,
// and its per-thread tables cleared when the pool goes: several I/O threads
// and a blocking caller at once, with pg_stat_activity as the witness.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/database/database.h"
#include "support/db.h"
#include "support/io_thread.h"

namespace {

using testsupport::IoThread;
using namespace std::chrono_literals;

int Backends(const std::string& url) {
    return std::stoi(testsupport::QueryText(
        url, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()"));
}

class Budget : public ::testing::Test {
protected:
    void SetUp() override {
        url_ = testsupport::FreshDatabase();
        testsupport::ExecSQL(url_, "CREATE TABLE n (v int NOT NULL); INSERT INTO n VALUES (0)");
    }
    void TearDown() override { testsupport::DropDatabase(url_); }

    std::shared_ptr<database::Pool> Open(database::PoolOptions o) {
        auto p = database::Connect(url_, o);
        EXPECT_TRUE(p) << p.error().message;
        return p ? *p : nullptr;
    }

    // Counts the pool's backends every few milliseconds until stopped; the most seen.
    struct Watch {
        explicit Watch(std::string url)
            : t([this, url = std::move(url)] {
                  while (!stop) {
                      most = std::max(most.load(), Backends(url));
                      std::this_thread::sleep_for(5ms);
                  }
              }) {}
        ~Watch() {
            stop = true;
            t.join();
        }
        std::atomic<bool> stop{false};
        std::atomic<int> most{0};
        std::thread t;
    };

    std::string url_;
};

// Reads, autocommitted writes, transactions and batches from four I/O
// threads and a blocking caller, far more than two connections' worth: all
// succeed, and the server never sees more than two connections of the pool.
TEST_F(Budget, EveryKindOfCallSharesTheProcesssBound) {
    database::PoolOptions o;
    o.maxConns = 2;
    o.ioThreads = 4;
    auto db = Open(o);
    ASSERT_TRUE(db);
    std::atomic<int> failures{0};
    auto work = [&](int i) {
        auto check = [&](bool ok) {
            if (!ok) ++failures;
        };
        check(db->Query({}, "SELECT v FROM n").has_value());
        check(db->Exec({}, "UPDATE n SET v = v + 1").has_value());
        auto tx = db->Begin({});
        check(tx.has_value());
        if (tx) {
            check((*tx)->Exec({}, "UPDATE n SET v = v + 1").has_value());
            check((*tx)->Commit({}).has_value());
        }
        auto batch = db->QueryBatch({}, {{"SELECT 1", {}}, {"SELECT $1::int", {database::ToParam(i)}}});
        for (auto& r : batch) check(r.has_value());
    };
    {
        Watch watch(url_);
        std::vector<std::unique_ptr<IoThread>> io;
        for (int t = 0; t < 4; ++t) io.push_back(std::make_unique<IoThread>());
        std::vector<std::thread> drivers;
        for (auto& t : io) drivers.emplace_back([&, th = t.get()] { th->Run(25, work); });
        drivers.emplace_back([&] {
            for (int i = 0; i < 25; ++i) work(i);  // blocking, as a worker thread does
        });
        for (auto& d : drivers) d.join();
        EXPECT_LE(watch.most.load(), 2) << "connections of the pool seen at once";
        EXPECT_GE(watch.most.load(), 1);
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(testsupport::QueryText(url_, "SELECT v FROM n"), std::to_string(5 * 25 * 2));
}

// A request inside a transaction that reads outside it (as a request with
// an idempotency key does) holds one connection and asks for another: with
// two connections, transactions on two threads at once still all finish.
TEST_F(Budget, ReadsOutsideAnOpenTransactionFindAConnection) {
    database::PoolOptions o;
    o.maxConns = 2;
    o.ioThreads = 2;
    auto db = Open(o);
    ASSERT_TRUE(db);
    std::atomic<int> done{0};
    auto work = [&](int) {
        auto tx = db->Begin({});
        ASSERT_TRUE(tx);
        ASSERT_TRUE((*tx)->Exec({}, "UPDATE n SET v = v + 1"));
        ASSERT_TRUE(db->Query({}, "SELECT v FROM n"));  // on the pool, while the transaction holds its own
        ASSERT_TRUE(db->Exec({}, "SELECT pg_sleep(0.01)"));
        ASSERT_TRUE((*tx)->Commit({}));
        ++done;
    };
    IoThread a, b;
    std::thread ta([&] { a.Run(10, work); }), tb([&] { b.Run(10, work); });
    ta.join();
    tb.join();
    EXPECT_EQ(done.load(), 20);
    EXPECT_EQ(testsupport::QueryText(url_, "SELECT v FROM n"), "20");
}

// Behind a pooler by transaction nothing is prepared under a name (a
// session's prepared statements are invisible to the next transaction's
// server connection); direct connections keep their cached statements.
TEST_F(Budget, PoolerByTransactionRunsUnnamedStatementsOnly) {
    struct Case {
        database::Pooler pooler;
        bool named;
    } cases[] = {{database::Pooler::None, true},
                 {database::Pooler::Session, true},
                 {database::Pooler::Transaction, false}};
    for (const auto& c : cases) {
        database::PoolOptions o;
        o.pooler = c.pooler;
        auto db = Open(o);
        ASSERT_TRUE(db);
        std::string blocking, inCoroutine;
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(db->Query({}, "SELECT v FROM n WHERE v >= $1", 0));
        blocking = testsupport::Scalar(*db, "SELECT count(*) FROM pg_prepared_statements");
        IoThread io;
        io.Run(1, [&](int) {
            auto tx = db->Begin({});
            ASSERT_TRUE(tx);
            ASSERT_TRUE((*tx)->Query({}, "SELECT v FROM n WHERE v >= $1", 0));
            auto r = (*tx)->Query({}, "SELECT count(*) FROM pg_prepared_statements");
            ASSERT_TRUE(r);
            inCoroutine = std::string(r->Text(0, 0));
            ASSERT_TRUE((*tx)->Commit({}));
        });
        EXPECT_EQ(blocking != "0", c.named) << static_cast<int>(c.pooler) << " blocking: " << blocking;
        EXPECT_EQ(inCoroutine != "0", c.named) << static_cast<int>(c.pooler) << " in a coroutine: " << inCoroutine;
    }
}

// With an idle time-out, connections left idle are closed down to one; the
// next call dials again and succeeds. Without one, they stay.
TEST_F(Budget, IdleConnectionsCloseAfterTheirTimeDownToOne) {
    for (int timeout : {0, 1}) {
        database::PoolOptions o;
        o.idleTimeoutSeconds = timeout;
        o.txConnsPerThread = 3;
        auto db = Open(o);
        ASSERT_TRUE(db);
        IoThread io;
        io.Run(4, [&](int) {
            auto tx = db->Begin({});  // several connections at once
            ASSERT_TRUE(tx);
            ASSERT_TRUE((*tx)->Exec({}, "SELECT pg_sleep(0.05)"));
            ASSERT_TRUE((*tx)->Commit({}));
        });
        const int before = Backends(url_);
        EXPECT_GE(before, 3);
        std::this_thread::sleep_for(3500ms);
        if (timeout == 0) {
            EXPECT_EQ(Backends(url_), before) << "kept without a time-out";
        } else {
            EXPECT_EQ(Backends(url_), 1) << "closed down to one after " << timeout << " s idle";
        }
        io.Run(2, [&](int) { EXPECT_TRUE(db->Query({}, "SELECT 1")); });
    }
}

// A transaction begun by a plain statement, not through Begin, never stays
// open on a connection that goes back to the pool, blocking or lent.
TEST_F(Budget, ConnectionLeftInATransactionIsNotReused) {
    auto db = Open({});
    ASSERT_TRUE(db);
    auto idleInTx = [&] {
        return testsupport::QueryText(url_,
                                      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                                      " AND state LIKE 'idle in transaction%'");
    };
    ASSERT_TRUE(db->Exec({}, "BEGIN"));
    EXPECT_EQ(idleInTx(), "0") << "blocking";
    EXPECT_TRUE(db->Exec({}, "UPDATE n SET v = 5"));
    IoThread io;
    io.Run(1, [&](int) {
        ASSERT_TRUE(db->Exec({}, "BEGIN"));
        ASSERT_TRUE(db->Exec({}, "UPDATE n SET v = v + 1"));
    });
    EXPECT_EQ(idleInTx(), "0") << "lent on an I/O thread";
    // Each update ran autocommitted on a connection outside the abandoned transactions.
    EXPECT_EQ(testsupport::QueryText(url_, "SELECT v FROM n"), "6");
}

// The pool's connections on an I/O thread close when the pool goes, while
// the thread keeps running.
TEST_F(Budget, ThreadsConnectionsCloseWhenThePoolGoes) {
    IoThread io;
    auto db = Open({});
    ASSERT_TRUE(db);
    io.Run(3, [&](int) {
        auto tx = db->Begin({});
        ASSERT_TRUE(tx);
        ASSERT_TRUE((*tx)->Exec({}, "SELECT pg_sleep(0.05)"));
    });
    EXPECT_GE(Backends(url_), 2);
    db.reset();
    // The closing runs on the I/O thread; give it a moment.
    for (int i = 0; i < 200 && Backends(url_) > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(Backends(url_), 0);
}

}  // namespace
