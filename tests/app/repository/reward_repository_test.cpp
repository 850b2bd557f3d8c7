// The reward repository against a real database: the shop list filter, row
// mapping, stock updates (plain and guarded) and full-replacement updates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/json.h"
#include "support/db.h"
#include "support/records.h"

namespace {

using testsupport::AddReward;

// Covers the reward repository from the shop's list to single reads, stock changes, updates and
// deletion. AddReward works on the database and not through the repository, so a test can start
// from the stock and active flag of its choice, and Stock reads the result back the same way. A
// stock of -1 stands for unlimited and is treated apart from other negative values. Two stock
// writers are compared: UpdateStock subtracts without a floor, while TakeStock checks the quantity
// and reports whether it changed the row.
class RewardRepositoryTest : public testsupport::StackTest {
protected:
    repository::RewardRepository& repo() { return *s.rewardRepo; }
};

TEST_F(RewardRepositoryTest, ShopListsActiveRewardsInStockCheapestFirst) {
    struct Row {
        const char* title;
        int price;
        int stock;
        bool active;
        bool listed;
    };
    // Three of the six rows qualify, with prices 10, 20 and 30. The rows with stock 0, stock -2
    // and the inactive flag cost 5, 1 and 2, so a missing filter would put them first.
    const Row rows[] = {
        {"limited", 30, 5, true, true},       {"unlimited", 10, -1, true, true}, {"sold out", 5, 0, true, false},
        {"odd negative", 1, -2, true, false}, {"inactive", 2, 10, false, false}, {"last unit", 20, 1, true, true},
    };
    for (const auto& r : rows) AddReward(db(), r.title, r.price, r.stock, r.active);

    auto list = repo().GetAllActive({});
    ASSERT_TRUE(list) << list.error().message;
    std::vector<std::string> titles;
    for (const auto& r : *list) {
        titles.push_back(r.Title);
        EXPECT_FALSE(r.CreatedBy.has_value()) << "created_by is not selected for the shop";
        EXPECT_TRUE(r.IsActive);
        EXPECT_FALSE(r.CreatedAt.IsZero());
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"unlimited", "last unit", "limited"}));
    // The listed JSON carries no created_by key, and -1 stays -1.
    EXPECT_EQ(json::Encode(*list).find("created_by"), std::string::npos);
    EXPECT_NE(json::Encode((*list)[0]).find("\"stock\":-1"), std::string::npos);
}

TEST_F(RewardRepositoryTest, EmptyShopIsAnEmptyList) {
    // A sold-out reward is present, so the empty list comes from the filter and not from an empty
    // table, and it encodes as [] rather than null.
    AddReward(db(), "sold out", 5, 0);
    auto list = repo().GetAllActive({});
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_EQ(json::Encode(*list), "[]");
}

TEST_F(RewardRepositoryTest, CreateTakesTheDatabaseDefaultsAndGetByIDReadsEveryColumn) {
    models::Reward in;
    in.Title = "Mug <big>";
    in.Description = "";
    in.PriceStars = 50;
    in.DeliveryType = "pigeon";  // any text is stored as it is
    in.Instructions = "Ask at the desk";
    in.Stock = 3;
    in.IsActive = false;  // not sent: a new reward is active
    in.CreatedBy = 777;
    // ImageURL was left unset and must read back as absent, while the empty Description stays
    // present.
    auto created = repo().Create({}, in);
    ASSERT_TRUE(created) << created.error().message;
    EXPECT_GT(created->ID, 0);
    EXPECT_TRUE(created->IsActive);
    EXPECT_FALSE(created->CreatedAt.IsZero());

    auto got = repo().GetByID({}, created->ID);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->Title, "Mug <big>");
    EXPECT_EQ(got->Description, std::optional<std::string>(""));
    EXPECT_FALSE(got->ImageURL.has_value());
    EXPECT_EQ(got->PriceStars, 50);
    EXPECT_EQ(got->DeliveryType, "pigeon");
    EXPECT_EQ(got->Instructions, std::optional<std::string>("Ask at the desk"));
    EXPECT_EQ(got->Stock, 3);
    EXPECT_TRUE(got->IsActive);
    EXPECT_EQ(got->CreatedBy, std::optional<std::int64_t>(777));
    EXPECT_EQ(got->CreatedAt, created->CreatedAt);
}

TEST_F(RewardRepositoryTest, InactiveRewardIsFoundByIDAndMissingOneIsNoRows) {
    // GetByID does not apply the shop's filter, so a hidden reward can still be read.
    auto id = AddReward(db(), "hidden", 5, 10, false);
    auto got = repo().GetByID({}, id);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_FALSE(got->IsActive);

    auto missing = repo().GetByID({}, id + 100);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(base::IsNoRows(missing.error()));
    EXPECT_EQ(missing.error().message, "no rows in result set");
}

TEST_F(RewardRepositoryTest, UpdateStockLeavesUnlimitedAloneAndHasNoLowerBound) {
    struct Case {
        int stock;
        int after;
    };
    // Each case subtracts 1. Stock -1 is left as it is, but 0 becomes -1 and -2 becomes -3,
    // because no check holds the value at zero.
    for (auto c : {Case{5, 4}, Case{-1, -1}, Case{0, -1}, Case{-2, -3}}) {
        auto id = AddReward(db(), "r", 1, c.stock);
        ASSERT_TRUE(repo().UpdateStock({}, id, 1));
        EXPECT_EQ(testsupport::Stock(db(), id), c.after) << "stock " << c.stock;
    }
    EXPECT_TRUE(repo().UpdateStock({}, 9999, 1)) << "a missing id is no error";
}

