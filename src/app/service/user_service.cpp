/*
 * Answers what a user asks about their own account from the user, purchase and quiz attempt
 * repositories. Most calls pass straight through to one repository and return its result
 * unchanged. The stars history is the exception: it is put together in memory from purchases and
 * earning attempts, sorted by time and then cut to the requested page. The service keeps no state
 * besides its repositories.
 */
#include "app/service/user_service.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace service {

namespace {

// Each purchase entry of the history carries this same text; the title of the reward is not looked
// up.
constexpr const char* kPurchaseDescription = "Покупка приза";
constexpr const char* kQuizRewardDescription = "Награда за викторину";

class userService final : public UserService {
public:
    userService(std::shared_ptr<repository::UserRepository> userRepo,
                std::shared_ptr<repository::PurchaseRepository> purchaseRepo,
                std::shared_ptr<repository::QuizAttemptRepository> quizAttemptRepo)
        : userRepo(std::move(userRepo)),
          purchaseRepo(std::move(purchaseRepo)),
          quizAttemptRepo(std::move(quizAttemptRepo)) {}

    base::Result<models::User> GetUserProfile(const base::Context& ctx, std::int64_t userID) override {
        return userRepo->GetByID(ctx, userID);
    }

    base::Result<std::vector<models::Purchase>> GetUserPurchases(const base::Context& ctx, std::int64_t userID,
                                                                 repository::Page page) override {
        return purchaseRepo->GetByUserID(ctx, userID, page);
    }

    base::Result<std::vector<models::QuizAttempt>> GetUserAttempts(const base::Context& ctx,
                                                                   std::int64_t userID) override {
        return quizAttemptRepo->GetByUserIDWithoutAnswers(ctx, userID);
    }

    // With Offset 2 and Limit 3, up to 5 purchases and 5 attempts are read and merged, the 2
    // newest entries dropped and the next 3 returned. Both parts are read to that depth because
    // either may fill the whole page. If one read fails, its error is returned and no partial
    // history.
    base::Result<fields::List<models::Transaction>> GetUserTransactions(const base::Context& ctx,
                                                                        std::int64_t userID,
                                                                        repository::Page page) override {
        // The first Offset + Limit entries of the merged list are among the
        // first Offset + Limit of each part.
        repository::Page head;
        // The sum is formed only when it fits in 64 bits; otherwise, or without a Limit, head
        // keeps its default. The offset is not passed on, since skipping inside one part could
        // lose entries of the merged page.
        if (page.Limit && page.Offset <= std::numeric_limits<std::int64_t>::max() - *page.Limit)
            head.Limit = page.Offset + *page.Limit;
        TRY_ASSIGN(auto purchases, purchaseRepo->GetByUserID(ctx, userID, head));
        std::vector<models::Transaction> history;
        for (const auto& p : purchases)
            history.push_back(models::Transaction{models::TransactionSpent, p.StarsSpent, kPurchaseDescription,
                                                  p.PurchasedAt});

        // The answers are not part of the history: never read them.
        TRY_ASSIGN(auto attempts, quizAttemptRepo->GetEarningByUserIDWithoutAnswers(ctx, userID, head));
        for (const auto& a : attempts)
            history.push_back(models::Transaction{models::TransactionEarned, a.StarsEarned, kQuizRewardDescription,
                                                  a.CompletedAt});

        // Purchases were pushed first and a stable sort keeps that order at equal times, which
        // std::sort would not promise.
        std::stable_sort(history.begin(), history.end(), [](const models::Transaction& a, const models::Transaction& b) {
            return b.CreatedAt < a.CreatedAt;
        });
        // Clamped so that the erase stays within the list: Offset 10 on 4 entries skips 4 and
        // leaves an empty page.
        const auto skip = std::min<std::size_t>(history.size(), static_cast<std::size_t>(page.Offset));
        history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(skip));
        if (page.Limit && history.size() > static_cast<std::size_t>(*page.Limit))
            history.resize(static_cast<std::size_t>(*page.Limit));
        // An empty page becomes the absent list, not a present list without elements.
        if (history.empty()) return fields::List<models::Transaction>{};
        return fields::List<models::Transaction>{std::move(history)};
    }

    base::Result<void> EnsureUser(const base::Context& ctx, const models::User& user) override {
        return userRepo->CreateIfMissing(ctx, user);
    }

private:
    std::shared_ptr<repository::UserRepository> userRepo;
    std::shared_ptr<repository::PurchaseRepository> purchaseRepo;
    std::shared_ptr<repository::QuizAttemptRepository> quizAttemptRepo;
};

}  // namespace

std::shared_ptr<UserService> NewUserService(std::shared_ptr<repository::UserRepository> userRepo,
                                            std::shared_ptr<repository::PurchaseRepository> purchaseRepo,
                                            std::shared_ptr<repository::QuizAttemptRepository> quizAttemptRepo) {
    return std::make_shared<userService>(std::move(userRepo), std::move(purchaseRepo), std::move(quizAttemptRepo));
}

}  // namespace service
