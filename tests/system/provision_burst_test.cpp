// The real server with accounts created on first use, hit the way a game
// launch hits it: many first requests of one new Telegram id at once, each
// on a connection of its own, and a request of another player among them.
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "support/db.h"
#include "support/server.h"

namespace {

using namespace std::chrono_literals;
using namespace testsupport;

// Every request is answered well within the bound (a generous one: the
// point is that none hangs), the id gets exactly one users row, and the
// server goes on answering afterwards.
TEST(ProvisionBurst, SixtyFirstRequestsOfOneIdAllAnswerWithOneRow) {
    constexpr int kBurst = 60;
    constexpr std::int64_t kNewID = 8100, kOther = 8200;
    constexpr int kBoundMs = 20000;
    std::string db = FreshDatabase();
    ExecSQL(db, "INSERT INTO users (telegram_id, first_name, stars_balance) VALUES (8200, 'Other', 5)");
    Server s(db, RedisURL(), {{"AUTO_CREATE_USERS", "1"}});
    ASSERT_TRUE(s.Start());

    std::vector<Answer> answers(kBurst);
    std::latch ready(kBurst + 1);
    std::vector<std::thread> ts;
    for (int i = 0; i < kBurst; ++i)
        ts.emplace_back([&, i] {
            std::string raw = BuildCall("GET", "/api/me", kNewID);
            HttpClient c(s.port());
            ready.arrive_and_wait();
            answers[i] = Exchange(c, raw, kBoundMs);
        });
    ready.arrive_and_wait();
    std::this_thread::sleep_for(50ms);  // the burst is in flight
    Answer other = Call(s.port(), "GET", "/api/me", kOther, {}, kBoundMs);
    for (auto& t : ts) t.join();

    int ok = 0;
    for (const auto& a : answers) ok += a.status == 200 ? 1 : 0;
    EXPECT_EQ(ok, kBurst) << "first answer: " << Describe(answers[0]);
    EXPECT_EQ(other.status, 200) << Describe(other);
    EXPECT_EQ(QueryText(db, "SELECT count(*) FROM users WHERE telegram_id = 8100"), "1");
    Answer after = Call(s.port(), "GET", "/api/me", kNewID, {}, kBoundMs);
    EXPECT_EQ(after.status, 200) << Describe(after);
    if (ok != kBurst) s.Kill();  // a server that hangs would not stop on its signal
}

}  // namespace
