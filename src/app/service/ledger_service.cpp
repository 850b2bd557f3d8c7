/*
 * Serves ledger reads straight from the ledger repository, holding no state beyond two shared
 * repositories. The staff read looks the user up first and then makes the same query as the plain
 * read.
 */
#include "app/service/ledger_service.h"

#include <utility>

namespace service {

namespace {

class ledgerService final : public LedgerService {
public:
    ledgerService(std::shared_ptr<repository::LedgerRepository> ledgerRepo,
                  std::shared_ptr<repository::UserRepository> userRepo)
        : ledgerRepo(std::move(ledgerRepo)), userRepo(std::move(userRepo)) {}

    // Makes no user look-up, so an id without a users row is not reported as an error here.
    base::Result<std::vector<models::LedgerEntry>> GetLedger(const base::Context& ctx, std::int64_t userID,
                                                             std::optional<std::int64_t> limit,
                                                             std::int64_t offset) override {
        return ledgerRepo->GetByUserID(ctx, userID, limit, offset);
    }

    // Any look-up failure, not just a missing row, ends the call before the ledger is read; the
    // error is passed on unwrapped.
    base::Result<std::vector<models::LedgerEntry>> GetUserLedger(const base::Context& ctx, std::int64_t userID,
                                                                 std::optional<std::int64_t> limit,
                                                                 std::int64_t offset) override {
        // A mistyped id reads as a missing user, not as an empty ledger.
        if (auto user = userRepo->GetByID(ctx, userID); !user) return base::Fail(std::move(user.error()));
        return ledgerRepo->GetByUserID(ctx, userID, limit, offset);
    }

private:
    std::shared_ptr<repository::LedgerRepository> ledgerRepo;
    std::shared_ptr<repository::UserRepository> userRepo;
};

}  // namespace

// Both repositories must be non-null, since the methods call through them directly.
std::shared_ptr<LedgerService> NewLedgerService(std::shared_ptr<repository::LedgerRepository> ledgerRepo,
                                                std::shared_ptr<repository::UserRepository> userRepo) {
    return std::make_shared<ledgerService>(std::move(ledgerRepo), std::move(userRepo));
}

}  // namespace service
