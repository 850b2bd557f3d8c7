// Overlapping deliver and cancel calls on one purchase against a real
// database: exactly one of them moves it, and the refund of a cancel happens
// at most once. Each run uses one service on one pool ("one server process")
// or two services on two independent pools ("two processes sharing the
// database").
#include <gtest/gtest.h>

#include <barrier>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/service/game_rules.h"
#include "support/db.h"
#include "support/records.h"

namespace {

using testsupport::AddReward;
using testsupport::AddUser;
using testsupport::Balance;
using testsupport::Stock;

class ConcurrentSettleTest : public testsupport::StacksTest {
protected:
    // A purchase of a reward priced 25 with stock left 3, bought by user 1 (balance 75 after it).
    std::int64_t purchase() {
        for (const char* table : {"purchases", "rewards", "users"})
            testsupport::Exec(db(), std::string("DELETE FROM ") + table);
        AddUser(db(), 1, 75);
        auto reward = AddReward(db(), "Limited", 25, 3);
        return testsupport::Int(db(), "INSERT INTO purchases (user_id, reward_id, stars_spent, status) VALUES (1, " +
                                          std::to_string(reward) + ", 25, 'pending') RETURNING id");
    }

    // Call i cancels when cancel(i), else delivers; all released at once,
    // through the stacks in turn. Answers by outcome ("delivered",
    // "cancelled", or the error's message).
    std::map<std::string, int> together(int n, std::int64_t id, const std::function<bool(int)>& cancel) {
        std::map<std::string, int> out;
        std::mutex mu;
        std::barrier start(n);
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([&, i] {
                auto& svc = *stack(i).rewardService;
                start.arrive_and_wait();
                auto p = cancel(i) ? svc.CancelPurchase({}, id) : svc.DeliverPurchase({}, id);
                std::lock_guard lock(mu);
                if (p) {
                    ++out[p->Status];
                } else {
                    EXPECT_TRUE(p.error().is(service::kPurchaseNotPending)) << p.error().message;
                    ++out[p.error().message];
                }
            });
        }
        for (auto& t : threads) t.join();
        return out;
    }
};

TEST_P(ConcurrentSettleTest, ManyCancelsRefundOnce) {
    for (int round = 0; round < 5; ++round) {
        auto id = purchase();
        auto out = together(24, id, [](int) { return true; });
        EXPECT_EQ(out, (std::map<std::string, int>{{"cancelled", 1}, {"purchase is not pending", 23}}))
            << "round " << round;
        EXPECT_EQ(Balance(db(), 1), 100) << "round " << round;
        EXPECT_EQ(Stock(db(), testsupport::Int(db(), "SELECT reward_id FROM purchases")), 4) << "round " << round;
    }
}

TEST_P(ConcurrentSettleTest, DeliverAndCancelRaceHasOneWinner) {
    int delivered = 0, cancelled = 0;
    for (int round = 0; round < 8; ++round) {
        auto id = purchase();
        auto out = together(20, id, [](int i) { return i % 2 == 1; });
        EXPECT_EQ(out["delivered"] + out["cancelled"], 1) << "round " << round;
        EXPECT_EQ(out["purchase is not pending"], 19) << "round " << round;
        std::string status = testsupport::Scalar(db(), "SELECT status FROM purchases");
        std::int64_t reward = testsupport::Int(db(), "SELECT reward_id FROM purchases");
        // The stored state is the winner's, with the refund only when a cancel won.
        if (out["cancelled"] == 1) {
            ++cancelled;
            EXPECT_EQ(status, "cancelled");
            EXPECT_EQ(Balance(db(), 1), 100);
            EXPECT_EQ(Stock(db(), reward), 4);
        } else {
            ++delivered;
            EXPECT_EQ(status, "delivered");
            EXPECT_EQ(Balance(db(), 1), 75);
            EXPECT_EQ(Stock(db(), reward), 3);
        }
    }
    EXPECT_EQ(delivered + cancelled, 8);
}

INSTANTIATE_TEST_SUITE_P(Processes, ConcurrentSettleTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 1 ? std::string("OnePool") : std::string("TwoPools");
                         });

}  // namespace
