// The server binary while its Redis goes away: QR redemption answers 400
// with the Redis client's error, everything that does not need Redis keeps
// answering, and once Redis is back on its port QR codes can be issued and
// redeemed again without restarting the server.
#include <gtest/gtest.h>

#include <iostream>

#include "support/db.h"
#include "support/server.h"

namespace {

using namespace testsupport;

constexpr std::int64_t kUser = 5101;
constexpr std::int64_t kAdmin = 5102;

class RedisOutage : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = testsupport::FreshDatabase();
        testsupport::ExecSQL(
            db_,
            "INSERT INTO users (telegram_id, username, first_name, stars_balance) VALUES"
            " (5101, 'u', 'User', 0), (5102, 'a', 'Admin', 0);"
            "INSERT INTO admins (telegram_id, role, name) VALUES (5102, 'admin', 'Admin');"
            "INSERT INTO quizzes (title, reward_stars, has_timer, can_repeat) VALUES ('Q', 10, false, true);"
            "INSERT INTO questions (quiz_id, text, type, options, order_index) VALUES"
            " (1, 'q1', 'single', '[{\"id\":1,\"text\":\"a\",\"is_correct\":true}]', 0);"
            "INSERT INTO rewards (title, price_stars, delivery_type, stock) VALUES ('R', 5, 'digital', -1);");
        ASSERT_TRUE(redis_.Start()) << "redis-server did not start";
        server_.emplace(db_, redis_.URL());
        ASSERT_TRUE(server_->Start());
    }

    unsigned short port() const { return server_->port(); }

    // Issues `n` reward codes worth `stars` each through the staff route.
    std::vector<std::string> Issue(int n, int stars) {
        auto a = Call(port(), "POST", "/api/admin/qrcodes", kAdmin,
                      R"({"type":"reward","value":")" + std::to_string(stars) + R"(","count":)" + std::to_string(n) +
                          "}");
        std::vector<std::string> out;
        EXPECT_EQ(a.status, 201) << Describe(a);
        auto d = a.Data();
        if (d.is_object())
            if (const auto* t = d.as_object().if_contains("tokens"); t && t->is_array())
                for (const auto& v : t->as_array()) out.emplace_back(v.as_string());
        EXPECT_EQ(out.size(), static_cast<std::size_t>(n)) << Describe(a);
        return out;
    }
    Answer Redeem(const std::string& token, int timeoutMs = 30000) {
        return Call(port(), "POST", "/api/qr/validate", kUser, R"({"payload":")" + token + R"("})", timeoutMs);
    }
    int Balance() { return std::stoi(QueryText(db_, "SELECT stars_balance FROM users WHERE telegram_id = 5101")); }

    // Routes that never touch Redis, each with its expected status.
    void ExpectRoutesWithoutRedisServe(const char* phase) {
        struct Case {
            const char* method;
            const char* path;
            std::int64_t user;
            const char* body;
            int status;
        };
        const Case cases[] = {
            {"GET", "/api/quizzes", kUser, "", 200},
            {"GET", "/api/quizzes/1", kUser, "", 200},
            {"GET", "/api/me", kUser, "", 200},
            {"GET", "/api/auth/me", kUser, "", 200},
            {"GET", "/api/rewards", kUser, "", 200},
            {"GET", "/api/user/transactions", kUser, "", 200},
            {"POST", "/api/quizzes/1/submit", kUser, R"({"answers":[{"question_id":1,"option_ids":[1]}]})", 200},
            {"POST", "/api/rewards/1/purchase", kUser, "", 200},
            {"GET", "/api/admin/analytics", kAdmin, "", 200},
        };
        for (const auto& c : cases) {
            auto a = Call(port(), c.method, c.path, c.user, c.body);
            EXPECT_EQ(a.status, c.status) << phase << ": " << c.method << " " << c.path << " -> " << Describe(a);
        }
    }

    std::string db_;
    RedisServer redis_;
    std::optional<Server> server_;
};

