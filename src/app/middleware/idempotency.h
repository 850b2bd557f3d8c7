// Safe retries of the requests that move stars: a request sent with an
// "Idempotency-Key" header is carried out once per caller, route and key;
// a repeat within a day gets the first answer again (status and body)
// without a second effect, from any process, because the answer is stored
// in PostgreSQL in the same transaction as the effect. The same key with a
// different request answers 422, and while the first is still running 409.
// Without the header nothing changes.
#pragma once

#include <memory>
#include <string>

#include "platform/database/database.h"
#include "platform/http/http.h"

namespace repository {
class IdempotencyRepository;
}

namespace middleware {

inline constexpr const char* kIdempotencyKeyHeader = "Idempotency-Key";
inline constexpr std::size_t kIdempotencyKeyMax = 255;

class Idempotency : public std::enable_shared_from_this<Idempotency> {
public:
    Idempotency(std::shared_ptr<database::Pool> db, std::shared_ptr<repository::IdempotencyRepository> repo);
    // `handler` behind the key check; `route` names the route in the store.
    http::Handler Wrap(std::string route, http::Handler handler) const;

private:
    base::Result<void> run(http::Ctx& c, const std::string& route, const http::Handler& handler) const;
    std::shared_ptr<database::Pool> db_;
    std::shared_ptr<repository::IdempotencyRepository> repo_;
};

}  // namespace middleware
