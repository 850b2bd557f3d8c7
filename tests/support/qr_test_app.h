// The QR and staff routes mounted as the server mounts them (authentication
// on /api, one role gate per staff route) over the real services, a fresh
// database and the test Redis; requests are signed like a Mini App's.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/json/json.h"
#include "platform/database/database.h"
#include "app/handlers/admin_handler.h"
#include "app/handlers/qr_handler.h"
#include "platform/http/http.h"
#include "app/middleware/auth.h"
#include "app/middleware/rbac.h"
#include "app/middleware/sign.h"
#include "platform/redis/redis.h"
#include "app/repository/admin_repository.h"
#include "app/repository/qr_scan_repository.h"
#include "app/repository/question_repository.h"
#include "app/repository/quiz_attempt_repository.h"
#include "app/repository/quiz_repository.h"
#include "app/repository/user_repository.h"
#include "app/service/admin_service.h"
#include "app/service/qr_service.h"
#include "app/service/quiz_service.h"
#include "support/pg.h"
#include "support/envelope.h"

namespace qrtest {

// Used on both sides: Mount gives it to the authentication middleware and initData signs with it.
// The two must stay equal, or signed requests would stop matching.
inline constexpr const char* kBotToken = "123456:qr-test-bot-token";
// SetUp writes the ids 1001, 1002 and 2001 as literals in its SQL, so a change to one of these
// constants has to be made there too.
inline constexpr std::int64_t kAdminID = 1001;
inline constexpr std::int64_t kOperatorID = 1002;
inline constexpr std::int64_t kUserID = 2001;     // has a users row, balance 100
inline constexpr std::int64_t kNoRowUser = 2999;  // authenticated, but no users row

// What Mount needs to build the handlers. The quiz service and the repositories made beside them
// are not handed out, so a test sees their effect through the routes or through SQL.
struct Services {
    std::shared_ptr<service::AdminService> admin;
    std::shared_ptr<service::QRService> qr;
};

// Builds the services over `db` and `redisClient` the way start-up does.
inline Services BuildServices(std::shared_ptr<database::Pool> db, std::shared_ptr<redis::Client> redisClient) {
    auto userRepo = repository::NewUserRepository(db);
    auto adminRepo = repository::NewAdminRepository(db);
    auto quizSvc = service::NewQuizService(db, repository::NewQuizRepository(db), repository::NewQuestionRepository(db),
                                           userRepo, repository::NewQuizAttemptRepository(db));
    auto adminSvc = service::NewAdminService(userRepo, adminRepo);
    // The admin service passed in here is the same object that is returned, so the staff routes
    // and the QR service share it. The Redis client can be moved because this is its last use.
    auto qrSvc = service::NewQRService(repository::NewQRScanRepository(db), adminSvc, quizSvc, std::move(redisClient));
    return {adminSvc, qrSvc};
}

// Mounts the six routes on `app`.
inline void Mount(http::App& app, const Services& s) {
    auto adminHandler = handlers::NewAdminHandler(s.admin, s.qr);
    auto qrHandler = handlers::NewQRHandler(s.qr);
    // Turns a handler pointer and a member function into a plain callable. The pointer is captured
    // by copy because the local variables end with Mount while the routes live on in the app. The
    // call is written (*h).*op since the standard smart pointers have no ->* operator.
    auto bind = [](auto h, auto op) { return [h, op](http::Ctx& c) { return ((*h).*op)(c); }; };
    using handlers::AdminHandler;
    using handlers::QRHandler;

    auto api = app.Group("/api", {middleware::AuthMiddleware(middleware::AuthConfig{kBotToken})});
    // Registered directly on the authenticated group, so redeeming a code needs a signed user but
    // no staff role.
    api.Post("/qr/validate", bind(qrHandler, &QRHandler::Validate));

    middleware::AdminConfig cfg{s.admin};
    auto admin = api.Group("/admin");
    // This group and the next have the same path, /api/admin, and differ only in the roles they
    // admit. PerRoute ties each gate to the routes registered through its group. A gate tied to
    // the shared prefix would also meet the other group's requests, and an operator would then be
    // refused at /qrcodes by the admin gate. As mounted, an operator may use /qrcodes and
    // /analytics, and an admin may use all five.
    auto staff = admin.Group("", {middleware::WithAdminRoles(cfg, {"admin", "operator"})}, http::GroupMode::PerRoute);
    auto adminOnly = admin.Group("", {middleware::WithAdminRoles(cfg, {"admin"})}, http::GroupMode::PerRoute);
    adminOnly.Post("/users/grant-stars", bind(adminHandler, &AdminHandler::GrantStars));
    staff.Post("/qrcodes", bind(adminHandler, &AdminHandler::GenerateQRCodes));
    adminOnly.Post("/operators", bind(adminHandler, &AdminHandler::CreateOperator));
    adminOnly.Delete("/operators/:id", bind(adminHandler, &AdminHandler::DeleteOperator));
    staff.Get("/analytics", bind(adminHandler, &AdminHandler::GetAnalytics));
}

using Answer = testsupport::Envelope;

// Fixture in which a test calls send, redeem or generate, which go through the whole app, and then
// checks the stored result with balance, count or scansOf, which read the database directly.
class App : public ::testing::Test {
protected:
    void SetUp() override {
        dbURL_ = testsupport::FreshDatabase();
        auto db = database::Connect(dbURL_);
        // A failed ASSERT leaves SetUp at once, and GoogleTest then skips the test body, so no
        // test runs with a null pool, Redis client or app.
        ASSERT_TRUE(db) << db.error().message;
        db_ = *db;
        auto r = redis::Connect(testsupport::RedisURL());
        ASSERT_TRUE(r) << r.error().message;
        redis_ = *r;
        // Runs before any request, since the role gates and balances depend on these rows. The two
        // staff members get no users row, and kNoRowUser gets no row in either table.
        testsupport::ExecSQL(dbURL_,
                             "INSERT INTO admins (telegram_id, role, name) VALUES (1001, 'admin', 'Boss'), "
                             "(1002, 'operator', 'Op');"
                             "INSERT INTO users (telegram_id, username, stars_balance) VALUES (2001, 'u', 100);");
        services_ = BuildServices(db_, redis_);
        app_ = std::make_unique<http::App>();
        Mount(*app_, services_);
    }

public:
    static std::string initData(std::int64_t id) {
        middleware::SignInput in;
        in.ID = id;
        in.FirstName = "Tester";
        // The sign-in time is the current time in whole seconds, taken anew for each request, so a
        // long test run does not send init data that has grown old.
        in.AuthDate = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
        return middleware::SignInitData(kBotToken, in);
    }

