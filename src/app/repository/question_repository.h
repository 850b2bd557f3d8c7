#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "app/models/models.h"
#include "app/repository/repository.h"

namespace repository {

// A quiz's questions in order; also sent by the quiz read together with the quiz.
inline constexpr std::string_view kSelectQuestionsByQuiz =
    "SELECT id, quiz_id, text, type, options, order_index FROM questions WHERE quiz_id = $1 "
    "ORDER BY order_index ASC";

// Storage of questions; options travel as one jsonb document per row.
class QuestionRepository {
public:
    virtual ~QuestionRepository() = default;
    // Inside a transaction: locks the quiz's row against other creations of
    // its questions until the end of the transaction and returns how many
    // questions it has (0 for a quiz id with no quiz).
    virtual base::Result<std::int64_t> LockQuizQuestions(const base::Context& ctx, std::int64_t quizID) = 0;
    // Stores the question (in the context's transaction, if any) and fills its ID.
    virtual base::Result<models::Question> Create(const base::Context& ctx, models::Question question) = 0;
    // The quiz's questions in ascending order_index; an empty list when none.
    virtual base::Result<std::vector<models::Question>> GetByQuizID(const base::Context& ctx, std::int64_t quizID) = 0;
    // The no-rows error when missing.
    virtual base::Result<models::Question> GetByID(const base::Context& ctx, std::int64_t id) = 0;
    // Replaces text, type, options and order_index (the question stays in its
    // quiz) and returns the row as stored; the no-rows error when missing.
    virtual base::Result<models::Question> Update(const base::Context& ctx, std::int64_t id,
                                                  models::Question question) = 0;
    // True when a row was deleted.
    virtual base::Result<bool> Delete(const base::Context& ctx, std::int64_t id) = 0;
};

std::shared_ptr<QuestionRepository> NewQuestionRepository(DB db);

}  // namespace repository
