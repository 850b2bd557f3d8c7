#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "app/models/models.h"
#include "app/repository/admin_repository.h"
#include "app/repository/user_repository.h"
#include "app/types/user_role.h"

namespace service {

class AdminService {
public:
    virtual ~AdminService() = default;
    virtual base::Result<types::UserRole> GetUserRole(const base::Context& ctx, std::int64_t userID) = 0;
    // Adds `amount` to the balance (joining the context's transaction), with
    // the ledger row of `change`: a staff grant (kind "grant", the granting
    // staff member) or a QR credit (kind "qr_reward", the token).
    virtual base::Result<void> GrantStars(const base::Context& ctx, std::int64_t userID, std::int64_t amount,
                                          const models::StarsChange& change) = 0;
    virtual base::Result<void> CreateOperator(const base::Context& ctx, std::int64_t telegramID,
                                              const std::string& name) = 0;
    virtual base::Result<void> DeleteOperator(const base::Context& ctx, std::int64_t telegramID) = 0;
    virtual base::Result<models::Analytics> GetAnalytics(const base::Context& ctx) = 0;
    // Every staff row (admins and operators), in the order they were added.
    virtual base::Result<std::vector<models::Admin>> ListOperators(const base::Context& ctx) = 0;
};

// How many analytics requests run at once: their counts scan whole tables,
// so they get only part of the pool and wait for a slot, for a bounded time.
struct AnalyticsLimits {
    std::size_t slots = 0;  // 0: no bound
    std::chrono::milliseconds wait{30000};
};

std::shared_ptr<AdminService> NewAdminService(std::shared_ptr<repository::UserRepository> userRepo,
                                              std::shared_ptr<repository::AdminRepository> adminRepo,
                                              AnalyticsLimits analytics = {});

}  // namespace service
