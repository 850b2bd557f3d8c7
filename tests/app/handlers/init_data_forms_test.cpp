// Both ways of sending init data, through every authenticated route of the
// server as start-up wires it (real PostgreSQL and Redis): the header
// "X-Telegram-WebApp-Init-Data" and "Authorization: tma <init data>".
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "app/middleware/auth.h"
#include "platform/database/database.h"
#include "platform/http/http.h"
#include "platform/redis/redis.h"
#include "support/app.h"
#include "support/db.h"
#include "support/signing.h"

namespace {

constexpr const char* kBotToken = "555:init-data-forms";
constexpr std::int64_t kAdminID = 7001;

std::string signedAs(std::int64_t id, std::int64_t authDate) {
    return testsupport::InitData(kBotToken, id, "Forms", authDate);
}

using testsupport::UnixNow;

// The server as start-up wires it, on a fresh database with an admin caller.
struct Server {
    std::unique_ptr<http::App> owned = mounted();
    http::App& app = *owned;

    static std::unique_ptr<http::App> mounted() {
        std::string url = testsupport::FreshDatabase();
        testsupport::ExecSQL(url,
                             "INSERT INTO admins (telegram_id, role, name) VALUES (7001, 'admin', 'Boss');"
                             "INSERT INTO users (telegram_id, username, stars_balance) VALUES (7001, 'b', 5);");
        auto db = database::Connect(url);
        EXPECT_TRUE(db) << db.error().message;
        auto r = redis::Connect(testsupport::RedisURL());
        EXPECT_TRUE(r) << r.error().message;
        if (!db || !r) return std::make_unique<http::App>();
        config::Config cfg = testsupport::TestConfig();
        cfg.BotToken = kBotToken;
        return testsupport::MountedApp(*db, *r, cfg);
    }

    // The authenticated API routes with their path parameters filled in.
    std::vector<http::App::RouteInfo> apiRoutes() const {
        std::vector<http::App::RouteInfo> out;
        for (auto r : app.Routes()) {
            if (r.method == "HEAD" || !r.path.starts_with("/api/") || r.path == "/api/auth/validate") continue;
            r.path = std::regex_replace(r.path, std::regex(":[a-z_]+"), "1");
            out.push_back(r);
        }
        return out;
    }

    http::TestResponse send(const http::App::RouteInfo& r, std::vector<http::Header> auth) {
        http::TestRequest req{r.method, r.path, std::move(auth), "{}"};
        req.headers.push_back({"Content-Type", "application/json"});
        return app.Test(req);
    }
};

// Every route answers the same through either form: the caller reaches the
// handler (and the role gate) just as with the header. Each form runs the
// same requests in the same order on a server of its own, so that what one
// request changes is seen alike by both.
TEST(InitDataForms, EveryRouteAcceptsEitherForm) {
    Server headerServer, tmaServer;
    auto routes = headerServer.apiRoutes();
    ASSERT_GE(routes.size(), 23u);
    const std::regex middlewareRefusal(R"(Telegram init data|Auth data expired|Insufficient permissions)");
    for (const auto& r : routes) {
        std::string where = r.method + " " + r.path;
        auto none = tmaServer.send(r, {});
        EXPECT_EQ(none.status, 401) << where;
        EXPECT_EQ(none.body, R"({"message":"Missing Telegram init data","success":false})") << where;

        auto byHeader = headerServer.send(r, {{middleware::kInitDataHeader, signedAs(kAdminID, UnixNow())}});
        auto byTma = tmaServer.send(r, {{"Authorization", "tma " + signedAs(kAdminID, UnixNow())}});
        EXPECT_FALSE(std::regex_search(byTma.body, middlewareRefusal)) << where << ": " << byTma.body;
        EXPECT_EQ(byTma.status, byHeader.status) << where << ": " << byHeader.body << " / " << byTma.body;
    }
    // The caller is the one of the tma init data.
    auto me = tmaServer.send({"GET", "/api/auth/me"}, {{"Authorization", "tma " + signedAs(kAdminID, UnixNow())}});
    EXPECT_EQ(me.status, 200);
    EXPECT_NE(me.body.find(R"("id":7001,)"), std::string::npos) << me.body;
}

// Missing, invalid and expired init data: the same status and body through
// either form, on every route.
TEST(InitDataForms, FailuresAnswerTheSameThroughEitherForm) {
    Server server;
    std::string good = signedAs(kAdminID, UnixNow());
    struct Case {
        const char* name;
        std::string initData;
        std::string body;
    };
    const Case cases[] = {
        {"missing", "", R"({"message":"Missing Telegram init data","success":false})"},
        {"invalid", good.substr(0, good.size() - 1) + (good.back() == '0' ? "1" : "0"),
         R"({"message":"Invalid Telegram init data: hash verification failed","success":false})"},
        {"expired", signedAs(kAdminID, UnixNow() - 301), R"({"message":"Auth data expired","success":false})"},
    };
    for (const auto& r : server.apiRoutes()) {
        for (const auto& tc : cases) {
            std::string where = r.method + " " + r.path + " (" + tc.name + ")";
            auto byHeader = server.send(r, {{middleware::kInitDataHeader, tc.initData}});
            auto byTma = server.send(r, {{"Authorization", "tma " + tc.initData}});
            EXPECT_EQ(byHeader.status, 401) << where;
            EXPECT_EQ(byHeader.body, tc.body) << where;
            EXPECT_EQ(byTma.status, 401) << where;
            EXPECT_EQ(byTma.body, tc.body) << where;
        }
    }
}

// A browser's preflight for a request that sends Authorization is allowed.
TEST(InitDataForms, PreflightAllowsAuthorization) {
    Server server;
    auto res = server.app.Test({"OPTIONS",
                                "/api/quizzes",
                                {{"Origin", "https://web.telegram.org"},
                                 {"Access-Control-Request-Method", "GET"},
                                 {"Access-Control-Request-Headers", "authorization"}},
                                ""});
    EXPECT_EQ(res.status, 204);
    std::string allowed = res.GetHeader("Access-Control-Allow-Headers");
    EXPECT_NE(allowed.find("Authorization"), std::string::npos) << allowed;
    EXPECT_NE(allowed.find("X-Telegram-WebApp-Init-Data"), std::string::npos) << allowed;
}

}  // namespace