    // One request to `app`, signed as the user `as` (0: no init data).
    static Answer sendTo(http::App& app, std::int64_t as, const std::string& method, const std::string& target,
                         const std::string& body = "", const std::string& contentType = "application/json") {
        http::TestRequest req;
        req.method = method;
        req.target = target;
        req.body = body;
        // An empty contentType leaves the header out altogether, which lets a test send a request
        // without one.
        if (!contentType.empty()) req.headers.push_back({"Content-Type", contentType});
        if (as != 0) req.headers.push_back({"X-Telegram-WebApp-Init-Data", initData(as)});
        auto res = app.Test(req);
        Answer a{res.status, res.body, {}};
        auto parsed = json::Parse(res.body);
        // A body that is not JSON is no failure here: json keeps its empty value, and the test can
        // still check the status and the raw body.
        if (parsed) a.json = *parsed;
        return a;
    }

protected:
    Answer send(std::int64_t as, const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& contentType = "application/json") {
        return sendTo(*app_, as, method, target, body, contentType);
    }

    std::int64_t balance(std::int64_t id) {
        // Starts at -1 and not 0, so that a value that was not read is not taken for an empty
        // balance. EXPECT is used because ASSERT cannot return from a function that has a result.
        std::int64_t b = -1;
        auto r = db_->QueryRow({}, "SELECT stars_balance FROM users WHERE telegram_id = $1", id).Scan(b);
        EXPECT_TRUE(r) << r.error().message;
        return b;
    }
    // The query must give a single integer and takes no parameters, so values have to be part of
    // the text.
    std::int64_t count(const std::string& sql) {
        std::int64_t n = -1;
        auto r = db_->QueryRow({}, sql).Scan(n);
        EXPECT_TRUE(r) << r.error().message;
        return n;
    }
    std::int64_t scansOf(const std::string& token) {
        std::int64_t n = -1;
        auto r = db_->QueryRow({}, "SELECT COUNT(*) FROM qr_scans WHERE value = $1", token).Scan(n);
        EXPECT_TRUE(r) << r.error().message;
        return n;
    }

    // Issues `n` codes through the staff route and returns their tokens.
    std::vector<std::string> generate(const std::string& type, const std::string& value, int n = 1) {
        // Sent as the operator, the lowest role the route admits. The value travels as a JSON
        // string even when it is a number: type "t", value "5" and n = 2 give
        // {"type":"t","value":"5","count":2}. Both texts are inserted without escaping, so they
        // must hold no quotes or backslashes.
        auto a = send(kOperatorID, "POST", "/api/admin/qrcodes",
                      R"({"type":")" + type + R"(","value":")" + value + R"(","count":)" + std::to_string(n) + "}");
        EXPECT_EQ(a.status, 201) << a.body;
        std::vector<std::string> out;
        // An error answer need not carry tokens, so it ends here with an empty list. The failure
        // above does not stop the test, so a caller should check the size before it indexes the
        // result.
        if (a.status != 201) return out;
        for (const auto& t : a.data().as_object().at("tokens").as_array())
            out.emplace_back(t.as_string());
        return out;
    }
    Answer redeem(std::int64_t as, const std::string& token) {
        return send(as, "POST", "/api/qr/validate", R"({"payload":")" + token + R"("})");
    }

    // Members are destroyed in reverse order: the app with its routes goes first, then the
    // services, and last the Redis client and the pool they were built on.
    std::string dbURL_;
    std::shared_ptr<database::Pool> db_;
    std::shared_ptr<redis::Client> redis_;
    Services services_;
    std::unique_ptr<http::App> app_;
};

}  // namespace qrtest
