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
#include "support/signing.h"

namespace {

using namespace std::chrono;

// Signs the test data and configures the middleware, so a refusal in these tests does not come
// from differing tokens.
constexpr const char* kToken = "42:middleware-test";
// The fixed clock in Unix seconds. The auth dates are written relative to it, which keeps the
// tests independent of the real time.
constexpr std::int64_t kNow = 1'700'000'000;

// Builds correctly signed data for the given time and user id; tests that need a bad signature
// alter the result afterwards.
std::string signedAt(std::int64_t authDate, std::int64_t id = 5) {
    return testsupport::InitData(kToken, id, "Eve", authDate);
}

// Mounts the middleware on a small app whose routes report what the middleware stored. The tests
// send requests through that app and move the clock through now_.
class AuthMiddlewareTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock is a lambda that reads now_ at each call, so a test can change the time after
        // the app has been built.
        auto group = app_.Group("/api", {middleware::AuthMiddleware(middleware::AuthConfig{kToken}, [this] {
                                    // The cast is needed where the system clock ticks more
                                    // coarsely than a nanosecond. It would then truncate, and the
                                    // case one nanosecond over the limit could not be told from
                                    // the limit itself.
                                    return system_clock::time_point(duration_cast<system_clock::duration>(now_));
                                })});
        // Sends the stored caller back as data, so a test can compare the complete record.
        group.Get("/who", [](http::Ctx& c) -> base::Result<void> {
            auto u = middleware::GetTelegramUser(c);
            // Answers 500, not 401, so that a request let through without a stored caller can't be
            // mistaken for a refusal.
            if (!u) return envelope::Failure(c, 500, "no caller");
            return envelope::Success(c, 200, "ok", *u);
        });
        // This path has no OPTIONS route, which the test of OPTIONS requests needs to see the 405.
        group.Get("/only-get", [](http::Ctx& c) { return envelope::Success(c, 200, "get"); });
        // Reports in words whether a caller was stored, since for OPTIONS the right outcome is
        // that there is none.
        group.Options("/who", [](http::Ctx& c) -> base::Result<void> {
            return envelope::Success(c, 200, middleware::GetTelegramUser(c) ? "caller" : "no caller");
        });
    }

    // Sends exactly one header. Another name can be given, so the same helper also tests letter
    // case and the Authorization form.
    http::TestResponse get(const std::string& initData, const std::string& header = middleware::kInitDataHeader) {
        return app_.Test({"GET", "/api/who", {{header, initData}}});
    }

    // Declared before app_ and so destroyed after it; the clock inside the app reads this member.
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
    // The limit is inclusive: an age of exactly 300 s passes, and one nanosecond more is refused.
    // A date ahead of the clock counts as not expired. For the INT64_MAX row, the date converted
    // to nanoseconds would not fit in 64 bits, so the comparison has to cope with that range.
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
        // Refusals by the middleware put message before success, the reverse of the answers from
        // the routes. Comparing the whole body fixes that order.
        if (tc.status == 401) EXPECT_EQ(res.body, R"({"message":"Auth data expired","success":false})") << tc.name;
    }
}

TEST_F(AuthMiddlewareTest, MissingAuthDateIsExpired) {
    // The signature is valid and the user has a positive id, so the absent date is the only reason
    // left for a refusal. It ends like auth_date 0, as expired.
    std::string q = middleware::SignFields(kToken, {{"user", R"({"id":1})"}});
    auto res = get(q);
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, R"({"message":"Auth data expired","success":false})");
}

TEST_F(AuthMiddlewareTest, StoresTheValidatedCaller) {
    std::string q = signedAt(kNow - 10, 991);
    auto res = get(q);
    ASSERT_EQ(res.status, 200) << res.body;
    // Validates the same string directly and expects its encoded record in the response. A field
    // lost or changed between validation and the route would show up here.
    auto want = middleware::ValidateTelegramInitData(q, kToken);
    ASSERT_TRUE(want);
    EXPECT_EQ(res.body, R"({"success":true,"message":"ok","data":)" + json::Encode(*want) + "}");
    // Checks the id against the number that was signed, because the comparison above would also
    // hold if both sides were wrong in the same way.
    EXPECT_EQ(want->ID, 991);
}

