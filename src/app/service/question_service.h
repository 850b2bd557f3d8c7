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
    // a "single" question with one correct option) and stores it; a question
    // beyond the stored bounds (text lengths, options, questions per quiz)
    // fails with the kind kOverLimit.
    virtual base::Result<models::Question> CreateQuestion(const base::Context& ctx, models::Question question) = 0;
    // Replaces the question's text, type, options and order (it stays in its
    // quiz) after the checks of CreateQuestion, which fail with the kind
    // kInvalidInput here (kOverLimit for the bounds); the no-rows error when the id has no question.
    virtual base::Result<models::Question> UpdateQuestion(const base::Context& ctx, std::int64_t id,
                                                          models::Question question) = 0;
    // The no-rows error when the id has no question. Stored attempts keep
    // their answers.
    virtual base::Result<void> DeleteQuestion(const base::Context& ctx, std::int64_t id) = 0;
};

std::shared_ptr<QuestionService> NewQuestionService(repository::DB db,
                                                    std::shared_ptr<repository::QuestionRepository> questionRepo);

}  // namespace service
