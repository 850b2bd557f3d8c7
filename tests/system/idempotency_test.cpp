// Retries made safe with an Idempotency-Key: two server processes on one
// database; a request is carried out once per caller, route and key, and a
// replay (to either process) gets the first answer again without a second
// effect.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/db.h"
#include "support/http_client.h"
#include "support/server.h"
#include "support/signing.h"

namespace {

using namespace testsupport;

constexpr std::int64_t kAdmin = 7000;
constexpr std::int64_t kPlayer = 7501;

struct Reply {
    int status = 0;
    std::string body;
    bool replayed = false;
};

class Idempotency : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = FreshDatabase();
        ExecSQL(db_,
                "INSERT INTO users (telegram_id, stars_balance) VALUES (7000, 0), (7501, 100), (7502, 0);"
                "INSERT INTO admins (telegram_id, role, name) VALUES (7000, 'admin', 'Admin');"
                "INSERT INTO quizzes (title, reward_stars, has_timer, can_repeat, is_active)"
                " VALUES ('Again', 5, false, true, true);"
                "INSERT INTO questions (quiz_id, text, type, options, order_index) VALUES (1, 'Q', 'single',"
                " '[{\"id\":1,\"text\":\"yes\",\"is_correct\":true},{\"id\":2,\"text\":\"no\",\"is_correct\":false}]', 1);"
                "INSERT INTO rewards (title, price_stars, delivery_type, stock, is_active)"
                " VALUES ('Sticker', 10, 'digital', -1, true)");
        for (auto& s : servers_) {
            s.emplace(db_, RedisURL());
            ASSERT_TRUE(s->Start());
        }
    }

    // One request to server `which` as `user`, with `key` as its
    // Idempotency-Key unless empty.
    Reply Send(int which, std::int64_t user, const std::string& method, const std::string& path,
               const std::string& body, const std::string& key) {
        std::vector<std::pair<std::string, std::string>> headers{
            {"X-Telegram-WebApp-Init-Data", InitData(kServerBotToken, user, "Player")}};
        if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
        if (!key.empty()) headers.emplace_back("Idempotency-Key", key);
        HttpClient c(servers_[which]->port());
        auto r = c.RoundTrip(BuildRequest(method, path, headers, body, true), false, 30000);
        if (!r) return {};
        return {r->status, r->body, r->Header("Idempotent-Replayed") == "true"};
    }
    long Count(const std::string& sql) { return std::stol(QueryText(db_, sql)); }
    long Balance(std::int64_t u) {
        return Count("SELECT stars_balance FROM users WHERE telegram_id = " + std::to_string(u));
    }

    std::string db_;
    std::optional<Server> servers_[2];
};

const std::string kRight = R"({"answers":[{"question_id":1,"option_ids":[1]}]})";
const std::string kWrong = R"({"answers":[{"question_id":1,"option_ids":[2]}]})";

TEST_F(Idempotency, AReplayGetsTheFirstAnswerWithoutASecondEffect) {
    struct Case {
        const char* name;
        std::int64_t user;
        std::string path, body;
        const char* effect;  // rows that count the effect
        long balanceChange;  // of kPlayer
    };
    std::vector<Case> cases = {
        {"submission", kPlayer, "/api/quizzes/1/submit", kRight, "SELECT count(*) FROM quiz_attempts", 5},
        {"purchase", kPlayer, "/api/rewards/1/purchase", "", "SELECT count(*) FROM purchases", -10},
        {"grant", kAdmin, "/api/admin/users/grant-stars", R"({"user_id":7501,"amount":7})",
         "SELECT count(*) FROM users WHERE false", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        long before = Balance(kPlayer), rows = Count(c.effect);
        std::string key = std::string("retry-") + c.name;
        auto first = Send(0, c.user, "POST", c.path, c.body, key);
        ASSERT_EQ(first.status / 100, 2) << first.body;
        EXPECT_FALSE(first.replayed);
        for (int which : {0, 1}) {
            auto again = Send(which, c.user, "POST", c.path, c.body, key);
            EXPECT_EQ(again.status, first.status);
            EXPECT_EQ(again.body, first.body);
            EXPECT_TRUE(again.replayed);
        }
        EXPECT_EQ(Balance(kPlayer), before + c.balanceChange);
        if (std::string(c.name) != "grant") EXPECT_EQ(Count(c.effect), rows + 1);
        // Another key is another request.
        auto other = Send(1, c.user, "POST", c.path, c.body, key + "-2");
        EXPECT_EQ(other.status / 100, 2) << other.body;
        EXPECT_FALSE(other.replayed);
        EXPECT_EQ(Balance(kPlayer), before + 2 * c.balanceChange);
    }
}

TEST_F(Idempotency, AQRCodeReplayCreditsOnce) {
    auto issued = Send(0, kAdmin, "POST", "/api/admin/qrcodes", R"({"type":"reward","value":"9","count":1})", "");
    ASSERT_EQ(issued.status, 201) << issued.body;
    auto token = boost::json::parse(issued.body).at("data").at("tokens").at(0).as_string();
    std::string body = R"({"payload":")" + std::string(token) + "\"}";
    auto first = Send(0, kPlayer, "POST", "/api/qr/validate", body, "scan-1");
    ASSERT_EQ(first.status, 200) << first.body;
    auto again = Send(1, kPlayer, "POST", "/api/qr/validate", body, "scan-1");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(Balance(kPlayer), 109);
    EXPECT_EQ(Count("SELECT count(*) FROM qr_scans"), 1);
    // Without the key the code is simply used.
    auto plain = Send(1, kPlayer, "POST", "/api/qr/validate", body, "");
    EXPECT_NE(plain.status, 200) << plain.body;
}

