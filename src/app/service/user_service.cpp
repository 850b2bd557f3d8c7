#include "app/service/user_service.h"

#include <algorithm>
#include <utility>

namespace service {

namespace {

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

    core::Result<models::User> GetUserProfile(const core::Context& ctx, std::int64_t userID) override {
        return userRepo->GetByID(ctx, userID);
    }

    core::Result<std::vector<models::Purchase>> GetUserPurchases(const core::Context& ctx,
                                                                 std::int64_t userID) override {
        return purchaseRepo->GetByUserID(ctx, userID);
    }

    core::Result<std::vector<models::QuizAttempt>> GetUserAttempts(const core::Context& ctx,
                                                                   std::int64_t userID) override {
        return quizAttemptRepo->GetByUserIDWithoutAnswers(ctx, userID);
    }

    core::Result<fields::List<models::Transaction>> GetUserTransactions(const core::Context& ctx,
                                                                        std::int64_t userID) override {
        TRY_ASSIGN(auto purchases, purchaseRepo->GetByUserID(ctx, userID));
        std::vector<models::Transaction> history;
        for (const auto& p : purchases)
            history.push_back(models::Transaction{models::TransactionSpent, p.StarsSpent, kPurchaseDescription,
                                                  p.PurchasedAt});

        // The answers are not part of the history: never read them.
        TRY_ASSIGN(auto attempts, quizAttemptRepo->GetByUserIDWithoutAnswers(ctx, userID));
        for (const auto& a : attempts) {
            if (a.StarsEarned <= 0) continue;  // nothing was credited
            history.push_back(models::Transaction{models::TransactionEarned, a.StarsEarned, kQuizRewardDescription,
                                                  a.CompletedAt});
        }

        if (history.empty()) return fields::List<models::Transaction>{};
        std::sort(history.begin(), history.end(),
                  [](const models::Transaction& a, const models::Transaction& b) { return b.CreatedAt < a.CreatedAt; });
        return fields::List<models::Transaction>{std::move(history)};
    }

    core::Result<void> EnsureUser(const core::Context& ctx, const models::User& user) override {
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
