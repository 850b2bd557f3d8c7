/*
 * Implements the staff operations: role lookup, star grants, operator accounts and the analytics
 * counters. Most methods check their input or the current row and then hand over to a repository,
 * turning a refused case into a typed error. Analytics is different: it takes its SQL from a
 * table, runs it in one transaction from the user repository's pool, and may first wait for one of
 * a limited number of slots.
 */
#include "app/service/admin_service.h"

#include "platform/base/slots.h"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace service {

namespace {

// One analytics figure: the field of models::Analytics to fill, the statement that yields it, and
// the error text used when that statement fails. The pointer to member lets a single loop fill
// differently named fields.
struct analyticsQuery {
    std::int64_t models::Analytics::*counter;
    std::string_view sql;
    std::string_view failure;
};

// Each statement must return one row with one non-null integer, because GetAnalytics scans it into
// an int64. That is why the sums have COALESCE: SUM over an empty table is NULL, whereas COUNT
// already gives 0. A new figure needs an entry here and a larger array size.
constexpr std::array<analyticsQuery, 10> kAnalyticsQueries{{
    {&models::Analytics::TotalUsers, "SELECT COUNT(*) FROM users", "failed to get total users"},
    {&models::Analytics::TotalQuizzes, "SELECT COUNT(*) FROM quizzes", "failed to get total quizzes"},
    {&models::Analytics::ActiveQuizzes, "SELECT COUNT(*) FROM quizzes WHERE is_active = true",
     "failed to get active quizzes"},
    {&models::Analytics::TotalRewards, "SELECT COUNT(*) FROM rewards", "failed to get total rewards"},
    {&models::Analytics::ActiveRewards, "SELECT COUNT(*) FROM rewards WHERE is_active = true",
     "failed to get active rewards"},
    {&models::Analytics::TotalAttempts, "SELECT COUNT(*) FROM quiz_attempts", "failed to get total quiz attempts"},
    {&models::Analytics::TotalPurchases, "SELECT COUNT(*) FROM purchases", "failed to get total purchases"},
    {&models::Analytics::TotalQRScans, "SELECT COUNT(*) FROM qr_scans", "failed to get total QR scans"},
    {&models::Analytics::StarsDistributed, "SELECT COALESCE(SUM(stars_earned), 0) FROM quiz_attempts",
     "failed to get stars distributed"},
    {&models::Analytics::StarsSpent, "SELECT COALESCE(SUM(stars_spent), 0) FROM purchases",
     "failed to get stars spent"},
}};

class adminService final : public AdminService {
public:
    adminService(std::shared_ptr<repository::UserRepository> userRepo,
                 std::shared_ptr<repository::AdminRepository> adminRepo, AnalyticsLimits analytics)
        : userRepo(std::move(userRepo)), adminRepo(std::move(adminRepo)), analytics(analytics) {
        // Without a positive slot count the pointer stays null, which GetAnalytics takes as no
        // limit.
        if (analytics.slots > 0) analyticsSlots = std::make_unique<base::Slots>(analytics.slots);
    }

    base::Result<types::UserRole> GetUserRole(const base::Context& ctx, std::int64_t userID) override {
        return adminRepo->GetUserRole(ctx, userID);
    }

    base::Result<void> GrantStars(const base::Context& ctx, std::int64_t userID, std::int64_t amount,
                                  const models::StarsChange& change) override {
        // Only zero is refused; a negative amount passes and lowers the balance.
        if (amount == 0) return base::Fail(base::Refused("amount cannot be zero"));
        TRY_ASSIGN(auto touched, userRepo->UpdateStarsBalance(ctx, userID, amount, change));
        // A grant to an id without a users row would credit nothing; it must not report success.
        if (touched == 0) return base::Fail(base::NotFound("user not found"));
        return {};
    }

    base::Result<void> CreateOperator(const base::Context& ctx, std::int64_t telegramID,
                                      const std::string& name) override {
        // The lookup covers both roles, so an existing admin is reported as a conflict as well and
        // is not turned into an operator.
        TRY_ASSIGN(auto existing, adminRepo->GetByTelegramID(ctx, telegramID), "failed to check existing admin");
        if (existing) return base::Fail(base::Conflict("user is already an admin or operator"));
        models::Admin admin;
        admin.TelegramID = telegramID;
        admin.Role = models::AdminRoleOperator;
        admin.Name = name;
        return adminRepo->Create(ctx, admin);
    }

    base::Result<void> DeleteOperator(const base::Context& ctx, std::int64_t telegramID) override {
        TRY_ASSIGN(auto existing, adminRepo->GetByTelegramID(ctx, telegramID), "failed to check existing admin");
        if (!existing) return base::Fail(base::NotFound("operator not found"));
        // Keeps this operation from removing admins: only a row with the operator role gets as far
        // as Delete.
        if (existing->Role != models::AdminRoleOperator) return base::Fail(base::Refused("user is not an operator"));
        return adminRepo->Delete(ctx, telegramID);
    }

    base::Result<std::vector<models::Admin>> ListOperators(const base::Context& ctx) override {
        return adminRepo->GetAll(ctx);
    }

    base::Result<models::Analytics> GetAnalytics(const base::Context& ctx) override {
        // Only a part of the pool counts at once; the rest stays for the game.
        auto slot = analyticsSlots ? analyticsSlots->Acquire(analytics.wait) : std::optional<base::Slots::Held>{};
        // An empty slot means two things: no limit is configured, or the wait ran out. Only the
        // second is an error, hence the test of analyticsSlots as well.
        if (analyticsSlots && !slot)
            return base::Fail("no analytics slot came free: all " + std::to_string(analytics.slots) +
                              " stayed busy for " + std::to_string(analytics.wait.count()) + " ms");
        // Opened after the slot is held, so a request still waiting for its turn has no
        // transaction open. Locals are destroyed in reverse order, so on return the guard rolls
        // back first and the slot is released last.
        TRY_ASSIGN(auto tx, userRepo->GetDB()->Begin(ctx), "failed to begin transaction");
        // Read only: the transaction is always rolled back, its result ignored.
        database::RollbackOnExit guard(*tx, ctx);

        models::Analytics out;
        for (const auto& q : kAnalyticsQueries) {
            // For the first entry this scans the count of users into out.TotalUsers. The first
            // failing statement ends the call with its own message, so a partly filled result is
            // not returned.
            TRY(tx->QueryRow(ctx, q.sql).Scan(out.*(q.counter)), q.failure);
        }
        return out;
    }

private:
    std::shared_ptr<repository::UserRepository> userRepo;
    std::shared_ptr<repository::AdminRepository> adminRepo;
    // Kept beside the slots because GetAnalytics needs the wait time for Acquire and both numbers
    // for its error message.
    AnalyticsLimits analytics;
    std::unique_ptr<base::Slots> analyticsSlots;
};

}  // namespace

std::shared_ptr<AdminService> NewAdminService(std::shared_ptr<repository::UserRepository> userRepo,
                                              std::shared_ptr<repository::AdminRepository> adminRepo,
                                              AnalyticsLimits analytics) {
    return std::make_shared<adminService>(std::move(userRepo), std::move(adminRepo), analytics);
}

}  // namespace service
