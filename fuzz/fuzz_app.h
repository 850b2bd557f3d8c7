// The application the HTTP targets drive: the route layout of the real
// server (request logger and CORS first, /api groups, two authentication
// instances, PerRoute role gates, :params, a wildcard) with stand-in
// handlers that answer which route ran and check what the frame handed
// them. A normal test (tests/app/routes) checks that this table lists the
// same routes, in the same order, as the server's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "app/envelope/envelope.h"
#include "platform/http/http.h"
#include "platform/http/middleware.h"
#include "app/middleware/auth.h"
#include "app/middleware/rbac.h"
#include "app/middleware/sign.h"
#include "app/models/models.h"
#include "app/service/admin_service.h"

namespace fuzzapp {

inline constexpr std::string_view kToken = "123456:FUZZ-bot-token";
inline constexpr std::int64_t kAuthDate = 1'700'000'000;

// Roles by caller id: 1 admin, 2 operator, 3 a failing lookup, others users.
class FakeAdminService : public service::AdminService {
public:
    base::Result<types::UserRole> GetUserRole(const base::Context&, std::int64_t id) override {
        if (id == 1) return types::UserRole(types::RoleAdmin);
        if (id == 2) return types::UserRole(types::RoleOperator);
        if (id == 3) return base::Fail("lookup failed");
        return types::UserRole(types::RoleUser);
    }
    base::Result<void> GrantStars(const base::Context&, std::int64_t, std::int64_t,
                                  const models::StarsChange&) override {
        return {};
    }
    base::Result<void> CreateOperator(const base::Context&, std::int64_t, const std::string&) override { return {}; }
    base::Result<void> DeleteOperator(const base::Context&, std::int64_t) override { return {}; }
    base::Result<models::Analytics> GetAnalytics(const base::Context&) override { return models::Analytics{}; }
    base::Result<std::vector<models::Admin>> ListOperators(const base::Context&) override {
        return std::vector<models::Admin>{};
    }
};

// The reference reading of a path parameter: optional sign, digits, int64 range.
inline std::optional<std::int64_t> RefParam(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.size() > 40) return std::nullopt;
    unsigned __int128 v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
    }
    if (!neg && v == (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
    if (neg) return static_cast<std::int64_t>(-static_cast<__int128>(v));
    return static_cast<std::int64_t>(v);
}

// A parameter is one non-empty path segment of the request as sent.
inline void CheckParam(const http::Ctx& c, std::string_view name) {
    std::string_view v = c.Params(name);
    FUZZ_CHECK(!v.empty());
    FUZZ_CHECK(v.find('/') == std::string_view::npos);
    FUZZ_CHECK(c.Path().find(v) != std::string_view::npos);
    auto got = http::ParseInt64Param(v);
    auto want = RefParam(v);
    FUZZ_CHECK(got.has_value() == want.has_value());
    if (got) FUZZ_CHECK(*got == *want);
}

// Answers with the route's name (also in X-Route) after checking its
// parameters; a route with a body record decodes the body first. Marked
// Suspending like the server's routes, so requests take the coroutine path.
template <class Body = void>
http::Handler Route(std::string name, std::vector<std::string> params = {}) {
    return http::Suspending([name = std::move(name), params = std::move(params)](http::Ctx& c) -> base::Result<void> {
        for (const auto& p : params) CheckParam(c, p);
        c.Set("X-Route", name);
        if constexpr (!std::is_void_v<Body>) {
            auto body = c.BodyParser<Body>();
            if (!body) return envelope::Failure(c, 400, "Cannot parse JSON");
            return envelope::Success(c, 200, name, *body);
        } else {
            return envelope::Success(c, 200, name, c.Params(params.empty() ? "" : params.front()));
        }
    });
}

inline std::chrono::system_clock::time_point At(std::int64_t unix) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(unix));
}

// The clock of the authentication instances: the age of kAuthDate that the
// current input asked for.
inline std::int64_t& ClockAge() {
    static std::int64_t age = 0;
    return age;
}

