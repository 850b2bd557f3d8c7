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

namespace repository {

// Storage of purchases (table purchases).
class PurchaseRepository {
public:
    virtual ~PurchaseRepository() = default;
    // Fills ID and PurchasedAt; joins the context's transaction.
    virtual base::Result<models::Purchase> Create(const base::Context& ctx, models::Purchase purchase) = 0;
    // The user's purchases, newest first (the later id first at the same
    // time), within `page`; empty list when none.
    virtual base::Result<std::vector<models::Purchase>> GetByUserID(const base::Context& ctx, std::int64_t userID,
                                                                    Page page = {}) = 0;

    // The buyer's payment: takes `price` off the balance only when the balance
    // covers it at the moment of deduction (evaluated by the database against
    // the latest committed row), with its ledger row referring to the purchase
    // `purchaseID`. Joins the context's transaction. True when the balance was
    // charged; false when it was below the price or the user has no row.
    virtual base::Result<bool> ChargeBuyer(const base::Context& ctx, std::int64_t userID, std::int64_t price,
                                           std::int64_t purchaseID) = 0;

    // The staff queue: purchases newest first with the reward's title and the
    // buyer's names; only those with `status` when it is given.
    virtual base::Result<std::vector<models::PurchaseDetails>> List(const base::Context& ctx,
                                                                    const std::optional<std::string>& status,
                                                                    std::int64_t limit, std::int64_t offset) = 0;
    // The no-rows error when missing.
    virtual base::Result<models::Purchase> GetByID(const base::Context& ctx, std::int64_t id) = 0;
    // Moves a pending purchase to `status` and returns it as stored; joins the
    // context's transaction. The condition is evaluated against the latest
    // committed row, so of overlapping calls on one purchase only one moves
    // it; the others (and a purchase that is not pending or missing) get nullopt.
    virtual base::Result<std::optional<models::Purchase>> SettlePending(const base::Context& ctx, std::int64_t id,
                                                                        const std::string& status) = 0;
};

std::shared_ptr<PurchaseRepository> NewPurchaseRepository(DB db);

}  // namespace repository
