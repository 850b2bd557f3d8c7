/*
 * Serves the reward shop and the purchase queue by checking the request, calling the reward
 * service and turning its result into an answer. Buying needs the Telegram user that the auth
 * middleware stored on the request, while the other methods never look at the caller. The purchase
 * list is filtered by status and is always paged. Delivering and cancelling share one helper,
 * which takes the service call as a function and maps its errors the same way for both.
 */
#include "app/handlers/reward_handler.h"

#include <optional>
#include <string>
#include <utility>

#include "app/envelope/envelope.h"
#include "app/handlers/paging.h"
#include "app/service/text_limits.h"
#include "app/middleware/auth.h"

namespace handlers {

using namespace envelope;

namespace {

// Page size when the request has no "limit". ListPurchases relies on there being a default, since
// it reads the limit without testing it.
constexpr std::int64_t kDefaultPurchasePage = 50;
// Largest "limit" accepted: 500 passes and 501 is answered with 400.
constexpr std::int64_t kMaxPurchasePage = 500;

}  // namespace

base::Result<void> RewardHandler::GetAllRewards(http::Ctx& c) {
    auto rewards = rewardService->ListActiveRewards(c.Context());
    if (!rewards) return ServiceFailure(c, "list rewards", rewards.error(), 500, "Failed to retrieve rewards");
    return Success(c, 200, "Rewards retrieved successfully", *rewards);
}

base::Result<void> RewardHandler::PurchaseReward(http::Ctx& c) {
    // The reward ID is checked before the caller, so a bad ID gives 400 even without a user.
    auto id = http::ParseInt64Param(c.Params("id"));
    if (!id) return Failure(c, 400, "Invalid reward ID");
    auto user = middleware::GetTelegramUser(c);
    if (!user) return Failure(c, 401, "User not authenticated");
    auto purchase = rewardService->PurchaseReward(c.Context(), user->ID, *id);
    // No service error is singled out here: each one goes to ServiceFailure with 500 as the status
    // to use.
    if (!purchase) return ServiceFailure(c, "purchase reward", purchase.error(), 500);
    return Success(c, 200, "Reward purchased successfully", *purchase);
}

base::Result<void> RewardHandler::CreateReward(http::Ctx& c) {
    auto reward = c.BodyParser<models::Reward>();
    if (!reward) return Failure(c, 400, "Cannot parse JSON");
    auto created = rewardService->CreateReward(c.Context(), std::move(*reward));
    if (!created) {
        // Only the over-limit error carries its message straight to the client as a 400. It has to
        // be tested before the general failure below.
        if (created.error().is(service::kOverLimit)) return Failure(c, 400, created.error().message);
        return ServiceFailure(c, "create reward", created.error(), 500);
    }
    return Success(c, 201, "Reward created successfully", *created);
}

base::Result<void> RewardHandler::UpdateReward(http::Ctx& c) {
    auto id = http::ParseInt64Param(c.Params("id"));
    if (!id) return Failure(c, 400, "Invalid reward ID");
    auto reward = c.BodyParser<models::Reward>();
    if (!reward) return Failure(c, 400, "Cannot parse JSON");
    // The path id is passed beside the body, which is moved and must not be read again.
    auto updated = rewardService->UpdateReward(c.Context(), *id, std::move(*reward));
    if (!updated) {
        if (updated.error().is(service::kOverLimit)) return Failure(c, 400, updated.error().message);
        return ServiceFailure(c, "update reward", updated.error(), 500);
    }
    return Success(c, 200, "Reward updated successfully", *updated);
}

base::Result<void> RewardHandler::DeleteReward(http::Ctx& c) {
    auto id = http::ParseInt64Param(c.Params("id"));
    if (!id) return Failure(c, 400, "Invalid reward ID");
    if (auto r = rewardService->DeleteReward(c.Context(), *id); !r)
        return ServiceFailure(c, "delete reward", r.error(), 500);
    return Success(c, 200, "Reward deleted successfully");
}

base::Result<void> RewardHandler::ListAllRewards(http::Ctx& c) {
    auto rewards = rewardService->ListAllRewards(c.Context());
    if (!rewards) return ServiceFailure(c, "list all rewards", rewards.error(), 500, "Failed to retrieve rewards");
    return Success(c, 200, "Rewards retrieved successfully", *rewards);
}

base::Result<void> RewardHandler::ListPurchases(http::Ctx& c) {
    std::optional<std::string> status = http::QueryValue(c.Query(), "status");
    // The status is optional, but one that is given must match a known value exactly, so another
    // spelling is refused instead of returning an empty list. When absent, it reaches the service
    // as an empty optional.
    if (status && *status != models::PurchaseStatusPending && *status != models::PurchaseStatusDelivered &&
        *status != models::PurchaseStatusCancelled)
        return Failure(c, 400, "Invalid status. Must be 'pending', 'delivered', or 'cancelled'");
    auto page = ParsePage(c, kDefaultPurchasePage, kMaxPurchasePage);
    if (!page) return Failure(c, 400, page.error().message);
    // Limit is an optional that is filled on both paths: "limit=20" gives 20 and no limit gives
    // 50. Passing std::nullopt as the default above would leave it empty and make this dereference
    // undefined.
    auto purchases = rewardService->ListPurchases(c.Context(), status, *page->Limit, page->Offset);
    if (!purchases) return ServiceFailure(c, "list purchases", purchases.error(), 500, "Failed to retrieve purchases");
    return Success(c, 200, "Purchases retrieved successfully", *purchases);
}

namespace {

// Deliver and cancel: the same checks and answers around a different move.
template <class Move>
base::Result<void> settle(http::Ctx& c, Move&& move, std::string_view action, std::string_view failed,
                          std::string_view done) {
    auto id = http::ParseInt64Param(c.Params("id"));
    if (!id) return Failure(c, 400, "Invalid purchase ID");
    // `move` is the function parameter, not std::move. It runs only after the id has parsed, so a
    // bad id never reaches the service.
    auto purchase = move(*id);
    if (!purchase) {
        if (base::IsNoRows(purchase.error())) return Failure(c, 404, "Purchase not found");
        // A purchase that is no longer pending is a conflict with the request, answered with 400
        // and not reported as a server failure.
        if (purchase.error().is(service::kPurchaseNotPending)) return Failure(c, 400, "purchase is not pending");
        return ServiceFailure(c, action, purchase.error(), 500, failed);
    }
    return Success(c, 200, done, *purchase);
}

}  // namespace

base::Result<void> RewardHandler::DeliverPurchase(http::Ctx& c) {
    // The lambda captures by reference, which holds because settle calls it before returning and
    // does not keep it.
    return settle(
        c, [&](std::int64_t id) { return rewardService->DeliverPurchase(c.Context(), id); }, "deliver purchase",
        "Failed to deliver purchase", "Purchase delivered successfully");
}

base::Result<void> RewardHandler::CancelPurchase(http::Ctx& c) {
    // Differs from DeliverPurchase only in the service call and the texts, so a change to the
    // error mapping belongs in settle.
    return settle(
        c, [&](std::int64_t id) { return rewardService->CancelPurchase(c.Context(), id); }, "cancel purchase",
        "Failed to cancel purchase", "Purchase cancelled successfully");
}

std::shared_ptr<RewardHandler> NewRewardHandler(std::shared_ptr<service::RewardService> rewardService) {
    return std::make_shared<RewardHandler>(std::move(rewardService));
}

}  // namespace handlers
