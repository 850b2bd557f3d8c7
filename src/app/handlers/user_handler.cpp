/*
 * Answers requests about the caller's own profile, history and role. Each method starts from the
 * Telegram user that the auth middleware stored on the request and answers 401 without one, and
 * the user ID is never taken from the path or query. The two paged lists then read their page
 * before calling the user service. The role comes from the middleware's lookup instead of that
 * service.
 */
#include "app/handlers/user_handler.h"

#include <utility>

#include "app/envelope/envelope.h"
#include "app/handlers/paging.h"
#include "app/middleware/auth.h"
#include "app/middleware/rbac.h"

namespace handlers {

using namespace envelope;

base::Result<void> UserHandler::GetMe(http::Ctx& c) {
    auto user = middleware::GetTelegramUser(c);
    if (!user) return Failure(c, 401, "User not authenticated");
    auto profile = userService->GetUserProfile(c.Context(), user->ID);
    // Every failure but an unreachable database's (503) reads as a missing
    // profile; the log tells the causes apart.
    if (!profile) return ServiceFailure(c, "get user profile", profile.error(), 404, "User not found");
    return Success(c, 200, "User profile retrieved successfully", *profile);
}

base::Result<void> UserHandler::GetUserTransactions(http::Ctx& c) {
    auto user = middleware::GetTelegramUser(c);
    if (!user) return Failure(c, 401, "User not authenticated");
    // With no default, a request without "limit" leaves the limit empty and asks for the whole
    // history. A given limit may be at most 1000, so 1001 is answered with 400.
    auto page = ParsePage(c, std::nullopt, kMaxHistoryPage);
    if (!page) return Failure(c, 400, page.error().message);
    auto history = userService->GetUserTransactions(c.Context(), user->ID, *page);
    if (!history)
        return ServiceFailure(c, "get user transactions", history.error(), 500, "Failed to retrieve user transactions");
    // A successful result can still hold an empty value. It is answered as it stands, and it must
    // be caught here because the next line dereferences twice.
    if (!*history) return Success(c, 200, "User transactions retrieved successfully", *history);
    return SuccessList(c, 200, "User transactions retrieved successfully", std::move(**history));
}

// The caller's attempts with their scores (which quizzes are done, and how well).
base::Result<void> UserHandler::GetUserAttempts(http::Ctx& c) {
    auto user = middleware::GetTelegramUser(c);
    if (!user) return Failure(c, 401, "User not authenticated");
    // Attempts are not paged, so "limit" and "offset" have no effect on this call.
    auto attempts = userService->GetUserAttempts(c.Context(), user->ID);
    if (!attempts)
        return ServiceFailure(c, "get user attempts", attempts.error(), 500, "Failed to retrieve user attempts");
    return Success(c, 200, "User attempts retrieved successfully", *attempts);
}

base::Result<void> UserHandler::GetUserPurchases(http::Ctx& c) {
    auto user = middleware::GetTelegramUser(c);
    if (!user) return Failure(c, 401, "User not authenticated");
    auto page = ParsePage(c, std::nullopt, kMaxHistoryPage);
    if (!page) return Failure(c, 400, page.error().message);
    auto purchases = userService->GetUserPurchases(c.Context(), user->ID, *page);
    if (!purchases)
        return ServiceFailure(c, "get user purchases", purchases.error(), 500, "Failed to retrieve user purchases");
    // One dereference is enough here, as there is no inner empty value to test for, unlike in
    // GetUserTransactions.
    return SuccessList(c, 200, "User purchases retrieved successfully", std::move(*purchases));
}

base::Result<void> UserHandler::GetMyRole(http::Ctx& c) {
    auto user = middleware::GetTelegramUser(c);
    if (!user) return Failure(c, 401, "User not authenticated");
    auto role = middleware::lookUpUserRole(c, user->ID);
    // A failed lookup counts as a plain user, unless the database is unreachable.
    if (!role && role.error().Class() == base::Code::Unavailable)
        return ServiceFailure(c, "get user role", role.error(), 503, kUnavailableMessage);
    models::RoleResponse resp;
    // `role` may hold an error here, so it is tested before it is read. A lookup that failed for a
    // reason other than Unavailable still gives a 200 with RoleUser.
    resp.Role = role ? *role : types::UserRole(types::RoleUser);
    return Success(c, 200, "Role retrieved successfully", resp);
}

std::shared_ptr<UserHandler> NewUserHandler(std::shared_ptr<service::UserService> userService) {
    return std::make_shared<UserHandler>(std::move(userService));
}

}  // namespace handlers
