#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/json/json.h"
#include "app/models/models.h"
#include "app/repository/purchase_repository.h"
#include "app/repository/quiz_attempt_repository.h"
#include "app/repository/user_repository.h"

namespace service {

// What a user reads about themselves: profile, purchases and stars history.
class UserService {
public:
    virtual ~UserService() = default;
    // The no-rows error unchanged for a user without a row.
    virtual base::Result<models::User> GetUserProfile(const base::Context& ctx, std::int64_t userID) = 0;
    // Newest first, within `page`; empty list when none.
    virtual base::Result<std::vector<models::Purchase>> GetUserPurchases(const base::Context& ctx, std::int64_t userID,
                                                                         repository::Page page = {}) = 0;
    // Purchases and earning attempts merged newest first (at the same time a
    // purchase before an attempt), within `page`; the absent list when there
    // is no entry in it.
    virtual base::Result<fields::List<models::Transaction>> GetUserTransactions(const base::Context& ctx,
                                                                                std::int64_t userID,
                                                                                repository::Page page = {}) = 0;
    // The user's quiz attempts with their scores, newest first, without the
    // submitted answers (absent); empty list when none.
    virtual base::Result<std::vector<models::QuizAttempt>> GetUserAttempts(const base::Context& ctx,
                                                                           std::int64_t userID) = 0;
    // Creates the users row of a Telegram account that has none (balance 0);
    // an existing row is left as it is.
    virtual base::Result<void> EnsureUser(const base::Context& ctx, const models::User& user) = 0;
};

std::shared_ptr<UserService> NewUserService(std::shared_ptr<repository::UserRepository> userRepo,
                                            std::shared_ptr<repository::PurchaseRepository> purchaseRepo,
                                            std::shared_ptr<repository::QuizAttemptRepository> quizAttemptRepo);

}  // namespace service
