/*
 * Picks the connection a repository statement runs on. WithTx puts a service's transaction into
 * the context, and getQuerier finds it there through contextTx or falls back to the pool, so one
 * repository method serves both cases. ListRead can also open a short transaction of its own, and
 * CheckSchema tests the database for the tables listed here.
 */
#include "app/repository/repository.h"

#include <any>
#include <utility>

namespace repository {

database::Tx* contextTx(const base::Context& ctx) {
    const auto* tx = ctx.ValueAs<std::shared_ptr<database::Tx>>(kTxKey);
    return tx != nullptr ? tx->get() : nullptr;
}

Querier& getQuerier(const base::Context& ctx, database::Pool& db) {
    if (database::Tx* tx = contextTx(ctx)) return *tx;
    return db;
}

base::Result<database::Rows> ListRead(const base::Context& ctx, database::Pool& db, bool long_, std::string_view sql,
                                      const std::vector<database::Param>& params) {
    // A caller's transaction wins even for a long read, so the read sees that transaction's own
    // uncommitted writes.
    if (!long_ || contextTx(ctx) != nullptr) return getQuerier(ctx, db).QueryParams(ctx, sql, params);
    TRY_ASSIGN(auto tx, db.Begin(ctx));
    database::RollbackOnExit guard(*tx, ctx);
    TRY_ASSIGN(auto rows, tx->QueryParams(ctx, sql, params));
    TRY(tx->Commit(ctx));
    return rows;
}

namespace {
// The tables of db/schema.sql that the search path does not find.
constexpr const char* kMissingTablesSQL =
    "SELECT coalesce(string_agg(t, ', '), '') FROM unnest($1::text[]) AS t WHERE to_regclass(t) IS NULL";
constexpr const char* kSchemaTables =
    "{users,admins,quizzes,questions,quiz_attempts,rewards,purchases,qr_scans,stars_ledger,qr_batches,qr_codes,"
    "qr_redemptions,idempotency_keys}";
}  // namespace

base::Result<void> CheckSchema(const base::Context& ctx, database::Pool& db) {
    std::string missing;
    // With nothing missing, string_agg yields NULL; coalesce makes it an empty string, which Scan
    // can store.
    TRY(db.QueryRow(ctx, kMissingTablesSQL, kSchemaTables).Scan(missing));
    if (!missing.empty()) return base::Fail("missing tables: " + missing);
    return {};
}

base::Context WithTx(const base::Context& ctx, std::shared_ptr<database::Tx> tx) {
    return ctx.WithValue(kTxKey, std::any(std::move(tx)));
}

}  // namespace repository
