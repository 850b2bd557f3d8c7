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
    virtual core::Result<std::optional<models::Admin>> GetByTelegramID(const core::Context& ctx,
                                                                       std::int64_t telegramID) = 0;
    // Fills admin.AddedAt from the database.
    virtual core::Result<void> Create(const core::Context& ctx, models::Admin& admin) = 0;
    virtual core::Result<void> Delete(const core::Context& ctx, std::int64_t telegramID) = 0;
    // Changes the role of an existing staff row (none: nothing changes).
    virtual core::Result<void> SetRole(const core::Context& ctx, std::int64_t telegramID, const std::string& role) = 0;
    // Every staff row, in the order they were added.
    virtual core::Result<std::vector<models::Admin>> GetAll(const core::Context& ctx) = 0;
    virtual core::Result<types::UserRole> GetUserRole(const core::Context& ctx, std::int64_t telegramID) = 0;
};

std::shared_ptr<AdminRepository> NewAdminRepository(DB db);

}  // namespace repository
