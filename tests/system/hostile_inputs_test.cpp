// Callers trying what an attacker would against the real server binary,
// with accounts created on first use: init data whose "user" line is folded
// into another field (same signature, no user), and staff texts one
// character over their bound.
#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

#include "app/middleware/sign.h"
#include "support/db.h"
#include "support/http_client.h"
#include "support/server.h"
#include "support/signing.h"

namespace {

using namespace testsupport;

constexpr std::int64_t kAdmin = 8401;

// One request with the given init data on a fresh connection.
Answer CallWith(const Server& s, const std::string& initData, const std::string& method, const std::string& path,
                const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> headers{{"X-Telegram-WebApp-Init-Data", initData}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    HttpClient c(s.port(), s.host());
    return Exchange(c, BuildRequest(method, path, headers, body, true), 30000);
}

TEST(HostileInputs, FoldedInitDataProvisionsNobodyAndStaffTextsAreBounded) {
    std::string db = FreshDatabase();
    ExecSQL(db, "INSERT INTO admins (telegram_id, role, name) VALUES (8401, 'admin', 'A')");
    Server server(db, RedisURL(), {{"AUTO_CREATE_USERS", "1"}});
    ASSERT_TRUE(server.Start());

    // Real init data of user 8402, and the same with its user line folded
    // into chat_instance: the data-check string, and so the hash, are the same.
    const std::string authDate = std::to_string(UnixNow());
    const std::string user = R"({"id":8402,"first_name":"Real"})";
    const std::string real =
        middleware::SignFields(kServerBotToken, {{"auth_date", authDate}, {"chat_instance", "5"}, {"user", user}});
    const std::string folded =
        middleware::SignFields(kServerBotToken, {{"auth_date", authDate}, {"chat_instance", "5\nuser=" + user}});
    ASSERT_EQ(real.substr(real.rfind("hash=")), folded.substr(folded.rfind("hash=")));

    for (const char* path : {"/api/me", "/api/user/transactions", "/api/quizzes"}) {
        Answer a = CallWith(server, folded, "GET", path);
        EXPECT_EQ(a.status, 401) << path << ": " << Describe(a);
        EXPECT_EQ(a.Message(), "Invalid Telegram init data: line feed in init data field \"chat_instance\"") << path;
    }
    Answer validate = CallWith(server, "", "POST", "/api/auth/validate",
                               boost::json::serialize(boost::json::object{{"initData", folded}}));
    EXPECT_EQ(validate.status, 401) << Describe(validate);
    EXPECT_EQ(QueryText(db, "SELECT count(*) FROM users"), "0") << "the folded data created a user";
    EXPECT_EQ(CallWith(server, real, "GET", "/api/me").status, 200);
    EXPECT_EQ(QueryText(db, "SELECT string_agg(telegram_id::text, ',') FROM users"), "8402");

    // A title at its bound is stored; one character more is refused.
    for (const auto& [chars, status] : {std::pair{std::size_t{1000}, 201}, std::pair{std::size_t{1001}, 400}}) {
        std::string title;
        for (std::size_t i = 0; i < chars; ++i) title += "ж";
        Answer a = Call(server.port(), "POST", "/api/admin/quizzes", kAdmin,
                        boost::json::serialize(boost::json::object{{"title", title}, {"reward_stars", 1}}));
        EXPECT_EQ(a.status, status) << chars << ": " << a.body.substr(0, 200);
        if (status == 400) EXPECT_EQ(a.Message(), "title is longer than 1000 characters");
    }
    EXPECT_EQ(QueryText(db, "SELECT string_agg(char_length(title)::text, ',') FROM quizzes"), "1000");
}

}  // namespace
