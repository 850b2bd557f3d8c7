// A graceful stop of the real server binary on SIGTERM and SIGINT, and its
// probes /healthz and /readyz against real PostgreSQL and Redis servers.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <future>
#include <regex>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/db.h"
#include "support/process.h"
#include "support/server.h"

namespace {

using namespace testsupport;

constexpr std::int64_t kUser = 6201;
const std::string kSubmit = R"({"answers":[{"question_id":1,"option_ids":[1]}]})";

// A database with one user and a repeatable one-question quiz.
std::string SeededDatabase() {
    std::string db = testsupport::FreshDatabase();
    testsupport::ExecSQL(
        db,
        "INSERT INTO users (telegram_id, username, first_name, stars_balance) VALUES"
        " (6201, 'u', 'User', 0);"
        "INSERT INTO quizzes (title, reward_stars, has_timer, can_repeat) VALUES ('Q', 10, false, true);"
        "INSERT INTO questions (quiz_id, text, type, options, order_index) VALUES"
        " (1, 'q1', 'single', '[{\"id\":1,\"text\":\"a\",\"is_correct\":true}]', 0);");
    return db;
}

// Holds the user's row locked in a transaction of its own, so that a
// submission (which adds to the balance) waits inside PostgreSQL.
class RowLock {
public:
    explicit RowLock(const std::string& db) : conn_(PQconnectdb(db.c_str())) {
        EXPECT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
        PQclear(PQexec(conn_, "BEGIN"));
        PQclear(PQexec(conn_, "SELECT 1 FROM users WHERE telegram_id = 6201 FOR UPDATE"));
    }
    ~RowLock() {
        Release();
        PQfinish(conn_);
    }
    void Release() {
        if (held_) PQclear(PQexec(conn_, "ROLLBACK"));
        held_ = false;
    }

private:
    PGconn* conn_;
    bool held_ = true;
};

// Waits until some session of `db` waits for a lock.
bool WaitForLockWait(const std::string& db, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (QueryText(db,
                      "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = "
                      "current_database()") != "0")
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool WaitForLog(Server& s, const std::string& text, std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (s.Stderr().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string Attempts(const std::string& db) { return QueryText(db, "SELECT count(*) FROM quiz_attempts"); }

// SIGTERM while a submission waits on a row lock: the submission is served
// to the end and stored, the listener is gone at once, idle connections are
// closed, a request still arriving is answered with "Connection: close" and a
// 503 from /readyz, the log ends with the two lines and the exit status is 0.
TEST(Shutdown, DrainsRequestsInFlightThenExitsCleanly) {
    const std::string db = SeededDatabase();
    Server s(db, testsupport::RedisURL());
    ASSERT_TRUE(s.Start());

    testsupport::HttpClient idle(s.port());  // keep-alive, one answer behind it, now idle
    ASSERT_TRUE(idle.RoundTrip(testsupport::BuildRequest("GET", "/healthz")));
    testsupport::HttpClient fresh(s.port());  // connected, nothing sent
    testsupport::HttpClient late(s.port());   // half a request before the signal, the rest after
    ASSERT_TRUE(late.Send("GET /readyz HTTP/1.1\r\n"));

    RowLock lock(db);
    auto submission = std::async(std::launch::async, [&] {
        return Call(s.port(), "POST", "/api/quizzes/1/submit", kUser, kSubmit, 60000);
    });
    ASSERT_TRUE(WaitForLockWait(db)) << "the submission never reached the lock";

    s.Signal(SIGTERM);
    ASSERT_TRUE(WaitForLog(s, "Shutting down...")) << s.Stderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(CanConnect(s.port())) << "the listener still accepts connections";
    EXPECT_TRUE(idle.WaitClosed(3000)) << "an idle keep-alive connection stayed open";
    EXPECT_TRUE(fresh.WaitClosed(3000)) << "a connection without a request stayed open";

    ASSERT_TRUE(late.Send("Host: x\r\n\r\n"));
    auto ready = late.Read(false, 10000);
    ASSERT_TRUE(ready) << "no answer to a request completed during the drain";
    EXPECT_EQ(ready->status, 503);
    EXPECT_EQ(boost::json::parse(ready->body),
              boost::json::parse(R"({"status":"not ready","failing":["shutting down"]})"));
    EXPECT_EQ(ready->Header("Connection"), "close");
    EXPECT_TRUE(late.WaitClosed(3000));

    EXPECT_TRUE(s.Running()) << "exited before the submission was served";
    lock.Release();
    Answer a = submission.get();
    EXPECT_EQ(a.status, 200) << Describe(a);
    EXPECT_EQ(s.Wait(std::chrono::seconds(30)), 0) << s.Stderr();
    EXPECT_EQ(Attempts(db), "1");

    auto msgs = s.LogMessages();
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs[msgs.size() - 2], "Shutting down...");
    EXPECT_EQ(msgs.back(), "Server stopped");
    // The request log holds whole lines only, the submission's among them.
    std::string out = s.Stdout();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    EXPECT_NE(out.find("| 200 |"), std::string::npos) << out;
    EXPECT_NE(out.find("/api/quizzes/1/submit"), std::string::npos) << out;
}

// A request still running at SHUTDOWN_TIMEOUT is abandoned: exit status 1,
// and its transaction is rolled back.
TEST(Shutdown, TimeOutAbandonsRequestsAndExitsWithOne) {
    const std::string db = SeededDatabase();
    Server s(db, testsupport::RedisURL(), {{"SHUTDOWN_TIMEOUT", "2"}});
    ASSERT_TRUE(s.Start());
    ASSERT_EQ(Call(s.port(), "GET", "/api/me", kUser).status, 200);  // a logged request before the signal

    std::optional<RowLock> lock(std::in_place, db);
    auto submission = std::async(std::launch::async, [&] {
        return Call(s.port(), "POST", "/api/quizzes/1/submit", kUser, kSubmit, 60000);
    });
    ASSERT_TRUE(WaitForLockWait(db));
    auto t0 = Clock::now();
    s.Signal(SIGTERM);
    EXPECT_EQ(s.Wait(std::chrono::seconds(30)), 1) << s.Stderr();
    double ms = MillisSince(t0);
    EXPECT_GT(ms, 1500);
    EXPECT_LT(ms, 10000);
    EXPECT_EQ(submission.get().status, 0);
    lock.reset();
    EXPECT_EQ(Attempts(db), "0") << "a half-done submission was stored";
    EXPECT_EQ(QueryText(db, "SELECT stars_balance FROM users WHERE telegram_id = 6201"), "0");
    auto msgs = s.LogMessages();
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs[msgs.size() - 2], "Shutting down...");
    EXPECT_EQ(msgs.back(), "Server stopped");
    EXPECT_NE(s.Stdout().find("/api/me"), std::string::npos);
}

// A second signal during the drain ends the process at once, status 1,
// with the request log written out.
TEST(Shutdown, SecondSignalExitsAtOnce) {
    const std::string db = SeededDatabase();
    Server s(db, testsupport::RedisURL(), {{"SHUTDOWN_TIMEOUT", "60"}});
    ASSERT_TRUE(s.Start());
    ASSERT_EQ(Call(s.port(), "GET", "/api/me", kUser).status, 200);

    RowLock lock(db);
    auto submission = std::async(std::launch::async, [&] {
        return Call(s.port(), "POST", "/api/quizzes/1/submit", kUser, kSubmit, 60000);
    });
    ASSERT_TRUE(WaitForLockWait(db));
    s.Signal(SIGINT);
    ASSERT_TRUE(WaitForLog(s, "Shutting down..."));
    auto t0 = Clock::now();
    s.Signal(SIGTERM);
    EXPECT_EQ(s.Wait(std::chrono::seconds(10)), 1) << s.Stderr();
    EXPECT_LT(MillisSince(t0), 5000);
    EXPECT_NE(s.Stdout().find("/api/me"), std::string::npos) << s.Stdout();
    lock.Release();
    submission.get();
}

bool JSONEq(const std::string& body, const char* want) {
    boost::system::error_code ec;
    auto v = boost::json::parse(body, ec);
    return !ec && v == boost::json::parse(want);
}

TEST(Probes, LivenessReadinessAndNoRequestLog) {
    const std::string db = SeededDatabase();
    Server s(db, testsupport::RedisURL());
    ASSERT_TRUE(s.Start());
    for (const char* path : {"/healthz", "/readyz"}) {
        testsupport::HttpClient c(s.port());
        auto r = c.RoundTrip(testsupport::BuildRequest("GET", path, {{"Origin", "https://example.org"}}));
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200) << path << ": " << r->body;
        EXPECT_TRUE(JSONEq(r->body, path == std::string("/healthz") ? R"({"status":"ok"})" : R"({"status":"ready"})"))
            << r->body;
        EXPECT_TRUE(r->Header("Content-Type").starts_with("application/json"));
        EXPECT_FALSE(r->HasHeader("Access-Control-Allow-Origin")) << path;
        auto head = c.RoundTrip(testsupport::BuildRequest("HEAD", path), true);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, 200);
        EXPECT_EQ(head->body, "");
    }
    ASSERT_EQ(Call(s.port(), "GET", "/api/nothing", 0).status, 401);  // logged
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    std::string out = s.Stdout();
    EXPECT_NE(out.find("/api/nothing"), std::string::npos) << out;
    EXPECT_EQ(out.find("/healthz"), std::string::npos) << out;
    EXPECT_EQ(out.find("/readyz"), std::string::npos) << out;
}

