#include "app/middleware/idempotency.h"

#include <openssl/evp.h>

#include <utility>

#include "app/envelope/envelope.h"
#include "app/middleware/auth.h"
#include "app/repository/idempotency_repository.h"
#include "app/repository/repository.h"
#include "platform/base/text.h"
#include "platform/database/join.h"

namespace middleware {

namespace {

constexpr std::string_view kBadKey = "Idempotency-Key must be 1 to 255 printable ASCII characters";
constexpr std::string_view kInProgress = "A request with this Idempotency-Key is still in progress";
constexpr std::string_view kReused = "Idempotency-Key has already been used with a different request";
constexpr std::string_view kNotStored = "Failed to complete the request";

bool validKey(std::string_view k) {
    if (k.empty() || k.size() > kIdempotencyKeyMax) return false;
    for (unsigned char ch : k)
        if (ch < 0x20 || ch > 0x7e) return false;
    return true;
}

// SHA-256 of what makes two requests the same: method, path and body.
std::string requestHash(const http::Ctx& c) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_MD_CTX* h = EVP_MD_CTX_new();
    EVP_DigestInit_ex(h, EVP_sha256(), nullptr);
    for (std::string_view part : {c.Method(), std::string_view("\n"), c.Path(), std::string_view("\n"), c.Body()})
        EVP_DigestUpdate(h, part.data(), part.size());
    EVP_DigestFinal_ex(h, md, &n);
    EVP_MD_CTX_free(h);
    return base::Hex(md, n);
}

}  // namespace

Idempotency::Idempotency(std::shared_ptr<database::Pool> db, std::shared_ptr<repository::IdempotencyRepository> repo)
    : db_(std::move(db)), repo_(std::move(repo)) {}

http::Handler Idempotency::Wrap(std::string route, http::Handler handler) const {
    return [self = shared_from_this(), route = std::move(route), handler = std::move(handler)](http::Ctx& c) {
        return self->run(c, route, handler);
    };
}

base::Result<void> Idempotency::run(http::Ctx& c, const std::string& route, const http::Handler& handler) const {
    if (!c.HasHeader(kIdempotencyKeyHeader)) return handler(c);
    std::string key(c.Get(kIdempotencyKeyHeader));
    if (!validKey(key)) return envelope::Failure(c, 400, kBadKey);
    auto caller = GetTelegramUser(c);
    if (!caller) return handler(c);  // the route's own answer for a request without a caller

    const base::Context& ctx = c.Context();
    auto tx = db_->Begin(ctx);
    if (!tx) return envelope::ServiceFailure(c, "begin an idempotent request", tx.error(), 500, kNotStored);
    database::RollbackOnExit guard(**tx, ctx);
    auto locked = repo_->TryLock(ctx, **tx, caller->ID, route, key);
    if (!locked) return envelope::ServiceFailure(c, "lock an idempotency key", locked.error(), 500, kNotStored);
    if (!*locked) return envelope::Failure(c, 409, kInProgress);
    std::string hash = requestHash(c);
    auto stored = repo_->Find(ctx, **tx, caller->ID, route, key);
    if (!stored) return envelope::ServiceFailure(c, "read an idempotency key", stored.error(), 500, kNotStored);
    if (*stored) {
        if ((*stored)->requestHash != hash) return envelope::Failure(c, 422, kReused);
        // Only successes and refusals are kept (below), so a kept error is a refusal.
        c.SetOutcome((*stored)->status < 400 ? http::Outcome::Ok : http::Outcome::Refused);
        c.Status((*stored)->status);
        c.Set("Idempotent-Replayed", "true");
        c.Send(std::move((*stored)->body), "application/json");
        return {};
    }

    // Every statement of the route runs in this transaction (a transaction
    // the route begins joins it), and its answer is stored in it.
    auto outer = std::make_shared<database::OuterTx>(database::OuterTx{*tx});
    c.SetContext(repository::WithTx(ctx, *tx).WithValue(std::string(database::kOuterTx), outer));
    auto done = handler(c);
    // Rolled back, and a failure the server answered (a store it could not
    // reach, say) is not kept either: a retry runs it again.
    if (!done || outer->failed || c.ClassifiedOutcome() == http::Outcome::Failed) return done;
    repository::StoredAnswer answer{std::move(hash), c.StatusCode(), c.ResponseBody()};
    auto kept = repo_->Store(c.Context(), **tx, caller->ID, route, key, answer);
    if (kept) kept = (*tx)->Commit(c.Context());
    if (!kept) {
        // Nothing of the request was kept: say so instead of its answer.
        return envelope::ServiceFailure(c, "store an idempotent answer", kept.error(), 500, kNotStored);
    }
    return {};
}

}  // namespace middleware
