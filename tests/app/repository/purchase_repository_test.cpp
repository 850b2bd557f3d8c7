// The purchase repository against a real database: the insert joining the
// context's transaction, the history read newest first, and the guarded
// charge of the buyer's balance.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/json.h"
#include "support/db.h"
#include "support/records.h"

namespace {

// Covers the two halves of buying a reward: Create records the purchase, and ChargeBuyer takes its
// price from the balance in a separate call. Both pick up a transaction from the context when it
// carries one, so a caller can commit or roll them back as a unit. The tests look at the outcome
// through the pool, outside that transaction, to see what has really been committed. The shared
// stack supplies the repository and the database.
class PurchaseRepositoryTest : public testsupport::StackTest {
protected:
    repository::PurchaseRepository& repo() { return *s.purchaseRepo; }
};

// Leaves ID and PurchasedAt unset, so whatever a test finds in them was filled in by Create.
models::Purchase purchase(std::int64_t user, std::int64_t reward, std::int64_t stars) {
    models::Purchase p;
    p.UserID = user;
    p.RewardID = reward;
    p.StarsSpent = stars;
    p.Status = models::PurchaseStatusPending;
    return p;
}

TEST_F(PurchaseRepositoryTest, CreateFillsIDAndTimeAndReadsBack) {
    auto created = repo().Create({}, purchase(7, 3, 40));
    ASSERT_TRUE(created) << created.error().message;
    EXPECT_GT(created->ID, 0);
    EXPECT_FALSE(created->PurchasedAt.IsZero());

    auto list = repo().GetByUserID({}, 7);
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), 1u);
    const auto& p = (*list)[0];
    EXPECT_EQ(p.ID, created->ID);
    EXPECT_EQ(p.UserID, 7);
    EXPECT_EQ(p.RewardID, 3);
    EXPECT_EQ(p.StarsSpent, 40);
    EXPECT_EQ(p.Status, "pending");
    // The time returned by Create must equal the stored one exactly, not just roughly.
    EXPECT_EQ(p.PurchasedAt, created->PurchasedAt);
}

TEST_F(PurchaseRepositoryTest, CreateJoinsTheContextTransaction) {
    {
        auto tx = db().Begin({});
        ASSERT_TRUE(tx);
        // The context is the only link between the transaction and the repository; a call with an
        // empty one would not take part in it.
        auto ctx = repository::WithTx({}, *tx);
        ASSERT_TRUE(repo().Create(ctx, purchase(7, 3, 40)));
        // The count runs on the pool, outside the transaction, and so cannot see the pending row.
        EXPECT_EQ(testsupport::PurchaseCount(db()), 0) << "invisible before the commit";
        ASSERT_TRUE((*tx)->Rollback({}));
    }
    EXPECT_EQ(testsupport::PurchaseCount(db()), 0);
}

TEST_F(PurchaseRepositoryTest, UserPurchasesNewestFirstOfEveryStatus) {
    // Rows go in out of date order, so sorting by newest id would give 30, 20, 10 instead of 20,
    // 30, 10. User 8 holds the latest row of all, which would come first if the filter failed.
    testsupport::Exec(db(),
                      "INSERT INTO purchases (user_id, reward_id, stars_spent, status, purchased_at) VALUES "
                      "(7, 1, 10, 'delivered', '2024-05-01T10:00:00Z'),"
                      "(7, 2, 20, 'cancelled', '2024-05-03T10:00:00Z'),"
                      "(8, 9, 99, 'pending',   '2024-05-04T10:00:00Z'),"
                      "(7, 3, 30, 'pending',   '2024-05-02T10:00:00Z')");
    auto list = repo().GetByUserID({}, 7);
    ASSERT_TRUE(list) << list.error().message;
    std::vector<std::int64_t> spent;
    std::vector<std::string> status;
    for (const auto& p : *list) {
        spent.push_back(p.StarsSpent);
        status.push_back(p.Status);
    }
    EXPECT_EQ(spent, (std::vector<std::int64_t>{20, 30, 10}));
    EXPECT_EQ(status, (std::vector<std::string>{"cancelled", "pending", "delivered"}));
}

TEST_F(PurchaseRepositoryTest, UserWithoutPurchasesGetsAnEmptyList) {
    auto list = repo().GetByUserID({}, 7);
    ASSERT_TRUE(list) << list.error().message;
    // Encoding the list shows that a user with no purchases yields an empty array and not null.
    EXPECT_EQ(json::Encode(*list), "[]");
}

TEST_F(PurchaseRepositoryTest, ChargeTakesThePriceOnlyWhenTheBalanceCoversIt) {
    struct Case {
        int balance;
        int price;
        bool charged;
        int after;
    };
    // The edges are a balance equal to the price, which is charged down to 0, and one star short,
    // which leaves 99 untouched. A negative balance covers nothing.
    const Case cases[] = {{100, 100, true, 0}, {150, 100, true, 50}, {99, 100, false, 99}, {-5, 1, false, -5}};
    std::int64_t user = 1;
    for (const auto& c : cases) {
        // A new user for each case keeps one charge from affecting the next.
        testsupport::AddUser(db(), user, c.balance);
        auto r = repo().ChargeBuyer({}, user, c.price, /*purchaseID=*/1);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, c.charged) << c.balance << " vs " << c.price;
        EXPECT_EQ(testsupport::Balance(db(), user), c.after) << c.balance << " vs " << c.price;
        ++user;
    }
    // An unknown buyer gets the same answer as a poor one: a successful call that charged nothing.
    auto missing = repo().ChargeBuyer({}, 9999, 1, /*purchaseID=*/1);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
}

TEST_F(PurchaseRepositoryTest, ChargeJoinsTheContextTransaction) {
    testsupport::AddUser(db(), 1, 100);
    {
        auto tx = db().Begin({});
        ASSERT_TRUE(tx);
        auto ctx = repository::WithTx({}, *tx);
        // The first charge leaves 100 - 60 = 40 inside the transaction, which no longer covers
        // another 60.
        auto r = repo().ChargeBuyer(ctx, 1, 60, /*purchaseID=*/1);
        ASSERT_TRUE(r && *r);
        // A second charge in the same transaction sees the first one.
        auto again = repo().ChargeBuyer(ctx, 1, 60, /*purchaseID=*/1);
        ASSERT_TRUE(again);
        EXPECT_FALSE(*again);
        ASSERT_TRUE((*tx)->Rollback({}));
    }
    // Rolling back returns the 60 stars, as the charge was never committed on its own.
    EXPECT_EQ(testsupport::Balance(db(), 1), 100);
}

}  // namespace