TEST_F(AuthMiddlewareTest, Refusals) {
    struct Case {
        const char* name;
        http::TestRequest req;
        std::string body;
    };
    std::string good = signedAt(kNow);
    // Swaps the last character for one that surely differs: 0 becomes 1, and anything else becomes
    // 0. The text keeps its length and stays readable, so only the signature check can refuse it.
    std::string forged = good.substr(0, good.size() - 1) + (good.back() == '0' ? "1" : "0");
    // The rows about the user are correctly signed. ValidateTelegramInitData on its own accepts
    // data without a user and even a negative id, so these refusals are rules the middleware adds
    // on top. The texts after the fixed prefix tell the caller which check failed, and the table
    // pins each one word for word.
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
        {"no user",
         {"GET", "/api/who", {{middleware::kInitDataHeader, middleware::SignFields(kToken, {{"auth_date", std::to_string(kNow)}})}}},
         R"({"message":"Invalid Telegram init data: missing user in init data","success":false})"},
        {"empty user",
         {"GET", "/api/who",
          {{middleware::kInitDataHeader, middleware::SignFields(kToken, {{"auth_date", std::to_string(kNow)}, {"user", ""}})}}},
         R"({"message":"Invalid Telegram init data: missing user in init data","success":false})"},
        {"user without an id",
         {"GET", "/api/who",
          {{middleware::kInitDataHeader,
            middleware::SignFields(kToken, {{"auth_date", std::to_string(kNow)}, {"user", R"({"first_name":"Eve"})"}})}}},
         R"({"message":"Invalid Telegram init data: user id is not a positive number","success":false})"},
        {"user id 0", {"GET", "/api/who", {{middleware::kInitDataHeader, signedAt(kNow, 0)}}},
         R"({"message":"Invalid Telegram init data: user id is not a positive number","success":false})"},
        {"negative user id", {"GET", "/api/who", {{middleware::kInitDataHeader, signedAt(kNow, -5)}}},
         R"({"message":"Invalid Telegram init data: user id is not a positive number","success":false})"},
        {"line feed in a value",
         {"GET", "/api/who",
          {{middleware::kInitDataHeader,
            middleware::SignFields(kToken, {{"auth_date", std::to_string(kNow)}, {"chat_type", "a\nb"},
                                            {"user", R"({"id":5})"}})}}},
         R"({"message":"Invalid Telegram init data: line feed in init data field \"chat_type\"","success":false})"},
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
    // HTTP header names don't depend on letter case, so both spellings must reach the same lookup
    // as the constant does.
    EXPECT_EQ(get(signedAt(kNow), "x-telegram-webapp-init-data").status, 200);
    EXPECT_EQ(get(signedAt(kNow), "X-TELEGRAM-WEBAPP-INIT-DATA").status, 200);
}

// "Authorization: tma <init data>" is read like the init-data header: the
// same caller, and the same refusal for each kind of failure.
TEST_F(AuthMiddlewareTest, AuthorizationTmaIsTheSameAsTheHeader) {
    std::string good = signedAt(kNow, 77);
    std::string forged = good.substr(0, good.size() - 1) + (good.back() == '0' ? "1" : "0");
    struct Case {
        const char* name;
        std::string initData;
        int status;
    };
    // The missing row sends an empty header in one request and the scheme with a space but nothing
    // after it in the other. Both must count as no init data.
    const Case cases[] = {
        {"valid", good, 200},
        {"missing", "", 401},
        {"invalid", forged, 401},
        {"unparsable", good + "&a;b", 401},
        {"expired", signedAt(kNow - 301), 401},
    };
    for (const auto& tc : cases) {
        auto byHeader = get(tc.initData);
        auto byAuthorization = get("tma " + tc.initData, "Authorization");
        EXPECT_EQ(byHeader.status, tc.status) << tc.name << ": " << byHeader.body;
        // Measured against the answer to the other header, not against a text written out here, so
        // the two ways in can't drift apart.
        EXPECT_EQ(byAuthorization.status, byHeader.status) << tc.name;
        EXPECT_EQ(byAuthorization.body, byHeader.body) << tc.name;
    }
}

