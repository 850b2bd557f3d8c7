// The user repository against a real PostgreSQL database.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/json/json.h"
#include "support/db.h"
#include "app/repository/user_repository.h"

namespace {

// A change by hand, as a staff grant records it.
const models::StarsChange kGrant{models::LedgerKindGrant, std::nullopt, std::nullopt, std::nullopt, 9001};

// Three seeded users cover the mapping: 1 has a NULL username and last name and 5 stars, 2 has
// empty names and no stars, and the third has an id of 2^53 + 1. db_ is also handed to repo_, so
// the tests can look at the same database past the repository.
class UserRepositoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = testsupport::FreshPool();
        ASSERT_TRUE(db_);
        repo_ = repository::NewUserRepository(db_);
        ASSERT_TRUE(
            db_->Exec({},
                      "INSERT INTO users (telegram_id, username, first_name, last_name, stars_balance, created_at) "
                      "VALUES (1, NULL, 'Ann', NULL, 5, '2024-03-01T10:00:00.25Z'), "
                      "(2, '', '', '', 0, '2024-03-01T10:00:00Z'), "
                      "(9007199254740993, 'big', 'B', 'C', 100, now())"));
    }

    // Reads through the pool with an empty context, so changes in an open transaction stay unseen.
    std::int64_t balance(std::int64_t id) {
        std::int64_t b = 0;
        auto r = db_->QueryRow({}, "SELECT stars_balance FROM users WHERE telegram_id = $1", id).Scan(b);
        EXPECT_TRUE(r) << r.error().message;
        return b;
    }

    std::shared_ptr<database::Pool> db_;
    std::shared_ptr<repository::UserRepository> repo_;
};

TEST_F(UserRepositoryTest, GetByIDReadsTheRow) {
    auto u = repo_->GetByID({}, 1);
    ASSERT_TRUE(u) << u.error().message;
    EXPECT_EQ(u->TelegramID, 1);
    EXPECT_FALSE(u->Username);
    EXPECT_EQ(u->FirstName, "Ann");
    EXPECT_FALSE(u->LastName);
    EXPECT_EQ(u->StarsBalance, 5);
    // Rebuilt from seconds and nanoseconds with the last member 0, so that the instant is compared
    // in its Z form.
    auto ts = base::Time{u->CreatedAt.sec, u->CreatedAt.nsec, 0};
    EXPECT_EQ(base::FormatTime(ts), "2024-03-01T10:00:00.25Z");

    // A double cannot hold this id and would give 9007199254740992, so the read proves that it
    // stays an integer.
    auto big = repo_->GetByID({}, 9007199254740993);
    ASSERT_TRUE(big) << big.error().message;
    EXPECT_EQ(big->TelegramID, 9007199254740993);
}

TEST_F(UserRepositoryTest, NullNamesAreAbsentEmptyNamesAreWritten) {
    auto absent = repo_->GetByID({}, 1);
    auto empty = repo_->GetByID({}, 2);
    ASSERT_TRUE(absent && empty);
    std::string a = json::Encode(*absent), e = json::Encode(*empty);
    EXPECT_EQ(a.find("\"username\""), std::string::npos) << a;
    EXPECT_EQ(a.find("\"last_name\""), std::string::npos) << a;
    EXPECT_NE(e.find(R"("username":"","first_name":"","last_name":"")"), std::string::npos) << e;
}

TEST_F(UserRepositoryTest, GetByIDWithoutRowGivesNoRows) {
    auto u = repo_->GetByID({}, 404);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message, "no rows in result set");
    EXPECT_TRUE(base::IsNoRows(u.error()));
}

