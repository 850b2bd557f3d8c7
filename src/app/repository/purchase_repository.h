#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "app/models/models.h"
#include "app/repository/repository.h"

namespace repository {

// Storage of purchases (table purchases).
class PurchaseRepository {
public:
    virtual ~PurchaseRepository() = default;
    // Fills ID and PurchasedAt; joins the context's transaction.
    virtual core::Result<models::Purchase> Create(const core::Context& ctx, models::Purchase purchase) = 0;
    // Every purchase of the user, newest first; empty list when none.
    virtual core::Result<std::vector<models::Purchase>> GetByUserID(const core::Context& ctx,
                                                                    std::int64_t userID) = 0;

    // The buyer's payment: takes `price` off the balance only when the balance
    // covers it at the moment of deduction (evaluated by the database against
    // the latest committed row). Joins the context's transaction. True when the
    // balance was charged; false when it was below the price or the user has no row.
    virtual core::Result<bool> ChargeBuyer(const core::Context& ctx, std::int64_t userID, std::int64_t price) = 0;
};

std::shared_ptr<PurchaseRepository> NewPurchaseRepository(DB db);

}  // namespace repository
