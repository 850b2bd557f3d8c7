// The first answers of requests sent with an Idempotency-Key, kept for a
// day so that a replay of the same request gets them again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/repository/repository.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace repository {

struct StoredAnswer {
    std::string requestHash;
    int status = 0;
    std::string body;
};

class IdempotencyRepository {
public:
    virtual ~IdempotencyRepository() = default;
    // Takes the key's transaction-scoped lock without waiting on `q`;
    // false when another request with the key holds it.
    virtual base::Result<bool> TryLock(const base::Context& ctx, database::Querier& q, std::int64_t userID,
                                       const std::string& route, const std::string& key) = 0;
    // The answer stored for the key within the last day, if any.
    virtual base::Result<std::optional<StoredAnswer>> Find(const base::Context& ctx, database::Querier& q,
                                                           std::int64_t userID, const std::string& route,
                                                           const std::string& key) = 0;
    // Stores (or, over an expired one, replaces) the answer for the key.
    virtual base::Result<void> Store(const base::Context& ctx, database::Querier& q, std::int64_t userID,
                                     const std::string& route, const std::string& key, const StoredAnswer& a) = 0;
};

std::shared_ptr<IdempotencyRepository> NewIdempotencyRepository();

}  // namespace repository
