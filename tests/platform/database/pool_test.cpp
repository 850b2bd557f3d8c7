// The pool, statements and transactions against a real PostgreSQL.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/database/database.h"
#include "platform/database/join.h"
#include "platform/fields/fields.h"
#include "support/db.h"
#include "support/process.h"

namespace {

// Records shaped like the service's: a jsonb list of records in a row.
struct Option {
    std::int64_t ID = 0;
    std::string Text;
    bool IsCorrect = false;
    static constexpr auto kFields = std::tuple{fields::F("id", &Option::ID), fields::F("text", &Option::Text),
                                               fields::F("is_correct", &Option::IsCorrect)};
};

struct Question {
    std::int64_t ID = 0;
    std::int64_t QuizID = 0;
    std::string Text;
    std::string Type;
    fields::List<Option> Options;
    std::int64_t OrderIndex = 0;
    static constexpr auto kFields = std::tuple{
        fields::F("id", &Question::ID),           fields::F("quiz_id", &Question::QuizID),
        fields::F("text", &Question::Text),       fields::F("type", &Question::Type),
        fields::F("options", &Question::Options), fields::F("order_index", &Question::OrderIndex)};
};

using database::Pool;

std::shared_ptr<Pool> connect(const std::string& url, int maxConns = 0) {
    auto p = database::Connect(url, database::PoolOptions{maxConns});
    if (!p) ADD_FAILURE() << p.error().message;
    return p ? *p : nullptr;
}

std::int64_t backendPid(database::Querier& q) {
    std::int64_t pid = 0;
    auto r = q.QueryRow({}, "SELECT pg_backend_pid()").Scan(pid);
    EXPECT_TRUE(r) << r.error().message;
    return pid;
}

std::int64_t countRows(Pool& db, const std::string& table) {
    std::int64_t n = -1;
    auto r = db.QueryRow({}, "SELECT COUNT(*) FROM " + table).Scan(n);
    EXPECT_TRUE(r) << r.error().message;
    return n;
}

// Terminates every other backend of the test database from a separate
// connection and waits until they are gone.
void killOtherBackends(const std::string& url) {
    testsupport::ExecSQL(url,
                         "SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity "
                         "WHERE datname = current_database() AND pid <> pg_backend_pid()");
}

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override { url_ = testsupport::FreshDatabase(); }
    std::string url_;
};

TEST_F(PoolTest, ConnectLogsAndReportsLibpqErrors) {
    testing::internal::CaptureStderr();
    auto ok = database::Connect(url_);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_NE(log.find("Database connected successfully\n"), std::string::npos) << log;

    auto refused = database::Connect("postgres://nobody:secret@127.0.0.1:1/db");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("127.0.0.1"), std::string::npos) << refused.error().message;
    EXPECT_EQ(refused.error().Class(), base::Code::Unavailable) << refused.error().message;
    EXPECT_EQ(refused.error().message.find('\n'), std::string::npos) << refused.error().message;

    auto badOption = database::Connect("host=127.0.0.1 nosuchoption=1");
    ASSERT_FALSE(badOption);
    EXPECT_NE(badOption.error().message.find("nosuchoption"), std::string::npos) << badOption.error().message;
}

