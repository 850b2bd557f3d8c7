#pragma once

#include <memory>

#include "platform/base/error.h"
#include "platform/http/http.h"
#include "app/service/quiz_service.h"

namespace handlers {

// The quiz routes of the Mini App (list, read, submit, repeat check) and the
// staff routes that create, update and delete quizzes.
class QuizHandler {
public:
    explicit QuizHandler(std::shared_ptr<service::QuizService> quizService, service::GameRules rules = {})
        : quizService(std::move(quizService)), rules(rules) {}

    base::Result<void> GetAllQuizzes(http::Ctx& c);
    base::Result<void> GetQuizByID(http::Ctx& c);
    base::Result<void> SubmitQuiz(http::Ctx& c);
    base::Result<void> CanRepeat(http::Ctx& c);
    base::Result<void> CreateQuiz(http::Ctx& c);
    base::Result<void> UpdateQuiz(http::Ctx& c);
    base::Result<void> DeleteQuiz(http::Ctx& c);
    // Staff: every quiz, active or not.
    base::Result<void> ListAllQuizzes(http::Ctx& c);

private:
    std::shared_ptr<service::QuizService> quizService;
    service::GameRules rules;
};

std::shared_ptr<QuizHandler> NewQuizHandler(std::shared_ptr<service::QuizService> quizService,
                                            service::GameRules rules = {});

}  // namespace handlers