TEST_F(AuthMiddlewareTest, AuthorizationSchemeRules) {
    std::string good = signedAt(kNow, 78);
    const std::string missing = R"({"message":"Missing Telegram init data","success":false})";
    struct Case {
        const char* name;
        std::string value;
        std::string body;  // empty: accepted as caller 78
    };
    // The scheme matches in any letter case but must be followed by a space; otherwise the header
    // counts as absent, not as invalid. With two spaces the second one becomes part of the signed
    // text, so the signature no longer fits.
    const Case cases[] = {
        {"scheme in capitals", "TMA " + good, ""},
        {"scheme in mixed case", "Tma " + good, ""},
        {"another scheme", "Bearer " + good, missing},
        {"a longer scheme", "tmax " + good, missing},
        {"no space", "tma" + good, missing},
        {"the scheme alone", "tma", missing},
        {"a bare init data", good, missing},
        // Everything after the one space is the init data, a second space included.
        {"two spaces", "tma  " + good,
         R"({"message":"Invalid Telegram init data: hash verification failed","success":false})"},
    };
    for (const auto& tc : cases) {
        auto res = get(tc.value, "authorization");
        if (tc.body.empty()) {
            EXPECT_EQ(res.status, 200) << tc.name << ": " << res.body;
            EXPECT_NE(res.body.find(R"("id":78)"), std::string::npos) << tc.name << ": " << res.body;
        } else {
            EXPECT_EQ(res.status, 401) << tc.name;
            EXPECT_EQ(res.body, tc.body) << tc.name;
        }
    }
}

TEST_F(AuthMiddlewareTest, InitDataHeaderWinsOverAuthorization) {
    std::string alice = signedAt(kNow, 1), bob = signedAt(kNow, 2);
    std::string forged = bob.substr(0, bob.size() - 1) + (bob.back() == '0' ? "1" : "0");
    // Sends both headers in one request, which the get helper cannot do.
    auto both = [&](const std::string& header, const std::string& authorization) {
        return app_.Test(
            {"GET", "/api/who", {{middleware::kInitDataHeader, header}, {"Authorization", authorization}}});
    };
    auto res = both(alice, "tma " + bob);
    EXPECT_EQ(res.status, 200);
    // The comma in the searched text keeps an id such as 10 or 12 from matching.
    EXPECT_NE(res.body.find(R"("id":1,)"), std::string::npos) << res.body;
    // A bad header is refused even beside a good Authorization.
    res = both(forged, "tma " + alice);
    // There is no falling back: once the init-data header has content, its result is final.
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, R"({"message":"Invalid Telegram init data: hash verification failed","success":false})");
    // An empty header counts as absent.
    res = both("", "tma " + bob);
    EXPECT_EQ(res.status, 200);
    EXPECT_NE(res.body.find(R"("id":2,)"), std::string::npos) << res.body;
}

TEST_F(AuthMiddlewareTest, OptionsPassesUnexamined) {
    // A browser's CORS preflight is an OPTIONS request that does not carry custom header values,
    // so demanding init data here would refuse each of them.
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
    app.Get("/", [](http::Ctx& c) -> base::Result<void> {
        // Collects one digit per check: 0 with nothing stored, 0 with a string under the key, 1
        // with a real record. The expected message is therefore 001.
        std::string seen;
        seen += middleware::GetTelegramUser(c) ? "1" : "0";
        // Stores a value of another type under the key the middleware uses. Reading it must give
        // no caller instead of failing.
        c.SetLocals("telegram_user", std::string("not a record"));
        seen += middleware::GetTelegramUser(c) ? "1" : "0";
        middleware::TelegramUserData u;
        u.ID = 3;
        c.SetLocals("telegram_user", u);
        auto got = middleware::GetTelegramUser(c);
        // The presence test has to come first, since the id can only be read from a record that is
        // there.
        seen += got && got->ID == 3 ? "1" : "0";
        return envelope::Success(c, 200, seen);
    });
    EXPECT_EQ(app.Test({"GET", "/"}).body, R"({"success":true,"message":"001"})");
}

}  // namespace
