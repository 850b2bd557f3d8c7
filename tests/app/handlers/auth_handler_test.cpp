// The auth endpoints end to end through the frame, wired as the server
// wires them: POST /api/auth/validate public, GET /api/auth/me behind the
// /api/auth authentication instance.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/json/json.h"
#include "app/handlers/auth_handler.h"
#include "platform/http/http.h"
#include "app/middleware/auth.h"
#include "app/middleware/sign.h"
#include "support/signing.h"

namespace {

// Signing helpers, handler and middleware all use this one token. If they differed, every
// signature would fail to verify.
constexpr const char* kToken = "7:auth-handler-test";

using testsupport::UnixNow;

// The user is fixed and only the date varies, so tests that differ in age alone can share it.
std::string signedInit(std::int64_t authDate) {
    middleware::SignInput in;
    in.ID = 123456789;
    in.FirstName = "Ann";
    in.Username = "ann";
    in.AuthDate = authDate;
    return middleware::SignInitData(kToken, in);
}

// Key and value both go through the JSON writer, so quotes or backslashes in the init data cannot
// break the body.
std::string validateBody(const std::string& initData, const char* key = "initData") {
    std::string body = "{";
    json::WriteString(body, key);
    body += ":";
    json::WriteString(body, initData);
    body += "}";
    return body;
}

class AuthEndpoints : public ::testing::Test {
protected:
    // The validate route is registered on the plain /api group, so the middleware given to the
    // /auth group is not attached to it although both paths begin with /api/auth. Each lambda
    // captures h by copy, because the local variable is gone when SetUp returns.
    void SetUp() override {
        auto h = handlers::NewAuthHandler(kToken);
        auto api = app_.Group("/api");
        api.Post("/auth/validate", [h](http::Ctx& c) { return h->Validate(c); });
        auto auth = api.Group("/auth", {middleware::AuthMiddleware(middleware::AuthConfig{kToken})});
        auth.Get("/me", [h](http::Ctx& c) { return h->GetMe(c); });
        // The handler's own check, reached without the middleware.
        app_.Get("/bare/me", [h](http::Ctx& c) { return h->GetMe(c); });
    }

    // Takes the init data inside the body, whereas me below passes it in the header that the
    // middleware reads.
    http::TestResponse validate(const std::string& body, const std::string& type = "application/json") {
        return app_.Test({"POST", "/api/auth/validate", {{"Content-Type", type}}, body});
    }
    http::TestResponse me(const std::string& initData) {
        return app_.Test({"GET", "/api/auth/me", {{"X-Telegram-WebApp-Init-Data", initData}}});
    }

