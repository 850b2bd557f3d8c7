#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "app/models/models.h"
#include "app/repository/purchase_repository.h"
#include "app/repository/repository.h"
#include "app/repository/reward_repository.h"
#include "app/repository/user_repository.h"

namespace service {

// The shop: the reward catalogue for staff and users, and the purchase.
class RewardService {
public:
    virtual ~RewardService() = default;
    virtual core::Result<models::Reward> CreateReward(const core::Context& ctx, models::Reward reward) = 0;
    virtual core::Result<std::vector<models::Reward>> ListActiveRewards(const core::Context& ctx) = 0;
    virtual core::Result<models::Reward> UpdateReward(const core::Context& ctx, std::int64_t id,
                                                      models::Reward reward) = 0;
    virtual core::Result<void> DeleteReward(const core::Context& ctx, std::int64_t id) = 0;
    // Records the purchase, charges the price and takes one unit of a limited
    // stock in one transaction.
    virtual core::Result<models::Purchase> PurchaseReward(const core::Context& ctx, std::int64_t userID,
                                                          std::int64_t rewardID) = 0;
};

std::shared_ptr<RewardService> NewRewardService(repository::DB db,
                                                std::shared_ptr<repository::RewardRepository> rewardRepo,
                                                std::shared_ptr<repository::UserRepository> userRepo,
                                                std::shared_ptr<repository::PurchaseRepository> purchaseRepo);

}  // namespace service
