#include "app/service/reward_service.h"
#include "app/service/text_limits.h"

#include <utility>

namespace service {

namespace {

constexpr std::int64_t kUnlimitedStock = -1;

// The checks a reward's values pass before they are stored, on creation and
// on update alike (an update that skipped them could set a negative price,
// which would pay the buyer).
base::Result<void> checkReward(const models::Reward& reward) {
    if (reward.Title.empty()) return base::Fail(base::Refused("reward title cannot be empty"));
    if (reward.PriceStars <= 0) return base::Fail(base::Refused("reward price must be positive"));
    return CheckRewardLimits(reward);
}

class rewardService final : public RewardService {
public:
    rewardService(repository::DB db, std::shared_ptr<repository::RewardRepository> rewardRepo,
                  std::shared_ptr<repository::UserRepository> userRepo,
                  std::shared_ptr<repository::PurchaseRepository> purchaseRepo)
        : db(std::move(db)),
          rewardRepo(std::move(rewardRepo)),
          userRepo(std::move(userRepo)),
          purchaseRepo(std::move(purchaseRepo)) {}

    base::Result<models::Reward> CreateReward(const base::Context& ctx, models::Reward reward) override {
        TRY(checkReward(reward));
        return rewardRepo->Create(ctx, std::move(reward));
    }

    base::Result<std::vector<models::Reward>> ListActiveRewards(const base::Context& ctx) override {
        return rewardRepo->GetAllActive(ctx);
    }

    base::Result<std::vector<models::Reward>> ListAllRewards(const base::Context& ctx) override {
        return rewardRepo->GetAll(ctx);
    }

    base::Result<models::Reward> UpdateReward(const base::Context& ctx, std::int64_t id,
                                              models::Reward reward) override {
        TRY(existing(ctx, id));
        TRY(checkReward(reward));
        TRY_ASSIGN(auto updated, rewardRepo->Update(ctx, id, std::move(reward)), "failed to update reward");
        return updated;
    }

    base::Result<void> DeleteReward(const base::Context& ctx, std::int64_t id) override {
        TRY(existing(ctx, id));
        TRY(rewardRepo->Delete(ctx, id), "failed to delete reward");
        return {};
    }

    base::Result<models::Purchase> PurchaseReward(const base::Context& ctx, std::int64_t userID,
                                                  std::int64_t rewardID) override {
        TRY_ASSIGN(auto reward, rewardRepo->GetByID(ctx, rewardID), "reward not found");
        TRY_ASSIGN(auto user, userRepo->GetByID(ctx, userID), "user not found");
        if (!reward.IsActive) return base::Fail(base::Refused("reward is not active"));
        if (reward.Stock == 0) return base::Fail(base::Refused("reward is out of stock"));
        if (user.StarsBalance < reward.PriceStars) return base::Fail(base::Refused("not enough stars"));

        TRY_ASSIGN(auto tx, db->Begin(ctx), "failed to begin transaction");
        database::RollbackOnExit guard(*tx, ctx);
        base::Context txCtx = repository::WithTx(ctx, tx);

        models::Purchase purchase;
        purchase.UserID = userID;
        purchase.RewardID = rewardID;
        purchase.StarsSpent = reward.PriceStars;
        purchase.Status = models::PurchaseStatusPending;
        TRY_ASSIGN(auto stored, purchaseRepo->Create(txCtx, std::move(purchase)), "failed to create purchase record");

        // The checks above ran on rows read before the transaction; the two
        // updates below repeat them as conditions of the updates themselves,
        // so a purchase that overlapped another one and lost the race changes
        // nothing and reports the check it no longer passes.
        TRY_ASSIGN(auto charged, purchaseRepo->ChargeBuyer(txCtx, userID, reward.PriceStars, stored.ID),
                   "failed to update user balance");
        if (!charged) return base::Fail(base::Refused("not enough stars"));

        if (reward.Stock != kUnlimitedStock) {
            TRY(takeUnit(txCtx, rewardID));
        }

        TRY(tx->Commit(ctx), "failed to commit transaction");
        return stored;
    }

    base::Result<std::vector<models::PurchaseDetails>> ListPurchases(const base::Context& ctx,
                                                                     const std::optional<std::string>& status,
                                                                     std::int64_t limit, std::int64_t offset) override {
        return purchaseRepo->List(ctx, status, limit, offset);
    }

