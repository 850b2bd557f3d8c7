// The role gates wired as the server wires them, with the real admin
// repository and service on PostgreSQL behind a counting wrapper.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "app/envelope/envelope.h"
#include "platform/http/http.h"
#include "app/middleware/auth.h"
#include "app/middleware/rbac.h"
#include "app/repository/admin_repository.h"
#include "app/repository/user_repository.h"
#include "app/service/admin_service.h"
#include "support/db.h"
#include "support/signing.h"

namespace {

// Signing and checking share this token: initFor signs with it and SetUp hands it to
// AuthMiddleware. The two must stay equal, or no caller would count as authenticated.
constexpr const char* kToken = "99:rbac-test";

// Counts the role lookups that reach the real service.
class CountingAdminService final : public service::AdminService {
public:
    explicit CountingAdminService(std::shared_ptr<service::AdminService> inner) : inner_(std::move(inner)) {}
    base::Result<types::UserRole> GetUserRole(const base::Context& ctx, std::int64_t userID) override {
        // Counted before the call is passed on, so a lookup that fails counts as well.
        ++roleQueries;
        return inner_->GetUserRole(ctx, userID);
    }
    base::Result<void> GrantStars(const base::Context& ctx, std::int64_t u, std::int64_t a,
                                  const models::StarsChange& change) override {
        return inner_->GrantStars(ctx, u, a, change);
    }
    base::Result<void> CreateOperator(const base::Context& ctx, std::int64_t id, const std::string& n) override {
        return inner_->CreateOperator(ctx, id, n);
    }
    base::Result<void> DeleteOperator(const base::Context& ctx, std::int64_t id) override {
        return inner_->DeleteOperator(ctx, id);
    }
    base::Result<models::Analytics> GetAnalytics(const base::Context& ctx) override {
        return inner_->GetAnalytics(ctx);
    }
    base::Result<std::vector<models::Admin>> ListOperators(const base::Context& ctx) override {
        return inner_->ListOperators(ctx);
    }
    // Runs on over the requests of one test. The table test sets it back to 0 for each case; the
    // others rely on the new fixture each test gets.
    std::atomic<int> roleQueries{0};

private:
    std::shared_ptr<service::AdminService> inner_;
};

std::string initFor(std::int64_t id) { return testsupport::InitData(kToken, id, "Staff"); }

// The handler reports the role it sees; asking again must not query again.
base::Result<void> reached(http::Ctx& c) {
    // Without a Telegram user in the request, the id handed to getUserRole is 0.
    auto u = middleware::GetTelegramUser(c);
    types::UserRole role = middleware::getUserRole(c, u ? u->ID : 0);
    return envelope::Success(c, 200, "reached as " + role);
}

// Compared as exact text, so member order matters: refusals put "message" first, while success
// answers start with "success". The brackets hold the roles given to WithAdminRoles, in that order
// and separated by spaces.
const std::string kStaffRefusal =
    R"({"message":"Insufficient permissions. Required role: one of [admin operator]","success":false})";
const std::string kAdminRefusal =
    R"({"message":"Insufficient permissions. Required role: one of [admin]","success":false})";

class RoleGates : public ::testing::Test {
protected:
    // Each test gets its own database, service and routes, so a test may change roles, rename the
    // table or drop the database without touching the others.
    void SetUp() override {
        // Fills url_ as well, which the last test needs to drop this same database.
        db_ = testsupport::FreshPool(&url_);
        ASSERT_TRUE(db_);
        // Only 10 and 20 hold a role the gates accept. 'Admin' differs in case alone and
        // 'moderator' is on no gate's list, so 30 and 40 are refused just like caller 1, who has
        // no row.
        ASSERT_TRUE(db_->Exec({},
                              "INSERT INTO admins (telegram_id, role) VALUES (10, 'admin'), (20, 'operator'), "
                              "(30, 'Admin'), (40, 'moderator')"));
        // The fixture and the gates hold the same object, so a test reads the counter that the
        // gates' lookups raise.
        svc_ = std::make_shared<CountingAdminService>(service::NewAdminService(repository::NewUserRepository(db_),
                                                                               repository::NewAdminRepository(db_)));

        auto api = app_.Group("/api");
        // The returned group is not used: creating it is what puts authentication on the /api
        // prefix. The admin routes below hang off api itself and still see the caller it
        // establishes.
        auto protectedGroup = api.Group("", {middleware::AuthMiddleware(middleware::AuthConfig{kToken})});
        (void)protectedGroup;
        middleware::AdminConfig adminConfig{svc_};
        auto admin = api.Group("/admin");
        // Both gated groups have the same prefix, /api/admin. PerRoute ties each gate to the
        // routes added through its own group; if the admin-only gate covered the whole prefix,
        // operator 20 would get 403 on /analytics instead of 200.
        auto anyRole = admin.Group("", {middleware::WithAdminRoles(adminConfig, {"admin", "operator"})},
                                   http::GroupMode::PerRoute);
        auto adminOnly = admin.Group("", {middleware::WithAdminRoles(adminConfig, {"admin"})},
                                     http::GroupMode::PerRoute);
        anyRole.Get("/analytics", reached);
        adminOnly.Post("/operators", reached);
        adminOnly.Options("/operators", [](http::Ctx& c) { return envelope::Success(c, 200, "options"); });
        // Two gates on one route: still one role query.
        admin.Add("GET", "/both",
                  {middleware::WithAdminRoles(adminConfig, {"admin", "operator"}),
                   middleware::WithAdminRoles(adminConfig, {"admin"}), reached});
        // A gate without the service in the request: everybody is "user".
        admin.Add("GET", "/no-service", {middleware::RequireRole({"admin", "operator", "user"}), reached});
        // A gate with no authentication in front of it.
        app_.Add("GET", "/open/gated", {middleware::WithAdminRoles(adminConfig, {"admin"}), reached});
    }

