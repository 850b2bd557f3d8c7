// The stars ledger: one row per change of a balance, written by the same
// statement that changes it, and read back per user, newest first.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "app/models/models.h"
#include "app/repository/repository.h"

namespace repository {

// Adds `amount` (signed) to the user's balance and writes its ledger row in
// one statement on `q`, so the two are never apart and the row's balance is
// the one the change left. With `mustCover`, a debit that the balance does
// not cover changes nothing. Returns the rows changed: 0 for an id without
// a users row (or an uncovered debit), 1 otherwise.
base::Result<std::int64_t> ApplyStarsChange(Querier& q, const base::Context& ctx, std::int64_t userID,
                                            std::int64_t amount, const models::StarsChange& change,
                                            bool mustCover = false);

class LedgerRepository {
public:
    virtual ~LedgerRepository() = default;
    // The user's entries, newest first; `limit` absent: all of them. Runs on the pool.
    virtual base::Result<std::vector<models::LedgerEntry>> GetByUserID(
        const base::Context& ctx, std::int64_t userID, std::optional<std::int64_t> limit, std::int64_t offset) = 0;
};

std::shared_ptr<LedgerRepository> NewLedgerRepository(DB db);

}  // namespace repository
