// The stars ledger's statements on real PostgreSQL: the change and its
// entry are one, and the entries read back newest first.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/repository/ledger_repository.h"
#include "support/db.h"

namespace {

// Checks that a change of stars and its ledger entry stand or fall together. ApplyStarsChange runs
// on the pool or on a transaction, moves the balance in users and leaves a stars_ledger row
// holding the amount and the balance after it. Since user 1 starts with 10 stars, that user's
// expected ledgers begin with opening:10:10. Results are compared with raw SQL as well as with the
// repository's paged reads, and the last test does the same under concurrent writers.
class LedgerRepositoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = testsupport::FreshPool(&url_);
        ASSERT_TRUE(db_);
        repo_ = repository::NewLedgerRepository(db_);
        // 1 opens with 10 stars (the trigger's entry), 2 with none.
        testsupport::ExecSQL(url_, "INSERT INTO users (telegram_id, stars_balance) VALUES (1, 10), (2, 0)");
    }
    // Gives the entries oldest first as kind:amount:balance_after, joined by commas. Aggregating
    // no rows yields NULL, which the tests see as an empty string.
    std::string ledger(std::int64_t user) {
        return testsupport::QueryText(url_,
                                      "SELECT string_agg(kind || ':' || amount || ':' || balance_after, ',' "
                                      "ORDER BY id) FROM stars_ledger WHERE user_id = " +
                                          std::to_string(user));
    }
    std::string url_;
    std::shared_ptr<database::Pool> db_;
    std::shared_ptr<repository::LedgerRepository> repo_;
};

TEST_F(LedgerRepositoryTest, ChangesWriteTheirEntry) {
    // The fields are positional: the 9 here reads back as GrantedBy, and the 4 in the purchase
    // below as PurchaseID.
    const models::StarsChange grant{models::LedgerKindGrant, std::nullopt, std::nullopt, std::nullopt, 9};
    const models::StarsChange buy{models::LedgerKindPurchase, std::nullopt, 4, std::nullopt, std::nullopt};
    struct Case {
        std::int64_t user, amount;
        bool mustCover;
        const models::StarsChange& change;
        std::int64_t touched;
    };
    // The rows depend on their order, since user 1's balance carries over: 10 + 5 = 15, then 15 -
    // 15 = 0, then -1 is refused because it must be covered, and the same -1 without that demand
    // takes the balance to -1.
    const Case cases[] = {
        {1, 5, false, grant, 1},  {1, -15, true, buy, 1},    {1, -1, true, buy, 0},  // not covered: nothing
        {1, -1, false, grant, 1}, {404, 5, false, grant, 0},                         // no users row: nothing
    };
    for (const auto& c : cases) {
        auto n = repository::ApplyStarsChange(*db_, {}, c.user, c.amount, c.change, c.mustCover);
        ASSERT_TRUE(n) << n.error().message;
        // A refused change is a success that touched 0 rows, not an error, so callers have to look
        // at the number.
        EXPECT_EQ(*n, c.touched) << c.user << " " << c.amount;
    }
    EXPECT_EQ(ledger(1), "opening:10:10,grant:5:15,purchase:-15:0,grant:-1:-1");
    EXPECT_EQ(ledger(2), "");
    EXPECT_EQ(testsupport::QueryText(url_, "SELECT count(*) FROM stars_ledger WHERE user_id = 404"), "0");

    // Read back newest first, with the references of each kind.
    auto entries = repo_->GetByUserID({}, 1, std::nullopt, 0);
    ASSERT_TRUE(entries) << entries.error().message;
    ASSERT_EQ(entries->size(), 4u);
    EXPECT_EQ((*entries)[0].GrantedBy, 9);
    EXPECT_EQ((*entries)[1].PurchaseID, 4);
    EXPECT_FALSE((*entries)[1].GrantedBy);
    EXPECT_EQ((*entries)[3].Kind, "opening");
    // A limit of 2 after skipping 1 passes over the latest grant and starts at the purchase.
    auto page = repo_->GetByUserID({}, 1, 2, 1);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 2u);
    EXPECT_EQ((*page)[0].Kind, "purchase");
    auto none = repo_->GetByUserID({}, 2, std::nullopt, 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(LedgerRepositoryTest, ARolledBackChangeLeavesNoEntry) {
    auto tx = db_->Begin({});
    ASSERT_TRUE(tx);
    const models::StarsChange grant{models::LedgerKindGrant, std::nullopt, std::nullopt, std::nullopt, 9};
    // Here the change runs on the transaction itself, so the rollback has to undo the balance of
    // 17 and its entry alike.
    ASSERT_TRUE(repository::ApplyStarsChange(**tx, {}, 1, 7, grant));
    ASSERT_TRUE((*tx)->Rollback({}));
    EXPECT_EQ(ledger(1), "opening:10:10");
}

// Concurrent changes of one balance: every entry's balance is the one
// before it plus its amount.
TEST_F(LedgerRepositoryTest, ConcurrentChangesChainTheirBalances) {
    const models::StarsChange grant{models::LedgerKindGrant, std::nullopt, std::nullopt, std::nullopt, 9};
    std::vector<std::thread> threads;
    // Eight threads make 20 changes each, even ones adding 3 and odd ones taking 2, all on one
    // users row. The thread number is captured by value because the loop goes on changing it.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i)
                EXPECT_TRUE(repository::ApplyStarsChange(*db_, {}, 1, t % 2 == 0 ? 3 : -2, grant));
        });
    // The threads use grant and the fixture by reference, and the sums below need all writes
    // finished.
    for (auto& t : threads) t.join();
    // The gap is the balance after, less the amount, less the previous balance; the default of 0
    // makes the opening 10 - 10 - 0 = 0. Two writers both starting from 10 and adding 3 would
    // leave 13 twice, a gap of -3. Ids must also follow the order of the changes.
    EXPECT_EQ(
        testsupport::QueryText(url_,
                               "SELECT count(*) FROM (SELECT balance_after - amount - lag(balance_after, 1, 0::bigint) "
                               "OVER (ORDER BY id) AS gap FROM stars_ledger WHERE user_id = 1) g WHERE gap <> 0"),
        "0");
    // The opening entry is part of the sum, so the amounts alone must rebuild the balance; "t" is
    // PostgreSQL's text for true.
    EXPECT_EQ(testsupport::QueryText(url_,
                                     "SELECT sum(amount) = (SELECT stars_balance FROM users WHERE telegram_id "
                                     "= 1) FROM stars_ledger WHERE user_id = 1"),
              "t");
}

}  // namespace
