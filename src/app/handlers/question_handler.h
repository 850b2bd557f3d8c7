/*
 * Declares the handler that passes question requests on to a question service it co-owns.
 */
#pragma once

#include <memory>

#include "platform/base/error.h"
#include "platform/http/http.h"
#include "app/service/game_rules.h"
#include "app/service/question_service.h"

namespace handlers {

// The staff route that adds a question to a quiz.
class QuestionHandler {
public:
    explicit QuestionHandler(std::shared_ptr<service::QuestionService> questionService)
        : questionService(std::move(questionService)) {}

    // Takes "quiz_id" from the path, while the two methods below take the question's own "id".
    base::Result<void> CreateQuestion(http::Ctx& c);
    base::Result<void> UpdateQuestion(http::Ctx& c);
    base::Result<void> DeleteQuestion(http::Ctx& c);

private:
    // Used without a null check, so it must be set at construction.
    std::shared_ptr<service::QuestionService> questionService;
};

std::shared_ptr<QuestionHandler> NewQuestionHandler(std::shared_ptr<service::QuestionService> questionService);

}  // namespace handlers
