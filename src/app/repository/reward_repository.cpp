/*
 * Keeps rewards in PostgreSQL, one SQL constant per operation. Catalogue methods run on the pool
 * even when the context carries a transaction, while the stock methods go through getQuerier and
 * so commit or roll back with the caller's other writes. Stock rules live in the WHERE clauses
 * rather than in C++: a row that fails the condition is simply not updated, and TakeStock turns
 * the affected row count into its answer.
 */
#include "app/repository/reward_repository.h"

#include <string_view>
#include <utility>

namespace repository {

namespace {

// The reward columns every read returns; the catalogue list leaves out created_by.
#define TQ_REWARD_COLUMNS \
    "id, title, description, image_url, price_stars, delivery_type, instructions, stock, is_active, created_at"

// The RETURNING columns must keep the order of the Scan arguments in Create, since they are
// matched by position.
constexpr std::string_view kInsertReward =
    "INSERT INTO rewards (title, description, image_url, price_stars, delivery_type, instructions, stock, "
    "created_by) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING id, is_active, created_at";

// The line comment ends at the line break, so the ordering still applies.
constexpr std::string_view kSelectActiveRewards =
    "SELECT " TQ_REWARD_COLUMNS
    " FROM rewards\n"
    "WHERE is_active = true AND (stock > 0 OR stock = -1) -- Using -1 for infinite stock\n"
    "ORDER BY price_stars ASC";

// The id breaks ties between rewards with the same created_at, so the order is the same on each
// read.
constexpr std::string_view kSelectAllRewards = "SELECT " TQ_REWARD_COLUMNS
                                               ", created_by FROM rewards ORDER BY created_at DESC, id DESC";

constexpr std::string_view kSelectRewardByID = "SELECT " TQ_REWARD_COLUMNS ", created_by FROM rewards WHERE id = $1";

// The quantity is subtracted as given, so a negative one adds to the stock: -2 turns 3 into 5.
constexpr std::string_view kUpdateRewardStock = "UPDATE rewards SET stock = stock - $1 WHERE id = $2 AND stock != -1";

// The id is $1 here and the new values follow, unlike the stock statements, where the quantity
// comes first. RETURNING hands back the row as stored, so no second read is needed.
constexpr std::string_view kUpdateReward =
    "UPDATE rewards SET title = $2, description = $3, image_url = $4, price_stars = $5, delivery_type = $6, "
    "instructions = $7, stock = $8, is_active = $9 WHERE id = $1 "
    "RETURNING " TQ_REWARD_COLUMNS ", created_by";

constexpr std::string_view kDeleteReward = "DELETE FROM rewards WHERE id = $1";

// Units are left while the stock covers the quantity, or while it is one of
// the negative counts below -1 (which only move further away from -1).
constexpr std::string_view kTakeRewardStock =
    "UPDATE rewards SET stock = stock - $1 WHERE id = $2 AND stock != -1 AND (stock >= $1 OR stock < -1)";

constexpr std::string_view kSelectRewardStock = "SELECT stock FROM rewards WHERE id = $1";

// A cancelled purchase's unit goes back only to a count: -1 stays unlimited,
// and a stock below -1 would reach -1 by counting up.
constexpr std::string_view kReturnRewardUnit = "UPDATE rewards SET stock = stock + 1 WHERE id = $1 AND stock >= 0";

#undef TQ_REWARD_COLUMNS

class postgresRewardRepository final : public RewardRepository {
public:
    explicit postgresRewardRepository(DB db) : db(std::move(db)) {}

    base::Result<models::Reward> Create(const base::Context& ctx, models::Reward reward) override {
        // Only the three database-made values are scanned into the reward; the other fields go
        // back to the caller as they were passed in.
        TRY(db->QueryRow(ctx, kInsertReward, reward.Title, reward.Description, reward.ImageURL, reward.PriceStars,
                         reward.DeliveryType, reward.Instructions, reward.Stock, reward.CreatedBy)
                .Scan(reward.ID, reward.IsActive, reward.CreatedAt));
        return reward;
    }