    // Signs init data for the given caller on each call, so the id goes through the real
    // authentication and is not planted in the request.
    http::TestResponse call(const char* method, const std::string& path, std::int64_t caller) {
        return app_.Test({method, path, {{"X-Telegram-WebApp-Init-Data", initFor(caller)}}});
    }

    std::string url_;
    std::shared_ptr<database::Pool> db_;
    std::shared_ptr<CountingAdminService> svc_;
    http::App app_;
};

TEST_F(RoleGates, CallersAndRoutes) {
    struct Case {
        std::int64_t caller;
        const char* method;
        const char* path;
        int status;
        std::string body;
    };
    // The last row shows two gates in turn: operator 20 passes the first on /both, the second
    // accepts only admin, and so the body is kAdminRefusal and not kStaffRefusal.
    const std::vector<Case> cases = {
        {10, "GET", "/api/admin/analytics", 200, R"({"success":true,"message":"reached as admin"})"},
        {10, "POST", "/api/admin/operators", 200, R"({"success":true,"message":"reached as admin"})"},
        {20, "GET", "/api/admin/analytics", 200, R"({"success":true,"message":"reached as operator"})"},
        {20, "POST", "/api/admin/operators", 403, kAdminRefusal},
        {1, "GET", "/api/admin/analytics", 403, kStaffRefusal},
        {1, "POST", "/api/admin/operators", 403, kAdminRefusal},
        {30, "GET", "/api/admin/analytics", 403, kStaffRefusal},
        {40, "GET", "/api/admin/analytics", 403, kStaffRefusal},
        {10, "GET", "/api/admin/both", 200, R"({"success":true,"message":"reached as admin"})"},
        {20, "GET", "/api/admin/both", 403, kAdminRefusal},
    };
    for (const auto& tc : cases) {
        // Without this reset the second case would already read 2.
        svc_->roleQueries = 0;
        auto res = call(tc.method, tc.path, tc.caller);
        EXPECT_EQ(res.status, tc.status) << tc.caller << " " << tc.path;
        EXPECT_EQ(res.body, tc.body) << tc.caller << " " << tc.path;
        // One lookup for the whole request, refused or not. On /both that covers two gates and the
        // handler's own getUserRole call, so the role must be kept with the request once it is
        // found.
        EXPECT_EQ(svc_->roleQueries.load(), 1) << tc.caller << " " << tc.path;
    }
}

// The role may be remembered within a request but not between requests: the same caller goes from
// 403 to 200 after the UPDATE, with no restart and no new service.
TEST_F(RoleGates, RoleChangesTakeEffectOnTheNextRequest) {
    EXPECT_EQ(call("POST", "/api/admin/operators", 20).status, 403);
    ASSERT_TRUE(db_->Exec({}, "UPDATE admins SET role = 'admin' WHERE telegram_id = 20"));
    EXPECT_EQ(call("POST", "/api/admin/operators", 20).status, 200);
}

TEST_F(RoleGates, NoCallerIsUnauthenticated) {
    // The path lies outside /api, so AuthMiddleware does not run and the gate itself has to answer
    // 401, before it spends a lookup.
    auto res = app_.Test({"GET", "/open/gated"});
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, R"({"message":"User not authenticated","success":false})");
    EXPECT_EQ(svc_->roleQueries.load(), 0);
}

TEST_F(RoleGates, OptionsPassesWithoutALookup) {
    // Sent without init data, so it has to get past authentication as well as the role gate to
    // reach the OPTIONS handler.
    auto res = app_.Test({"OPTIONS", "/api/admin/operators"});
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(svc_->roleQueries.load(), 0);
}

TEST_F(RoleGates, WithoutTheServiceEverybodyIsUser) {
    // Caller 10 is an admin in the table, yet is reported as "user", since RequireRole has no
    // service to ask. The request gets through only because that route lists "user" among its
    // roles.
    auto res = call("GET", "/api/admin/no-service", 10);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"success":true,"message":"reached as user"})");
    EXPECT_EQ(svc_->roleQueries.load(), 0);
}

// A role lookup that fails on a broken table counts the caller as a plain
// user; one that cannot reach the database is the server's failure (503),
// never a refusal of the caller, and names no host or port.
TEST_F(RoleGates, FailedLookupsRefuseWith403AndUnreachableDatabaseAnswers503) {
    ASSERT_TRUE(db_->Exec({}, "ALTER TABLE admins RENAME TO admins_gone"));
    EXPECT_EQ(call("GET", "/api/admin/analytics", 10).body, kStaffRefusal);
    EXPECT_EQ(call("GET", "/api/admin/analytics", 10).status, 403);
    // The table gets its name back first, so the 503 below can come only from the lost database
    // and not from a missing table.
    ASSERT_TRUE(db_->Exec({}, "ALTER TABLE admins_gone RENAME TO admins"));

    // Has to come last: nothing after it can use db_ again.
    testsupport::DropDatabase(url_);
    // The whole body is compared, so a host, port or driver message added to it would fail the
    // test.
    const std::string unavailable = R"({"message":"Service temporarily unavailable","success":false})";
    auto staff = call("GET", "/api/admin/analytics", 10);
    EXPECT_EQ(staff.status, 503);
    EXPECT_EQ(staff.body, unavailable);
    auto admin = call("POST", "/api/admin/operators", 10);
    EXPECT_EQ(admin.status, 503);
    EXPECT_EQ(admin.body, unavailable);
}

}  // namespace
