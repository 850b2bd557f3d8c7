/*
 * Turns question requests into calls on the question service and its results into HTTP answers.
 * Each method reads the path id first, then the JSON body if it takes one, and answers 400 before
 * the service is reached when either is bad. Errors with an answer of their own are picked out
 * next, and the rest go to ServiceFailure with 500.
 */
#include "app/handlers/question_handler.h"

#include <utility>

#include "app/envelope/envelope.h"
#include "app/service/text_limits.h"

namespace handlers {

using namespace envelope;

base::Result<void> QuestionHandler::CreateQuestion(http::Ctx& c) {
    auto quizID = http::ParseInt64Param(c.Params("quiz_id"));
    if (!quizID) return Failure(c, 400, "Invalid quiz ID");
    auto question = c.BodyParser<models::Question>();
    if (!question) return Failure(c, 400, "Cannot parse JSON");
    // The path names the quiz, whatever the body says.
    question->QuizID = *quizID;
    // The body is moved away here, so the answer below is built from the record the service
    // returns.
    auto created = questionService->CreateQuestion(c.Context(), std::move(*question));
    if (!created) {
        if (created.error().is(service::kOverLimit)) return Failure(c, 400, created.error().message);
        return ServiceFailure(c, "create question", created.error(), 500);
    }
    return Success(c, 201, "Question created successfully", *created);
}

base::Result<void> QuestionHandler::UpdateQuestion(http::Ctx& c) {
    auto id = http::ParseInt64Param(c.Params("id"));
    if (!id) return Failure(c, 400, "Invalid question ID");
    auto question = c.BodyParser<models::Question>();
    if (!question) return Failure(c, 400, "Cannot parse JSON");
    // The path id travels beside the body instead of being written into it, as CreateQuestion does
    // with the quiz ID.
    auto stored = questionService->UpdateQuestion(c.Context(), *id, std::move(*question));
    if (!stored) {
        // These tests must come before ServiceFailure, which would otherwise answer a caller's
        // mistake with 500.
        if (stored.error().is(service::kInvalidInput) || stored.error().is(service::kOverLimit))
            return Failure(c, 400, stored.error().message);
        if (base::IsNoRows(stored.error())) return Failure(c, 404, "Question not found");
        return ServiceFailure(c, "update question", stored.error(), 500, "Failed to update question");
    }
    return Success(c, 200, "Question updated successfully", *stored);
}

base::Result<void> QuestionHandler::DeleteQuestion(http::Ctx& c) {
    auto id = http::ParseInt64Param(c.Params("id"));
    if (!id) return Failure(c, 400, "Invalid question ID");
    if (auto r = questionService->DeleteQuestion(c.Context(), *id); !r) {
        // No rows means there was no such question, which is kept apart from a delete that failed.
        if (base::IsNoRows(r.error())) return Failure(c, 404, "Question not found");
        return ServiceFailure(c, "delete question", r.error(), 500, "Failed to delete question");
    }
    return Success(c, 200, "Question deleted successfully");
}

std::shared_ptr<QuestionHandler> NewQuestionHandler(std::shared_ptr<service::QuestionService> questionService) {
    return std::make_shared<QuestionHandler>(std::move(questionService));
}

}  // namespace handlers