    base::Result<std::vector<models::Reward>> GetAllActive(const base::Context& ctx) override {
        TRY_ASSIGN(auto rows, db->Query(ctx, kSelectActiveRewards));
        return rows.All<models::Reward>();
    }

    base::Result<std::vector<models::Reward>> GetAll(const base::Context& ctx) override {
        TRY_ASSIGN(auto rows, db->Query(ctx, kSelectAllRewards));
        return rows.All<models::Reward>();
    }

    base::Result<models::Reward> GetByID(const base::Context& ctx, std::int64_t id) override {
        // Gives callers the same error as a lookup that finds nothing, so they need only one check
        // for a missing reward.
        if (!FitsIntColumn(id)) return base::Fail(base::NoRows());
        models::Reward reward;
        TRY(db->QueryRow(ctx, kSelectRewardByID, id).ScanRecord(reward));
        return reward;
    }

    base::Result<void> UpdateStock(const base::Context& ctx, std::int64_t id, std::int64_t quantity) override {
        if (!FitsIntColumn(id)) return {};
        TRY(getQuerier(ctx, *db).Exec(ctx, kUpdateRewardStock, quantity, id));
        return {};
    }

    base::Result<models::Reward> Update(const base::Context& ctx, std::int64_t id, models::Reward reward) override {
        if (!FitsIntColumn(id)) return base::Fail(base::NoRows());
        models::Reward stored;
        // When no row has this id, RETURNING yields no row and the scan fails with the no-rows
        // error, so a missing reward needs no separate test.
        TRY(db->QueryRow(ctx, kUpdateReward, id, reward.Title, reward.Description, reward.ImageURL, reward.PriceStars,
                         reward.DeliveryType, reward.Instructions, reward.Stock, reward.IsActive)
                .ScanRecord(stored));
        return stored;
    }

    base::Result<void> Delete(const base::Context& ctx, std::int64_t id) override {
        if (!FitsIntColumn(id)) return {};
        // The affected row count is dropped, so deleting a reward that does not exist succeeds
        // too.
        TRY(db->Exec(ctx, kDeleteReward, id));
        return {};
    }

    // Test and subtraction are one statement, so no other writer can come between them. Taking 2
    // from a stock of 3 leaves 1 and returns true; taking 2 again finds 1 >= 2 false, changes
    // nothing and returns false. A stock of -2 passes through the second branch and becomes -3.
    base::Result<bool> TakeStock(const base::Context& ctx, std::int64_t id, std::int64_t quantity) override {
        if (!FitsIntColumn(id)) return false;
        TRY_ASSIGN(auto affected, getQuerier(ctx, *db).Exec(ctx, kTakeRewardStock, quantity, id));
        return affected > 0;
    }

    // Lets a caller tell apart the reasons for a false from TakeStock: -1 is unlimited, another
    // value is a stock that was too small, and the no-rows error is a missing reward.
    base::Result<std::int64_t> GetStock(const base::Context& ctx, std::int64_t id) override {
        if (!FitsIntColumn(id)) return base::Fail(base::NoRows());
        std::int64_t stock = 0;
        TRY(getQuerier(ctx, *db).QueryRow(ctx, kSelectRewardStock, id).Scan(stock));
        return stock;
    }

    base::Result<void> ReturnUnit(const base::Context& ctx, std::int64_t id) override {
        // The condition stock >= 0 lets a sold-out reward go from 0 back to 1, while -1 matches no
        // row and stays as it is.
        TRY(getQuerier(ctx, *db).Exec(ctx, kReturnRewardUnit, id));
        return {};
    }

private:
    DB db;
};

}  // namespace

std::shared_ptr<RewardRepository> NewRewardRepository(DB db) {
    return std::make_shared<postgresRewardRepository>(std::move(db));
}

}  // namespace repository