// Whatever libpq reports about a connection string that it cannot parse or
// use, the password (as written and percent-decoded) and the string itself
// never appear in the error: it goes to the process log at start-up.
TEST_F(PoolTest, ConnectErrorsNeverShowThePasswordOrTheConnectionString) {
    const std::string closed = std::to_string(testsupport::FreePort());
    struct Case {
        std::string url;
        std::vector<std::string> secrets;
    } cases[] = {
        {"postgresql://user:50%offS3cr3tPw@127.0.0.1:" + closed + "/db", {"50%offS3cr3tPw", "S3cr3tPw"}},
        {"postgresql://user:S3cr3tPw@[::1", {"S3cr3tPw"}},
        {"postgresql://user:S3cr3tPw@[]", {"S3cr3tPw"}},
        {"postgresql://user:S3cr3tPw@[::1]x", {"S3cr3tPw"}},
        {"postgresql://user:S3cr%33tPw@[::1", {"S3cr%33tPw", "S3cr3tPw"}},
        {"postgres://user:S3cr3tPw@127.0.0.1:" + closed + "/db?connect_timeout=5", {"S3cr3tPw"}},
        {"postgres://127.0.0.1:" + closed + "/db?password=S3cr3tPw&sslmode=bogus", {"S3cr3tPw"}},
        {"host=127.0.0.1 port=" + closed + " password='S3cr \\'3tPw' dbname=x connect_timeout=5",
         {"S3cr \\'3tPw", "S3cr '3tPw"}},
        {"host=127.0.0.1 password=S3cr3tPw port=x", {"S3cr3tPw"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        testing::internal::CaptureStderr();
        auto p = database::Connect(c.url);
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(p);
        const std::string& msg = p.error().message;
        EXPECT_FALSE(msg.empty());
        EXPECT_EQ(msg.find(c.url), std::string::npos) << msg;
        for (const auto& secret : c.secrets) {
            EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
            EXPECT_EQ(log.find(secret), std::string::npos) << log;
        }
        for (const base::Error* e = &p.error(); e != nullptr; e = e->cause.get())
            EXPECT_EQ(e->message.find("S3cr"), std::string::npos) << e->message;
    }
}

TEST(ConnectionSecrets, EveryFormOfThePassword) {
    struct Case {
        std::string conn;
        std::vector<std::string> include;
    } cases[] = {
        {"postgresql://u:p%40ss@h/db", {"postgresql://u:p%40ss@h/db", "p%40ss", "p@ss"}},
        {"postgresql://u:p@ss@h/db", {"p@ss", "p"}},
        {"postgresql://h/db?user=u&password=s%20x", {"s%20x", "s x"}},
        {"host=h password = 'a b\\'c' user=u", {"a b\\'c", "a b'c"}},
        {"host=h password=plain", {"plain"}},
    };
    for (const auto& c : cases) {
        auto got = database::ConnectionSecrets(c.conn);
        for (const auto& want : c.include)
            EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << c.conn << " lacks " << want;
        for (const auto& s : got) EXPECT_FALSE(s.empty()) << c.conn;
    }
    EXPECT_TRUE(database::ConnectionSecrets("").empty());
}

TEST_F(PoolTest, SequentialStatementsReuseOneConnection) {
    auto db = connect(url_, 8);
    ASSERT_TRUE(db);
    std::set<std::int64_t> pids;
    for (int i = 0; i < 50; ++i) pids.insert(backendPid(*db));
    EXPECT_EQ(pids.size(), 1u);
    // A failed statement that leaves the connection sound keeps it too.
    ASSERT_FALSE(db->Exec({}, "SELECT 1/0"));
    pids.insert(backendPid(*db));
    EXPECT_EQ(pids.size(), 1u);
}

TEST_F(PoolTest, ConcurrentUseStaysWithinTheBound) {
    constexpr int kMax = 4;
    auto db = connect(url_, kMax);
    ASSERT_TRUE(db);
    std::mutex mu;
    std::set<std::int64_t> pids;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 32; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                std::int64_t pid = 0;
                auto r = db->QueryRow({}, "SELECT pg_backend_pid() FROM pg_sleep(0.001)").Scan(pid);
                if (!r) {
                    ++failures;
                    continue;
                }
                std::lock_guard lock(mu);
                pids.insert(pid);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(pids.size(), static_cast<std::size_t>(kMax));
    EXPECT_GE(pids.size(), 1u);
}

// With two connections one transaction may be open (the other connection
// stays for reads outside it): a second Begin waits until the first ends,
// and a read meanwhile still finds a connection.
TEST_F(PoolTest, WaiterGetsAConnectionAnotherReturns) {
    auto db = connect(url_, 2);
    ASSERT_TRUE(db);
    auto tx1 = db->Begin({});
    ASSERT_TRUE(tx1);
    std::int64_t pid1 = backendPid(**tx1);
    std::atomic<bool> begun{false};
    std::int64_t waited = 0;
    std::thread waiter([&] {
        auto tx2 = db->Begin({});
        begun = true;
        ASSERT_TRUE(tx2);
        waited = backendPid(**tx2);
        EXPECT_TRUE((*tx2)->Rollback({}));
    });
    std::int64_t reader = backendPid(*db);
    EXPECT_NE(reader, pid1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(begun.load());
    ASSERT_TRUE((*tx1)->Commit({}));
    waiter.join();
    EXPECT_TRUE(begun.load());
    EXPECT_TRUE(waited == pid1 || waited == reader) << waited;
}

// Inside an outer transaction, plain statements of the joining pool run in
// it: on its connection, seeing its writes; one that fails fails the outer
// transaction. Without one they go to the pool as before.
TEST_F(PoolTest, JoiningPoolRunsEveryStatementInTheOuterTransaction) {
    auto inner = connect(url_, 2);
    ASSERT_TRUE(inner);
    ASSERT_TRUE(inner->Exec({}, "CREATE TABLE joined (v int NOT NULL)"));
    auto db = std::make_shared<database::JoiningPool>(inner);
    auto tx = inner->Begin({});
    ASSERT_TRUE(tx);
    auto outer = std::make_shared<database::OuterTx>(database::OuterTx{*tx});
    base::Context ctx = base::Context{}.WithValue(std::string(database::kOuterTx), outer);

    ASSERT_TRUE((*tx)->Exec({}, "INSERT INTO joined VALUES (1)"));
    EXPECT_NE(backendPid(*db), backendPid(**tx)) << "without the outer transaction in the context";
    std::int64_t pid = 0;
    ASSERT_TRUE(db->QueryRow(ctx, "SELECT pg_backend_pid()").Scan(pid));
    EXPECT_EQ(pid, backendPid(**tx));
    std::int64_t seen = -1;
    ASSERT_TRUE(db->QueryRow(ctx, "SELECT count(*) FROM joined").Scan(seen));
    EXPECT_EQ(seen, 1);
    auto batch = db->QueryBatch(ctx, {{"SELECT count(*) FROM joined", {}}, {"SELECT pg_backend_pid()", {}}});
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_TRUE(batch[0] && batch[1]);
    EXPECT_FALSE(outer->failed);
    EXPECT_FALSE(db->Exec(ctx, "SELECT 1/0"));
    EXPECT_TRUE(outer->failed);
    ASSERT_TRUE((*tx)->Rollback({}));
    EXPECT_EQ(countRows(*inner, "joined"), 0);
}

// BEGIN travels with a transaction's first statement: that statement runs
// inside the transaction (its effect rolls back; after its error the next
// one is refused as in an aborted transaction), and a transaction that
// sends nothing ends cleanly.
TEST_F(PoolTest, TransactionsBeginWithTheirFirstStatement) {
    auto db = connect(url_, 2);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec({}, "CREATE TABLE began (v int NOT NULL)"));
    {
        auto tx = db->Begin({});
        ASSERT_TRUE(tx);
        ASSERT_TRUE((*tx)->Exec({}, "INSERT INTO began VALUES (1)"));
        ASSERT_TRUE((*tx)->Rollback({}));
        EXPECT_EQ(countRows(*db, "began"), 0);
    }
    {
        auto tx = db->Begin({});
        ASSERT_TRUE(tx);
        EXPECT_FALSE((*tx)->Exec({}, "SELECT 1/0"));
        auto next = (*tx)->Exec({}, "INSERT INTO began VALUES (2)");
        ASSERT_FALSE(next);
        EXPECT_NE(next.error().message.find("current transaction is aborted"), std::string::npos)
            << next.error().message;
        ASSERT_TRUE((*tx)->Rollback({}));
    }
    for (bool commit : {true, false}) {
        auto tx = db->Begin({});
        ASSERT_TRUE(tx);
        EXPECT_TRUE(commit ? (*tx)->Commit({}) : (*tx)->Rollback({}));
    }
    {
        auto tx = db->Begin({});
        ASSERT_TRUE(tx);
        ASSERT_TRUE((*tx)->Exec({}, "INSERT INTO began VALUES (3)"));
        ASSERT_TRUE((*tx)->Commit({}));
    }
    EXPECT_EQ(countRows(*db, "began"), 1);
}

TEST_F(PoolTest, ServerErrorsCarryMessageAndSqlState) {
    auto db = connect(url_);
    ASSERT_TRUE(db);
    auto r = db->Exec({}, "SELECT 1/0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "ERROR: division by zero (SQLSTATE 22012)");
    EXPECT_TRUE(r.error().is(database::kErrorKind));
    EXPECT_EQ(database::SqlState(base::Wrap("failed", r.error())), "22012");
    EXPECT_EQ(base::Wrap("failed", r.error()).Class(), base::Code::Internal);

    ASSERT_TRUE(db->Exec({}, "INSERT INTO admins (telegram_id, role) VALUES ($1, $2)", std::int64_t{1}, "admin"));
    auto dup = db->Exec({}, "INSERT INTO admins (telegram_id, role) VALUES ($1, $2)", std::int64_t{1}, "admin");
    ASSERT_FALSE(dup);
    EXPECT_EQ(database::SqlState(dup.error()), "23505");
    EXPECT_EQ(dup.error().message.rfind("ERROR: duplicate key value violates unique constraint", 0), 0u)
        << dup.error().message;
}

TEST_F(PoolTest, ParametersRoundTripAndBindSafely) {
    auto db = connect(url_);
    ASSERT_TRUE(db);
    const std::string hostile = "O'Brien\"; DROP TABLE users; --";
    const std::int64_t big = 9007199254740993LL;
    auto ins = db->Exec({},
                        "INSERT INTO users (telegram_id, username, first_name, stars_balance) VALUES ($1, $2, $3, $4)",
                        big, hostile, std::optional<std::string>{}, -5);
    ASSERT_TRUE(ins) << ins.error().message;
    EXPECT_EQ(*ins, 1);

    std::int64_t id = 0;
    std::string username;
    std::optional<std::string> firstName = "stale";
    int balance = 0;
    auto r = db->QueryRow(
                   {}, "SELECT telegram_id, username, first_name, stars_balance FROM users WHERE telegram_id = $1", big)
                 .Scan(id, username, firstName, balance);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(id, big);
    EXPECT_EQ(username, hostile);
    EXPECT_FALSE(firstName.has_value());
    EXPECT_EQ(balance, -5);

    auto upd = db->Exec({}, "UPDATE users SET stars_balance = stars_balance + $1 WHERE telegram_id = $2", 10, big);
    ASSERT_TRUE(upd);
    EXPECT_EQ(*upd, 1);
    auto none = db->Exec({}, "UPDATE users SET stars_balance = 0 WHERE telegram_id = $1", std::int64_t{-1});
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0);

    // Times go in as RFC 3339 and come back as the same instant.
    base::Time when = base::LocalTime(1709614230, 123456000);
    base::Time back;
    ASSERT_TRUE(db->QueryRow({}, "SELECT $1::timestamptz", when).Scan(back));
    EXPECT_EQ(back, when);
    ASSERT_TRUE(db->QueryRow({}, "SELECT '2024-03-05 10:20:30.123456+05:30'::timestamptz").Scan(back));
    EXPECT_EQ(back, when);

    bool flag = false;
    ASSERT_TRUE(db->QueryRow({}, "SELECT $1::boolean", true).Scan(flag));
    EXPECT_TRUE(flag);

    // A NUL byte cannot travel as text; it is refused, not truncated.
    auto nul = db->Exec({}, "SELECT $1::text", std::string("a\0b", 3));
    ASSERT_FALSE(nul);
    EXPECT_NE(nul.error().message.find("NUL"), std::string::npos);
    EXPECT_EQ(nul.error().Class(), base::Code::Refused);
}

TEST_F(PoolTest, NullIntoNonOptionalFailsAndNoRowsIsRecognisable) {
    auto db = connect(url_);
    ASSERT_TRUE(db);
    std::string s;
    auto r = db->QueryRow({}, "SELECT NULL::text AS name").Scan(s);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("NULL"), std::string::npos) << r.error().message;
    std::optional<std::string> opt = "x";
    ASSERT_TRUE(db->QueryRow({}, "SELECT NULL::text AS name").Scan(opt));
    EXPECT_FALSE(opt);

    std::int64_t id = 0;
    auto missing = db->QueryRow({}, "SELECT telegram_id FROM users WHERE telegram_id = $1", std::int64_t{42}).Scan(id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "no rows in result set");
    base::Error wrapped = base::Wrap("service", base::Wrap("user not found", missing.error()));
    EXPECT_TRUE(base::IsNoRows(wrapped));
    EXPECT_EQ(wrapped.message, "service: user not found: no rows in result set");
    // A statement error is not a missing row.
    auto failed = db->QueryRow({}, "SELECT nosuchcolumn FROM users").Scan(id);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(base::IsNoRows(failed.error()));
}

TEST_F(PoolTest, JsonbAbsentAndEmptyListsStayApart) {
    auto db = connect(url_);
    ASSERT_TRUE(db);
    std::int64_t quizID = 0;
    ASSERT_TRUE(db->QueryRow({},
                             "INSERT INTO quizzes (title, reward_stars, has_timer, can_repeat) "
                             "VALUES ($1, $2, $3, $4) RETURNING id",
                             "q", 1, false, false)
                    .Scan(quizID));
    const std::vector<fields::List<Option>> lists = {std::nullopt, std::vector<Option>{},
                                                     std::vector<Option>{{1, "yes <&>", true}, {2, "no", false}}};
    for (std::size_t i = 0; i < lists.size(); ++i) {
        ASSERT_TRUE(db->Exec({},
                             "INSERT INTO questions (quiz_id, text, type, options, order_index) "
                             "VALUES ($1, $2, $3, $4, $5)",
                             quizID, "t", "single", lists[i], static_cast<int>(i)));
    }
    auto rows = db->Query({},
                          "SELECT id, quiz_id, text, type, options, order_index FROM questions "
                          "WHERE quiz_id = $1 ORDER BY order_index ASC",
                          quizID);
    ASSERT_TRUE(rows) << rows.error().message;
    auto qs = rows->All<Question>();
    ASSERT_TRUE(qs) << qs.error().message;
    ASSERT_EQ(qs->size(), 3u);
    EXPECT_FALSE((*qs)[0].Options.has_value());
    ASSERT_TRUE((*qs)[1].Options.has_value());
    EXPECT_TRUE((*qs)[1].Options->empty());
    ASSERT_TRUE((*qs)[2].Options.has_value());
    ASSERT_EQ((*qs)[2].Options->size(), 2u);
    EXPECT_EQ((*qs)[2].Options->at(0).Text, "yes <&>");
    EXPECT_TRUE((*qs)[2].Options->at(0).IsCorrect);

    std::string stored;
    ASSERT_TRUE(db->QueryRow({}, "SELECT options::text FROM questions WHERE order_index = 1").Scan(stored));
    EXPECT_EQ(stored, "[]");

    auto empty = db->Query({}, "SELECT id, quiz_id, text, type, options, order_index FROM questions WHERE quiz_id = $1",
                           quizID + 1000);
    ASSERT_TRUE(empty);
    auto none = empty->All<Question>();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(PoolTest, TransactionsCommitOrLeaveNothing) {
    auto db = connect(url_);
    ASSERT_TRUE(db);
    const char* insert = "INSERT INTO qr_scans (user_id, type, source) VALUES ($1, $2, $3)";

    {  // committed
        auto tx = db->Begin({});
        ASSERT_TRUE(tx);
        ASSERT_TRUE((*tx)->Exec({}, insert, std::int64_t{1}, "reward", "in_app"));
        ASSERT_TRUE((*tx)->Commit({}));
        EXPECT_TRUE((*tx)->Commit({}));    // after the end: nothing, success
        EXPECT_TRUE((*tx)->Rollback({}));  // likewise
        EXPECT_FALSE((*tx)->Exec({}, "SELECT 1"));
    }
    EXPECT_EQ(countRows(*db, "qr_scans"), 1);

    {  // rolled back after an error
        auto tx = db->Begin({});
        ASSERT_TRUE(tx);
        ASSERT_TRUE((*tx)->Exec({}, insert, std::int64_t{2}, "reward", "in_app"));
        ASSERT_FALSE((*tx)->Exec({}, insert, std::int64_t{2}, std::nullopt, "in_app"));
        ASSERT_TRUE((*tx)->Rollback({}));
    }
    EXPECT_EQ(countRows(*db, "qr_scans"), 1);

    {  // destroyed without an end
        auto tx = db->Begin({});
        ASSERT_TRUE(tx);
        ASSERT_TRUE((*tx)->Exec({}, insert, std::int64_t{3}, "reward", "in_app"));
    }
    EXPECT_EQ(countRows(*db, "qr_scans"), 1);

    {  // commit after a failed statement reports the failure
        auto tx = db->Begin({});
        ASSERT_TRUE(tx);
        ASSERT_TRUE((*tx)->Exec({}, insert, std::int64_t{4}, "reward", "in_app"));
        ASSERT_FALSE((*tx)->Exec({}, "SELECT 1/0"));
        auto later = (*tx)->Exec({}, "SELECT 1");
        ASSERT_FALSE(later);
        EXPECT_EQ(database::SqlState(later.error()), "25P02");
        auto c = (*tx)->Commit({});
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().message, "commit unexpectedly resulted in rollback");
        EXPECT_TRUE((*tx)->Rollback({}));
    }
    EXPECT_EQ(countRows(*db, "qr_scans"), 1);

    // A transaction's writes are invisible to the pool until commit.
    auto tx = db->Begin({});
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec({}, insert, std::int64_t{5}, "reward", "in_app"));
    EXPECT_EQ(countRows(*db, "qr_scans"), 1);
    ASSERT_TRUE((*tx)->Commit({}));
    EXPECT_EQ(countRows(*db, "qr_scans"), 2);
}

