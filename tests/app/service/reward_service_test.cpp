// The reward service against a real database: the catalogue checks, the
// purchase checks in their order, the purchase's one transaction, and
// purchases that lose a race between their checks and their updates.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/db.h"
#include "support/records.h"

namespace {

using testsupport::AddReward;
using testsupport::AddUser;
using testsupport::Balance;
using testsupport::PurchaseCount;
using testsupport::Stock;

// Each test drives the service and checks it twice: by the returned value or error text, and by
// reading the tables through the record helpers. Most tests use the service of the fixture's stack
// through svc(). The table-driven ones that alter the schema or the balances call SetUp() again
// for each case and count on it for a fresh database. The race tests wrap the stack's reward
// repository in RacingRewardRepository and build a second service on it, with the other
// repositories and the database shared, so their effects show in the same tables.
class RewardServiceTest : public testsupport::StackTest {
public:
    // Looks the service up in the stack on each call, so a test that runs SetUp() again does not
    // hold on to an earlier reference.
    service::RewardService& svc() { return *s.rewardService; }
    // Public, like failOn, because case tables hold lambdas that call it through a
    // RewardServiceTest&. A test body is a member of a derived class and could not reach a
    // protected member through a reference to the base.
    void exec(const std::string& sql) { testsupport::Exec(db(), sql); }
    // A trigger that makes every `event` on `table` fail with "frozen".
    void failOn(const std::string& table, const std::string& event) {
        // OR REPLACE lets several calls in one database share the function. The trigger below is
        // named after the table alone, so a second call for the same table needs a fresh database
        // first, even for another event.
        exec(
            "CREATE OR REPLACE FUNCTION frozen() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
            "'frozen'; END $$");
        // A row trigger fires only for rows the statement really touches: an UPDATE or DELETE that
        // matches no row still succeeds. Reads are not affected.
        exec("CREATE TRIGGER frozen_" + table + " BEFORE " + event + " ON " + table +
             " FOR EACH ROW EXECUTE FUNCTION frozen()");
    }
};

// ------------------------------------------------------------ catalogue

TEST_F(RewardServiceTest, CreateChecksTitleThenPrice) {
    struct Case {
        const char* title;
        int price;
        const char* error;  // nullptr: created
    };
    // The first row breaks both rules and must report the title, which fixes the order of the
    // checks. The last row shows that the title is tested for emptiness without trimming, and that
    // 1 is an acceptable price.
    const Case cases[] = {
        {"", 0, "reward title cannot be empty"},
        {"", 10, "reward title cannot be empty"},
        {"Mug", 0, "reward price must be positive"},
        {"Mug", -5, "reward price must be positive"},
        {"   ", 1, nullptr},
    };
    for (const auto& c : cases) {
        models::Reward r;
        r.Title = c.title;
        r.PriceStars = c.price;
        auto got = svc().CreateReward({}, r);
        if (c.error) {
            ASSERT_FALSE(got) << c.title << "/" << c.price;
            EXPECT_EQ(got.error().message, c.error);
        } else {
            ASSERT_TRUE(got) << got.error().message;
        }
    }
    // Four of the five cases are refused, so the single row is the one titled with spaces.
    EXPECT_EQ(testsupport::Int(db(), "SELECT count(*) FROM rewards"), 1);
}

TEST_F(RewardServiceTest, CreateStoresAnyStockAndIsAlwaysActive) {
    models::Reward r;
    r.Title = "Sticker";
    r.PriceStars = 5;
    // Neither a count of units nor the -1 used for unlimited stock; it is stored as given.
    r.Stock = -2;
    // The one value here that is overridden: false goes in and true comes back.
    r.IsActive = false;
    r.DeliveryType = "carrier pigeon";
    auto got = svc().CreateReward({}, r);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(got->IsActive);
    EXPECT_EQ(Stock(db(), got->ID), -2);
    EXPECT_EQ(got->DeliveryType, "carrier pigeon");
}

TEST_F(RewardServiceTest, CreateFailureOfTheRepositoryComesBackUnwrapped) {
    failOn("rewards", "INSERT");
    models::Reward r;
    r.Title = "Mug";
    r.PriceStars = 5;
    auto got = svc().CreateReward({}, r);
    ASSERT_FALSE(got);
    // rfind with position 0 matches only at the start, so this is a "begins with" test. Any prefix
    // added by the service would push "ERROR" off position 0 and fail it.
    EXPECT_EQ(got.error().message.rfind("ERROR: frozen", 0), 0u) << got.error().message;
}

// Rows go in as 20, 10, 1, so insertion order cannot pass for price order. The sold-out reward is
// the cheapest and would come first if the filter let it through, while stock -1 must pass the
// filter.
TEST_F(RewardServiceTest, ListIsTheShopFilterCheapestFirst) {
    AddReward(db(), "b", 20, 1);
    AddReward(db(), "a", 10, -1);
    AddReward(db(), "sold out", 1, 0);
    auto list = svc().ListActiveRewards({});
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].Title, "a");
    EXPECT_EQ((*list)[1].Title, "b");
}