    base::Result<models::Purchase> DeliverPurchase(const base::Context& ctx, std::int64_t id) override {
        TRY_ASSIGN(auto moved, purchaseRepo->SettlePending(ctx, id, models::PurchaseStatusDelivered),
                   "failed to update purchase");
        if (!moved) return notPending(ctx, id);
        return std::move(*moved);
    }

    base::Result<models::Purchase> CancelPurchase(const base::Context& ctx, std::int64_t id) override {
        TRY_ASSIGN(auto tx, db->Begin(ctx), "failed to begin transaction");
        database::RollbackOnExit guard(*tx, ctx);
        base::Context txCtx = repository::WithTx(ctx, tx);

        // The status change comes first: it locks the purchase row, so an
        // overlapping deliver or cancel waits here and then finds it settled.
        TRY_ASSIGN(auto moved, purchaseRepo->SettlePending(txCtx, id, models::PurchaseStatusCancelled),
                   "failed to update purchase");
        if (!moved) {
            // Give the connection back before asking why: the reason is read
            // on the pool, which may have no other connection free.
            (void)tx->Rollback(ctx);
            return notPending(ctx, id);
        }
        const models::Purchase& p = *moved;

        models::StarsChange refund{models::LedgerKindRefund, std::nullopt, p.ID, std::nullopt, std::nullopt};
        TRY(userRepo->UpdateStarsBalance(txCtx, p.UserID, p.StarsSpent, refund), "failed to refund stars");
        TRY(rewardRepo->ReturnUnit(txCtx, p.RewardID), "failed to return reward stock");

        TRY(tx->Commit(ctx), "failed to commit transaction");
        return std::move(*moved);
    }

private:
    // Why a purchase did not move: it is missing, or it is settled already.
    base::Result<models::Purchase> notPending(const base::Context& ctx, std::int64_t id) {
        auto current = purchaseRepo->GetByID(ctx, id);
        if (!current) {
            if (base::IsNoRows(current.error())) return base::Fail(std::move(current.error()));
            return base::Fail(base::Wrap("failed to get purchase", std::move(current.error())));
        }
        return base::Fail(base::Kind(kPurchaseNotPending, "purchase is not pending", base::Code::Conflict));
    }

    // The reward must exist before it is changed or deleted.
    base::Result<void> existing(const base::Context& ctx, std::int64_t id) {
        auto current = rewardRepo->GetByID(ctx, id);
        if (current) return {};
        if (base::IsNoRows(current.error())) return base::Fail(base::NotFound("reward not found"));
        return base::Fail(base::Wrap("failed to get existing reward", std::move(current.error())));
    }

    // Takes one unit of the reward's stock inside the purchase transaction.
    base::Result<void> takeUnit(const base::Context& txCtx, std::int64_t rewardID) {
        TRY_ASSIGN(auto taken, rewardRepo->TakeStock(txCtx, rewardID, 1), "failed to update reward stock");
        if (taken) return {};
        // Nothing was taken: find out what the reward looks like now.
        auto stock = rewardRepo->GetStock(txCtx, rewardID);
        if (!stock) {
            if (base::IsNoRows(stock.error()))
                return base::Fail(base::Wrap("reward not found", std::move(stock.error())));
            return base::Fail(base::Wrap("failed to update reward stock", std::move(stock.error())));
        }
        if (*stock == kUnlimitedStock) return {};  // made unlimited meanwhile: nothing to take
        return base::Fail(base::Refused("reward is out of stock"));
    }

    repository::DB db;
    std::shared_ptr<repository::RewardRepository> rewardRepo;
    std::shared_ptr<repository::UserRepository> userRepo;
    std::shared_ptr<repository::PurchaseRepository> purchaseRepo;
};

}  // namespace

std::shared_ptr<RewardService> NewRewardService(repository::DB db,
                                                std::shared_ptr<repository::RewardRepository> rewardRepo,
                                                std::shared_ptr<repository::UserRepository> userRepo,
                                                std::shared_ptr<repository::PurchaseRepository> purchaseRepo) {
    return std::make_shared<rewardService>(std::move(db), std::move(rewardRepo), std::move(userRepo),
                                           std::move(purchaseRepo));
}

}  // namespace service