TEST_F(PoolTest, PreparedStatementsAreCachedPerConnection) {
    auto db = connect(url_, 1);
    ASSERT_TRUE(db);
    const std::string sql = "SELECT $1::bigint + 1";
    for (int i = 0; i < 3; ++i) {
        std::int64_t v = 0;
        ASSERT_TRUE(db->QueryRow({}, sql, std::int64_t{i}).Scan(v));
        EXPECT_EQ(v, i + 1);
    }
    std::int64_t n = 0;
    ASSERT_TRUE(db->QueryRow({}, "SELECT COUNT(*) FROM pg_prepared_statements WHERE statement = $1", sql).Scan(n));
    EXPECT_EQ(n, 1);

    // A statement first prepared inside a rolled-back transaction still works.
    const std::string inTx = "SELECT $1::text || 'x'";
    {
        auto tx = db->Begin({});
        ASSERT_TRUE(tx);
        std::string s;
        ASSERT_TRUE((*tx)->QueryRow({}, inTx, "a").Scan(s));
        ASSERT_TRUE((*tx)->Rollback({}));
    }
    std::string s;
    auto r = db->QueryRow({}, inTx, "b").Scan(s);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(s, "bx");

    // A changed result shape fails at most once, then the statement is prepared afresh.
    ASSERT_TRUE(db->Exec({}, "CREATE TABLE shape (a integer)"));
    ASSERT_TRUE(db->Exec({}, "INSERT INTO shape VALUES (1)"));
    const std::string star = "SELECT * FROM shape";
    ASSERT_TRUE(db->Query({}, star));
    ASSERT_TRUE(db->Exec({}, "ALTER TABLE shape ADD COLUMN b integer"));
    auto first = db->Query({}, star);
    auto second = first ? first : db->Query({}, star);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->Columns(), 2);
}

