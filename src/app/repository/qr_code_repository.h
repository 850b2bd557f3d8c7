// The QR codes issued and redeemed, kept in PostgreSQL beside their Redis
// records: batches with their tokens (so a batch can be found and printed
// again whatever Redis holds) and one row per redeemed token (so a token is
// acted on at most once, whatever Redis says).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "app/models/models.h"
#include "app/repository/repository.h"

namespace repository {

// What PostgreSQL knows of one token.
struct QRCodeState {
    std::optional<std::string> type, value;  // of its batch; absent when it was never recorded as issued
    bool issuedLive = false;                 // issued less than `liveSeconds` ago (see Lookup)
    bool redeemed = false;
};

class QRCodeRepository {
public:
    virtual ~QRCodeRepository() = default;
    // Records a batch and its tokens in the order given; returns the batch id. On the pool.
    virtual base::Result<std::int64_t> RecordBatch(const base::Context& ctx, const std::string& type,
                                                   const std::string& value, std::optional<std::int64_t> issuedBy,
                                                   const std::vector<std::string>& tokens) = 0;
    // Removes tokens of a batch that were not issued after all (and the
    // batch when none of its tokens is left). On the pool.
    virtual base::Result<void> ForgetCodes(const base::Context& ctx, std::int64_t batchID,
                                           const std::vector<std::string>& tokens) = 0;
    // Records the token's redemption by the user; joins the context's
    // transaction. False when the token was redeemed before (a concurrent
    // redemption of it waits here for the other's transaction to end).
    virtual base::Result<bool> RecordRedemption(const base::Context& ctx, const std::string& token,
                                                std::int64_t userID) = 0;
    // What the token's batch carries, whether the token was issued within the
    // last `liveSeconds` and whether it was redeemed. On the pool.
    virtual base::Result<QRCodeState> Lookup(const base::Context& ctx, const std::string& token,
                                             std::int64_t liveSeconds) = 0;
    // Batches, newest first, each with its tokens and how many were
    // redeemed; `limit` absent: all of them. On the pool.
    virtual base::Result<std::vector<models::QRBatch>> ListBatches(
        const base::Context& ctx, std::optional<std::int64_t> limit, std::int64_t offset) = 0;
};

std::shared_ptr<QRCodeRepository> NewQRCodeRepository(DB db);

}  // namespace repository
