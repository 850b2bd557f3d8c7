// Shared set-up of the shop tests: a fresh database, the real repositories
// and services on it, and SQL helpers to arrange and inspect rows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/database/database.h"
#include "app/models/models.h"
#include "app/repository/purchase_repository.h"
#include "app/repository/quiz_attempt_repository.h"
#include "app/repository/reward_repository.h"
#include "app/repository/user_repository.h"
#include "app/service/reward_service.h"
#include "app/service/user_service.h"
#include "support/pg.h"

namespace shoptest {

// One process's view of the database: its own pool and everything built on it.
struct Stack {
    std::shared_ptr<database::Pool> db;
    std::shared_ptr<repository::RewardRepository> rewardRepo;
    std::shared_ptr<repository::PurchaseRepository> purchaseRepo;
    std::shared_ptr<repository::UserRepository> userRepo;
    std::shared_ptr<repository::QuizAttemptRepository> attemptRepo;
    std::shared_ptr<service::RewardService> rewardService;
    std::shared_ptr<service::UserService> userService;
};

inline Stack Open(const std::string& url, int maxConns = 0) {
    Stack s;
    auto pool = database::Connect(url, database::PoolOptions{maxConns});
    if (!pool) throw std::runtime_error("connect: " + pool.error().message);
    s.db = *pool;
    s.rewardRepo = repository::NewRewardRepository(s.db);
    s.purchaseRepo = repository::NewPurchaseRepository(s.db);
    s.userRepo = repository::NewUserRepository(s.db);
    s.attemptRepo = repository::NewQuizAttemptRepository(s.db);
    s.rewardService = service::NewRewardService(s.db, s.rewardRepo, s.userRepo, s.purchaseRepo);
    s.userService = service::NewUserService(s.userRepo, s.purchaseRepo, s.attemptRepo);
    return s;
}

// One value of a one-row, one-column query as text ("" for NULL or no row).
inline std::string Scalar(database::Pool& db, const std::string& sql) {
    auto rows = db.Query(core::Context{}, sql);
    if (!rows) throw std::runtime_error(sql + ": " + rows.error().message);
    if (rows->Empty() || rows->IsNull(0, 0)) return "";
    return std::string(rows->Text(0, 0));
}

inline std::int64_t Int(database::Pool& db, const std::string& sql) { return std::stoll(Scalar(db, sql)); }

inline void Exec(database::Pool& db, const std::string& sql) {
    auto r = db.Query(core::Context{}, sql);
    if (!r) throw std::runtime_error(sql + ": " + r.error().message);
}

inline void AddUser(database::Pool& db, std::int64_t id, std::int64_t balance) {
    Exec(db, "INSERT INTO users (telegram_id, username, first_name, stars_balance) VALUES (" + std::to_string(id) +
                 ", 'user" + std::to_string(id) + "', 'Name', " + std::to_string(balance) + ")");
}

// Inserts a reward row directly (any stock, any flag) and returns its id.
inline std::int64_t AddReward(database::Pool& db, const std::string& title, std::int64_t price, std::int64_t stock,
                              bool active = true) {
    return Int(db, "INSERT INTO rewards (title, price_stars, delivery_type, stock, is_active, created_by) VALUES ('" +
                       title + "', " + std::to_string(price) + ", 'digital', " + std::to_string(stock) + ", " +
                       (active ? "true" : "false") + ", 42) RETURNING id");
}

inline std::int64_t Balance(database::Pool& db, std::int64_t user) {
    return Int(db, "SELECT stars_balance FROM users WHERE telegram_id = " + std::to_string(user));
}
inline std::int64_t Stock(database::Pool& db, std::int64_t reward) {
    return Int(db, "SELECT stock FROM rewards WHERE id = " + std::to_string(reward));
}
inline std::int64_t PurchaseCount(database::Pool& db) { return Int(db, "SELECT count(*) FROM purchases"); }

}  // namespace shoptest