TEST_F(PoolTest, RecoversAfterTheServerKillsIdleConnections) {
    auto db = connect(url_, 4);
    ASSERT_TRUE(db);
    {  // open several connections
        auto a = db->Begin({});
        auto b = db->Begin({});
        auto c = db->Begin({});
        ASSERT_TRUE(a && b && c);
    }
    std::int64_t before = backendPid(*db);
    killOtherBackends(url_);
    int failures = 0;
    std::set<std::int64_t> pids;
    for (int i = 0; i < 10; ++i) {
        std::int64_t pid = 0;
        auto r = db->QueryRow({}, "SELECT pg_backend_pid()").Scan(pid);
        if (!r) {
            ++failures;
            EXPECT_EQ(i, 0) << r.error().message;
            continue;
        }
        pids.insert(pid);
    }
    EXPECT_LE(failures, 1);
    EXPECT_EQ(pids.count(before), 0u);
    EXPECT_EQ(pids.size(), 1u);
}

TEST_F(PoolTest, BrokenConnectionOfATransactionIsDiscarded) {
    auto db = connect(url_, 1);
    ASSERT_TRUE(db);
    std::int64_t before = 0;
    {
        auto tx = db->Begin({});
        ASSERT_TRUE(tx);
        before = backendPid(**tx);
        killOtherBackends(url_);
        auto r = (*tx)->Exec({}, "SELECT 1");
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(database::kErrorKind));
        EXPECT_FALSE((*tx)->Commit({}));
    }
    // The only slot was freed by discarding the dead connection.
    std::int64_t after = backendPid(*db);
    EXPECT_NE(after, 0);
    EXPECT_NE(after, before);
    EXPECT_EQ(backendPid(*db), after);
}

}  // namespace