TEST_F(RewardServiceTest, UpdateIsAFullReplacement) {
    auto id = AddReward(db(), "Mug", 10, 5);
    // Gives the row a description, so that its absence afterwards can only come from the update.
    exec("UPDATE rewards SET description = 'old'");
    models::Reward next;  // no description, no is_active
    next.Title = "Mug 2";
    next.PriceStars = 20;
    next.Stock = 3;
    auto got = svc().UpdateReward({}, id, next);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->Title, "Mug 2");
    EXPECT_EQ(got->PriceStars, 20);
    EXPECT_FALSE(got->Description.has_value()) << "a member left out is cleared";
    EXPECT_FALSE(got->IsActive) << "leaving is_active out deactivates the reward";
    EXPECT_EQ(got->Stock, 3);
}

// An update passes the creation checks, in their order and with their
// messages: a negative price would otherwise pay the buyer.
TEST_F(RewardServiceTest, UpdateChecksTitleThenPriceAndChangesNothingWhenRefused) {
    struct Case {
        const char* title;
        int price;
        const char* error;
    };
    const Case cases[] = {
        {"", 0, "reward title cannot be empty"},
        {"", 10, "reward title cannot be empty"},
        {"Mug", 0, "reward price must be positive"},
        {"Mug", -100, "reward price must be positive"},
    };
    auto id = AddReward(db(), "Mug", 10, 5);
    for (const auto& c : cases) {
        models::Reward next;
        next.Title = c.title;
        next.PriceStars = c.price;
        next.Stock = 1;
        next.IsActive = true;
        auto got = svc().UpdateReward({}, id, next);
        ASSERT_FALSE(got) << c.title << "/" << c.price;
        EXPECT_EQ(got.error().message, c.error);
    }
    // One string covers three columns. The refused updates carried stock 1 and other prices, so a
    // partial write would show up here as something other than "Mug 10 5".
    EXPECT_EQ(testsupport::Scalar(db(), "SELECT title || ' ' || price_stars || ' ' || stock FROM rewards"), "Mug 10 5");

    // The refused negative price cannot be bought for a credit.
    AddUser(db(), 1, 50);
    ASSERT_TRUE(svc().PurchaseReward({}, 1, id));
    // Still the old price: 50 - 10 = 40. With -100 stored, the same purchase would have left 150.
    EXPECT_EQ(Balance(db(), 1), 40);
}

TEST_F(RewardServiceTest, UpdateAndDeleteOfAMissingRewardFailAndChangeNothing) {
    auto id = AddReward(db(), "keep", 10, 5);
    // Only the title is set, yet the expected message is about the missing reward and not about
    // the price.
    models::Reward next;
    next.Title = "x";
    auto u = svc().UpdateReward({}, id + 1, next);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message, "reward not found");
    auto d = svc().DeleteReward({}, id + 1);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message, "reward not found");
    EXPECT_EQ(testsupport::Scalar(db(), "SELECT string_agg(title, ',') FROM rewards"), "keep");
}

