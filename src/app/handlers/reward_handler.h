#pragma once

#include <memory>

#include "platform/base/error.h"
#include "platform/http/http.h"
#include "app/service/reward_service.h"

namespace handlers {

// The shop routes of the Mini App (list, purchase) and the staff routes that
// create, update and delete rewards.
class RewardHandler {
public:
    explicit RewardHandler(std::shared_ptr<service::RewardService> rewardService)
        : rewardService(std::move(rewardService)) {}

    base::Result<void> GetAllRewards(http::Ctx& c);
    base::Result<void> PurchaseReward(http::Ctx& c);
    base::Result<void> CreateReward(http::Ctx& c);
    base::Result<void> UpdateReward(http::Ctx& c);
    base::Result<void> DeleteReward(http::Ctx& c);
    // Staff: every reward; the purchase queue; delivering and (admins) cancelling.
    base::Result<void> ListAllRewards(http::Ctx& c);
    base::Result<void> ListPurchases(http::Ctx& c);
    base::Result<void> DeliverPurchase(http::Ctx& c);
    base::Result<void> CancelPurchase(http::Ctx& c);

private:
    std::shared_ptr<service::RewardService> rewardService;
};

std::shared_ptr<RewardHandler> NewRewardHandler(std::shared_ptr<service::RewardService> rewardService);

}  // namespace handlers
