#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "app/models/models.h"
#include "app/service/game_rules.h"
#include "app/repository/purchase_repository.h"
#include "app/repository/repository.h"
#include "app/repository/reward_repository.h"
#include "app/repository/user_repository.h"

namespace service {

// The shop: the reward catalogue for staff and users, and the purchase.
class RewardService {
public:
    virtual ~RewardService() = default;
    virtual base::Result<models::Reward> CreateReward(const base::Context& ctx, models::Reward reward) = 0;
    virtual base::Result<std::vector<models::Reward>> ListActiveRewards(const base::Context& ctx) = 0;
    // Every reward, active or not, in or out of stock, newest first.
    virtual base::Result<std::vector<models::Reward>> ListAllRewards(const base::Context& ctx) = 0;
    virtual base::Result<models::Reward> UpdateReward(const base::Context& ctx, std::int64_t id,
                                                      models::Reward reward) = 0;
    virtual base::Result<void> DeleteReward(const base::Context& ctx, std::int64_t id) = 0;
    // Records the purchase, charges the price and takes one unit of a limited
    // stock in one transaction.
    virtual base::Result<models::Purchase> PurchaseReward(const base::Context& ctx, std::int64_t userID,
                                                          std::int64_t rewardID) = 0;

    // The staff queue: purchases newest first with reward titles and buyer
    // names, only those of `status` when it is given.
    virtual base::Result<std::vector<models::PurchaseDetails>> ListPurchases(const base::Context& ctx,
                                                                             const std::optional<std::string>& status,
                                                                             std::int64_t limit,
                                                                             std::int64_t offset) = 0;
    // pending -> delivered. A purchase that is not pending fails with the kind
    // kPurchaseNotPending and changes nothing; a missing one with the no-rows error.
    virtual base::Result<models::Purchase> DeliverPurchase(const base::Context& ctx, std::int64_t id) = 0;
    // pending -> cancelled, and in the same transaction the stars spent go back
    // to the buyer and one unit back to a limited stock. Failures as for
    // DeliverPurchase; of overlapping calls on one purchase only one moves it,
    // so the refund happens at most once.
    virtual base::Result<models::Purchase> CancelPurchase(const base::Context& ctx, std::int64_t id) = 0;
};

std::shared_ptr<RewardService> NewRewardService(repository::DB db,
                                                std::shared_ptr<repository::RewardRepository> rewardRepo,
                                                std::shared_ptr<repository::UserRepository> userRepo,
                                                std::shared_ptr<repository::PurchaseRepository> purchaseRepo);

}  // namespace service