TEST_F(RewardServiceTest, DeleteRemovesTheRewardButKeepsItsPurchases) {
    AddUser(db(), 1, 100);
    auto id = AddReward(db(), "Mug", 10, 5);
    ASSERT_TRUE(svc().PurchaseReward({}, 1, id));
    ASSERT_TRUE(svc().DeleteReward({}, id));
    EXPECT_EQ(testsupport::Int(db(), "SELECT count(*) FROM rewards"), 0);
    // The purchase row outlives the reward, so code that reads purchases must cope with a
    // reward_id that no longer has a row.
    EXPECT_EQ(PurchaseCount(db()), 1);
}

TEST_F(RewardServiceTest, CatalogueDatabaseFailuresAreWrapped) {
    struct Case {
        const char* name;
        std::function<void(RewardServiceTest&)> arrange;
        bool del;
        const char* prefix;
    };
    // The prefix tells which step failed. Renaming the table breaks the read that precedes either
    // change, whereas a trigger leaves that read working and lets the failure reach the UPDATE or
    // DELETE itself.
    const Case cases[] = {
        {"read fails on update", [](RewardServiceTest& t) { t.exec("ALTER TABLE rewards RENAME TO rewards_gone"); },
         false, "failed to get existing reward: ERROR: "},
        {"read fails on delete", [](RewardServiceTest& t) { t.exec("ALTER TABLE rewards RENAME TO rewards_gone"); },
         true, "failed to get existing reward: ERROR: "},
        {"update fails", [](RewardServiceTest& t) { t.failOn("rewards", "UPDATE"); }, false,
         "failed to update reward: ERROR: frozen"},
        {"delete fails", [](RewardServiceTest& t) { t.failOn("rewards", "DELETE"); }, true,
         "failed to delete reward: ERROR: frozen"},
    };
    for (const auto& c : cases) {
        // Each case leaves a renamed table or a trigger behind, which would make the next
        // AddReward or the next expected prefix go wrong.
        SetUp();
        auto id = AddReward(db(), "Mug", 10, 5);
        c.arrange(*this);
        models::Reward next;
        next.Title = "x";
        next.PriceStars = 1;
        // The error is copied into a value because the result it comes from is a temporary that
        // ends with this statement.
        base::Error err = c.del ? svc().DeleteReward({}, id).error() : svc().UpdateReward({}, id, next).error();
        EXPECT_EQ(err.message.rfind(c.prefix, 0), 0u) << c.name << ": " << err.message;
        // A broken database must not look like a missing row to callers that test for IsNoRows.
        EXPECT_FALSE(base::IsNoRows(err)) << c.name;
    }
}

// ------------------------------------------------------------ purchase

TEST_F(RewardServiceTest, LastUnitBoughtWithTheWholeBalance) {
    // Both limits are met exactly: 100 stars for a price of 100, and one unit left. An off-by-one
    // in either comparison would refuse this purchase.
    AddUser(db(), 1, 100);
    auto id = AddReward(db(), "Mug", 100, 1);
    auto p = svc().PurchaseReward({}, 1, id);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_GT(p->ID, 0);
    EXPECT_EQ(p->UserID, 1);
    EXPECT_EQ(p->RewardID, id);
    EXPECT_EQ(p->StarsSpent, 100);
    EXPECT_EQ(p->Status, "pending");
    EXPECT_FALSE(p->PurchasedAt.IsZero());
    EXPECT_EQ(Balance(db(), 1), 0);
    EXPECT_EQ(Stock(db(), id), 0);
    auto list = svc().ListActiveRewards({});
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty()) << "a sold-out reward leaves the shop";

    // Balance and stock are now both 0, and the stock is the one reported: it is checked before
    // the balance.
    auto again = svc().PurchaseReward({}, 1, id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "reward is out of stock");
    EXPECT_EQ(PurchaseCount(db()), 1);
}

TEST_F(RewardServiceTest, UnlimitedRewardIsBoughtRepeatedlyAndNeverTouched) {
    AddUser(db(), 1, 100);
    auto id = AddReward(db(), "Badge", 30, -1);
    // Three purchases at 30 take 90 of the 100 stars. The 10 left do not cover a fourth, which
    // must fail on the balance since the stock cannot run out.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(svc().PurchaseReward({}, 1, id));
    EXPECT_EQ(Stock(db(), id), -1);
    EXPECT_EQ(Balance(db(), 1), 10);
    EXPECT_EQ(PurchaseCount(db()), 3);
    auto broke = svc().PurchaseReward({}, 1, id);
    ASSERT_FALSE(broke);
    EXPECT_EQ(broke.error().message, "not enough stars");
}

