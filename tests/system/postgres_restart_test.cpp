// The server binary while its PostgreSQL restarts. The cluster is the
// test's own, so that stopping it disturbs no other test. Requests held in
// the database at the moment of the shutdown (blocked behind table locks
// the test holds) must come back with their routes' failure answers, none
// may hang, requests during the downtime fail promptly, and after the
// restart every route succeeds again without restarting the server.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/db.h"
#include "support/server.h"

namespace {

using namespace testsupport;

constexpr std::int64_t kUser = 6101;
constexpr std::int64_t kAdmin = 6102;
// No request may take longer than this, whatever the database does.
constexpr double kHangBoundMs = 20000;

struct Route {
    const char* method;
    const char* path;
    std::int64_t user;
    const char* body;
    int okStatus;             // when the database is there
    int failStatus;           // when it is not
    const char* failMessage;  // exact message, or a prefix when it ends in ": "
    // When the database goes away between two steps of a request, a later
    // step's failure (none: 0).
    int laterFailStatus = 0;
    const char* laterFailMessage = "";
};

// With the database unreachable every route answers 503 with this text and
// nothing of the driver's (no host, no port, no SQLSTATE): never a missing
// user (404) nor a refused role (403).
constexpr const char* kUnavailable = "Service temporarily unavailable";

const Route kRoutes[] = {
    {"GET", "/api/me", kUser, "", 200, 503, kUnavailable},
    {"GET", "/api/quizzes", kUser, "", 200, 503, kUnavailable},
    {"GET", "/api/quizzes/1", kUser, "", 200, 503, kUnavailable},
    {"GET", "/api/quizzes/1/can-repeat", kUser, "", 200, 503, kUnavailable},
    {"POST", "/api/quizzes/1/submit", kUser, R"({"answers":[{"question_id":1,"option_ids":[1]}]})", 200, 503,
     kUnavailable},
    {"GET", "/api/rewards", kUser, "", 200, 503, kUnavailable},
    {"POST", "/api/rewards/1/purchase", kUser, "", 200, 503, kUnavailable},
    // The role lookup cannot reach the database: 503 from the gate, or from
    // the route's own step when the database goes away after the lookup.
    {"GET", "/api/admin/analytics", kAdmin, "", 200, 503, kUnavailable},
    {"GET", "/api/admin/operators", kAdmin, "", 200, 503, kUnavailable},
};

// What no answer may carry: the driver's texts and the database's address.
void ExpectNoDriverText(const Answer& a, const std::string& what) {
    for (const char* leak : {"127.0.0.1", "port ", "SQLSTATE", "connection", "server", "FATAL"})
        EXPECT_EQ(a.body.find(leak), std::string::npos) << leak << " in " << what;
}

// `inFlight`: the request was sent while the test held its locks, and the
// database shut down under it. Where it stood then is not fixed: waiting on
// a lock, granted one in the moment the holding session ended (PostgreSQL
// ends the sessions one by one) and so through to its success or a later
// step, or still opening a connection, refused as the database shuts down.
// What must hold is a prompt answer that is the route's success or one of
// its failure answers.
void ExpectFailureAnswer(const Route& r, const Answer& a, const char* phase, bool inFlight = false) {
    std::string what = std::string(phase) + ": " + r.method + " " + r.path + " -> " + Describe(a);
    ExpectNoDriverText(a, what);
    if (inFlight) {
        bool ok = a.status == r.okStatus && a.body.find("\"success\":true") != std::string::npos;
        bool failed = (a.status == r.failStatus || (r.laterFailStatus != 0 && a.status == r.laterFailStatus)) &&
                      a.body.find("\"success\":false") != std::string::npos && !a.Message().empty();
        EXPECT_TRUE(ok || failed) << what;
        EXPECT_LT(a.millis, kHangBoundMs) << what;
        return;
    }
    EXPECT_EQ(a.status, r.failStatus) << what;
    std::string want = r.failMessage;
    if (want.ends_with(": ")) EXPECT_TRUE(a.Message().starts_with(want) && a.Message().size() > want.size()) << what;
    else EXPECT_EQ(a.Message(), want) << what;
    EXPECT_LT(a.millis, kHangBoundMs) << what;
}

// A session of the test's own that holds ACCESS EXCLUSIVE locks on the
// tables the routes read, so that their queries wait inside PostgreSQL.
class TableLocks {
public:
    TableLocks(const std::string& url, const char* tables) : conn_(PQconnectdb(url.c_str())) {
        EXPECT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
        PGresult* r = PQexec(conn_, (std::string("BEGIN; LOCK TABLE ") + tables + " IN ACCESS EXCLUSIVE MODE").c_str());
        EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
        PQclear(r);
    }
    ~TableLocks() { PQfinish(conn_); }

private:
    PGconn* conn_;
};

class PostgresRestart : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pg_.Start());
        db_ = pg_.FreshDatabase();
        testsupport::ExecSQL(
            db_,
            "INSERT INTO users (telegram_id, username, first_name, stars_balance) VALUES"
            " (6101, 'u', 'User', 100000), (6102, 'a', 'Admin', 0);"
            "INSERT INTO admins (telegram_id, role, name) VALUES (6102, 'admin', 'Admin');"
            "INSERT INTO quizzes (title, reward_stars, has_timer, can_repeat) VALUES ('Q', 10, false, true);"
            "INSERT INTO questions (quiz_id, text, type, options, order_index) VALUES"
            " (1, 'q1', 'single', '[{\"id\":1,\"text\":\"a\",\"is_correct\":true}]', 0);"
            "INSERT INTO rewards (title, price_stars, delivery_type, stock) VALUES ('R', 1, 'digital', -1);");
        server_.emplace(db_, testsupport::RedisURL());
        ASSERT_TRUE(server_->Start());
    }

    unsigned short port() const { return server_->port(); }
    Answer Send(const Route& r, int timeoutMs = 60000) {
        return Call(port(), r.method, r.path, r.user, r.body, timeoutMs);
    }

    int WaitingOnLocks() {
        return std::stoi(QueryText(db_,
                                   "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
                                   " AND datname = current_database()"));
    }

    // Sends each route until it succeeds; the time that took.
    double RecoveryMillis() {
        auto t0 = Clock::now();
        for (const auto& r : kRoutes) {
            Answer a;
            for (int i = 0; i < 200; ++i) {
                a = Send(r);
                if (a.status == r.okStatus) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            EXPECT_EQ(a.status, r.okStatus)
                << "never recovered: " << r.method << " " << r.path << " -> " << Describe(a);
        }
        return MillisSince(t0);
    }

    // Once recovered, a burst of concurrent requests (more than the pool
    // holds) all succeed: no broken connection is handed out again.
    void ExpectBurstSucceeds() {
        std::vector<std::thread> ts;
        std::atomic<int> bad{0};
        std::mutex mu;
        std::string firstBad;
        for (int t = 0; t < 24; ++t)
            ts.emplace_back([&, t] {
                for (int i = 0; i < 4; ++i) {
                    const auto& r = kRoutes[(t + i) % std::size(kRoutes)];
                    auto a = Send(r);
                    if (a.status != r.okStatus) {
                        std::lock_guard lk(mu);
                        if (bad++ == 0) firstBad = std::string(r.path) + " -> " + Describe(a);
                    }
                }
            });
        for (auto& t : ts) t.join();
        EXPECT_EQ(bad.load(), 0) << "after recovery, first failure: " << firstBad;
    }

    // Every route of the API description, as the admin, with the database
    // down: no answer carries driver text or an address, none is a refused
    // role or a missing user, and every answer the server counts as a
    // failure is the 503.
    void WalkEveryRouteWhileDown() {
        auto doc = Call(port(), "GET", "/swagger/doc.json", 0);
        ASSERT_EQ(doc.status, 200);
        boost::system::error_code ec;
        auto tree = boost::json::parse(doc.body, ec);
        ASSERT_FALSE(ec);
        const std::size_t logged = server_->Stdout().size();
        int walked = 0;
        for (const auto& [path, item] : tree.at("paths").as_object()) {
            std::string target(path);
            for (auto [from, to] : {std::pair<std::string, std::string>{"{token}", std::string(32, 'a')},
                                    {"{quiz_id}", "1"},
                                    {"{id}", "1"}})
                if (auto at = target.find(from); at != std::string::npos) target.replace(at, from.size(), to);
            for (const auto& [method, op] : item.as_object()) {
                std::string m(method);
                for (auto& ch : m) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                auto a = Call(port(), m, target, kAdmin, m == "POST" || m == "PUT" ? "{}" : "");
                std::string what = "database down: " + m + " " + target + " -> " + Describe(a);
                ExpectNoDriverText(a, what);
                EXPECT_NE(a.status, 403) << what;
                EXPECT_NE(a.Message(), "User not found") << what;
                ++walked;
            }
        }
        EXPECT_GT(walked, 30);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the request log's flush interval
        std::istringstream lines(server_->Stdout().substr(logged));
        int failed = 0;
        for (std::string line; std::getline(lines, line);) {
            if (!line.ends_with(" | failed")) continue;
            ++failed;
            EXPECT_NE(line.find(" | 503 | "), std::string::npos) << line;
        }
        EXPECT_GT(failed, 20);
    }

    PgCluster pg_;
    std::string db_;
    std::optional<Server> server_;
};

