#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "app/models/models.h"
#include "app/repository/repository.h"

namespace repository {

// Storage of quizzes. Reads and writes run on the pool; Delete opens a
// transaction of its own. Driver errors are returned unchanged.
class QuizRepository {
public:
    virtual ~QuizRepository() = default;
    // Active quizzes, newest first; an empty list when none.
    virtual base::Result<std::vector<models::Quiz>> GetAllActive(const base::Context& ctx) = 0;
    // Every quiz, active or not, newest first, without questions; an empty list when none.
    virtual base::Result<std::vector<models::Quiz>> GetAll(const base::Context& ctx) = 0;
    // Stores the quiz (is_active takes the column default) and fills ID, IsActive, CreatedAt.
    virtual base::Result<models::Quiz> Create(const base::Context& ctx, models::Quiz quiz) = 0;
    // The quiz whether active or not; the no-rows error when missing.
    virtual base::Result<models::Quiz> GetByID(const base::Context& ctx, std::int64_t id) = 0;
    // The same with its questions in order, both statements sent at once (one
    // round trip in a request's coroutine); the quiz's error comes first.
    virtual base::Result<models::Quiz> GetWithQuestions(const base::Context& ctx, std::int64_t id) = 0;
    // Replaces the nine editable columns; the stored row, without questions.
    virtual base::Result<models::Quiz> Update(const base::Context& ctx, std::int64_t id, models::Quiz quiz) = 0;
    // Deletes the quiz's questions, then the quiz, in one transaction.
    virtual base::Result<void> Delete(const base::Context& ctx, std::int64_t id) = 0;
};

std::shared_ptr<QuizRepository> NewQuizRepository(DB db);

}  // namespace repository