// A database without the schema: not ready for "schema" until the tables
// exist; the next probe sees them.
TEST(Probes, SchemaIsCheckedAgainAfterAFailure) {
    const std::string db = testsupport::FreshDatabase();
    testsupport::ExecSQL(db, "DROP TABLE qr_scans");
    Server s(db, testsupport::RedisURL());
    ASSERT_TRUE(s.Start());
    auto r = Call(s.port(), "GET", "/readyz", 0);
    EXPECT_EQ(r.status, 503);
    EXPECT_TRUE(JSONEq(r.body, R"({"status":"not ready","failing":["schema"]})")) << r.body;
    testsupport::ExecSQL(db, ReadFile(fs::path(testsupport::SourceDir()) / "db" / "schema.sql"));
    r = Call(s.port(), "GET", "/readyz", 0);
    EXPECT_EQ(r.status, 200) << r.body;
}

// Redis stopped, then answering no more: probes report "redis" within the
// 2 s deadline, and however many arrive at once, one ROLE is in flight.
TEST(Probes, FailingRedisAndOneCheckInFlight) {
    RedisServer redis;
    ASSERT_TRUE(redis.Start());
    const std::string db = SeededDatabase();
    Server s(db, redis.URL(), {{"REDIS_TIMEOUT", "30"}});
    ASSERT_TRUE(s.Start());
    ASSERT_EQ(Call(s.port(), "GET", "/readyz", 0).status, 200);
    auto redisCli = [&](const std::string& args) {
        return Shell("redis-cli -h 127.0.0.1 -p " + std::to_string(redis.port()) + " " + args + " >/dev/null");
    };
    ASSERT_EQ(redisCli("CONFIG RESETSTAT"), 0);

    redis.Pause();
    constexpr int kProbes = 24;
    std::vector<std::future<Answer>> probes;
    for (int i = 0; i < kProbes; ++i)
        probes.push_back(std::async(std::launch::async, [&] { return Call(s.port(), "GET", "/readyz", 0); }));
    for (auto& p : probes) {
        Answer a = p.get();
        EXPECT_EQ(a.status, 503);
        EXPECT_TRUE(JSONEq(a.body, R"({"status":"not ready","failing":["redis"]})")) << a.body;
        EXPECT_LT(a.millis, 6000);
    }
    redis.Resume();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    FILE* p = ::popen(("redis-cli -h 127.0.0.1 -p " + std::to_string(redis.port()) + " INFO commandstats").c_str(),
                      "r");
    ASSERT_NE(p, nullptr);
    std::string info;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) info.append(buf, n);
    ::pclose(p);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(cmdstat_role:calls=(\d+))"))) << info;
    EXPECT_LE(std::stoi(m[1]), 2) << "probes did not share the running check";

    // Redis gone: still "redis" only, and ready again once it is back.
    redis.Kill();
    auto a = Call(s.port(), "GET", "/readyz", 0);
    EXPECT_EQ(a.status, 503);
    EXPECT_TRUE(JSONEq(a.body, R"({"status":"not ready","failing":["redis"]})")) << a.body;
    ASSERT_TRUE(redis.Start());
    auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until && Call(s.port(), "GET", "/readyz", 0).status != 200)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Call(s.port(), "GET", "/readyz", 0).status, 200);
}

TEST(Probes, FailingDatabase) {
    PgCluster pg;
    ASSERT_TRUE(pg.Start());
    const std::string db = pg.FreshDatabase();
    Server s(db, testsupport::RedisURL(), {{"DB_CONNECT_TIMEOUT", "2"}});
    ASSERT_TRUE(s.Start());
    ASSERT_EQ(Call(s.port(), "GET", "/readyz", 0).status, 200);
    ASSERT_EQ(pg.Stop(), 0);
    auto a = Call(s.port(), "GET", "/readyz", 0);
    EXPECT_EQ(a.status, 503);
    EXPECT_TRUE(JSONEq(a.body, R"({"status":"not ready","failing":["database"]})")) << a.body;
    EXPECT_LT(a.millis, 6000);
    ASSERT_EQ(pg.StartAgain(), 0);
    auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until && Call(s.port(), "GET", "/readyz", 0).status != 200)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Call(s.port(), "GET", "/readyz", 0).status, 200);
}

}  // namespace
