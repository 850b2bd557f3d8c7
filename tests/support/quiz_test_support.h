// Shared set-up of the quiz tests: a fresh database, the pool, the real
// repositories and services, and a few SQL helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/database/database.h"
#include "app/models/models.h"
#include "app/repository/question_repository.h"
#include "app/repository/quiz_attempt_repository.h"
#include "app/repository/quiz_repository.h"
#include "app/repository/user_repository.h"
#include "app/service/question_service.h"
#include "app/service/quiz_service.h"
#include "support/pg.h"

namespace quiztest {

// How much is filled depends on the function used: after OpenRepos the user repository and both
// services are still null, and only Open sets them.
struct Stack {
    std::string url;
    std::shared_ptr<database::Pool> db;
    std::shared_ptr<repository::QuizRepository> quizRepo;
    std::shared_ptr<repository::QuestionRepository> questionRepo;
    std::shared_ptr<repository::UserRepository> userRepo;
    std::shared_ptr<repository::QuizAttemptRepository> attemptRepo;
    std::shared_ptr<service::QuizService> quizService;
    std::shared_ptr<service::QuestionService> questionService;
};

// The pool and the three quiz repositories on the database at `url`.
inline Stack OpenRepos(const std::string& url) {
    Stack s;
    s.url = url;
    auto pool = database::Connect(url);
    // These helpers throw where a fixture would use ASSERT, because they return values. GoogleTest
    // reports the exception as a failure of the running test.
    if (!pool) throw std::runtime_error("connect: " + pool.error().message);
    s.db = *pool;
    s.quizRepo = repository::NewQuizRepository(s.db);
    s.questionRepo = repository::NewQuestionRepository(s.db);
    s.attemptRepo = repository::NewQuizAttemptRepository(s.db);
    return s;
}

// The whole quiz stack: repositories, the user repository and both services.
inline Stack Open(const std::string& url) {
    Stack s = OpenRepos(url);
    s.userRepo = repository::NewUserRepository(s.db);
    // The user repository has to be set before this line, since the service receives the pointer
    // as it is now and a later assignment to s.userRepo would not reach it.
    s.quizService = service::NewQuizService(s.db, s.quizRepo, s.questionRepo, s.userRepo, s.attemptRepo);
    s.questionService = service::NewQuestionService(s.questionRepo);
    return s;
}

// One value of a one-row, one-column query, as text ("" for NULL).
inline std::string Scalar(database::Pool& db, const std::string& sql) {
    auto rows = db.Query(core::Context{}, sql);
    if (!rows) throw std::runtime_error(sql + ": " + rows.error().message);
    // A missing row is an error, while a NULL in an existing row comes back as "", so the two
    // cases stay distinct.
    if (rows->Empty()) throw std::runtime_error(sql + ": no row");
    // Copied into a string of its own because the result set ends with this function.
    return std::string(rows->Text(0, 0));
}
// A NULL makes std::stoll throw, since "" holds no number; a sum over no rows therefore needs a
// COALESCE. A fraction is cut off: "12.5" gives 12.
inline std::int64_t Count(database::Pool& db, const std::string& sql) { return std::stoll(Scalar(db, sql)); }

inline void Exec(database::Pool& db, const std::string& sql) {
    auto r = db.Exec(core::Context{}, sql);
    if (!r) throw std::runtime_error(sql + ": " + r.error().message);
}

inline void AddUser(database::Pool& db, std::int64_t id, std::int64_t balance = 0) {
    Exec(db, "INSERT INTO users (telegram_id, stars_balance) VALUES (" + std::to_string(id) + ", " +
                 std::to_string(balance) + ")");
}
// An unknown user throws through Scalar and is never reported as a balance of 0.
inline std::int64_t Balance(database::Pool& db, std::int64_t id) {
    return Count(db, "SELECT stars_balance FROM users WHERE telegram_id = " + std::to_string(id));
}

// Opt(3, true) gives the option with id 3, text "o3" and the correct flag set.
inline models::Option Opt(std::int64_t id, bool correct) { return models::Option{id, "o" + std::to_string(id), correct}; }

// A stored quiz; `questions` are stored with ascending order_index.
inline models::Quiz MakeQuiz(Stack& s, std::int64_t reward, bool canRepeat, std::optional<std::int64_t> cooldown,
                             const std::vector<std::vector<models::Option>>& questions) {
    models::Quiz q;
    q.Title = "quiz";
    q.RewardStars = reward;
    q.CanRepeat = canRepeat;
    q.RepeatCooldownHours = cooldown;
    auto created = s.quizRepo->Create(core::Context{}, q);
    if (!created) throw std::runtime_error("create quiz: " + created.error().message);
    // Counts from 0 in the order given, so three questions get the indexes 0, 1 and 2.
    std::int64_t order = 0;
    for (const auto& opts : questions) {
        models::Question question;
        question.QuizID = created->ID;
        question.Text = "q";
        // Every question gets this type, even one with a single correct option.
        question.Type = models::QuestionTypeMultiple;
        question.Options = opts;
        question.OrderIndex = order++;
        auto r = s.questionRepo->Create(core::Context{}, question);
        if (!r) throw std::runtime_error("create question: " + r.error().message);
    }
    // Read back so that the returned quiz carries the questions as stored, with the ids that a
    // test needs for Ans.
    auto questionsRead = s.questionRepo->GetByQuizID(core::Context{}, created->ID);
    if (!questionsRead) throw std::runtime_error("read questions: " + questionsRead.error().message);
    created->Questions = std::move(*questionsRead);
    return *created;
}

// An empty list of ids stands for a question answered with no option chosen.
inline models::UserAnswer Ans(std::int64_t questionID, std::vector<std::int64_t> ids) {
    return models::UserAnswer{questionID, std::move(ids)};
}

}  // namespace quiztest