inline void Build(http::App& app) {
    auto now = [] { return At(kAuthDate + ClockAge()); };
    // Registered before everything, like the API viewer: the rest of the path echoed in a header.
    app.Get("/swagger/*", [](http::Ctx& c) -> base::Result<void> {
        c.Set("X-Route", "swagger");
        c.Set("X-Rest", c.Params("*"));
        c.Send(std::string(c.Params("*")), "text/plain; charset=utf-8");
        return {};
    });
    // The staff console's files, likewise ahead of the logger.
    app.Get("/console/*", [](http::Ctx& c) -> base::Result<void> {
        c.Set("X-Route", "console");
        c.Set("X-Rest", c.Params("*"));
        c.Send(std::string(c.Params("*")), "text/plain; charset=utf-8");
        return {};
    });
    // The players' app, likewise.
    app.Get("/app/*", [](http::Ctx& c) -> base::Result<void> {
        c.Set("X-Route", "app");
        c.Set("X-Rest", c.Params("*"));
        c.Send(std::string(c.Params("*")), "text/plain; charset=utf-8");
        return {};
    });
    // The probes, also ahead of the request logger.
    app.Get("/healthz", Route("healthz"));
    app.Get("/readyz", Route("readyz"));
    app.Use(http::NewRequestLogger());
    app.Use(http::NewCORS());
    app.Get("/", Route("home"));

    auto api = app.Group("/api");
    api.Post("/auth/validate", Route<models::QRValidateRequest>("validate"));
    auto auth = api.Group("/auth", {middleware::AuthMiddleware({std::string(kToken)}, now)});
    auth.Get("/me", Route("auth.me"));

    auto prot = api.Group("", {middleware::AuthMiddleware({std::string(kToken)}, now)});
    prot.Get("/me", Route("me"));
    middleware::AdminConfig cfg{std::make_shared<FakeAdminService>()};
    auto roleLookup = middleware::WithRoleLookup(cfg);
    prot.Group("", {roleLookup}, http::GroupMode::PerRoute).Get("/me/role", Route("me.role"));
    auto user = prot.Group("/user");
    user.Get("/transactions", Route("user.transactions"));
    user.Get("/purchases", Route("user.purchases"));
    user.Get("/attempts", Route("user.attempts"));
    auto quiz = prot.Group("/quizzes");
    quiz.Get("/", Route("quiz.list"));
    quiz.Group("", {roleLookup}, http::GroupMode::PerRoute).Get("/:id", Route("quiz.get", {"id"}));
    quiz.Post("/:id/submit", Route<models::SubmissionRequest>("quiz.submit", {"id"}));
    quiz.Get("/:id/can-repeat", Route("quiz.canrepeat", {"id"}));
    auto reward = prot.Group("/rewards");
    reward.Get("/", Route("reward.list"));
    reward.Post("/:id/purchase", Route("reward.purchase", {"id"}));
    prot.Group("/stars").Get("/ledger", Route("stars.ledger"));
    auto qr = prot.Group("/qr");
    qr.Post("/validate", Route<models::QRValidateRequest>("qr.validate"));

    auto admin = api.Group("/admin");
    auto anyRole = admin.Group("", {middleware::WithAdminRoles(cfg, {"admin", "operator"})}, http::GroupMode::PerRoute);
    auto adminOnly = admin.Group("", {middleware::WithAdminRoles(cfg, {"admin"})}, http::GroupMode::PerRoute);
    anyRole.Post("/quizzes", Route<models::Quiz>("admin.quiz.create"));
    anyRole.Post("/quizzes/:quiz_id/questions", Route<models::Question>("admin.question.create", {"quiz_id"}));
    adminOnly.Put("/quizzes/:id", Route<models::Quiz>("admin.quiz.update", {"id"}));
    adminOnly.Delete("/quizzes/:id", Route("admin.quiz.delete", {"id"}));
    anyRole.Post("/rewards", Route<models::Reward>("admin.reward.create"));
    adminOnly.Put("/rewards/:id", Route<models::Reward>("admin.reward.update", {"id"}));
    adminOnly.Delete("/rewards/:id", Route("admin.reward.delete", {"id"}));
    adminOnly.Post("/users/grant-stars", Route<models::GrantStarsRequest>("admin.grant"));
    anyRole.Post("/qrcodes", Route<models::GenerateQRCodesRequest>("admin.qrcodes"));
    adminOnly.Post("/operators", Route<models::CreateOperatorRequest>("admin.operator.create"));
    adminOnly.Delete("/operators/:id", Route("admin.operator.delete", {"id"}));
    anyRole.Get("/analytics", Route("admin.analytics"));
    anyRole.Get("/quizzes", Route("admin.quiz.list"));
    anyRole.Get("/rewards", Route("admin.reward.list"));
    adminOnly.Put("/questions/:id", Route<models::Question>("admin.question.update", {"id"}));
    adminOnly.Delete("/questions/:id", Route("admin.question.delete", {"id"}));
    adminOnly.Get("/operators", Route("admin.operator.list"));
    anyRole.Get("/purchases", Route("admin.purchase.list"));
    anyRole.Post("/purchases/:id/deliver", Route("admin.purchase.deliver", {"id"}));
    adminOnly.Post("/purchases/:id/cancel", Route("admin.purchase.cancel", {"id"}));
    anyRole.Get("/qrcodes/:token/image", Route("admin.qrcode.image", {"token"}));
    anyRole.Get("/qrcodes", Route("admin.qrcode.batches"));
    anyRole.Get("/users/:id/ledger", Route("admin.user.ledger", {"id"}));
}

// Signed init data for caller `id` dated kAuthDate.
inline std::string InitData(std::int64_t id) {
    middleware::SignInput in;
    in.ID = id;
    in.FirstName = "Fuzz";
    in.AuthDate = kAuthDate;
    return middleware::SignInitData(kToken, in);
}

// Paths the route table knows, with "{}" where a parameter goes.
// New paths go at the end, so that the indexes the corpus inputs pick keep
// their meaning.
inline constexpr std::string_view kPaths[] = {
    "/api/auth/validate",
    "/api/auth/me",
    "/api/me",
    "/api/user/transactions",
    "/api/quizzes",
    "/api/quizzes/{}",
    "/api/quizzes/{}/submit",
    "/api/quizzes/{}/can-repeat",
    "/api/rewards",
    "/api/rewards/{}/purchase",
    "/api/qr/validate",
    "/api/admin/quizzes",
    "/api/admin/quizzes/{}/questions",
    "/api/admin/quizzes/{}",
    "/api/admin/rewards",
    "/api/admin/users/grant-stars",
    "/api/admin/operators/{}",
    "/api/admin/analytics",
    "/swagger/{}",
    "/API/Quizzes/{}/",
    "/api/nothing",
    "/",
    "/api/user/purchases",
    "/api/admin/rewards/{}",
    "/api/admin/qrcodes",
    "/api/admin/operators",
    "/api/me/role",
    "/api/admin/questions/{}",
    "/api/admin/purchases",
    "/api/admin/purchases/{}/deliver",
    "/api/admin/purchases/{}/cancel",
    "/api/admin/qrcodes/{}/image",
    "/console/{}",
    "/api/stars/ledger",
    "/api/admin/users/{}/ledger",
    "/api/user/attempts",
    "/app/{}",
};

}  // namespace fuzzapp