TEST_F(UserRepositoryTest, GetByIDReadsThePoolNotTheContextTransaction) {
    auto tx = db_->Begin({});
    ASSERT_TRUE(tx);
    // The row exists inside tx and is not committed, so a GetByID that followed the context would
    // find it.
    ASSERT_TRUE((*tx)->Exec({}, "INSERT INTO users (telegram_id, stars_balance) VALUES (77, 1)"));
    auto ctx = repository::WithTx({}, *tx);
    auto u = repo_->GetByID(ctx, 77);
    ASSERT_FALSE(u);
    EXPECT_TRUE(base::IsNoRows(u.error()));
    ASSERT_TRUE((*tx)->Rollback({}));
}

TEST_F(UserRepositoryTest, UpdateStarsBalanceAddsASignedDelta) {
    // The result is the number of rows changed. 5 - 10 gives -5, so the balance has no floor at
    // zero.
    auto n = repo_->UpdateStarsBalance({}, 1, -10, kGrant);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(balance(1), -5);
    ASSERT_TRUE(repo_->UpdateStarsBalance({}, 1, 12, kGrant));
    EXPECT_EQ(balance(1), 7);
    EXPECT_EQ(balance(2), 0);  // only the one row
}

TEST_F(UserRepositoryTest, UpdateStarsBalanceOfAnUnknownIDTouchesNothing) {
    // An unknown id is a success with 0 rows, not an error, so a caller has to check the count.
    auto n = repo_->UpdateStarsBalance({}, 404, 50, kGrant);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 0);
    // Starts at -1 so that the 0 below must come from the query.
    std::int64_t count = -1;
    ASSERT_TRUE(db_->QueryRow({}, "SELECT COUNT(*) FROM users WHERE telegram_id = 404").Scan(count));
    EXPECT_EQ(count, 0);
}

TEST_F(UserRepositoryTest, UpdateStarsBalanceJoinsTheContextTransaction) {
    {
        auto tx = db_->Begin({});
        ASSERT_TRUE(tx);
        auto ctx = repository::WithTx({}, *tx);
        ASSERT_TRUE(repo_->UpdateStarsBalance(ctx, 1, 20, kGrant));
        EXPECT_EQ(balance(1), 5);  // not visible outside before the end
        ASSERT_TRUE((*tx)->Rollback({}));
    }
    EXPECT_EQ(balance(1), 5);
    {
        auto tx = db_->Begin({});
        ASSERT_TRUE(tx);
        ASSERT_TRUE(repo_->UpdateStarsBalance(repository::WithTx({}, *tx), 1, 20, kGrant));
        ASSERT_TRUE((*tx)->Commit({}));
    }
    EXPECT_EQ(balance(1), 25);
}

TEST_F(UserRepositoryTest, ConcurrentChangesAreNotLost) {
    // Starting from 0, 8 threads of 25 additions give 200. A repository that read the balance and
    // wrote back the sum could lose some when two threads overlap.
    constexpr int kThreads = 8, kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) EXPECT_TRUE(repo_->UpdateStarsBalance({}, 2, 1, kGrant));
        });
    // The balance is final once all threads have ended.
    for (auto& t : threads) t.join();
    EXPECT_EQ(balance(2), kThreads * kEach);
}

// Compares the shared pointers: the repository hands out the very pool it was built with.
TEST_F(UserRepositoryTest, GetDBIsThePool) { EXPECT_EQ(repo_->GetDB(), db_); }

TEST(UserRepositoryFailure, DriverErrorsPassUnchanged) {
    std::string url;
    auto db = testsupport::FreshPool(&url);
    ASSERT_TRUE(db);
    auto repo = repository::NewUserRepository(db);
    // Dropped while the repository still holds its pool, so the calls below fail at the database.
    // That failure must not look like a missing row, or an outage would read as an unknown user.
    testsupport::DropDatabase(url);
    auto u = repo->GetByID({}, 1);
    ASSERT_FALSE(u);
    EXPECT_FALSE(base::IsNoRows(u.error()));
    EXPECT_FALSE(repo->UpdateStarsBalance({}, 1, 1, kGrant));
}

}  // namespace
