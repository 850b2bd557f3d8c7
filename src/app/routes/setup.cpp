#include "app/routes/setup.h"

#include "app/handlers/admin_handler.h"
#include "app/handlers/auth_handler.h"
#include "app/handlers/ledger_handler.h"
#include "app/handlers/qr_handler.h"
#include "app/handlers/question_handler.h"
#include "app/handlers/quiz_handler.h"
#include "app/handlers/reward_handler.h"
#include "app/handlers/user_handler.h"
#include "platform/http/middleware.h"
#include "app/middleware/auth.h"
#include "app/middleware/idempotency.h"
#include "app/middleware/provision.h"
#include "app/middleware/rbac.h"
#include "app/service/admin_service.h"
#include "app/service/quiz_service.h"

namespace routes {

namespace {
// Body limits below the application's 4 MiB: init data is a few hundred
// bytes (its handler refuses more than 8 KiB), a QR payload is under 3 KB
// (the most a QR code holds), a submission is bounded by the largest quiz,
// and no staff body needs more than a megabyte.
constexpr std::size_t kValidateBodyLimit = 64 * 1024;
constexpr std::size_t kQRBodyLimit = 8 * 1024;
constexpr std::size_t kSubmissionBodyLimit = service::kMaxSubmissionBodyBytes;
constexpr std::size_t kStaffBodyLimit = 1024 * 1024;

// Binds a handler operation of a shared handler object.
template <class H>
http::Handler bind(std::shared_ptr<H> h, base::Result<void> (H::*op)(http::Ctx&)) {
    return [h = std::move(h), op](http::Ctx& c) { return ((*h).*op)(c); };
}
// The same for an operation whose waits are database and Redis calls only:
// it runs as a coroutine on the I/O thread, suspended while it waits.
template <class H>
http::Handler suspending(std::shared_ptr<H> h, base::Result<void> (H::*op)(http::Ctx&)) {
    return http::Suspending(bind(std::move(h), op));
}
}  // namespace

void Setup(http::App& app, std::shared_ptr<handlers::QuizHandler> quizHandler,
           std::shared_ptr<handlers::QuestionHandler> questionHandler,
           std::shared_ptr<handlers::RewardHandler> rewardHandler, std::shared_ptr<handlers::UserHandler> userHandler,
           std::shared_ptr<handlers::AdminHandler> adminHandler, std::shared_ptr<handlers::QRHandler> qrHandler,
           std::shared_ptr<handlers::LedgerHandler> ledgerHandler, std::shared_ptr<handlers::AuthHandler> authHandler,
           std::shared_ptr<service::AdminService> adminService, const std::string& botToken,
           std::chrono::seconds initDataMaxAge, std::shared_ptr<service::UserService> autoCreateUsers,
           std::shared_ptr<middleware::Idempotency> idempotency) {
    using handlers::AdminHandler;
    using handlers::AuthHandler;
    using handlers::LedgerHandler;
    using handlers::QRHandler;
    using handlers::QuestionHandler;
    using handlers::QuizHandler;
    using handlers::RewardHandler;
    using handlers::UserHandler;
    // The POSTs that move stars: retried safely with an Idempotency-Key.
    auto once = [&idempotency](std::string route, http::Handler h) {
        return http::Suspending(idempotency ? idempotency->Wrap(std::move(route), std::move(h)) : std::move(h));
    };

    // Every request is logged and given CORS headers first.
    app.Use(http::NewRequestLogger());
    app.Use(http::NewCORS());

    // The bare address leads somewhere useful.
    app.Get("/", http::NonBlocking([](http::Ctx& c) -> base::Result<void> {
        c.Status(302);
        c.Set("Location", kHomePage);
        c.Send("", "text/plain; charset=utf-8");
        return {};
    }));

    // Public: init data in the body.
    auto api = app.Group("/api");
    // The AuthHandler routes only hash and parse: marked to run on the I/O thread.
    api.Group("/auth")
        .BodyLimit(kValidateBodyLimit)
        .Post("/validate", http::NonBlocking(bind(authHandler, &AuthHandler::Validate)));

    // /api/auth with its own authentication instance.
    auto auth = api.Group("/auth", {middleware::AuthMiddleware(middleware::AuthConfig{botToken, initDataMaxAge})});
    auth.Get("/me", http::NonBlocking(bind(authHandler, &AuthHandler::GetMe)));

    // Everything below is reached only through this authentication instance
    // (followed, when accounts are created on first use, by the provisioning).
    std::vector<http::Handler> authenticated{
        middleware::AuthMiddleware(middleware::AuthConfig{botToken, initDataMaxAge})};
    if (autoCreateUsers)
        authenticated.push_back(http::Suspending(middleware::ProvisionUsers(std::move(autoCreateUsers))));
    auto protectedGroup = api.Group("", std::move(authenticated));
    protectedGroup.Get("/me", suspending(userHandler, &UserHandler::GetMe));

    // Routes outside the gates whose answer depends on the caller's role.
    middleware::AdminConfig adminConfig{adminService};
    auto roleLookup = http::Suspending(middleware::WithRoleLookup(adminConfig));
    protectedGroup.Group("", {roleLookup}, http::GroupMode::PerRoute)
        .Get("/me/role", suspending(userHandler, &UserHandler::GetMyRole));

    auto user = protectedGroup.Group("/user");
    user.Get("/transactions", suspending(userHandler, &UserHandler::GetUserTransactions));
    user.Get("/purchases", suspending(userHandler, &UserHandler::GetUserPurchases));
    user.Get("/attempts", suspending(userHandler, &UserHandler::GetUserAttempts));

    auto quiz = protectedGroup.Group("/quizzes");
    quiz.Get("/", suspending(quizHandler, &QuizHandler::GetAllQuizzes));
    quiz.Group("", {roleLookup}, http::GroupMode::PerRoute)
        .Get("/:id", suspending(quizHandler, &QuizHandler::GetQuizByID));
    quiz.Group("")
        .BodyLimit(kSubmissionBodyLimit)
        .Post("/:id/submit", once("submit", bind(quizHandler, &QuizHandler::SubmitQuiz)));
    quiz.Get("/:id/can-repeat", suspending(quizHandler, &QuizHandler::CanRepeat));

    auto reward = protectedGroup.Group("/rewards");
    reward.Get("/", suspending(rewardHandler, &RewardHandler::GetAllRewards));
    reward.Post("/:id/purchase", once("purchase", bind(rewardHandler, &RewardHandler::PurchaseReward)));

    protectedGroup.Group("/stars").Get("/ledger", suspending(ledgerHandler, &LedgerHandler::GetMyLedger));

    auto qr = protectedGroup.Group("/qr");
    qr.BodyLimit(kQRBodyLimit);
    qr.Post("/validate", once("qr_validate", bind(qrHandler, &QRHandler::Validate)));

    // Staff routes: each route passes exactly one gate, the one of its sub-group.
    auto admin = api.Group("/admin");
    admin.BodyLimit(kStaffBodyLimit);
    auto adminAnyRole = admin.Group("",
                                    {http::Suspending(middleware::WithAdminRoles(adminConfig, {"admin", "operator"}))},
                                    http::GroupMode::PerRoute);
    auto adminOnly = admin.Group("", {http::Suspending(middleware::WithAdminRoles(adminConfig, {"admin"}))},
                                 http::GroupMode::PerRoute);

    adminAnyRole.Post("/quizzes", suspending(quizHandler, &QuizHandler::CreateQuiz));
    adminAnyRole.Post("/quizzes/:quiz_id/questions", suspending(questionHandler, &QuestionHandler::CreateQuestion));
    adminOnly.Put("/quizzes/:id", suspending(quizHandler, &QuizHandler::UpdateQuiz));
    adminOnly.Delete("/quizzes/:id", suspending(quizHandler, &QuizHandler::DeleteQuiz));

    adminAnyRole.Post("/rewards", suspending(rewardHandler, &RewardHandler::CreateReward));
    adminOnly.Put("/rewards/:id", suspending(rewardHandler, &RewardHandler::UpdateReward));
    adminOnly.Delete("/rewards/:id", suspending(rewardHandler, &RewardHandler::DeleteReward));

    adminOnly.Post("/users/grant-stars", once("grant_stars", bind(adminHandler, &AdminHandler::GrantStars)));
    adminAnyRole.Post("/qrcodes", suspending(adminHandler, &AdminHandler::GenerateQRCodes));
    adminOnly.Post("/operators", suspending(adminHandler, &AdminHandler::CreateOperator));
    adminOnly.Delete("/operators/:id", suspending(adminHandler, &AdminHandler::DeleteOperator));
    // Ten statements in a transaction behind a slot that is waited for with
    // the thread blocked: analytics keep the worker pool.
    adminAnyRole.Get("/analytics", bind(adminHandler, &AdminHandler::GetAnalytics));

    // Running a game: the whole catalogue, question fixes, the staff list,
    // the purchase queue and printable QR codes.
    adminAnyRole.Get("/quizzes", suspending(quizHandler, &QuizHandler::ListAllQuizzes));
    adminAnyRole.Get("/rewards", suspending(rewardHandler, &RewardHandler::ListAllRewards));
    adminOnly.Put("/questions/:id", suspending(questionHandler, &QuestionHandler::UpdateQuestion));
    adminOnly.Delete("/questions/:id", suspending(questionHandler, &QuestionHandler::DeleteQuestion));
    adminOnly.Get("/operators", suspending(adminHandler, &AdminHandler::ListOperators));
    adminAnyRole.Get("/purchases", suspending(rewardHandler, &RewardHandler::ListPurchases));
    adminAnyRole.Post("/purchases/:id/deliver", suspending(rewardHandler, &RewardHandler::DeliverPurchase));
    adminOnly.Post("/purchases/:id/cancel", suspending(rewardHandler, &RewardHandler::CancelPurchase));
    adminAnyRole.Get("/qrcodes/:token/image", suspending(adminHandler, &AdminHandler::GetQRCodeImage));
    adminAnyRole.Get("/qrcodes", suspending(adminHandler, &AdminHandler::ListQRBatches));
    adminAnyRole.Get("/users/:id/ledger", suspending(ledgerHandler, &LedgerHandler::GetUserLedger));
}

}  // namespace routes
