#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "app/models/models.h"
#include "app/repository/repository.h"
#include "app/types/user_role.h"

namespace repository {

class AdminRepository {
public:
    virtual ~AdminRepository() = default;
    // No row gives no admin and no error.
    virtual base::Result<std::optional<models::Admin>> GetByTelegramID(const base::Context& ctx,
                                                                       std::int64_t telegramID) = 0;
    // Fills admin.AddedAt from the database.
    virtual base::Result<void> Create(const base::Context& ctx, models::Admin& admin) = 0;
    virtual base::Result<void> Delete(const base::Context& ctx, std::int64_t telegramID) = 0;
    // Changes the role of an existing staff row (none: nothing changes).
    virtual base::Result<void> SetRole(const base::Context& ctx, std::int64_t telegramID, const std::string& role) = 0;
    // Every staff row, in the order they were added.
    virtual base::Result<std::vector<models::Admin>> GetAll(const base::Context& ctx) = 0;
    virtual base::Result<types::UserRole> GetUserRole(const base::Context& ctx, std::int64_t telegramID) = 0;
};

std::shared_ptr<AdminRepository> NewAdminRepository(DB db);

}  // namespace repository
