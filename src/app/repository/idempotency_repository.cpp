/*
 * Stores and finds earlier answers in the idempotency_keys table, addressed by user, route and key
 * together. The class holds no state: each method runs one statement on the querier it is given.
 * TryLock covers a following Find and Store only when all three run in the same transaction,
 * because the advisory lock is released when that transaction ends.
 */
#include "app/repository/idempotency_repository.h"

#include <string_view>

namespace repository {

namespace {

// A key space of its own for the two-number form of the advisory locks (the
// submission lock uses the one-number form; the two never overlap).
constexpr std::string_view kLock =
    "SELECT pg_try_advisory_xact_lock(1229213005, hashtext($1::bigint::text || ' ' || $2 || ' ' || $3))";
constexpr std::string_view kFind =
    "SELECT request_hash, status, body FROM idempotency_keys WHERE user_id = $1 AND route = $2 AND key = $3"
    " AND created_at > now() - interval '24 hours'";
// The age test is the exact opposite of the one in kFind, so a row is either found or replaceable,
// never both. With a row 23 hours old the conflict branch updates nothing and the first answer
// stays; at 25 hours it is overwritten and created_at starts a new day.
constexpr std::string_view kStore =
    "INSERT INTO idempotency_keys (user_id, route, key, request_hash, status, body) VALUES ($1, $2, $3, $4, $5, $6)"
    " ON CONFLICT (user_id, route, key) DO UPDATE SET request_hash = EXCLUDED.request_hash,"
    " status = EXCLUDED.status, body = EXCLUDED.body, created_at = now()"
    " WHERE idempotency_keys.created_at <= now() - interval '24 hours'";

class postgresIdempotencyRepository : public IdempotencyRepository {
public:
    base::Result<bool> TryLock(const base::Context& ctx, database::Querier& q, std::int64_t userID,
                               const std::string& route, const std::string& key) override {
        bool got = false;
        TRY(q.QueryRow(ctx, kLock, userID, route, key).Scan(got));
        return got;
    }
    base::Result<std::optional<StoredAnswer>> Find(const base::Context& ctx, database::Querier& q, std::int64_t userID,
                                                   const std::string& route, const std::string& key) override {
        StoredAnswer a;
        std::int64_t status = 0;
        auto r = q.QueryRow(ctx, kFind, userID, route, key).Scan(a.requestHash, status, a.body);
        if (!r) {
            // A key never stored and one whose row has expired look the same here: no answer, no
            // error.
            if (base::IsNoRows(r.error())) return std::optional<StoredAnswer>();
            return base::Fail(std::move(r.error()));
        }
        // The status crosses the database boundary as a 64-bit integer, here and in Store, and is
        // an int only in StoredAnswer.
        a.status = static_cast<int>(status);
        return std::optional<StoredAnswer>(std::move(a));
    }
    base::Result<void> Store(const base::Context& ctx, database::Querier& q, std::int64_t userID,
                             const std::string& route, const std::string& key, const StoredAnswer& a) override {
        TRY(q.Exec(ctx, kStore, userID, route, key, a.requestHash, static_cast<std::int64_t>(a.status), a.body));
        return {};
    }
};

}  // namespace

std::shared_ptr<IdempotencyRepository> NewIdempotencyRepository() {
    return std::make_shared<postgresIdempotencyRepository>();
}

}  // namespace repository
