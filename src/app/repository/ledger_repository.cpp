#include "app/repository/ledger_repository.h"

#include <string_view>
#include <utility>

namespace repository {

namespace {

// $1 the signed amount, $2 the user; $3 to $7 the kind and references; $8
// whether the balance must cover a debit. The UPDATE locks the users row,
// so a user's entries are numbered in the order their changes were made
// and each balance_after is exact.
constexpr std::string_view kApplyChange =
    "WITH changed AS (UPDATE users SET stars_balance = stars_balance + $1::integer WHERE telegram_id = $2 "
    "AND (NOT $8::boolean OR stars_balance + $1::integer >= 0) RETURNING telegram_id, stars_balance) "
    "INSERT INTO stars_ledger (user_id, amount, balance_after, kind, attempt_id, purchase_id, token, granted_by) "
    "SELECT telegram_id, $1::integer, stars_balance, $3::text, $4::integer, $5::integer, $6::text, $7::bigint "
    "FROM changed";

// LIMIT NULL is no limit.
constexpr std::string_view kSelectLedger =
    "SELECT id, user_id, amount, balance_after, kind, attempt_id, purchase_id, token, granted_by, created_at "
    "FROM stars_ledger WHERE user_id = $1 ORDER BY id DESC LIMIT $2 OFFSET $3";

class postgresLedgerRepository final : public LedgerRepository {
public:
    explicit postgresLedgerRepository(DB db) : db(std::move(db)) {}

    base::Result<std::vector<models::LedgerEntry>> GetByUserID(const base::Context& ctx, std::int64_t userID,
                                                               std::optional<std::int64_t> limit,
                                                               std::int64_t offset) override {
        auto rows = ListRead(ctx, *db, MayBeLong(limit), kSelectLedger, userID, limit, offset);
        if (!rows) return base::Fail(std::move(rows.error()));
        return rows->All<models::LedgerEntry>();
    }

private:
    DB db;
};

}  // namespace

base::Result<std::int64_t> ApplyStarsChange(Querier& q, const base::Context& ctx, std::int64_t userID,
                                            std::int64_t amount, const models::StarsChange& change, bool mustCover) {
    return q.Exec(ctx, kApplyChange, amount, userID, change.Kind, change.AttemptID, change.PurchaseID, change.Token,
                  change.GrantedBy, mustCover);
}

std::shared_ptr<LedgerRepository> NewLedgerRepository(DB db) {
    return std::make_shared<postgresLedgerRepository>(std::move(db));
}

}  // namespace repository
