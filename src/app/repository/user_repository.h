#pragma once

#include <cstdint>
#include <memory>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "app/models/models.h"
#include "app/repository/repository.h"

namespace repository {

class UserRepository {
public:
    virtual ~UserRepository() = default;
    virtual base::Result<models::User> GetByID(const base::Context& ctx, std::int64_t telegramID) = 0;
    // Adds `amount` (may be negative) to the balance and writes the change's
    // ledger row (kind and references from `change`) in the same statement;
    // joins the context's transaction. Returns the number of rows touched
    // (callers may ignore it).
    virtual base::Result<std::int64_t> UpdateStarsBalance(const base::Context& ctx, std::int64_t userID,
                                                          std::int64_t amount, const models::StarsChange& change) = 0;
    virtual DB GetDB() = 0;
    // Inserts the user with balance 0 unless a row with its Telegram id exists
    // (then nothing changes); runs on the pool.
    virtual base::Result<void> CreateIfMissing(const base::Context& ctx, const models::User& user) = 0;
};

std::shared_ptr<UserRepository> NewUserRepository(DB db);

}  // namespace repository
