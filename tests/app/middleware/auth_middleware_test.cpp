// The authentication middleware: header, validation, age limit to the
// nanosecond against a fixed clock, and the stored caller.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/json/json.h"
#include "app/envelope/envelope.h"
#include "platform/http/http.h"
#include "app/middleware/auth.h"
#include "app/middleware/sign.h"

namespace {

using namespace std::chrono;

constexpr const char* kToken = "42:middleware-test";
constexpr std::int64_t kNow = 1'700'000'000;

std::string signedAt(std::int64_t authDate, std::int64_t id = 5) {
    middleware::SignInput in;
    in.ID = id;
    in.FirstName = "Eve";
    in.AuthDate = authDate;
    return middleware::SignInitData(kToken, in);
}

class AuthMiddlewareTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto group = app_.Group("/api", {middleware::AuthMiddleware(middleware::AuthConfig{kToken}, [this] {
                                    return system_clock::time_point(duration_cast<system_clock::duration>(now_));
                                })});
        group.Get("/who", [](http::Ctx& c) -> core::Result<void> {
            auto u = middleware::GetTelegramUser(c);
            if (!u) return handlers::Failure(c, 500, "no caller");
            return handlers::Success(c, 200, "ok", *u);
        });
        group.Get("/only-get", [](http::Ctx& c) { return handlers::Success(c, 200, "get"); });
        group.Options("/who", [](http::Ctx& c) -> core::Result<void> {
            return handlers::Success(c, 200, middleware::GetTelegramUser(c) ? "caller" : "no caller");
        });
    }

    http::TestResponse get(const std::string& initData, const std::string& header = middleware::kInitDataHeader) {
        return app_.Test({"GET", "/api/who", {{header, initData}}});
    }

    nanoseconds now_ = seconds(kNow);
    http::App app_;
};

TEST_F(AuthMiddlewareTest, AgeBoundary) {
    struct Case {
        const char* name;
        std::int64_t authDate;
        nanoseconds extra;  // added to the clock
        int status;
    };
    const Case cases[] = {
        {"just signed", kNow, {}, 200},
        {"exactly 300 s", kNow - 300, {}, 200},
        {"300 s and one nanosecond", kNow - 300, nanoseconds(1), 401},
        {"301 s", kNow - 301, {}, 401},
        {"a day old", kNow - 86400, {}, 401},
        {"auth_date 0", 0, {}, 401},
        {"negative auth_date", -5, {}, 401},
        {"an hour in the future", kNow + 3600, {}, 200},
        {"far future", INT64_MAX, {}, 200},
    };
    for (const auto& tc : cases) {
        now_ = seconds(kNow) + tc.extra;
        auto res = get(signedAt(tc.authDate));
        EXPECT_EQ(res.status, tc.status) << tc.name << ": " << res.body;
        if (tc.status == 401) EXPECT_EQ(res.body, R"({"message":"Auth data expired","success":false})") << tc.name;
    }
}

TEST_F(AuthMiddlewareTest, MissingAuthDateIsExpired) {
    std::string q = middleware::SignFields(kToken, {{"user", R"({"id":1})"}});
    auto res = get(q);
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, R"({"message":"Auth data expired","success":false})");
}

TEST_F(AuthMiddlewareTest, StoresTheValidatedCaller) {
    std::string q = signedAt(kNow - 10, 991);
    auto res = get(q);
    ASSERT_EQ(res.status, 200) << res.body;
    auto want = middleware::ValidateTelegramInitData(q, kToken);
    ASSERT_TRUE(want);
    EXPECT_EQ(res.body, R"({"success":true,"message":"ok","data":)" + json::Encode(*want) + "}");
    EXPECT_EQ(want->ID, 991);
}

TEST_F(AuthMiddlewareTest, Refusals) {
    struct Case {
        const char* name;
        http::TestRequest req;
        std::string body;
    };
    std::string good = signedAt(kNow);
    std::string forged = good.substr(0, good.size() - 1) + (good.back() == '0' ? "1" : "0");
    const Case cases[] = {
        {"no header", {"GET", "/api/who"}, R"({"message":"Missing Telegram init data","success":false})"},
        {"empty header",
         {"GET", "/api/who", {{middleware::kInitDataHeader, ""}}},
         R"({"message":"Missing Telegram init data","success":false})"},
        {"wrong signature",
         {"GET", "/api/who", {{middleware::kInitDataHeader, forged}}},
         R"({"message":"Invalid Telegram init data: hash verification failed","success":false})"},
        {"no hash",
         {"GET", "/api/who", {{middleware::kInitDataHeader, "auth_date=1"}}},
         R"({"message":"Invalid Telegram init data: missing hash in init data","success":false})"},
        {"semicolon",
         {"GET", "/api/who", {{middleware::kInitDataHeader, good + "&a;b"}}},
         R"({"message":"Invalid Telegram init data: failed to parse init data: invalid semicolon separator in query","success":false})"},
        {"init data in the query string is not looked at",
         {"GET", "/api/who?" + good},
         R"({"message":"Missing Telegram init data","success":false})"},
    };
    for (const auto& tc : cases) {
        auto res = app_.Test(tc.req);
        EXPECT_EQ(res.status, 401) << tc.name;
        EXPECT_EQ(res.body, tc.body) << tc.name;
        EXPECT_EQ(res.GetHeader("Content-Type"), "application/json") << tc.name;
    }
}

TEST_F(AuthMiddlewareTest, HeaderNameInAnyLetterCase) {
    EXPECT_EQ(get(signedAt(kNow), "x-telegram-webapp-init-data").status, 200);
    EXPECT_EQ(get(signedAt(kNow), "X-TELEGRAM-WEBAPP-INIT-DATA").status, 200);
}

TEST_F(AuthMiddlewareTest, OptionsPassesUnexamined) {
    auto res = app_.Test({"OPTIONS", "/api/who"});
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, R"({"success":true,"message":"no caller"})");
    // Not even a valid header is looked at.
    res = app_.Test({"OPTIONS", "/api/who", {{middleware::kInitDataHeader, signedAt(kNow)}}});
    EXPECT_EQ(res.body, R"({"success":true,"message":"no caller"})");
    // A path with only a GET route: the request passes the middleware and gets the frame's 405, not 401.
    EXPECT_EQ(app_.Test({"OPTIONS", "/api/only-get"}).status, 405);
}

TEST(GetTelegramUser, OnlyARecordOfTheRightTypeCounts) {
    http::App app;
    app.Get("/", [](http::Ctx& c) -> core::Result<void> {
        std::string seen;
        seen += middleware::GetTelegramUser(c) ? "1" : "0";
        c.SetLocals("telegram_user", std::string("not a record"));
        seen += middleware::GetTelegramUser(c) ? "1" : "0";
        middleware::TelegramUserData u;
        u.ID = 3;
        c.SetLocals("telegram_user", u);
        auto got = middleware::GetTelegramUser(c);
        seen += got && got->ID == 3 ? "1" : "0";
        return handlers::Success(c, 200, seen);
    });
    EXPECT_EQ(app.Test({"GET", "/"}).body, R"({"success":true,"message":"001"})");
}

}  // namespace