TEST_F(RewardServiceTest, OddNegativeStockKeepsGoingDown) {
    AddUser(db(), 1, 100);
    auto id = AddReward(db(), "Odd", 10, -2);
    ASSERT_TRUE(svc().PurchaseReward({}, 1, id));
    // Only -1 is exempt from counting. Stock -2 is still for sale and loses one per purchase: -2 -
    // 1 = -3.
    EXPECT_EQ(Stock(db(), id), -3);
    EXPECT_EQ(Balance(db(), 1), 90);
}

TEST_F(RewardServiceTest, ChecksRunInOrderAndChangeNothing) {
    struct Case {
        const char* name;
        std::optional<int> balance;  // nullopt: no users row
        bool rewardExists;
        int price, stock;
        bool active;
        const char* error;
    };
    // Most rows fail more than one check, and the expected message belongs to the first in the
    // order: reward exists, user exists, reward active, stock, balance. For example, 1 star
    // against a price of 10 with stock 0 reports the stock. The unlimited row shows that stock -1
    // does not skip the balance check.
    const Case cases[] = {
        {"missing reward, missing user", std::nullopt, false, 0, 0, true, "reward not found: no rows in result set"},
        {"missing reward", 500, false, 0, 0, true, "reward not found: no rows in result set"},
        {"missing user, inactive reward", std::nullopt, true, 10, 0, false, "user not found: no rows in result set"},
        {"inactive with stock 0", 0, true, 10, 0, false, "reward is not active"},
        {"out of stock and too few stars", 1, true, 10, 0, true, "reward is out of stock"},
        {"99 stars for 100", 99, true, 100, 5, true, "not enough stars"},
        {"99 stars for 100, unlimited", 99, true, 100, -1, true, "not enough stars"},
    };
    for (const auto& c : cases) {
        SetUp();
        if (c.balance) AddUser(db(), 1, *c.balance);
        // 12345 stands for an id without a row; no reward is added in that case.
        std::int64_t id = c.rewardExists ? AddReward(db(), "r", c.price, c.stock, c.active) : 12345;
        auto p = svc().PurchaseReward({}, 1, id);
        ASSERT_FALSE(p) << c.name;
        EXPECT_EQ(p.error().message, c.error) << c.name;
        EXPECT_EQ(PurchaseCount(db()), 0) << c.name;
        if (c.balance) EXPECT_EQ(Balance(db(), 1), *c.balance) << c.name;
        if (c.rewardExists) EXPECT_EQ(Stock(db(), id), c.stock) << c.name;
    }
}

TEST_F(RewardServiceTest, MissingRewardCauseStaysRecognisable) {
    auto p = svc().PurchaseReward({}, 1, 0);
    ASSERT_FALSE(p);
    // The message is prefixed with "reward not found: ", but the cause underneath must survive the
    // wrapping so that callers can still test for it.
    EXPECT_TRUE(base::IsNoRows(p.error()));
}

TEST_F(RewardServiceTest, AFailureInsideTheTransactionLeavesNothing) {
    struct Case {
        const char* table;
        const char* event;
        const char* prefix;
    };
    // One case for each table a limited purchase writes. Whichever write fails, the other two must
    // leave no trace, so all three tables are checked every time. The rewards case needs a counted
    // stock such as 5, because an unlimited purchase does not write that row.
    const Case cases[] = {
        {"purchases", "INSERT", "failed to create purchase record: ERROR: frozen"},
        {"users", "UPDATE", "failed to update user balance: ERROR: frozen"},
        {"rewards", "UPDATE", "failed to update reward stock: ERROR: frozen"},
    };
    for (const auto& c : cases) {
        SetUp();
        AddUser(db(), 1, 100);
        auto id = AddReward(db(), "Mug", 40, 5);
        failOn(c.table, c.event);
        auto p = svc().PurchaseReward({}, 1, id);
        ASSERT_FALSE(p) << c.table;
        EXPECT_EQ(p.error().message.rfind(c.prefix, 0), 0u) << p.error().message;
        EXPECT_EQ(PurchaseCount(db()), 0) << c.table;
        EXPECT_EQ(Balance(db(), 1), 100) << c.table;
        EXPECT_EQ(Stock(db(), id), 5) << c.table;
        // The connection went back to the pool in a usable state.
        EXPECT_EQ(testsupport::Int(db(), "SELECT 1"), 1);
    }
}

