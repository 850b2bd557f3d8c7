/*
 * Keeps QR batches, their tokens and the redemptions in PostgreSQL through fixed SQL statements.
 * Recording, forgetting, lookup and listing run on the pool, while recording a redemption takes
 * its querier from the context, so it can commit or roll back with the caller's other writes. A
 * batch and its tokens go in by one statement, so they are stored together or not at all. The
 * token text ties a redemption to its code, and the code's batch_id leads on to the type and
 * value.
 */
#include "app/repository/qr_code_repository.h"

#include <string_view>
#include <utility>

namespace repository {

namespace {

// $4 the tokens as a text array, numbered in their order.
constexpr std::string_view kInsertBatch =
    "WITH b AS (INSERT INTO qr_batches (type, value, issued_by) VALUES ($1, $2, $3) RETURNING id) "
    "INSERT INTO qr_codes (token, batch_id, position) "
    "SELECT t.token, b.id, t.ord FROM b, unnest($4::text[]) WITH ORDINALITY AS t(token, ord) RETURNING batch_id";

// Matching the batch as well as the token leaves a listed token alone when it belongs to another
// batch.
constexpr std::string_view kDeleteCodes = "DELETE FROM qr_codes WHERE batch_id = $1 AND token = ANY($2::text[])";
constexpr std::string_view kDeleteEmptyBatch =
    "DELETE FROM qr_batches b WHERE b.id = $1 AND NOT EXISTS (SELECT 1 FROM qr_codes c WHERE c.batch_id = b.id)";

constexpr std::string_view kInsertRedemption =
    "INSERT INTO qr_redemptions (token, user_id) VALUES ($1, $2) ON CONFLICT (token) DO NOTHING";

// Starts from a one-row subquery holding the token itself, so a row comes back even for a token
// never recorded: type and value are then NULL, and coalesce turns the NULL age test into false.
// Redemption is tested apart from the joins, so it is reported for such a token too. With $2 = 60,
// a code issued 59 seconds ago is live and one issued exactly 60 seconds ago is not.
constexpr std::string_view kLookup =
    "SELECT b.type, b.value, coalesce(c.issued_at > now() - make_interval(secs => $2), false), "
    "EXISTS (SELECT 1 FROM qr_redemptions WHERE token = $1) "
    "FROM (SELECT $1::text AS token) t LEFT JOIN qr_codes c ON c.token = t.token "
    "LEFT JOIN qr_batches b ON b.id = c.batch_id";

// LIMIT NULL is no limit.
constexpr std::string_view kSelectBatches =
    "SELECT b.id, b.type, b.value, count(c.token) AS count, count(r.token) AS redeemed, b.issued_by, b.issued_at, "
    "coalesce(json_agg(c.token ORDER BY c.position) FILTER (WHERE c.token IS NOT NULL), '[]'::json) AS tokens "
    "FROM qr_batches b LEFT JOIN qr_codes c ON c.batch_id = b.id LEFT JOIN qr_redemptions r ON r.token = c.token "
    "GROUP BY b.id HAVING count(c.token) > 0 ORDER BY b.issued_at DESC, b.id DESC LIMIT $1 OFFSET $2";

// A PostgreSQL array literal of the texts, each quoted.
std::string textArray(const std::vector<std::string>& items) {
    // No texts give {}, the empty array; the texts a"b and c give {"a\"b","c"}. Quotes and
    // backslashes need the escape because both are special inside a quoted element.
    std::string out = "{";
    for (const auto& s : items) {
        if (out.size() > 1) out.push_back(',');
        out.push_back('"');
        for (char ch : s) {
            if (ch == '"' || ch == '\\') out.push_back('\\');
            out.push_back(ch);
        }
        out.push_back('"');
    }
    out.push_back('}');
    return out;
}

class postgresQRCodeRepository final : public QRCodeRepository {
public:
    explicit postgresQRCodeRepository(DB db) : db(std::move(db)) {}

    base::Result<std::int64_t> RecordBatch(const base::Context& ctx, const std::string& type, const std::string& value,
                                           std::optional<std::int64_t> issuedBy,
                                           const std::vector<std::string>& tokens) override {
        auto rows = db->Query(ctx, kInsertBatch, type, value, issuedBy, textArray(tokens));
        if (!rows) return base::Fail(std::move(rows.error()));
        std::int64_t id = 0;
        // RETURNING gives one row per stored token, all with the same batch id, so row 0 is enough
        // and an empty token list shows up here as no rows.
        if (rows->Empty()) return base::Fail("no codes in the batch");
        if (auto r = rows->Scan(0, id); !r) return base::Fail(std::move(r.error()));
        return id;
    }

    base::Result<void> ForgetCodes(const base::Context& ctx, std::int64_t batchID,
                                   const std::vector<std::string>& tokens) override {
        if (auto r = db->Exec(ctx, kDeleteCodes, batchID, textArray(tokens)); !r)
            return base::Fail(std::move(r.error()));
        // Runs after the codes are deleted, since the NOT EXISTS test would still find them before
        // that.
        if (auto r = db->Exec(ctx, kDeleteEmptyBatch, batchID); !r) return base::Fail(std::move(r.error()));
        return {};
    }

    base::Result<bool> RecordRedemption(const base::Context& ctx, const std::string& token,
                                        std::int64_t userID) override {
        auto r = getQuerier(ctx, *db).Exec(ctx, kInsertRedemption, token, userID);
        if (!r) return base::Fail(std::move(r.error()));
        // A token already present affects 0 rows, so a repeat comes back as false, not as an
        // error.
        return *r > 0;
    }

    base::Result<QRCodeState> Lookup(const base::Context& ctx, const std::string& token,
                                     std::int64_t liveSeconds) override {
        QRCodeState st;
        auto r = db->QueryRow(ctx, kLookup, token, liveSeconds).Scan(st.type, st.value, st.issuedLive, st.redeemed);
        if (!r) return base::Fail(std::move(r.error()));
        return st;
    }

    base::Result<std::vector<models::QRBatch>> ListBatches(const base::Context& ctx, std::optional<std::int64_t> limit,
                                                           std::int64_t offset) override {
        auto rows = db->Query(ctx, kSelectBatches, limit, offset);
        if (!rows) return base::Fail(std::move(rows.error()));
        return rows->All<models::QRBatch>();
    }

private:
    DB db;
};

}  // namespace

std::shared_ptr<QRCodeRepository> NewQRCodeRepository(DB db) {
    return std::make_shared<postgresQRCodeRepository>(std::move(db));
}

}  // namespace repository
