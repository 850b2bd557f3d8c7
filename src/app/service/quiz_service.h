#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "app/models/limits.h"
#include "app/models/models.h"
#include "app/service/game_rules.h"
#include "app/repository/question_repository.h"
#include "app/repository/quiz_attempt_repository.h"
#include "app/repository/quiz_repository.h"
#include "app/repository/user_repository.h"

namespace service {

// The kind of a submission refused for its size: the request's fault, not a failure.
inline constexpr const char* kInvalidSubmission = "invalid_submission";

// The largest submission body: twice the longest compact submission the
// largest stored quiz allows (models/limits.h), for spacing and
// indentation, and 1 KiB more (191,456 bytes).
inline constexpr std::size_t kMaxSubmissionBodyBytes = 2 * models::kMaxSubmissionJSONBytes + 1024;

class QuizService {
public:
    virtual ~QuizService() = default;
    virtual base::Result<models::CanRepeatResponse> CanUserRepeatQuiz(const base::Context& ctx, std::int64_t userID,
                                                                      std::int64_t quizID) = 0;
    virtual base::Result<models::Quiz> CreateQuiz(const base::Context& ctx, models::Quiz quiz) = 0;
    virtual base::Result<void> DeleteQuiz(const base::Context& ctx, std::int64_t id) = 0;
    // The quiz with its questions (ascending order_index); the no-rows error unchanged when missing.
    virtual base::Result<models::Quiz> GetQuizByID(const base::Context& ctx, std::int64_t id) = 0;
    virtual base::Result<std::vector<models::Quiz>> ListActiveQuizzes(const base::Context& ctx) = 0;
    // Every quiz, active or not, newest first, without questions.
    virtual base::Result<std::vector<models::Quiz>> ListAllQuizzes(const base::Context& ctx) = 0;
    virtual base::Result<models::QuizAttempt> SubmitQuiz(const base::Context& ctx, std::int64_t userID,
                                                         std::int64_t quizID, models::SubmissionRequest submission) = 0;
    virtual base::Result<models::Quiz> UpdateQuiz(const base::Context& ctx, std::int64_t id, models::Quiz quiz) = 0;
};

// Leaving out rules passes a GameRules built from its own defaults.
std::shared_ptr<QuizService> NewQuizService(repository::DB db, std::shared_ptr<repository::QuizRepository> quizRepo,
                                            std::shared_ptr<repository::QuestionRepository> questionRepo,
                                            std::shared_ptr<repository::UserRepository> userRepo,
                                            std::shared_ptr<repository::QuizAttemptRepository> quizAttemptRepo,
                                            GameRules rules = {});

}  // namespace service