TEST_F(RewardServiceTest, UnlimitedPurchaseDoesNotWriteTheRewardRow) {
    AddUser(db(), 1, 100);
    auto id = AddReward(db(), "Badge", 40, -1);
    // The trigger is what proves the point: reading the stock afterwards could not tell an
    // untouched -1 from a -1 written over itself.
    failOn("rewards", "UPDATE");
    auto p = svc().PurchaseReward({}, 1, id);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(Balance(db(), 1), 60);
}

// ------------------------------------------------------------ lost races

// Runs `after` once, right after the purchase has read its reward and buyer
// and before its transaction begins: another request's change slips in there.
class RacingRewardRepository : public repository::RewardRepository {
public:
    // Shares ownership of the wrapped repository, so the stack's own services can go on using it.
    explicit RacingRewardRepository(std::shared_ptr<repository::RewardRepository> inner) : inner_(std::move(inner)) {}
    // Set this before the purchase starts. While empty, GetByID is a plain forward.
    std::function<void()> afterRead;

    // Like the other overrides apart from GetByID, this only forwards, so the purchase's writes
    // reach the real rows.
    base::Result<models::Reward> Create(const base::Context& c, models::Reward r) override {
        return inner_->Create(c, std::move(r));
    }
    base::Result<std::vector<models::Reward>> GetAllActive(const base::Context& c) override {
        return inner_->GetAllActive(c);
    }
    base::Result<models::Reward> GetByID(const base::Context& c, std::int64_t id) override {
        // The read comes first, so the caller gets the row as it was before the change and its
        // checks pass on stale data. Swapping the two steps would let the checks see the change,
        // and no race would be tested.
        auto r = inner_->GetByID(c, id);
        // The hook is emptied before it is called, so a later GetByID, even one made from inside
        // the hook, does not run the change again.
        if (afterRead) std::exchange(afterRead, nullptr)();
        return r;
    }
    base::Result<void> UpdateStock(const base::Context& c, std::int64_t id, std::int64_t q) override {
        return inner_->UpdateStock(c, id, q);
    }
    base::Result<models::Reward> Update(const base::Context& c, std::int64_t id, models::Reward r) override {
        return inner_->Update(c, id, std::move(r));
    }
    base::Result<void> Delete(const base::Context& c, std::int64_t id) override { return inner_->Delete(c, id); }
    base::Result<bool> TakeStock(const base::Context& c, std::int64_t id, std::int64_t q) override {
        return inner_->TakeStock(c, id, q);
    }
    base::Result<std::int64_t> GetStock(const base::Context& c, std::int64_t id) override {
        return inner_->GetStock(c, id);
    }
    base::Result<std::vector<models::Reward>> GetAll(const base::Context& c) override { return inner_->GetAll(c); }
    base::Result<void> ReturnUnit(const base::Context& c, std::int64_t id) override {
        return inner_->ReturnUnit(c, id);
    }

private:
    std::shared_ptr<repository::RewardRepository> inner_;
};

