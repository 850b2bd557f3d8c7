#pragma once

#include <memory>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "app/models/models.h"
#include "app/repository/question_repository.h"

namespace service {

class QuestionService {
public:
    virtual ~QuestionService() = default;
    // Checks the question (text, at least two options, at least one correct,
    // a "single" question with one correct option) and stores it.
    virtual core::Result<models::Question> CreateQuestion(const core::Context& ctx, models::Question question) = 0;
};

std::shared_ptr<QuestionService> NewQuestionService(std::shared_ptr<repository::QuestionRepository> questionRepo);

}  // namespace service
