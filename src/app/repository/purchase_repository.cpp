#include "app/repository/purchase_repository.h"

#include <string_view>
#include <utility>

namespace repository {

namespace {

constexpr std::string_view kInsertPurchase =
    "INSERT INTO purchases (user_id, reward_id, stars_spent, status) VALUES ($1, $2, $3, $4) "
    "RETURNING id, purchased_at";

constexpr std::string_view kSelectPurchasesByUser =
    "SELECT id, user_id, reward_id, stars_spent, purchased_at, status FROM purchases WHERE user_id = $1 "
    "ORDER BY purchased_at DESC";

// The balance condition is checked against the row the update finally
// writes, after any concurrent change to it has committed.
constexpr std::string_view kChargeBuyer =
    "UPDATE users SET stars_balance = stars_balance - $1 WHERE telegram_id = $2 AND stars_balance >= $1";

class postgresPurchaseRepository final : public PurchaseRepository {
public:
    explicit postgresPurchaseRepository(DB db) : db(std::move(db)) {}

    core::Result<models::Purchase> Create(const core::Context& ctx, models::Purchase purchase) override {
        auto r = getQuerier(ctx, *db)
                     .QueryRow(ctx, kInsertPurchase, purchase.UserID, purchase.RewardID, purchase.StarsSpent,
                               purchase.Status)
                     .Scan(purchase.ID, purchase.PurchasedAt);
        if (!r) return core::Fail(std::move(r.error()));
        return purchase;
    }

    core::Result<std::vector<models::Purchase>> GetByUserID(const core::Context& ctx, std::int64_t userID) override {
        auto rows = db->Query(ctx, kSelectPurchasesByUser, userID);
        if (!rows) return core::Fail(std::move(rows.error()));
        return rows->All<models::Purchase>();
    }

    core::Result<bool> ChargeBuyer(const core::Context& ctx, std::int64_t userID, std::int64_t price) override {
        auto r = getQuerier(ctx, *db).Exec(ctx, kChargeBuyer, price, userID);
        if (!r) return core::Fail(std::move(r.error()));
        return *r > 0;
    }

private:
    DB db;
};

}  // namespace

std::shared_ptr<PurchaseRepository> NewPurchaseRepository(DB db) {
    return std::make_shared<postgresPurchaseRepository>(std::move(db));
}

}  // namespace repository
