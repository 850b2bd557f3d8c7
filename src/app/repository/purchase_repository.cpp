/*
 * Records purchases, charges the buyer's stars and settles pending purchases. The writes (Create,
 * ChargeBuyer, SettlePending) get their querier from getQuerier and the context, while the reads
 * go straight to the DB handle. ChargeBuyer needs the id that Create returns, because the ledger
 * entry refers to the purchase. It changes the balance through ApplyStarsChange, so the balance
 * and its ledger row move in one statement.
 */
#include "app/repository/purchase_repository.h"

#include "app/repository/ledger_repository.h"

#include <string_view>
#include <utility>

namespace repository {

namespace {

constexpr std::string_view kInsertPurchase =
    "INSERT INTO purchases (user_id, reward_id, stars_spent, status) VALUES ($1, $2, $3, $4) "
    "RETURNING id, purchased_at";

// Purchases made at the same moment are ordered by id, which keeps LIMIT and OFFSET pages from
// shuffling such rows between reads.
constexpr std::string_view kSelectPurchasesByUser =
    "SELECT id, user_id, reward_id, stars_spent, purchased_at, status FROM purchases WHERE user_id = $1 "
    "ORDER BY purchased_at DESC, id DESC LIMIT $2 OFFSET $3";

// NULL as $1 lists every status.
constexpr std::string_view kSelectPurchaseQueue =
    "SELECT p.id, p.user_id, p.reward_id, p.stars_spent, p.purchased_at, p.status, r.title AS reward_title, "
    "u.username, u.first_name, u.last_name FROM purchases p "
    "LEFT JOIN rewards r ON r.id = p.reward_id LEFT JOIN users u ON u.telegram_id = p.user_id "
    "WHERE ($1::text IS NULL OR p.status = $1) ORDER BY p.purchased_at DESC, p.id DESC LIMIT $2 OFFSET $3";

constexpr std::string_view kSelectPurchaseByID =
    "SELECT id, user_id, reward_id, stars_spent, purchased_at, status FROM purchases WHERE id = $1";

// The status test in the WHERE clause makes settling a one-time step. Of two concurrent calls for
// one purchase, the second waits for the first to commit, then no longer sees 'pending' and
// matches no row.
constexpr std::string_view kSettlePendingPurchase =
    "UPDATE purchases SET status = $2 WHERE id = $1 AND status = 'pending' "
    "RETURNING id, user_id, reward_id, stars_spent, purchased_at, status";

class postgresPurchaseRepository final : public PurchaseRepository {
public:
    explicit postgresPurchaseRepository(DB db) : db(std::move(db)) {}

    // Takes the purchase by value, fills in the id and time chosen by the database, and returns
    // that completed copy; the caller's own object is unchanged.
    base::Result<models::Purchase> Create(const base::Context& ctx, models::Purchase purchase) override {
        TRY(getQuerier(ctx, *db)
                .QueryRow(ctx, kInsertPurchase, purchase.UserID, purchase.RewardID, purchase.StarsSpent,
                          purchase.Status)
                .Scan(purchase.ID, purchase.PurchasedAt));
        return purchase;
    }

    base::Result<std::vector<models::Purchase>> GetByUserID(const base::Context& ctx, std::int64_t userID,
                                                            Page page) override {
        TRY_ASSIGN(auto rows,
                   ListRead(ctx, *db, MayBeLong(page.Limit), kSelectPurchasesByUser, userID, page.Limit, page.Offset));
        return rows.All<models::Purchase>();
    }

    base::Result<bool> ChargeBuyer(const base::Context& ctx, std::int64_t userID, std::int64_t price,
                                   std::int64_t purchaseID) override {
        // The balance condition is checked against the row the update finally
        // writes, after any concurrent change to it has committed.
        models::StarsChange change{models::LedgerKindPurchase, std::nullopt, purchaseID, std::nullopt, std::nullopt};
        // The price is negated because ApplyStarsChange adds a signed amount. With a balance of 80
        // and a price of 80 the result is 0, one row changes and the answer is true. With a
        // balance of 50 it would be -30, so nothing is written and the answer is false. A user
        // without a users row also gives false.
        TRY_ASSIGN(auto affected,
                   ApplyStarsChange(getQuerier(ctx, *db), ctx, userID, -price, change, /*mustCover=*/true));
        return affected > 0;
    }

    base::Result<std::vector<models::PurchaseDetails>> List(const base::Context& ctx,
                                                            const std::optional<std::string>& status,
                                                            std::int64_t limit, std::int64_t offset) override {
        // The left joins in this query keep a purchase in the list even when its reward or user
        // row is gone; the joined columns are then NULL.
        TRY_ASSIGN(auto rows, db->Query(ctx, kSelectPurchaseQueue, status, limit, offset));
        return rows.All<models::PurchaseDetails>();
    }

    base::Result<models::Purchase> GetByID(const base::Context& ctx, std::int64_t id) override {
        // An id outside the column's range cannot belong to a row, so it gets the same no-rows
        // error as an unknown id, without a query.
        if (!FitsIntColumn(id)) return base::Fail(base::NoRows());
        models::Purchase p;
        TRY(db->QueryRow(ctx, kSelectPurchaseByID, id).ScanRecord(p));
        return p;
    }

    base::Result<std::optional<models::Purchase>> SettlePending(const base::Context& ctx, std::int64_t id,
                                                                const std::string& status) override {
        if (!FitsIntColumn(id)) return std::optional<models::Purchase>();
        TRY_ASSIGN(auto rows, getQuerier(ctx, *db).Query(ctx, kSettlePendingPurchase, id, status));
        TRY_ASSIGN(auto list, rows.All<models::Purchase>());
        // Empty means the id is unknown or the purchase was no longer pending; the two are not
        // told apart. Otherwise the returned row already carries the new status.
        if (list.empty()) return std::optional<models::Purchase>();
        return std::optional<models::Purchase>(std::move(list.front()));
    }

private:
    DB db;
};

}  // namespace

std::shared_ptr<PurchaseRepository> NewPurchaseRepository(DB db) {
    return std::make_shared<postgresPurchaseRepository>(std::move(db));
}

}  // namespace repository
