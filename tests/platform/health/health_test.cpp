#include "platform/health/health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/io_thread.h"

namespace {

using namespace std::chrono_literals;

// Probes arriving while a check runs share that run; a run that outlasts
// the deadline fails for them; the next probe after it starts a new run.
TEST(SharedCheck, ConcurrentCallersShareOneRun) {
    std::atomic<int> runs{0};
    std::latch release(1);
    health::SharedCheck check(
        "slow",
        [&]() -> base::Result<void> {
            ++runs;
            release.wait();
            return {};
        },
        200ms);
    std::vector<std::future<bool>> callers;
    for (int i = 0; i < 16; ++i) callers.push_back(std::async(std::launch::async, [&] { return check.Run(); }));
    for (auto& c : callers) EXPECT_FALSE(c.get()) << "a late run must count as failing";
    EXPECT_EQ(runs.load(), 1);
    release.count_down();
    // The run ends; the next call starts a fresh one that passes in time.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(check.Run());
    EXPECT_EQ(runs.load(), 2);
}

// Probes in requests' coroutines on two I/O threads share one run, which
// itself runs as a coroutine (its waits suspend); while they wait, both
// threads go on serving.
TEST(SharedCheck, ProbesInCoroutinesShareOneSuspendedRun) {
    testsupport::IoThread a, b;
    std::atomic<int> runs{0}, inCoroutine{0};
    health::SharedCheck check(
        "suspending",
        [&]() -> base::Result<void> {
            ++runs;
            if (coro::Current() == nullptr) return base::Fail("not in a coroutine");
            ++inCoroutine;
            boost::asio::steady_timer t(coro::Current()->get_executor());
            t.expires_after(1s);  // long enough for every probe below to arrive during it
            boost::system::error_code ec;
            coro::Await([&](coro::Yield& y) { t.async_wait(y[ec]); });
            return {};
        },
        5s);
    std::atomic<int> passed{0};
    std::thread other([&] { b.Run(8, [&](int) { passed += check.Run(); }); });
    std::this_thread::sleep_for(50ms);
    // Both threads serve while the probes wait.
    for (auto* t : {&a, &b}) {
        std::promise<void> served;
        boost::asio::post(t->Context(), [&] { served.set_value(); });
        EXPECT_EQ(served.get_future().wait_for(5s), std::future_status::ready);
    }
    a.Run(8, [&](int) { passed += check.Run(); });
    other.join();
    EXPECT_EQ(passed, 16);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(inCoroutine, 1);
}

struct Flag {
    std::atomic<bool> ok{true};
    std::atomic<int> runs{0};
    health::SharedCheck::Fn fn() {
        return [this]() -> base::Result<void> {
            ++runs;
            if (ok) return {};
            return base::Fail("down");
        };
    }
};

TEST(Readiness, StickyCheckRunsAgainOnlyAfterAFailure) {
    Flag db, schema;
    health::Readiness r;
    r.Add("database", db.fn(), 1s);
    r.AddSticky("schema", schema.fn(), 1s);
    r.Prime();
    EXPECT_EQ(schema.runs, 1);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(r.Check().ready);
    EXPECT_EQ(schema.runs, 1) << "a passing sticky check is not run again while all pass";
    EXPECT_EQ(db.runs, 3);

    schema.ok = false;  // not noticed: nothing failed
    EXPECT_TRUE(r.Check().ready);
    db.ok = false;  // a failure: the schema is not checked while the database fails
    auto rep = r.Check();
    EXPECT_FALSE(rep.ready);
    EXPECT_EQ(rep.failing, std::vector<std::string>{"database"});
    EXPECT_EQ(schema.runs, 1);
    db.ok = true;  // the database is back: now the schema is checked again
    rep = r.Check();
    EXPECT_EQ(rep.failing, std::vector<std::string>{"schema"});
    EXPECT_EQ(schema.runs, 2);
    schema.ok = true;
    EXPECT_TRUE(r.Check().ready);
    EXPECT_EQ(schema.runs, 3);
    EXPECT_TRUE(r.Check().ready);
    EXPECT_EQ(schema.runs, 3);

    r.SetShuttingDown();
    rep = r.Check();
    EXPECT_FALSE(rep.ready);
    EXPECT_EQ(rep.failing, std::vector<std::string>{"shutting down"});
}

}  // namespace

namespace {

// A stop that begins while a probe's checks run fails that probe too.
TEST(Readiness, ProbeInFlightWhenTheStopBeginsFails) {
    std::latch entered(1), release(1);
    health::Readiness r;
    r.Add(
        "database",
        [&]() -> base::Result<void> {
            entered.count_down();
            release.wait();
            return {};
        },
        5s);
    auto probe = std::async(std::launch::async, [&] { return r.Check(); });
    entered.wait();
    r.SetShuttingDown();
    release.count_down();
    auto report = probe.get();
    EXPECT_FALSE(report.ready);
    ASSERT_EQ(report.failing.size(), 1u);
    EXPECT_EQ(report.failing[0], "shutting down");
    // A probe after the stop began names it once.
    EXPECT_EQ(r.Check().failing, std::vector<std::string>{"shutting down"});
}

}  // namespace
