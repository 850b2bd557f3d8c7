// The stars ledger as users and staff read it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "app/models/models.h"
#include "app/repository/ledger_repository.h"
#include "app/repository/user_repository.h"

namespace service {

class LedgerService {
public:
    virtual ~LedgerService() = default;
    // The user's entries, newest first (an empty list when none); `limit` absent: all.
    virtual base::Result<std::vector<models::LedgerEntry>> GetLedger(
        const base::Context& ctx, std::int64_t userID, std::optional<std::int64_t> limit, std::int64_t offset) = 0;
    // The same for staff, of a user who must have a users row: the no-rows
    // error for an id without one.
    virtual base::Result<std::vector<models::LedgerEntry>> GetUserLedger(
        const base::Context& ctx, std::int64_t userID, std::optional<std::int64_t> limit, std::int64_t offset) = 0;
};

std::shared_ptr<LedgerService> NewLedgerService(std::shared_ptr<repository::LedgerRepository> ledgerRepo,
                                                std::shared_ptr<repository::UserRepository> userRepo);

}  // namespace service
