#include "app/handlers/question_handler.h"

#include <utility>

#include "app/envelope/envelope.h"

namespace handlers {

core::Result<void> QuestionHandler::CreateQuestion(http::Ctx& c) {
    auto quizID = http::ParseInt64Param(c.Params("quiz_id"));
    if (!quizID) return Failure(c, 400, "Invalid quiz ID");
    auto question = c.BodyParser<models::Question>();
    if (!question) return Failure(c, 400, "Cannot parse JSON");
    // The path names the quiz, whatever the body says.
    question->QuizID = *quizID;
    auto created = questionService->CreateQuestion(c.Context(), std::move(*question));
    if (!created) {
        LogFailure("create question", created.error());
        return Failure(c, 500, created.error().message);
    }
    return Success(c, 201, "Question created successfully", *created);
}

std::shared_ptr<QuestionHandler> NewQuestionHandler(std::shared_ptr<service::QuestionService> questionService) {
    return std::make_shared<QuestionHandler>(std::move(questionService));
}

}  // namespace handlers
