// What a game launch does to user provisioning: many first requests of one
// new Telegram id at once (a double tap, a reconnecting client, a shared
// link opened in several tabs), with accounts created on first use. Run on
// the application's I/O threads as the server runs them, a wait that held
// its thread would leave requests unanswered here.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

#include "support/app.h"
#include "support/signing.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Envelope;

class ProvisionBurst : public testsupport::UserAppTest {
protected:
    void SetUp() override {
        UserAppTest::SetUp();
        if (HasFatalFailure()) return;
        cfg_.AutoCreateUsers = true;
        app_ = build(cfg_);
    }
};

// Sixty overlapping first requests of one new id, and a request of another
// user sent while they are under way: every one is answered well within the
// bound (a generous one: the point is that none hangs), and the id gets
// exactly one users row.
TEST_F(ProvisionBurst, SixtyOverlappingFirstRequestsAllAnswerWithOneRow) {
    constexpr int kBurst = 60;
    constexpr std::int64_t kNewID = 4100;
    constexpr auto kBound = 20s;
    const std::string init = testsupport::SignedAs(kNewID, "Burst", "burst");
    std::barrier start(kBurst + 1);
    std::vector<int> statuses(kBurst, -1);
    std::vector<std::thread> ts;
    for (int i = 0; i < kBurst; ++i)
        ts.emplace_back([&, i] {
            start.arrive_and_wait();
            statuses[i] = testsupport::SendSigned(*app_, init, "GET", "/api/me", "", "application/json", kBound).status;
        });
    start.arrive_and_wait();
    std::this_thread::sleep_for(50ms);  // the burst is in flight
    Envelope other = testsupport::SendSigned(*app_, testsupport::SignedAs(testsupport::kUserID), "GET", "/api/me", "",
                                             "application/json", kBound);
    for (auto& t : ts) t.join();

    int answered = 0;
    for (int s : statuses) {
        if (s == 0) stuck_ = true;
        if (s == 200) ++answered;
    }
    if (other.status == 0) stuck_ = true;
    EXPECT_EQ(answered, kBurst) << "first requests of the new id answered 200 within the bound";
    EXPECT_EQ(other.status, 200) << other.body;
    EXPECT_EQ(count("SELECT count(*) FROM users WHERE telegram_id = " + std::to_string(kNewID)), 1);
}

}  // namespace
