// The body limits of the route set-up, on the application as main builds it
// (no connections: every request here is answered before any storage is
// reached): 64 KiB for the init-data check, 1 MiB for staff routes, the
// submission's and the QR payload's own, 4 MiB elsewhere, and init data
// above 8 KiB refused before it is parsed.
#include <gtest/gtest.h>

#include <string>

#include "app/service/quiz_service.h"
#include "app/wiring/wiring.h"
#include "platform/json/json.h"

namespace {

class BodyLimits : public ::testing::Test {
protected:
    void SetUp() override {
        cfg_.BotToken = "7:body-limits";
        wiring::Mount(app_, wiring::Build(nullptr, nullptr, cfg_), cfg_);
    }
    http::TestResponse post(const std::string& method, const std::string& target, std::string body) {
        return app_.Test({method, target, {{"Content-Type", "application/json"}}, std::move(body)});
    }
    // {"initData":"<n bytes>"} padded with an ignored member to `total` bytes.
    static std::string validateBody(std::size_t initBytes, std::size_t total = 0) {
        std::string body = "{\"initData\":\"" + std::string(initBytes, 'a') + "\"";
        if (total > body.size() + 1) {
            std::string pad = ",\"pad\":\"\"";
            pad.insert(pad.size() - 1, total - body.size() - pad.size() - 1, 'p');
            body += pad;
        }
        return body + "}";
    }
    static std::string message(const http::TestResponse& r) {
        auto v = json::Parse(r.body);
        return v && v->is_object() && v->as_object().contains("message")
                   ? std::string(v->as_object().at("message").as_string())
                   : r.body;
    }
    config::Config cfg_;
    http::App app_;
};

TEST_F(BodyLimits, InitDataCheck) {
    ASSERT_EQ(validateBody(10, 65536).size(), 65536u);
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string message;
    } cases[] = {
        {"8 KiB of init data is parsed", validateBody(8192), 401, "missing hash in init data"},
        {"one byte more is too long", validateBody(8193), 400, "Init data is too long"},
        {"a 64 KiB body is read", validateBody(60000, 65536), 400, "Init data is too long"},
        {"a larger body is refused unread", validateBody(10, 65537), 413, "Request Entity Too Large"},
        {"4 MiB of init data", validateBody(4 * 1024 * 1024 - 20), 413, "Request Entity Too Large"},
    };
    for (const auto& c : cases) {
        auto r = post("POST", "/api/auth/validate", c.body);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(message(r), c.message) << c.name;
    }
}

TEST_F(BodyLimits, StaffRoutesTakeAtMostOneMiB) {
    const std::string mib(1024 * 1024, ' ');
    for (auto [method, target] :
         {std::pair{"POST", "/api/admin/quizzes"}, std::pair{"POST", "/api/admin/quizzes/1/questions"},
          std::pair{"PUT", "/api/admin/quizzes/1"}, std::pair{"POST", "/api/admin/rewards"},
          std::pair{"PUT", "/api/admin/rewards/1"}, std::pair{"POST", "/api/admin/users/grant-stars"},
          std::pair{"POST", "/api/admin/qrcodes"}, std::pair{"POST", "/api/admin/operators"}}) {
        SCOPED_TRACE(std::string(method) + " " + target);
        // Within the limit the request goes on to authentication.
        auto fits = post(method, target, "{}" + mib.substr(2));
        EXPECT_EQ(fits.status, 401);
        EXPECT_EQ(message(fits), "Missing Telegram init data");
        auto over = post(method, target, "{}" + mib.substr(1));
        EXPECT_EQ(over.status, 413);
        EXPECT_EQ(over.body, "Request Entity Too Large");
    }
}

// Routes of players: a submission takes what the largest quiz answered in
// full can need, a QR payload 8 KiB, any other route the application's 4 MiB.
TEST_F(BodyLimits, PlayerRoutesTakeWhatTheyCanNeed) {
    struct Case {
        const char* method;
        const char* target;
        std::size_t limit;
    } cases[] = {
        {"POST", "/api/quizzes/1/submit", service::kMaxSubmissionBodyBytes},
        {"POST", "/api/qr/validate", 8 * 1024},
        {"POST", "/api/rewards/1/purchase", 4 * 1024 * 1024},
        {"GET", "/api/me", 4 * 1024 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        auto fits = post(c.method, c.target, "{}" + std::string(c.limit - 2, ' '));
        EXPECT_EQ(fits.status, 401);
        EXPECT_EQ(message(fits), "Missing Telegram init data");
        auto over = post(c.method, c.target, "{}" + std::string(c.limit - 1, ' '));
        EXPECT_EQ(over.status, 413);
        EXPECT_EQ(over.body, "Request Entity Too Large");
    }
    // The figure the README and the API description give.
    EXPECT_EQ(service::kMaxSubmissionBodyBytes, 191456u);
    // The submission bound is well below the application's and above a real quiz's answers.
    EXPECT_LT(service::kMaxSubmissionBodyBytes, std::size_t{1} << 20);
    EXPECT_GE(service::kMaxSubmissionBodyBytes, 2 * models::kMaxSubmissionJSONBytes);
}

// Analytics get a quarter of the pool (at least one connection) and wait
// for a slot as long as a statement may run, 30 s when that is unbounded.
TEST(AnalyticsSettings, AQuarterOfThePoolAndTheStatementTimeOut) {
    struct Case {
        long long poolMax, statementTimeout;
        std::size_t slots;
        long long waitSeconds;
    } cases[] = {{16, 0, 4, 30}, {17, 5, 4, 5}, {3, 0, 1, 30}, {1, 120, 1, 120}, {100, 0, 25, 30}};
    for (const auto& c : cases) {
        config::Config cfg;
        cfg.DBPoolMax = c.poolMax;
        cfg.DBStatementTimeout = c.statementTimeout;
        auto a = wiring::AnalyticsSettings(cfg);
        EXPECT_EQ(a.slots, c.slots) << c.poolMax;
        EXPECT_EQ(a.wait, std::chrono::seconds(c.waitSeconds)) << c.poolMax;
    }
}

}  // namespace
