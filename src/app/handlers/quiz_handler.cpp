/*
 * Answers quiz requests by checking the path, body and caller, then calling the quiz service and
 * mapping its result to a status. Reading a single quiz also applies the game rules, which can
 * hide an inactive quiz, or the correct answers, from callers who are not staff. Submitting and
 * the repeat check act for the Telegram user stored on the request, so the auth middleware has to
 * run before them. The methods that create, update, delete or list all quizzes do no role check
 * themselves.
 */
#include "app/handlers/quiz_handler.h"

#include <utility>

#include "app/envelope/envelope.h"
#include "app/service/text_limits.h"
#include "app/middleware/auth.h"
#include "app/middleware/rbac.h"

namespace handlers {

using namespace envelope;

base::Result<void> QuizHandler::GetAllQuizzes(http::Ctx& c) {
    auto quizzes = quizService->ListActiveQuizzes(c.Context());
    if (!quizzes) return ServiceFailure(c, "retrieve quizzes", quizzes.error(), 500, "Failed to retrieve quizzes");
    // The list is moved into the answer, so `quizzes` must not be read after this.
    return SuccessList(c, 200, "Quizzes retrieved successfully", std::move(*quizzes));
}

base::Result<void> QuizHandler::GetQuizByID(http::Ctx& c) {
    auto id = http::ParseInt64Param(c.Params("id"));
    if (!id) return Failure(c, 400, "Invalid quiz ID");
    auto quiz = quizService->GetQuizByID(c.Context(), *id);
    if (!quiz) {
        if (base::IsNoRows(quiz.error())) return Failure(c, 404, "Quiz not found");
        return ServiceFailure(c, "get quiz by ID", quiz.error(), 500, "Failed to retrieve quiz");
    }
    // The caller's role matters only under the game rules; it is looked up
    // once, and only when one of them applies to this quiz.
    const bool hiddenQuiz = rules.playableQuizzesOnly && !quiz->IsActive;
    // The && stops before IsStaff when neither rule applies: with only playableQuizzesOnly set, an
    // active quiz skips the lookup and an inactive one makes it. False can therefore also mean
    // "not looked up", which the two tests below allow for, as each repeats a condition that
    // forces the lookup.
    const bool staff = (hiddenQuiz || rules.hideCorrectAnswers) && middleware::IsStaff(c);
    // Same status and text as for a quiz that does not exist, so the answer does not reveal a
    // hidden one.
    if (hiddenQuiz && !staff) return Failure(c, 404, "Quiz not found");
    if (rules.hideCorrectAnswers && !staff)
        return Success(c, 200, "Quiz retrieved successfully", service::QuizWithoutCorrectFlags(*quiz));
    return Success(c, 200, "Quiz retrieved successfully", *quiz);
}

base::Result<void> QuizHandler::SubmitQuiz(http::Ctx& c) {
    auto id = http::ParseInt64Param(c.Params("id"));
    if (!id) return Failure(c, 400, "Invalid quiz ID");
    auto submission = c.BodyParser<models::SubmissionRequest>();
    if (!submission) return Failure(c, 400, "Cannot parse submission JSON");
    // The body is parsed before the caller is read, so a malformed submission gets 400 even when
    // no user is present.
    auto user = middleware::GetTelegramUser(c);
    if (!user) return Failure(c, 401, "User not authenticated");
    // The attempt is booked on the stored caller's ID, which is passed separately from the
    // submission.
    auto attempt = quizService->SubmitQuiz(c.Context(), user->ID, *id, std::move(*submission));
    if (!attempt) {
        // A submission out of proportion to the quiz, or to a quiz switched
        // off, is the request's fault, not a failure to log.
        if (attempt.error().is(service::kInvalidSubmission)) return Failure(c, 400, attempt.error().message);
        // This answer has a fixed text, while the line above forwards the service's own message.
        if (attempt.error().is(service::kQuizNotActive)) return Failure(c, 400, "quiz is not active");
        return ServiceFailure(c, "submit quiz", attempt.error(), 500);
    }
    return Success(c, 200, "Quiz submitted successfully", *attempt);
}

base::Result<void> QuizHandler::CanRepeat(http::Ctx& c) {
    auto id = http::ParseInt64Param(c.Params("id"));
    if (!id) return Failure(c, 400, "Invalid quiz ID");
    auto user = middleware::GetTelegramUser(c);
    if (!user) return Failure(c, 401, "User not authenticated");
    // The answer depends on both the user and the quiz. No error is singled out here, so a failed
    // check goes to ServiceFailure whatever its cause.
    auto answer = quizService->CanUserRepeatQuiz(c.Context(), user->ID, *id);
    if (!answer)
        return ServiceFailure(c, "check if quiz can be repeated", answer.error(), 500, "Failed to check quiz status");
    return Success(c, 200, "Quiz status retrieved successfully", *answer);
}

base::Result<void> QuizHandler::CreateQuiz(http::Ctx& c) {
    auto quiz = c.BodyParser<models::Quiz>();
    if (!quiz) return Failure(c, 400, "Cannot parse JSON");
    auto created = quizService->CreateQuiz(c.Context(), std::move(*quiz));
    if (!created) {
        if (created.error().is(service::kOverLimit)) return Failure(c, 400, created.error().message);
        return ServiceFailure(c, "create quiz", created.error(), 500, "Failed to create quiz");
    }
    return Success(c, 201, "Quiz created successfully", *created);
}

base::Result<void> QuizHandler::UpdateQuiz(http::Ctx& c) {
    auto id = http::ParseInt64Param(c.Params("id"));
    if (!id) return Failure(c, 400, "Invalid quiz ID");
    auto quiz = c.BodyParser<models::Quiz>();
    if (!quiz) return Failure(c, 400, "Cannot parse JSON");
    // The path id is handed over separately from the body, which is moved and must not be used
    // afterwards.
    auto updated = quizService->UpdateQuiz(c.Context(), *id, std::move(*quiz));
    if (!updated) {
        if (updated.error().is(service::kOverLimit)) return Failure(c, 400, updated.error().message);
        return ServiceFailure(c, "update quiz", updated.error(), 500);
    }
    return Success(c, 200, "Quiz updated successfully", *updated);
}

base::Result<void> QuizHandler::DeleteQuiz(http::Ctx& c) {
    auto id = http::ParseInt64Param(c.Params("id"));
    if (!id) return Failure(c, 400, "Invalid quiz ID");
    if (auto r = quizService->DeleteQuiz(c.Context(), *id); !r) return ServiceFailure(c, "delete quiz", r.error(), 500);
    return Success(c, 200, "Quiz deleted successfully");
}

base::Result<void> QuizHandler::ListAllQuizzes(http::Ctx& c) {
    auto quizzes = quizService->ListAllQuizzes(c.Context());
    if (!quizzes) return ServiceFailure(c, "list all quizzes", quizzes.error(), 500, "Failed to retrieve quizzes");
    return Success(c, 200, "Quizzes retrieved successfully", *quizzes);
}

std::shared_ptr<QuizHandler> NewQuizHandler(std::shared_ptr<service::QuizService> quizService,
                                            service::GameRules rules) {
    // The handler keeps its own copy of the rules, fixed for its lifetime.
    return std::make_shared<QuizHandler>(std::move(quizService), rules);
}

}  // namespace handlers