TEST_F(Idempotency, TheSameKeyWithAnotherRequestIsRefused) {
    auto first = Send(0, kPlayer, "POST", "/api/quizzes/1/submit", kRight, "k1");
    ASSERT_EQ(first.status, 200) << first.body;
    auto other = Send(1, kPlayer, "POST", "/api/quizzes/1/submit", kWrong, "k1");
    EXPECT_EQ(other.status, 422);
    EXPECT_NE(other.body.find("Idempotency-Key has already been used with a different request"), std::string::npos)
        << other.body;
    EXPECT_EQ(Count("SELECT count(*) FROM quiz_attempts"), 1);
    // Keys belong to their caller: another player's "k1" is a request of its own.
    auto mine = Send(1, 7502, "POST", "/api/quizzes/1/submit", kWrong, "k1");
    EXPECT_EQ(mine.status, 200) << mine.body;
    EXPECT_FALSE(mine.replayed);
}

TEST_F(Idempotency, ARepeatWhileTheFirstRunsIsAConflict) {
    // A session holds the player's row, so the first purchase waits on it.
    std::promise<void> locked;
    std::thread holder([&] {
        ExecSQL(db_, "BEGIN; SELECT 1 FROM users WHERE telegram_id = 7501 FOR UPDATE; SELECT pg_sleep(3); COMMIT");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto firstF = std::async(std::launch::async,
                             [&] { return Send(0, kPlayer, "POST", "/api/rewards/1/purchase", "", "slow"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    auto second = Send(1, kPlayer, "POST", "/api/rewards/1/purchase", "", "slow");
    EXPECT_EQ(second.status, 409) << second.body;
    EXPECT_NE(second.body.find("A request with this Idempotency-Key is still in progress"), std::string::npos)
        << second.body;
    auto first = firstF.get();
    holder.join();
    EXPECT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(Count("SELECT count(*) FROM purchases"), 1);
    // Once it is done, the repeat gets its answer.
    auto after = Send(1, kPlayer, "POST", "/api/rewards/1/purchase", "", "slow");
    EXPECT_EQ(after.body, first.body);
    EXPECT_TRUE(after.replayed);
}

TEST_F(Idempotency, KeysAreCheckedAndExpireAfterADay) {
    for (const std::string& bad : {std::string(256, 'k'), std::string("caf\xc3\xa9"), std::string("tab\there")}) {
        auto a = Send(0, kPlayer, "POST", "/api/rewards/1/purchase", "", bad);
        EXPECT_EQ(a.status, 400) << a.body;
        EXPECT_NE(a.body.find("Idempotency-Key must be 1 to 255 printable ASCII characters"), std::string::npos);
    }
    EXPECT_EQ(Count("SELECT count(*) FROM purchases"), 0);
    auto longest = Send(0, kPlayer, "POST", "/api/rewards/1/purchase", "", std::string(255, 'k'));
    EXPECT_EQ(longest.status, 200) << longest.body;

    auto first = Send(0, kPlayer, "POST", "/api/quizzes/1/submit", kRight, "day");
    ASSERT_EQ(first.status, 200);
    ExecSQL(db_, "UPDATE idempotency_keys SET created_at = now() - interval '25 hours'");
    auto later = Send(1, kPlayer, "POST", "/api/quizzes/1/submit", kWrong, "day");
    EXPECT_EQ(later.status, 200) << later.body;
    EXPECT_FALSE(later.replayed);
    EXPECT_EQ(Count("SELECT count(*) FROM quiz_attempts"), 2);
}

TEST_F(Idempotency, WithoutTheHeaderNothingChanges) {
    for (int i = 0; i < 2; ++i) {
        auto a = Send(i, kPlayer, "POST", "/api/quizzes/1/submit", kRight, "");
        EXPECT_EQ(a.status, 200) << a.body;
        EXPECT_FALSE(a.replayed);
    }
    EXPECT_EQ(Count("SELECT count(*) FROM quiz_attempts"), 2);
    EXPECT_EQ(Count("SELECT count(*) FROM idempotency_keys"), 0);
}

}  // namespace