TEST_F(RewardRepositoryTest, TakeStockNeverPassesZeroNorReachesUnlimited) {
    struct Case {
        int stock;
        int quantity;
        bool taken;
        int after;
    };
    // A take is all or nothing: 2 with quantity 3 stays 2, while 3 with 3 goes to 0. False means
    // that no stock was changed, which covers unlimited (-1) as well as too little, so a caller
    // must tell those apart by other means. Stock -2 is not unlimited and drops to -3.
    const Case cases[] = {
        {5, 1, true, 4},   {1, 1, true, 0},  {0, 1, false, 0}, {-1, 1, false, -1},
        {-2, 1, true, -3}, {2, 3, false, 2}, {3, 3, true, 0},
    };
    for (const auto& c : cases) {
        auto id = AddReward(db(), "r", 1, c.stock);
        auto taken = repo().TakeStock({}, id, c.quantity);
        ASSERT_TRUE(taken) << taken.error().message;
        EXPECT_EQ(*taken, c.taken) << "stock " << c.stock << " quantity " << c.quantity;
        EXPECT_EQ(testsupport::Stock(db(), id), c.after) << "stock " << c.stock << " quantity " << c.quantity;
    }
    // A missing id also gives false and no error, unlike GetStock, which reports no rows.
    auto missing = repo().TakeStock({}, 9999, 1);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
}

TEST_F(RewardRepositoryTest, StockWritesJoinTheContextTransaction) {
    auto id = AddReward(db(), "r", 1, 5);
    {
        auto tx = db().Begin({});
        ASSERT_TRUE(tx);
        auto ctx = repository::WithTx({}, *tx);
        ASSERT_TRUE(repo().UpdateStock(ctx, id, 1));
        // The assertion tells that the call did not fail; that a unit was taken shows in the stock
        // below, 5 - 1 - 1 = 3.
        ASSERT_TRUE(repo().TakeStock(ctx, id, 1));
        auto inTx = repo().GetStock(ctx, id);
        ASSERT_TRUE(inTx);
        EXPECT_EQ(*inTx, 3) << "the transaction sees its own writes";
        EXPECT_EQ(testsupport::Stock(db(), id), 5) << "others do not before the commit";
        ASSERT_TRUE((*tx)->Rollback({}));
    }
    EXPECT_EQ(testsupport::Stock(db(), id), 5);
    auto missing = repo().GetStock({}, 9999);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(base::IsNoRows(missing.error()));
}

TEST_F(RewardRepositoryTest, UpdateReplacesEveryEditableColumn) {
    auto id = AddReward(db(), "old", 10, 5);
    // Fills the optional columns first, so that their absence after the update proves they were
    // cleared.
    testsupport::Exec(db(), "UPDATE rewards SET description = 'd', image_url = 'i', instructions = 'x' WHERE id = " +
                                std::to_string(id));
    auto before = repo().GetByID({}, id);
    ASSERT_TRUE(before);

    models::Reward next;  // zero values and absent members everywhere but the title
    next.Title = "new";
    // The id argument picks the row; 555 is not written.
    next.ID = 555;
    next.CreatedBy = 1;
    auto updated = repo().Update({}, id, next);
    ASSERT_TRUE(updated) << updated.error().message;
    EXPECT_EQ(updated->ID, id);
    EXPECT_EQ(updated->Title, "new");
    EXPECT_FALSE(updated->Description.has_value());
    EXPECT_FALSE(updated->ImageURL.has_value());
    EXPECT_FALSE(updated->Instructions.has_value());
    EXPECT_EQ(updated->PriceStars, 0);
    EXPECT_EQ(updated->DeliveryType, "");
    EXPECT_EQ(updated->Stock, 0);
    EXPECT_FALSE(updated->IsActive);
    EXPECT_EQ(updated->CreatedBy, std::optional<std::int64_t>(42)) << "created_by is never changed";
    EXPECT_EQ(updated->CreatedAt, before->CreatedAt);
}

TEST_F(RewardRepositoryTest, UpdateOfAMissingIDIsNoRowsAndChangesNothing) {
    auto id = AddReward(db(), "keep", 10, 5);
    models::Reward next;
    next.Title = "changed";
    // The table holds one reward, so id + 1 is free.
    auto r = repo().Update({}, id + 1, next);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::IsNoRows(r.error()));
    // Joins the titles of all rows: keep alone means that no title was changed and no row added.
    EXPECT_EQ(testsupport::Scalar(db(), "SELECT string_agg(title, ',') FROM rewards"), "keep");
}

TEST_F(RewardRepositoryTest, DeleteRemovesTheRowAndIgnoresMissingIDs) {
    auto id = AddReward(db(), "gone", 10, 5);
    ASSERT_TRUE(repo().Delete({}, id));
    EXPECT_TRUE(base::IsNoRows(repo().GetByID({}, id).error()));
    // Deleting the same id again succeeds, so the result does not tell whether a row was there.
    EXPECT_TRUE(repo().Delete({}, id));
}

}  // namespace
