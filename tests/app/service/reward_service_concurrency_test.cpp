// Overlapping purchases against a real database: a limited stock is never
// overdrawn and no purchase is paid from a balance below its price. Each run
// uses one service on one pool ("one server process") or two services on two
// independent pools ("two processes sharing the database").
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/db.h"
#include "support/records.h"

namespace {

using testsupport::AddReward;
using testsupport::AddUser;
using testsupport::Balance;
using testsupport::PurchaseCount;
using testsupport::Stock;

class ConcurrentPurchaseTest : public testsupport::StacksTest {
protected:
    struct Outcome {
        int succeeded = 0;
        std::map<std::string, int> failures;  // message -> count
    };

    // `n` purchases released at once; purchase i is made by buyer(i), through
    // the stacks in turn.
    Outcome buyAtOnce(int n, std::int64_t rewardID, const std::function<std::int64_t(int)>& buyer) {
        Outcome out;
        std::mutex mu;
        std::barrier start(n);
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([&, i] {
                auto& svc = *stack(i).rewardService;
                start.arrive_and_wait();
                auto p = svc.PurchaseReward({}, buyer(i), rewardID);
                std::lock_guard lock(mu);
                if (p) ++out.succeeded;
                else ++out.failures[p.error().message];
            });
        }
        for (auto& t : threads) t.join();
        return out;
    }
};

TEST_P(ConcurrentPurchaseTest, FiftyBuyersForFiveUnits) {
    constexpr int kBuyers = 50;
    for (int u = 1; u <= kBuyers; ++u) AddUser(db(), u, 100);
    auto id = AddReward(db(), "Limited", 30, 5);

    auto out = buyAtOnce(kBuyers, id, [](int i) { return i + 1; });
    EXPECT_EQ(out.succeeded, 5);
    EXPECT_EQ(out.failures, (std::map<std::string, int>{{"reward is out of stock", kBuyers - 5}}));
    EXPECT_EQ(Stock(db(), id), 0);
    EXPECT_EQ(PurchaseCount(db()), 5);
    // Exactly the five buyers with a purchase paid, once each.
    EXPECT_EQ(testsupport::Int(db(), "SELECT count(*) FROM users WHERE stars_balance = 70"), 5);
    EXPECT_EQ(testsupport::Int(db(), "SELECT count(*) FROM users WHERE stars_balance = 100"), kBuyers - 5);
    EXPECT_EQ(testsupport::Int(db(),
                               "SELECT count(*) FROM users u JOIN purchases p ON p.user_id = u.telegram_id "
                               "WHERE u.stars_balance = 70"),
              5);
}

TEST_P(ConcurrentPurchaseTest, OneBuyerWhoseBalanceCoversThree) {
    AddUser(db(), 1, 90);
    auto id = AddReward(db(), "Unlimited", 30, -1);

    auto out = buyAtOnce(20, id, [](int) { return 1; });
    EXPECT_EQ(out.succeeded, 3);
    EXPECT_EQ(out.failures, (std::map<std::string, int>{{"not enough stars", 17}}));
    EXPECT_EQ(Balance(db(), 1), 0);
    EXPECT_EQ(PurchaseCount(db()), 3);
    EXPECT_EQ(Stock(db(), id), -1);
}

TEST_P(ConcurrentPurchaseTest, BalanceRunsOutBeforeTheStock) {
    AddUser(db(), 1, 20);
    auto id = AddReward(db(), "Limited", 10, 3);

    auto out = buyAtOnce(12, id, [](int) { return 1; });
    EXPECT_EQ(out.succeeded, 2);
    EXPECT_EQ(out.failures, (std::map<std::string, int>{{"not enough stars", 10}}));
    EXPECT_EQ(Balance(db(), 1), 0);
    EXPECT_EQ(Stock(db(), id), 1);
    EXPECT_EQ(PurchaseCount(db()), 2);
}

TEST_P(ConcurrentPurchaseTest, RepeatedRoundsNeverOverdraw) {
    // Several short bursts; each must end with the counts adding up.
    for (int round = 0; round < 5; ++round) {
        testsupport::Exec(db(), "DELETE FROM purchases");
        testsupport::Exec(db(), "DELETE FROM users");
        for (int u = 1; u <= 10; ++u) AddUser(db(), u, 25);
        auto id = AddReward(db(), "r" + std::to_string(round), 10, 4);
        // Ten buyers, two requests each: 20 attempts for 4 units.
        auto out = buyAtOnce(20, id, [](int i) { return i % 10 + 1; });
        EXPECT_EQ(out.succeeded, 4) << "round " << round;
        EXPECT_EQ(Stock(db(), id), 0) << "round " << round;
        EXPECT_EQ(PurchaseCount(db()), 4) << "round " << round;
        EXPECT_EQ(testsupport::Int(db(), "SELECT 250 - sum(stars_balance) FROM users"), 40) << "round " << round;
        EXPECT_EQ(testsupport::Int(db(), "SELECT count(*) FROM users WHERE stars_balance < 0"), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Processes, ConcurrentPurchaseTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 1 ? std::string("OnePool") : std::string("TwoPools");
                         });

}  // namespace
