// The choice between the pool and a transaction carried in the context.
#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <string>

#include "platform/database/database.h"
#include "app/repository/repository.h"
#include "support/db.h"

namespace {

// Checks that getQuerier returns the context's transaction when there is one and the pool
// otherwise, first by the address of the result and then by what a balance update does before and
// after rollback or commit. The fixture seeds one user with 5 stars, and the update tests work on
// that row.
class GetQuerierTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = testsupport::FreshPool();
        ASSERT_TRUE(db_);
        ASSERT_TRUE(db_->Exec({}, "INSERT INTO users (telegram_id, stars_balance) VALUES (1, 5)"));
    }

    // Reads with an empty context through the pool, so an open transaction's changes do not show.
    int balance() {
        int b = 0;
        auto r = db_->QueryRow({}, "SELECT stars_balance FROM users WHERE telegram_id = 1").Scan(b);
        EXPECT_TRUE(r) << r.error().message;
        return b;
    }

    static constexpr const char* kUpdate = "UPDATE users SET stars_balance = stars_balance + $1 WHERE telegram_id = $2";
    std::shared_ptr<database::Pool> db_;
};

TEST_F(GetQuerierTest, PoolUnlessTheContextCarriesATransaction) {
    base::Context plain;
    EXPECT_EQ(&repository::getQuerier(plain, *db_), db_.get());

    auto tx = db_->Begin({});
    ASSERT_TRUE(tx);
    base::Context withTx = repository::WithTx(plain, *tx);
    // The cast gives the address of the Querier base, so both sides are compared as the same type.
    EXPECT_EQ(&repository::getQuerier(withTx, *db_), static_cast<database::Querier*>(tx->get()));
    // Values derived further down keep the transaction visible.
    EXPECT_EQ(&repository::getQuerier(withTx.WithValue("other", 1), *db_), static_cast<database::Querier*>(tx->get()));

    // A "tx" value of another type, or an empty one, means the pool.
    const std::any others[] = {std::any(std::string("tx")), std::any(42),
                               std::any(std::shared_ptr<database::Querier>(*tx)),
                               std::any(std::shared_ptr<database::Tx>())};
    // The third value holds the very same transaction, but std::any matches the exact type, so a
    // pointer to Querier does not count. The fourth has the right type and is null.
    for (const auto& v : others) {
        base::Context c = plain.WithValue(repository::kTxKey, v);
        EXPECT_EQ(&repository::getQuerier(c, *db_), db_.get()) << v.type().name();
    }
    ASSERT_TRUE((*tx)->Rollback({}));
}

TEST_F(GetQuerierTest, StatementsJoinTheContextTransaction) {
    {
        auto tx = db_->Begin({});
        ASSERT_TRUE(tx);
        base::Context ctx = repository::WithTx({}, *tx);
        ASSERT_TRUE(repository::getQuerier(ctx, *db_).Exec(ctx, kUpdate, -10, std::int64_t{1}));
        EXPECT_EQ(balance(), 5);  // not yet visible outside
        ASSERT_TRUE((*tx)->Rollback({}));
    }
    EXPECT_EQ(balance(), 5);

    auto tx = db_->Begin({});
    ASSERT_TRUE(tx);
    base::Context ctx = repository::WithTx({}, *tx);
    ASSERT_TRUE(repository::getQuerier(ctx, *db_).Exec(ctx, kUpdate, -10, std::int64_t{1}));
    ASSERT_TRUE((*tx)->Commit({}));
    // 5 - 10 = -5: the update is kept, and the balance may go below zero.
    EXPECT_EQ(balance(), -5);
}

}  // namespace
