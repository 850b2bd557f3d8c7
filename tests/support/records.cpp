/*
 * Opens a connection pool on a test database, builds the application's object graph over it and
 * seeds rows for tests. Open copies the graph's shared pointers into the Stack, so a shortcut such
 * as quizRepo and the graph refer to the same object. The row helpers run plain SQL past that
 * graph, while MakeQuiz stores its records through the repositories. Open and MakeQuiz throw a
 * runtime_error that names the failed step, so a caller has no result to check.
 */
#include "support/records.h"

#include <stdexcept>

#include "support/db.h"

namespace testsupport {

Stack Open(const std::string& url, int maxConns) {
    Stack s;
    s.url = url;
    auto pool = database::Connect(url, database::PoolOptions{maxConns});
    if (!pool) throw std::runtime_error("connect: " + pool.error().message);
    s.db = *pool;
    s.graph = wiring::Build(s.db, nullptr, config::Config{});
    // These refer into s.graph, so they must come after Build has filled it.
    const auto& r = s.graph.repositories;
    const auto& v = s.graph.services;
    s.quizRepo = r.quiz;
    s.questionRepo = r.question;
    s.userRepo = r.user;
    s.attemptRepo = r.quizAttempt;
    s.rewardRepo = r.reward;
    s.purchaseRepo = r.purchase;
    s.quizService = v.quiz;
    s.questionService = v.question;
    s.rewardService = v.reward;
    s.userService = v.user;
    return s;
}

// gtest calls SetUp on a new fixture for each test, so no rows carry over between tests.
void StackTest::SetUp() { s = Open(FreshDatabase()); }

void AddUser(database::Pool& db, std::int64_t id, std::int64_t balance) {
    Exec(db, "INSERT INTO users (telegram_id, username, first_name, stars_balance) VALUES (" + std::to_string(id) +
                 ", 'user" + std::to_string(id) + "', 'Name', " + std::to_string(balance) + ")");
}

// Plain SQL skips the reward service and whatever it checks; RETURNING id makes the INSERT yield a
// row for Int to read.
std::int64_t AddReward(database::Pool& db, const std::string& title, std::int64_t price, std::int64_t stock,
                       bool active) {
    return Int(db, "INSERT INTO rewards (title, price_stars, delivery_type, stock, is_active, created_by) VALUES ('" +
                       title + "', " + std::to_string(price) + ", 'digital', " + std::to_string(stock) + ", " +
                       (active ? "true" : "false") + ", 42) RETURNING id");
}

std::int64_t Balance(database::Pool& db, std::int64_t user) {
    return Int(db, "SELECT stars_balance FROM users WHERE telegram_id = " + std::to_string(user));
}
std::int64_t Stock(database::Pool& db, std::int64_t reward) {
    return Int(db, "SELECT stock FROM rewards WHERE id = " + std::to_string(reward));
}
std::int64_t PurchaseCount(database::Pool& db) { return Int(db, "SELECT count(*) FROM purchases"); }

// Opt(3, true) gives id 3 and text "o3", marked correct.
models::Option Opt(std::int64_t id, bool correct) { return models::Option{id, "o" + std::to_string(id), correct}; }

models::UserAnswer Ans(std::int64_t questionID, std::vector<std::int64_t> ids) {
    return models::UserAnswer{questionID, std::move(ids)};
}

models::Quiz MakeQuiz(Stack& s, std::int64_t reward, bool canRepeat, std::optional<std::int64_t> cooldown,
                      const std::vector<std::vector<models::Option>>& questions) {
    models::Quiz q;
    q.Title = "quiz";
    q.RewardStars = reward;
    q.CanRepeat = canRepeat;
    q.RepeatCooldownHours = cooldown;
    auto created = s.quizRepo->Create(base::Context{}, q);
    if (!created) throw std::runtime_error("create quiz: " + created.error().message);
    std::int64_t order = 0;
    for (const auto& opts : questions) {
        models::Question question;
        question.QuizID = created->ID;
        question.Text = "q";
        question.Type = models::QuestionTypeMultiple;
        question.Options = opts;
        // Numbers the questions 0, 1, 2 in the order given.
        question.OrderIndex = order++;
        auto r = s.questionRepo->Create(base::Context{}, question);
        if (!r) throw std::runtime_error("create question: " + r.error().message);
    }
    // The result of each question's Create is only checked for failure, so this read is what
    // brings the stored questions into the returned quiz.
    auto questionsRead = s.questionRepo->GetByQuizID(base::Context{}, created->ID);
    if (!questionsRead) throw std::runtime_error("read questions: " + questionsRead.error().message);
    created->Questions = std::move(*questionsRead);
    return *created;
}

}  // namespace testsupport
