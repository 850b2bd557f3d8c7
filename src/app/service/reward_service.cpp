#include "app/service/reward_service.h"

#include <utility>

namespace service {

namespace {

constexpr std::int64_t kUnlimitedStock = -1;

// The checks a reward's values pass before they are stored, on creation and
// on update alike (an update that skipped them could set a negative price,
// which would pay the buyer).
core::Result<void> checkReward(const models::Reward& reward) {
    if (reward.Title.empty()) return core::Fail("reward title cannot be empty");
    if (reward.PriceStars <= 0) return core::Fail("reward price must be positive");
    return {};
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

    core::Result<models::Reward> CreateReward(const core::Context& ctx, models::Reward reward) override {
        if (auto r = checkReward(reward); !r) return core::Fail(std::move(r.error()));
        return rewardRepo->Create(ctx, std::move(reward));
    }

    core::Result<std::vector<models::Reward>> ListActiveRewards(const core::Context& ctx) override {
        return rewardRepo->GetAllActive(ctx);
    }

    core::Result<std::vector<models::Reward>> ListAllRewards(const core::Context& ctx) override {
        return rewardRepo->GetAll(ctx);
    }

    core::Result<models::Reward> UpdateReward(const core::Context& ctx, std::int64_t id,
                                              models::Reward reward) override {
        if (auto r = existing(ctx, id); !r) return core::Fail(std::move(r.error()));
        if (auto r = checkReward(reward); !r) return core::Fail(std::move(r.error()));
        auto updated = rewardRepo->Update(ctx, id, std::move(reward));
        if (!updated) return core::Fail(core::Wrap("failed to update reward", std::move(updated.error())));
        return updated;
    }

    core::Result<void> DeleteReward(const core::Context& ctx, std::int64_t id) override {
        if (auto r = existing(ctx, id); !r) return core::Fail(std::move(r.error()));
        if (auto r = rewardRepo->Delete(ctx, id); !r)
            return core::Fail(core::Wrap("failed to delete reward", std::move(r.error())));
        return {};
    }

    core::Result<models::Purchase> PurchaseReward(const core::Context& ctx, std::int64_t userID,
                                                  std::int64_t rewardID) override {
        auto reward = rewardRepo->GetByID(ctx, rewardID);
        if (!reward) return core::Fail(core::Wrap("reward not found", std::move(reward.error())));
        auto user = userRepo->GetByID(ctx, userID);
        if (!user) return core::Fail(core::Wrap("user not found", std::move(user.error())));
        if (!reward->IsActive) return core::Fail("reward is not active");
        if (reward->Stock == 0) return core::Fail("reward is out of stock");
        if (user->StarsBalance < reward->PriceStars) return core::Fail("not enough stars");

        auto tx = db->Begin(ctx);
        if (!tx) return core::Fail(core::Wrap("failed to begin transaction", std::move(tx.error())));
        database::RollbackOnExit guard(**tx, ctx);
        core::Context txCtx = repository::WithTx(ctx, *tx);

        models::Purchase purchase;
        purchase.UserID = userID;
        purchase.RewardID = rewardID;
        purchase.StarsSpent = reward->PriceStars;
        purchase.Status = models::PurchaseStatusPending;
        auto stored = purchaseRepo->Create(txCtx, std::move(purchase));
        if (!stored) return core::Fail(core::Wrap("failed to create purchase record", std::move(stored.error())));

        // The checks above ran on rows read before the transaction; the two
        // updates below repeat them as conditions of the updates themselves,
        // so a purchase that overlapped another one and lost the race changes
        // nothing and reports the check it no longer passes.
        auto charged = purchaseRepo->ChargeBuyer(txCtx, userID, reward->PriceStars, stored->ID);
        if (!charged) return core::Fail(core::Wrap("failed to update user balance", std::move(charged.error())));
        if (!*charged) return core::Fail("not enough stars");

        if (reward->Stock != kUnlimitedStock) {
            if (auto r = takeUnit(txCtx, rewardID); !r) return core::Fail(std::move(r.error()));
        }

        if (auto r = (*tx)->Commit(ctx); !r)
            return core::Fail(core::Wrap("failed to commit transaction", std::move(r.error())));
        return stored;
    }

    core::Result<std::vector<models::PurchaseDetails>> ListPurchases(const core::Context& ctx,
                                                                     const std::optional<std::string>& status,
                                                                     std::int64_t limit, std::int64_t offset) override {
        return purchaseRepo->List(ctx, status, limit, offset);
    }

    core::Result<models::Purchase> DeliverPurchase(const core::Context& ctx, std::int64_t id) override {
        auto moved = purchaseRepo->SettlePending(ctx, id, models::PurchaseStatusDelivered);
        if (!moved) return core::Fail(core::Wrap("failed to update purchase", std::move(moved.error())));
        if (!*moved) return notPending(ctx, id);
        return std::move(**moved);
    }

    core::Result<models::Purchase> CancelPurchase(const core::Context& ctx, std::int64_t id) override {
        auto tx = db->Begin(ctx);
        if (!tx) return core::Fail(core::Wrap("failed to begin transaction", std::move(tx.error())));
        database::RollbackOnExit guard(**tx, ctx);
        core::Context txCtx = repository::WithTx(ctx, *tx);

        // The status change comes first: it locks the purchase row, so an
        // overlapping deliver or cancel waits here and then finds it settled.
        auto moved = purchaseRepo->SettlePending(txCtx, id, models::PurchaseStatusCancelled);
        if (!moved) return core::Fail(core::Wrap("failed to update purchase", std::move(moved.error())));
        if (!*moved) {
            // Give the connection back before asking why: the reason is read
            // on the pool, which may have no other connection free.
            (void)(*tx)->Rollback(ctx);
            return notPending(ctx, id);
        }
        const models::Purchase& p = **moved;

        models::StarsChange refund{models::LedgerKindRefund, std::nullopt, p.ID, std::nullopt, std::nullopt};
        if (auto r = userRepo->UpdateStarsBalance(txCtx, p.UserID, p.StarsSpent, refund); !r)
            return core::Fail(core::Wrap("failed to refund stars", std::move(r.error())));
        if (auto r = rewardRepo->ReturnUnit(txCtx, p.RewardID); !r)
            return core::Fail(core::Wrap("failed to return reward stock", std::move(r.error())));

        if (auto r = (*tx)->Commit(ctx); !r)
            return core::Fail(core::Wrap("failed to commit transaction", std::move(r.error())));
        return std::move(**moved);
    }

private:
    // Why a purchase did not move: it is missing, or it is settled already.
    core::Result<models::Purchase> notPending(const core::Context& ctx, std::int64_t id) {
        auto current = purchaseRepo->GetByID(ctx, id);
        if (!current) {
            if (core::IsNoRows(current.error())) return core::Fail(std::move(current.error()));
            return core::Fail(core::Wrap("failed to get purchase", std::move(current.error())));
        }
        return core::Fail(core::Kind(kPurchaseNotPending, "purchase is not pending"));
    }

    // The reward must exist before it is changed or deleted.
    core::Result<void> existing(const core::Context& ctx, std::int64_t id) {
        auto current = rewardRepo->GetByID(ctx, id);
        if (current) return {};
        if (core::IsNoRows(current.error())) return core::Fail("reward not found");
        return core::Fail(core::Wrap("failed to get existing reward", std::move(current.error())));
    }

    // Takes one unit of the reward's stock inside the purchase transaction.
    core::Result<void> takeUnit(const core::Context& txCtx, std::int64_t rewardID) {
        auto taken = rewardRepo->TakeStock(txCtx, rewardID, 1);
        if (!taken) return core::Fail(core::Wrap("failed to update reward stock", std::move(taken.error())));
        if (*taken) return {};
        // Nothing was taken: find out what the reward looks like now.
        auto stock = rewardRepo->GetStock(txCtx, rewardID);
        if (!stock) {
            if (core::IsNoRows(stock.error()))
                return core::Fail(core::Wrap("reward not found", std::move(stock.error())));
            return core::Fail(core::Wrap("failed to update reward stock", std::move(stock.error())));
        }
        if (*stock == kUnlimitedStock) return {};  // made unlimited meanwhile: nothing to take
        return core::Fail("reward is out of stock");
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
