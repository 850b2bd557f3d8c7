#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "app/models/models.h"
#include "app/repository/repository.h"

namespace repository {

// Storage of the shop's rewards (table rewards). A stock of -1 means unlimited.
class RewardRepository {
public:
    virtual ~RewardRepository() = default;
    // Fills ID, IsActive (the column default) and CreatedAt; runs on the pool.
    virtual base::Result<models::Reward> Create(const base::Context& ctx, models::Reward reward) = 0;
    // Active rewards with stock above 0 or unlimited, cheapest first, without created_by.
    virtual base::Result<std::vector<models::Reward>> GetAllActive(const base::Context& ctx) = 0;
    // Every reward, active or not, in or out of stock, newest first, with created_by.
    virtual base::Result<std::vector<models::Reward>> GetAll(const base::Context& ctx) = 0;
    // The no-rows error when missing.
    virtual base::Result<models::Reward> GetByID(const base::Context& ctx, std::int64_t id) = 0;
    // Subtracts `quantity` from a limited stock (never from -1), without a lower
    // bound; joins the context's transaction. A missing id is no error.
    virtual base::Result<void> UpdateStock(const base::Context& ctx, std::int64_t id, std::int64_t quantity) = 0;
    // Full replacement of the eight editable columns; the no-rows error when missing.
    virtual base::Result<models::Reward> Update(const base::Context& ctx, std::int64_t id, models::Reward reward) = 0;
    virtual base::Result<void> Delete(const base::Context& ctx, std::int64_t id) = 0;

    // Subtracts `quantity` from a limited stock only while units are left: a
    // positive stock never passes 0, and a stock below -1 keeps going down (it
    // can never reach the unlimited value). Joins the context's transaction.
    // True when the stock was decremented; false when the row has no units to
    // give, is unlimited, or is missing. The database evaluates the condition
    // against the latest committed row, so overlapping callers cannot overdraw.
    virtual base::Result<bool> TakeStock(const base::Context& ctx, std::int64_t id, std::int64_t quantity) = 0;
    // The current stock as seen by the context's transaction (or the pool);
    // the no-rows error when missing.
    virtual base::Result<std::int64_t> GetStock(const base::Context& ctx, std::int64_t id) = 0;
    // Gives one unit back to a limited stock of 0 or more (never to -1 or a
    // count below it); joins the context's transaction. A missing id is no error.
    virtual base::Result<void> ReturnUnit(const base::Context& ctx, std::int64_t id) = 0;
};

std::shared_ptr<RewardRepository> NewRewardRepository(DB db);

}  // namespace repository
