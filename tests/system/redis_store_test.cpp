// The server binary on a Redis that cannot serve as the QR code store: a
// read-only one (a replica) answers issue and redemption with 503 and a
// text that names no server, and fails /readyz, until it takes writes
// again; one that came back empty is noticed once (log line, metric,
// /healthz) while everything else goes on as before.
#include <gtest/gtest.h>

#include <thread>

#include "support/db.h"
#include "support/server.h"
#include "support/sentinel.h"

namespace {

using namespace testsupport;

constexpr std::int64_t kUser = 5201;
constexpr std::int64_t kAdmin = 5202;
constexpr const char* kUnavailable = "Service temporarily unavailable";

class RedisStore : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = FreshDatabase();
        ExecSQL(db_,
                "INSERT INTO users (telegram_id, username, first_name, stars_balance) VALUES"
                " (5201, 'u', 'User', 0), (5202, 'a', 'Admin', 0);"
                "INSERT INTO admins (telegram_id, role, name) VALUES (5202, 'admin', 'Admin');");
        ASSERT_TRUE(redis_.Start()) << "redis-server did not start";
        metricsPort_ = FreePort();
        server_.emplace(db_, redis_.URL(), Env{{"METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort_)}});
        ASSERT_TRUE(server_->Start());
    }
    unsigned short port() const { return server_->port(); }

    Answer Issue(int n) {
        return Call(port(), "POST", "/api/admin/qrcodes", kAdmin,
                    R"({"type":"reward","value":"3","count":)" + std::to_string(n) + "}");
    }
    std::vector<std::string> Tokens(int n) {
        auto a = Issue(n);
        std::vector<std::string> out;
        EXPECT_EQ(a.status, 201) << Describe(a);
        if (auto d = a.Data(); d.is_object())
            for (const auto& v : d.as_object().at("tokens").as_array()) out.emplace_back(v.as_string());
        return out;
    }
    Answer Redeem(const std::string& token) {
        return Call(port(), "POST", "/api/qr/validate", kUser, R"({"payload":")" + token + R"("})");
    }
    int Balance() { return std::stoi(QueryText(db_, "SELECT stars_balance FROM users WHERE telegram_id = 5201")); }
    // Polls `path` until it answers `status` (up to 20 s); the last answer.
    Answer Until(const std::string& path, int status) {
        Answer a;
        for (auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until;) {
            a = Call(port(), "GET", path, 0);
            if (a.status == status) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return a;
    }

    std::string db_;
    RedisServer redis_;
    unsigned short metricsPort_ = 0;
    std::optional<Server> server_;
};

TEST_F(RedisStore, ReadOnlyRedisAnswers503WithoutAnAddressAndFailsReadiness) {
    auto tokens = Tokens(2);
    ASSERT_EQ(tokens.size(), 2u);
    ASSERT_EQ(Until("/readyz", 200).status, 200);

    // A replica of a master that is not there: reads work, writes are refused.
    auto r = SentinelGroup::Command(redis_.port(), {"REPLICAOF", "127.0.0.1", std::to_string(FreePort())});
    ASSERT_TRUE(r.has_value()) << r.error().message;

    for (const Answer& a : {Redeem(tokens[0]), Issue(1)}) {
        EXPECT_EQ(a.status, 503) << Describe(a);
        EXPECT_EQ(a.Message(), kUnavailable) << Describe(a);
        EXPECT_EQ(a.body.find("127.0.0.1"), std::string::npos) << a.body;
    }
    EXPECT_EQ(Balance(), 0);
    auto ready = Call(port(), "GET", "/readyz", 0);
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(ready.body, R"({"status":"not ready","failing":["redis"]})");

    // A master again: ready, and the code that was refused is still good.
    ASSERT_TRUE(SentinelGroup::Command(redis_.port(), {"REPLICAOF", "NO", "ONE"}));
    EXPECT_EQ(Until("/readyz", 200).status, 200);
    auto again = Redeem(tokens[0]);
    EXPECT_EQ(again.status, 200) << Describe(again);
    EXPECT_EQ(Balance(), 3);
}

TEST_F(RedisStore, RedisThatCameBackEmptyIsNoticedOnce) {
    auto tokens = Tokens(2);
    ASSERT_EQ(tokens.size(), 2u);
    auto live = Call(port(), "GET", "/healthz", 0);
    EXPECT_EQ(live.body, R"({"status":"ok"})");

    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            // Gone again: a second loss, noticed as such.
            tokens = Tokens(1);
            ASSERT_EQ(tokens.size(), 1u);
        }
        redis_.Kill();
        ASSERT_TRUE(redis_.Start());
        // The first command on a fresh connection notices the loss; the code,
        // issued and recorded in PostgreSQL, is then known to be lost.
        const std::string lost = "QR code store has lost this code; try again later";
        Answer a;
        for (int i = 0; i < 50; ++i) {
            a = Redeem(tokens[0]);
            if (a.Message() == lost) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(a.status, 503) << Describe(a);
        EXPECT_EQ(a.Message(), lost) << Describe(a);
        for (int i = 0; i < 5; ++i) Redeem(tokens[0]);

        const std::string count = std::to_string(round + 1);
        live = Call(port(), "GET", "/healthz", 0);
        EXPECT_EQ(live.status, 200);
        EXPECT_TRUE(live.body.starts_with(R"({"status":"ok","redis_data_loss":{"count":)" + count + R"(,"last":")"))
            << live.body;
        auto metrics = Call(metricsPort_, "GET", "/metrics", 0);
        EXPECT_NE(metrics.body.find("\nredis_data_loss_total " + count + "\n"), std::string::npos) << metrics.body;
        int lines = 0;
        for (const auto& m : server_->LogMessages()) lines += m.starts_with("ERROR: Redis lost its data set") ? 1 : 0;
        EXPECT_EQ(lines, round + 1) << server_->Stderr();
    }

    // Codes issued after the loss work as ever.
    auto fresh = Tokens(1);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(Redeem(fresh[0]).status, 200);
}

}  // namespace
