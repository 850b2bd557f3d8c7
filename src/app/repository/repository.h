// Conventions shared by the repositories: the pool or the transaction that
// a service carries in the request context under "tx".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/base/context.h"
#include "platform/database/database.h"

namespace repository {

using Querier = database::Querier;
using DB = std::shared_ptr<database::Pool>;

// The request-context key of a service's transaction.
inline constexpr const char* kTxKey = "tx";

// The transaction stored in `ctx` under "tx" when that value is a
// transaction (std::shared_ptr<database::Tx>), otherwise nullptr.
database::Tx* contextTx(const base::Context& ctx);

// The transaction stored in `ctx` under "tx" when that value is a
// transaction, otherwise the pool.
Querier& getQuerier(const base::Context& ctx, database::Pool& db);

// Succeeds when the thirteen tables of the schema exist (as the search path
// finds them); fails naming the missing ones.
base::Result<void> CheckSchema(const base::Context& ctx, database::Pool& db);

// A context carrying `tx` under "tx".
base::Context WithTx(const base::Context& ctx, std::shared_ptr<database::Tx> tx);

// A window of a list read newest first: at most Limit rows (all when
// absent) after skipping Offset. Bound as parameters of LIMIT and OFFSET.
struct Page {
    std::optional<std::int64_t> Limit;
    std::int64_t Offset = 0;
};

// Whether a window may hold a long list (no limit, or a large one).
inline bool MayBeLong(std::optional<std::int64_t> limit) { return !limit || *limit > 1000; }

// Runs a read whose answer may be long. With `long_` and no transaction in
// `ctx`, it runs in a transaction of its own, so on a connection of its own:
// a long answer on the connection that the thread's other requests pipeline
// their reads on would hold every one of them up.
base::Result<database::Rows> ListRead(const base::Context& ctx, database::Pool& db, bool long_, std::string_view sql,
                                      const std::vector<database::Param>& params);
template <class... A>
base::Result<database::Rows> ListRead(const base::Context& ctx, database::Pool& db, bool long_, std::string_view sql,
                                      const A&... args) {
    return ListRead(ctx, db, long_, sql, std::vector<database::Param>{database::ToParam(args)...});
}

// Whether an id fits the 32-bit integer id columns (quizzes, questions,
// rewards, purchases and the columns that refer to them). An id outside
// that range names no row: reads answer it as a missing row and writes as
// touching none, without asking the database (which would refuse the value).
inline bool FitsIntColumn(std::int64_t id) { return id >= INT32_MIN && id <= INT32_MAX; }

}  // namespace repository