TEST_F(RewardServiceTest, PurchaseThatLosesARaceFailsWithTheCheckItNoLongerPasses) {
    struct Case {
        const char* name;
        int balance, price, stock;
        std::string change;  // SQL run between the checks and the transaction; %R is the reward id
        const char* error;   // nullptr: the purchase succeeds
        int balanceAfter, stockAfter;
    };
    // The starting values pass all checks, so only the change can cause a failure. With both gone,
    // the balance is reported, although the checks up front would name the stock first. The
    // restocked case ends at 7 - 1 = 6, which shows that the unit is taken from the current stock
    // and not from the 1 read earlier. The last case goes from -2 to -3 in the same way.
    const Case cases[] = {
        {"last unit sold meanwhile", 100, 10, 1, "UPDATE rewards SET stock = 0 WHERE id = %R", "reward is out of stock",
         100, 0},
        {"balance spent meanwhile", 100, 60, 5, "UPDATE users SET stars_balance = 50", "not enough stars", 50, 5},
        {"both gone meanwhile", 100, 60, 1,
         "UPDATE users SET stars_balance = 50; UPDATE rewards SET stock = 0 WHERE id = %R", "not enough stars", 50, 0},
        {"made unlimited meanwhile", 100, 10, 1, "UPDATE rewards SET stock = -1 WHERE id = %R", nullptr, 90, -1},
        {"restocked meanwhile", 100, 10, 1, "UPDATE rewards SET stock = 7 WHERE id = %R", nullptr, 90, 6},
        {"turned odd negative meanwhile", 100, 10, 1, "UPDATE rewards SET stock = -2 WHERE id = %R", nullptr, 90, -3},
    };
    for (const auto& c : cases) {
        SetUp();
        AddUser(db(), 1, c.balance);
        auto id = AddReward(db(), "r", c.price, c.stock);
        auto racing = std::make_shared<RacingRewardRepository>(s.rewardRepo);
        std::string sql = c.change;
        // Searches from the start after each replacement. This ends because the digits of an id
        // cannot form another %R.
        for (auto pos = sql.find("%R"); pos != std::string::npos; pos = sql.find("%R"))
            sql.replace(pos, 2, std::to_string(id));
        // Must be in place before PurchaseReward below, whose reward read sets it off.
        racing->afterRead = [this, sql] {
            std::size_t from = 0;
            // Runs the statements one by one, cut at each semicolon. The last has none, so its end
            // is set to the text's length; from then becomes length + 1 and the loop stops. A
            // semicolon inside a quoted SQL value would be cut too, so the changes must not
            // contain one.
            for (auto semi = sql.find(';'); from < sql.size(); semi = sql.find(';', from)) {
                if (semi == std::string::npos) semi = sql.size();
                exec(sql.substr(from, semi - from));
                from = semi + 1;
            }
        };
        // Only the reward repository is replaced. Users, purchases and the transaction go through
        // the stack's own objects, so db() sees the outcome.
        auto svc2 = service::NewRewardService(s.db, racing, s.userRepo, s.purchaseRepo);

        auto p = svc2->PurchaseReward({}, 1, id);
        if (c.error) {
            ASSERT_FALSE(p) << c.name;
            EXPECT_EQ(p.error().message, c.error) << c.name;
            EXPECT_EQ(PurchaseCount(db()), 0) << c.name;
        } else {
            ASSERT_TRUE(p) << c.name << ": " << p.error().message;
            EXPECT_EQ(PurchaseCount(db()), 1) << c.name;
        }
        EXPECT_EQ(Balance(db(), 1), c.balanceAfter) << c.name;
        EXPECT_EQ(Stock(db(), id), c.stockAfter) << c.name;
    }
}

TEST_F(RewardServiceTest, RewardDeletedMeanwhileIsNotFound) {
    AddUser(db(), 1, 100);
    auto id = AddReward(db(), "r", 10, 1);
    auto racing = std::make_shared<RacingRewardRepository>(s.rewardRepo);
    // Capturing by reference is enough, since the hook runs during the PurchaseReward call below,
    // while this test's locals are alive.
    racing->afterRead = [&] { exec("DELETE FROM rewards"); };
    auto p = service::NewRewardService(s.db, racing, s.userRepo, s.purchaseRepo)->PurchaseReward({}, 1, id);
    ASSERT_FALSE(p);
    // The same text as for a reward that was missing from the start, although the first read did
    // find it.
    EXPECT_EQ(p.error().message, "reward not found: no rows in result set");
    EXPECT_EQ(PurchaseCount(db()), 0);
    // Any stars deducted before the missing row was noticed must have been rolled back.
    EXPECT_EQ(Balance(db(), 1), 100);
}

}  // namespace
