#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "app/models/models.h"
#include "app/repository/repository.h"

namespace repository {

class QuizAttemptRepository {
public:
    virtual ~QuizAttemptRepository() = default;
    // Joins the context's transaction; fills ID and CompletedAt.
    virtual base::Result<models::QuizAttempt> Create(const base::Context& ctx, models::QuizAttempt attempt) = 0;
    virtual base::Result<models::QuizAttempt> GetLatestByUserIDAndQuizID(const base::Context& ctx, std::int64_t userID,
                                                                         std::int64_t quizID) = 0;
    // Newest first; empty list when none.
    virtual base::Result<std::vector<models::QuizAttempt>> GetByUserID(const base::Context& ctx,
                                                                       std::int64_t userID) = 0;

    // The same reads without the answers document, which may be megabytes
    // per attempt: every column but `answers`, Answers left absent. For the
    // callers that never look at the answers (the repeat rule, the history).
    virtual base::Result<models::QuizAttempt> GetLatestByUserIDAndQuizIDWithoutAnswers(
        const base::Context& ctx, std::int64_t userID, std::int64_t quizID) = 0;
    virtual base::Result<std::vector<models::QuizAttempt>> GetByUserIDWithoutAnswers(const base::Context& ctx,
                                                                                     std::int64_t userID) = 0;
    // The attempts that earned stars (stars_earned above 0), without answers,
    // newest first (the later id first at the same time), within `page`.
    virtual base::Result<std::vector<models::QuizAttempt>> GetEarningByUserIDWithoutAnswers(
        const base::Context& ctx, std::int64_t userID, repository::Page page) = 0;

    // Serialises submissions of one user to one quiz: takes a transaction-scoped
    // advisory lock keyed on (user, quiz) on the context's transaction, waiting
    // while another transaction holds it. Held until that transaction ends, so it
    // works across server processes sharing the database. Fails without a
    // transaction in the context.
    virtual base::Result<void> LockUserQuiz(const base::Context& ctx, std::int64_t userID, std::int64_t quizID) = 0;
    // As GetLatestByUserIDAndQuizIDWithoutAnswers, but joins the context's
    // transaction, so that after LockUserQuiz it sees every attempt committed
    // before the lock was granted.
    virtual base::Result<models::QuizAttempt> GetLatestByUserIDAndQuizIDInTx(
        const base::Context& ctx, std::int64_t userID, std::int64_t quizID) = 0;
};

std::shared_ptr<QuizAttemptRepository> NewQuizAttemptRepository(DB db);

}  // namespace repository
