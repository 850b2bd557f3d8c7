#include "app/handlers/auth_handler.h"

#include "app/envelope/envelope.h"
#include "app/middleware/auth.h"

namespace handlers {

using namespace envelope;

base::Result<void> AuthHandler::Validate(http::Ctx& c) {
    auto req = c.BodyParser<ValidateInitDataRequest>();
    if (!req) return Failure(c, 400, "Cannot parse JSON");
    if (req->InitData.empty()) return Failure(c, 400, "Init data is required");
    // Genuine init data is well under 2 KiB; longer texts are refused before
    // any parsing, so none costs more than a bounded amount of work.
    if (req->InitData.size() > kMaxInitDataBytes) return Failure(c, 400, "Init data is too long");

    auto user = middleware::ValidateTelegramInitData(req->InitData, botToken);
    if (!user) return Failure(c, 401, user.error().message);
    return Success(c, 200, "Authentication successful", *user);
}

base::Result<void> AuthHandler::GetMe(http::Ctx& c) {
    auto user = middleware::GetTelegramUser(c);
    if (!user) return Failure(c, 401, "User not authenticated");
    return Success(c, 200, "User data retrieved successfully", *user);
}

std::shared_ptr<AuthHandler> NewAuthHandler(std::string botToken) {
    return std::make_shared<AuthHandler>(std::move(botToken));
}

}  // namespace handlers