TEST_F(PostgresRestart, RequestsInFlightAndDuringTheDowntimeFailPromptlyThenServiceResumes) {
    for (const auto& r : kRoutes) {
        auto a = Send(r);
        ASSERT_EQ(a.status, r.okStatus) << "before the restart: " << r.path << " -> " << Describe(a);
    }

    // Hold every route's query inside PostgreSQL.
    std::vector<Answer> inflight(std::size(kRoutes));
    std::vector<std::thread> ts;
    {
        TableLocks locks(db_, "users, admins, quizzes, rewards");
        for (std::size_t i = 0; i < std::size(kRoutes); ++i)
            ts.emplace_back([&, i] { inflight[i] = Send(kRoutes[i]); });
        auto until = Clock::now() + std::chrono::seconds(30);
        while (WaitingOnLocks() < static_cast<int>(std::size(kRoutes)) && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(WaitingOnLocks(), static_cast<int>(std::size(kRoutes))) << "requests did not reach the database";

        // Fast shutdown ends every session, the blocked ones included.
        auto t0 = Clock::now();
        ASSERT_EQ(pg_.Stop("fast"), 0) << pg_.Log();
        std::cout << "pg_ctl stop -m fast took " << MillisSince(t0) << " ms\n";
        for (auto& t : ts) t.join();
    }
    double worst = 0;
    for (std::size_t i = 0; i < std::size(kRoutes); ++i) {
        ExpectFailureAnswer(kRoutes[i], inflight[i], "in flight at shutdown", /*inFlight=*/true);
        worst = std::max(worst, inflight[i].millis);
    }
    std::cout << "in-flight requests: slowest answer " << worst << " ms after it was sent (incl. lock wait)\n";

    // With the database down, every route answers its failure at once.
    worst = 0;
    for (const auto& r : kRoutes) {
        auto a = Send(r);
        ExpectFailureAnswer(r, a, "database down");
        worst = std::max(worst, a.millis);
    }
    std::cout << "requests while PostgreSQL is down: slowest answer " << worst << " ms\n";
    // The caller's own init data needs no database.
    auto me = Call(port(), "GET", "/api/auth/me", kUser);
    EXPECT_EQ(me.status, 200) << Describe(me);
    WalkEveryRouteWhileDown();
    // The server's log keeps the cause, the answers do not.
    EXPECT_NE(server_->Stderr().find("ERROR: Failed to get user profile: "), std::string::npos) << server_->Stderr();
    ASSERT_TRUE(server_->Running()) << server_->Stderr();

    ASSERT_EQ(pg_.StartAgain(), 0) << pg_.Log();
    std::cout << "recovery after PostgreSQL accepts connections again: " << RecoveryMillis() << " ms\n";
    ExpectBurstSucceeds();
    EXPECT_TRUE(server_->Running()) << server_->Stderr();
}

TEST_F(PostgresRestart, RestartUnderLoadHangsNothingAndEveryRouteRecovers) {
    // Steady traffic on every route from several clients while PostgreSQL
    // restarts; each answer is either the route's success or its failure.
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<std::string> unexpected;
    double worst = 0;
    std::map<int, int> statuses;
    int sent = 0;
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; !stop.load(); ++i) {
                const auto& r = kRoutes[(t + i) % std::size(kRoutes)];
                auto a = Send(r);
                std::lock_guard lk(mu);
                ++sent;
                ++statuses[a.status];
                worst = std::max(worst, a.millis);
                if (r.laterFailStatus != 0 && a.status == r.laterFailStatus) {
                    if (a.Message() != r.laterFailMessage)
                        unexpected.push_back(std::string(r.path) + " -> " + Describe(a));
                } else if (a.status != r.okStatus && a.status != r.failStatus)
                    unexpected.push_back(std::string(r.path) + " -> " + Describe(a));
                else if (a.status == r.failStatus && a.status != r.okStatus) {
                    // A wrapped failure may come from any step the
                    // restart interrupted; a fixed text must be exact.
                    std::string m = a.Message(), want = r.failMessage;
                    bool ok = want.ends_with(": ") ? !m.empty() && m[0] != '<' && m.find(": ") != std::string::npos
                                                   : m == want;
                    if (!ok) unexpected.push_back(std::string(r.path) + " -> " + Describe(a));
                }
            }
        });

    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto t0 = Clock::now();
    ASSERT_EQ(pg_.Restart("fast"), 0) << pg_.Log();
    double restartMs = MillisSince(t0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
    for (auto& t : ts) t.join();

    std::cout << "pg_ctl restart -m fast took " << restartMs << " ms; " << sent << " requests under load, statuses:";
    for (const auto& [s, n] : statuses) std::cout << " " << s << "x" << n;
    std::cout << "; slowest answer " << worst << " ms\n";
    EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " unexpected answers, first: " << unexpected.front();
    EXPECT_LT(worst, kHangBoundMs);
    EXPECT_EQ(statuses.count(0), 0u) << "some requests got no answer";

    std::cout << "recovery after the restart: " << RecoveryMillis() << " ms\n";
    ExpectBurstSucceeds();
    EXPECT_TRUE(server_->Running()) << server_->Stderr();
}

}  // namespace
