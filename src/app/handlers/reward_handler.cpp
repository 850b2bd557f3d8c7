#include "app/handlers/reward_handler.h"

#include <utility>

#include "app/envelope/envelope.h"
#include "app/middleware/auth.h"

namespace handlers {

core::Result<void> RewardHandler::GetAllRewards(http::Ctx& c) {
    auto rewards = rewardService->ListActiveRewards(c.Context());
    if (!rewards) {
        LogFailure("list rewards", rewards.error());
        return Failure(c, 500, "Failed to retrieve rewards");
    }
    return Success(c, 200, "Rewards retrieved successfully", *rewards);
}

core::Result<void> RewardHandler::PurchaseReward(http::Ctx& c) {
    auto id = http::ParseInt64Param(c.Params("id"));
    if (!id) return Failure(c, 400, "Invalid reward ID");
    auto user = middleware::GetTelegramUser(c);
    if (!user) return Failure(c, 401, "User not authenticated");
    auto purchase = rewardService->PurchaseReward(c.Context(), user->ID, *id);
    if (!purchase) {
        LogFailure("purchase reward", purchase.error());
        return Failure(c, 500, purchase.error().message);
    }
    return Success(c, 200, "Reward purchased successfully", *purchase);
}

core::Result<void> RewardHandler::CreateReward(http::Ctx& c) {
    auto reward = c.BodyParser<models::Reward>();
    if (!reward) return Failure(c, 400, "Cannot parse JSON");
    auto created = rewardService->CreateReward(c.Context(), std::move(*reward));
    if (!created) {
        LogFailure("create reward", created.error());
        return Failure(c, 500, created.error().message);
    }
    return Success(c, 201, "Reward created successfully", *created);
}

core::Result<void> RewardHandler::UpdateReward(http::Ctx& c) {
    auto id = http::ParseInt64Param(c.Params("id"));
    if (!id) return Failure(c, 400, "Invalid reward ID");
    auto reward = c.BodyParser<models::Reward>();
    if (!reward) return Failure(c, 400, "Cannot parse JSON");
    auto updated = rewardService->UpdateReward(c.Context(), *id, std::move(*reward));
    if (!updated) {
        LogFailure("update reward", updated.error());
        return Failure(c, 500, updated.error().message);
    }
    return Success(c, 200, "Reward updated successfully", *updated);
}

core::Result<void> RewardHandler::DeleteReward(http::Ctx& c) {
    auto id = http::ParseInt64Param(c.Params("id"));
    if (!id) return Failure(c, 400, "Invalid reward ID");
    if (auto r = rewardService->DeleteReward(c.Context(), *id); !r) {
        LogFailure("delete reward", r.error());
        return Failure(c, 500, r.error().message);
    }
    return Success(c, 200, "Reward deleted successfully");
}

std::shared_ptr<RewardHandler> NewRewardHandler(std::shared_ptr<service::RewardService> rewardService) {
    return std::make_shared<RewardHandler>(std::move(rewardService));
}

}  // namespace handlers