TEST_F(RedisOutage, StoppedRedisFailsOnlyQRRoutesAndIsPickedUpAgainOnRestart) {
    // Before the outage: a code is issued and redeemed; the pool holds
    // connections that the outage will break.
    auto before = Issue(3, 10);
    ASSERT_EQ(before.size(), 3u);
    auto first = Redeem(before[0]);
    ASSERT_EQ(first.status, 200) << Describe(first);

    redis_.Kill();

    // Several redemptions, so that each broken pooled connection is met.
    double worst = 0;
    for (int i = 0; i < 6; ++i) {
        auto a = Redeem(before[1]);
        worst = std::max(worst, a.millis);
        EXPECT_EQ(a.status, 400) << Describe(a);
        EXPECT_TRUE(a.Message().starts_with("failed to get token from Redis: ")) << Describe(a);
        EXPECT_GT(a.Message().size(), std::string("failed to get token from Redis: ").size()) << "no cause";
    }
    std::cout << "redemptions with Redis stopped: slowest answer " << worst << " ms\n";
    auto gen = Call(port(), "POST", "/api/admin/qrcodes", kAdmin, R"({"type":"shop","value":"x","count":1})");
    EXPECT_EQ(gen.status, 500) << Describe(gen);
    EXPECT_EQ(gen.Message(), "Failed to generate QR codes");
    EXPECT_EQ(Balance(), 10) << "a redemption credited stars while Redis was down";

    ExpectRoutesWithoutRedisServe("Redis stopped");
    ASSERT_TRUE(server_->Running()) << server_->Stderr();

    // Redis back on the same port, empty (no persistence): old codes are
    // known to PostgreSQL as issued, so the store, not the code, is at fault
    // (503); new ones work, all without a server restart.
    ASSERT_TRUE(redis_.Start()) << "redis-server did not start again";
    auto t0 = Clock::now();
    Answer gone;
    for (int i = 0; i < 50; ++i) {
        gone = Redeem(before[2]);
        if (gone.status == 503) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(gone.status, 503) << Describe(gone);
    EXPECT_EQ(gone.Message(), "QR code store has lost this code; try again later") << Describe(gone);
    std::cout << "Redis answering again through the server after " << MillisSince(t0) << " ms\n";

    int balance = Balance();
    auto fresh = Issue(2, 7);
    ASSERT_EQ(fresh.size(), 2u);
    for (const auto& tok : fresh) {
        auto a = Redeem(tok);
        EXPECT_EQ(a.status, 200) << Describe(a);
        EXPECT_EQ(a.Message(), "QR payload validated successfully");
        auto again = Redeem(tok);
        EXPECT_EQ(again.status, 400) << Describe(again);
        EXPECT_EQ(again.Message(), "token has already been used");
    }
    EXPECT_EQ(Balance(), balance + 14);
    ExpectRoutesWithoutRedisServe("after Redis restart");
}

TEST_F(RedisOutage, FrozenRedisAnswersWithinTheClientTimeOutAndRecovers) {
    auto tokens = Issue(2, 4);
    ASSERT_EQ(tokens.size(), 2u);

    // A stopped (SIGSTOP) Redis accepts connections but never answers: the
    // redemption must come back with the client's error, not hang.
    redis_.Pause();
    auto a = Redeem(tokens[0], 60000);
    std::cout << "redemption with Redis frozen answered after " << a.millis << " ms\n";
    EXPECT_EQ(a.status, 400) << Describe(a);
    EXPECT_TRUE(a.Message().starts_with("failed to get token from Redis: ")) << Describe(a);
    EXPECT_LT(a.millis, 30000) << "redemption hung on a frozen Redis";
    ExpectRoutesWithoutRedisServe("Redis frozen");
    redis_.Resume();
    int balance = Balance();

    // Both codes are still unused: the frozen read never marked one.
    for (const auto& tok : tokens) {
        Answer r;
        for (int i = 0; i < 50; ++i) {
            r = Redeem(tok);
            if (r.status == 200) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(r.status, 200) << Describe(r);
    }
    EXPECT_EQ(Balance(), balance + 8);
}

}  // namespace