    http::App app_;
};

// The expected data comes from calling the validator directly. Both endpoints must then return
// exactly that encoding, each with its own message.
TEST_F(AuthEndpoints, ValidateAndMeAnswerTheSameRecord) {
    std::string q = signedInit(UnixNow());
    auto record = middleware::ValidateTelegramInitData(q, kToken);
    ASSERT_TRUE(record);
    std::string data = json::Encode(*record);
    // Checks the record on its own first, since comparing the endpoints with it would prove little
    // if it were wrong. The username follows the first name directly: a last name that was not
    // given is left out, not written as empty.
    EXPECT_NE(data.find(R"("id":123456789,"first_name":"Ann","username":"ann","auth_date":)"), std::string::npos)
        << data;

    auto v = validate(validateBody(q));
    EXPECT_EQ(v.status, 200);
    EXPECT_EQ(v.body, R"({"success":true,"message":"Authentication successful","data":)" + data + "}");
    EXPECT_EQ(v.GetHeader("Content-Type"), "application/json");

    auto m = me(q);
    EXPECT_EQ(m.status, 200);
    EXPECT_EQ(m.body, R"({"success":true,"message":"User data retrieved successfully","data":)" + data + "}");
}

TEST_F(AuthEndpoints, ValidateFailures) {
    struct Case {
        const char* name;
        std::string body;
        std::string type;
        int status;
        std::string message;
    };
    std::string q = signedInit(UnixNow());
    // Changes the last character to one that is sure to differ: '0' becomes '1' and anything else
    // becomes '0'. The length stays the same, so the data still parses and fails on the signature.
    std::string forged = q.substr(0, q.size() - 1) + (q.back() == '0' ? "1" : "0");
    // A body that cannot be read or carries no init data is a 400; init data that is present but
    // does not validate is a 401. A null counts as absent. The semicolon case fails while the
    // query is parsed, so its message is about the separator and not the hash.
    const Case cases[] = {
        {"text/plain body", validateBody(q), "text/plain", 400, "Cannot parse JSON"},
        {"no content type", validateBody(q), "", 400, "Cannot parse JSON"},
        {"malformed JSON", "{\"initData\":", "application/json", 400, "Cannot parse JSON"},
        {"wrong type", R"({"initData":5})", "application/json", 400, "Cannot parse JSON"},
        {"empty object", "{}", "application/json", 400, "Init data is required"},
        {"null init data", R"({"initData":null})", "application/json", 400, "Init data is required"},
        {"wrong signature", validateBody(forged), "application/json", 401, "hash verification failed"},
        {"no hash", validateBody("auth_date=1"), "application/json", 401, "missing hash in init data"},
        {"semicolon", validateBody(q + "&x;y"), "application/json", 401,
         "failed to parse init data: invalid semicolon separator in query"},
    };
    for (const auto& tc : cases) {
        // The empty type means no header at all, so this case bypasses validate, which would send
        // a Content-Type header with an empty value.
        auto res = tc.type.empty() ? app_.Test({"POST", "/api/auth/validate", {}, tc.body})
                                   : validate(tc.body, tc.type);
        EXPECT_EQ(res.status, tc.status) << tc.name;
        std::string want = R"({"success":false,"message":)";
        json::WriteString(want, tc.message);
        EXPECT_EQ(res.body, want + "}") << tc.name;
    }
}

// A user object written by a browser's JSON.stringify may escape half of a
// surrogate pair (a name cut inside an emoji): it is well-formed JSON and
// decodes, the lone half as U+FFFD.
TEST_F(AuthEndpoints, UserWithAnUnpairedSurrogateEscapeIsAccepted) {
    std::vector<std::pair<std::string, std::string>> fields{
        {"auth_date", std::to_string(UnixNow())},
        {"user", R"({"id":42,"first_name":"Ann \ud83d","last_name":"\ud83d\ude00","language_code":"\udc00"})"}};
    std::string q = middleware::SignFields(kToken, fields);
    auto v = validate(validateBody(q));
    ASSERT_EQ(v.status, 200) << v.body;
    // EF BF BD is U+FFFD in UTF-8, standing for the lone half. The complete pair in the last name
    // must instead be joined into one four-byte character, F0 9F 98 80.
    EXPECT_NE(v.body.find("\"first_name\":\"Ann \xEF\xBF\xBD\""), std::string::npos) << v.body;
    EXPECT_NE(v.body.find("\"last_name\":\"\xF0\x9F\x98\x80\""), std::string::npos) << v.body;
    EXPECT_EQ(me(q).status, 200);
}

TEST_F(AuthEndpoints, ValidateMatchesTheKeyInAnyLetterCaseAndIgnoresOthers) {
    std::string q = signedInit(UnixNow());
    // The content type is matched without regard to letter case and may carry a charset parameter.
    auto res = validate(R"({"extra":1,"INITDATA":)" + json::Encode(q) + "}", "Application/JSON; charset=utf-8");
    EXPECT_EQ(res.status, 200) << res.body;
}

TEST_F(AuthEndpoints, AgeLimitOnlyBehindTheMiddleware) {
    // A day old: fine for the validation endpoint, refused on /me.
    std::string old = signedInit(UnixNow() - 86400);
    EXPECT_EQ(validate(validateBody(old)).status, 200);
    auto m = me(old);
    EXPECT_EQ(m.status, 401);
    // The order of the keys tells who answered: the middleware writes "message" first, the handler
    // writes "success" first.
    EXPECT_EQ(m.body, R"({"message":"Auth data expired","success":false})");

    // No auth_date at all: validated with auth_date 0, refused by the middleware.
    std::string noDate = middleware::SignFields(kToken, {{"user", R"({"id":8,"first_name":"Zed"})"}});
    auto v = validate(validateBody(noDate));
    EXPECT_EQ(v.status, 200);
    // The trailing comma makes sure that the whole value is 0 and not just its first digit.
    EXPECT_NE(v.body.find(R"("auth_date":0,)"), std::string::npos) << v.body;
    EXPECT_EQ(me(noDate).body, R"({"message":"Auth data expired","success":false})");
}

TEST_F(AuthEndpoints, SameBadDataInBodyAndHeader) {
    std::string q = signedInit(UnixNow());
    std::string forged = q.substr(0, q.size() - 1) + (q.back() == '0' ? "1" : "0");
    // Both paths report the same cause, but the middleware puts "Invalid Telegram init data: " in
    // front of it while the handler returns it bare.
    EXPECT_EQ(validate(validateBody(forged)).body, R"({"success":false,"message":"hash verification failed"})");
    auto m = me(forged);
    EXPECT_EQ(m.status, 401);
    EXPECT_EQ(m.body, R"({"message":"Invalid Telegram init data: hash verification failed","success":false})");
    EXPECT_EQ(app_.Test({"GET", "/api/auth/me"}).body, R"({"message":"Missing Telegram init data","success":false})");
}

TEST_F(AuthEndpoints, ValidateDoesNotReadTheHeader) {
    // A valid header does not stand in for the body.
    std::string q = signedInit(UnixNow());
    auto res = app_.Test({"POST",
                          "/api/auth/validate",
                          {{"Content-Type", "application/json"}, {"X-Telegram-WebApp-Init-Data", q}},
                          "{}"});
    EXPECT_EQ(res.body, R"({"success":false,"message":"Init data is required"})");
}

// No middleware has stored a user on this route, so the handler has to refuse by itself and not
// read a caller that is absent.
TEST_F(AuthEndpoints, MeWithoutACaller) {
    auto res = app_.Test({"GET", "/bare/me"});
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, R"({"success":false,"message":"User not authenticated"})");
}

}  // namespace
