#pragma once

#include <memory>

#include "platform/base/error.h"
#include "platform/http/http.h"
#include "app/service/user_service.h"

namespace handlers {

// The caller's own data: profile, stars history and purchases.
class UserHandler {
public:
    explicit UserHandler(std::shared_ptr<service::UserService> userService) : userService(std::move(userService)) {}

    base::Result<void> GetMe(http::Ctx& c);
    base::Result<void> GetUserTransactions(http::Ctx& c);
    base::Result<void> GetUserAttempts(http::Ctx& c);
    base::Result<void> GetUserPurchases(http::Ctx& c);
    // The caller's role as the access gates see it.
    base::Result<void> GetMyRole(http::Ctx& c);

private:
    std::shared_ptr<service::UserService> userService;
};

std::shared_ptr<UserHandler> NewUserHandler(std::shared_ptr<service::UserService> userService);

}  // namespace handlers
