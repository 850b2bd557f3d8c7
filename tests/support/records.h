// Seeded records: the real repositories and services on a database (built
// by the composition root, as start-up builds them) and helpers that put
// rows in place or read them back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/models.h"
#include "app/wiring/wiring.h"
#include "platform/database/database.h"
#include "support/db.h"

namespace testsupport {

// One process's view of the database: its own pool and the object graph on
// it (no Redis: the QR service is built but never reached here).
struct Stack {
    std::string url;
    std::shared_ptr<database::Pool> db;
    wiring::Graph graph;
    std::shared_ptr<repository::QuizRepository> quizRepo;
    std::shared_ptr<repository::QuestionRepository> questionRepo;
    std::shared_ptr<repository::UserRepository> userRepo;
    std::shared_ptr<repository::QuizAttemptRepository> attemptRepo;
    std::shared_ptr<repository::RewardRepository> rewardRepo;
    std::shared_ptr<repository::PurchaseRepository> purchaseRepo;
    std::shared_ptr<service::QuizService> quizService;
    std::shared_ptr<service::QuestionService> questionService;
    std::shared_ptr<service::RewardService> rewardService;
    std::shared_ptr<service::UserService> userService;
};

// A pool of at most `maxConns` connections (0: the default) on the
// database at `url` and the graph on it; throws when it cannot connect.
Stack Open(const std::string& url, int maxConns = 0);

// A test on a fresh database with the graph on it.
class StackTest : public ::testing::Test {
protected:
    void SetUp() override;
    database::Pool& db() { return *s.db; }
    Stack s;
};

// A test on a fresh database with GetParam() graphs on independent pools of
// 16 connections: one ("one server process") or several ("processes sharing
// the database"). Request i goes through stack(i), the stacks in turn.
class StacksTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        url_ = FreshDatabase();
        for (int i = 0; i < GetParam(); ++i) stacks_.push_back(Open(url_, 16));
    }
    database::Pool& db() { return *stacks_[0].db; }
    Stack& stack(int i) { return stacks_[static_cast<std::size_t>(i) % stacks_.size()]; }
    std::string url_;
    std::vector<Stack> stacks_;
};

// A users row; the username is "user<id>".
void AddUser(database::Pool& db, std::int64_t id, std::int64_t balance = 0);
// A reward row put in directly (any stock, any flag); returns its id.
std::int64_t AddReward(database::Pool& db, const std::string& title, std::int64_t price, std::int64_t stock,
                       bool active = true);
std::int64_t Balance(database::Pool& db, std::int64_t user);
std::int64_t Stock(database::Pool& db, std::int64_t reward);
std::int64_t PurchaseCount(database::Pool& db);

// An option "o<id>".
models::Option Opt(std::int64_t id, bool correct);
models::UserAnswer Ans(std::int64_t questionID, std::vector<std::int64_t> ids);
// A stored quiz through the repositories; `questions` are stored with
// ascending order_index and read back into Questions.
models::Quiz MakeQuiz(Stack& s, std::int64_t reward, bool canRepeat, std::optional<std::int64_t> cooldown,
                      const std::vector<std::vector<models::Option>>& questions);

}  // namespace testsupport
