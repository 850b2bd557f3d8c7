#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "app/models/models.h"
#include "app/repository/repository.h"

namespace repository {

// Storage of questions; options travel as one jsonb document per row.
class QuestionRepository {
public:
    virtual ~QuestionRepository() = default;
    // Stores the question and fills its ID.
    virtual core::Result<models::Question> Create(const core::Context& ctx, models::Question question) = 0;
    // The quiz's questions in ascending order_index; an empty list when none.
    virtual core::Result<std::vector<models::Question>> GetByQuizID(const core::Context& ctx,
                                                                    std::int64_t quizID) = 0;
};

std::shared_ptr<QuestionRepository> NewQuestionRepository(DB db);

}  // namespace repository
