#include "platform/coro/single_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/io_thread.h"

namespace {

using namespace std::chrono_literals;
using testsupport::IoThread;

// Suspends the running coroutine for `d`.
void pause(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(coro::Current()->get_executor());
    t.expires_after(d);
    boost::system::error_code ec;
    coro::Await([&](coro::Yield& y) { t.async_wait(y[ec]); });
}

// Whether every thread runs a handler posted to it within `within`: none is
// held by a blocked wait.
bool allServing(std::vector<std::unique_ptr<IoThread>>& threads, std::chrono::seconds within) {
    std::vector<std::shared_ptr<std::promise<void>>> seen;
    for (auto& t : threads) {
        auto p = std::make_shared<std::promise<void>>();
        seen.push_back(p);
        boost::asio::post(t->Context(), [p] { p->set_value(); });
    }
    for (auto& p : seen)
        if (p->get_future().wait_for(within) != std::future_status::ready) return false;
    return true;
}

struct Burst {
    static constexpr int kThreads = 3;
    static constexpr int kPerThread = 20;
    std::vector<std::unique_ptr<IoThread>> threads;
    coro::SingleFlight<int, int> flights;
    std::atomic<int> runs{0}, entered{0}, answered{0}, wrong{0};
    std::atomic<bool> release{false};

    Burst() {
        for (int i = 0; i < kThreads; ++i) threads.push_back(std::make_unique<IoThread>());
    }
    // kPerThread coroutines on every thread ask for key 7; the run waits
    // (suspended) until released.
    void start(int expect) {
        for (auto& t : threads)
            for (int i = 0; i < kPerThread; ++i)
                boost::asio::post(t->Context(), [this, &t, expect] {
                    coro::Spawn(t->Context().get_executor(), [this, expect] {
                        ++entered;
                        int v = flights.Do(7, [this] {
                            ++runs;
                            while (!release) pause(5ms);
                            return 42;
                        });
                        if (v != expect) ++wrong;
                        ++answered;
                    });
                });
    }
    bool waitAnswered(std::chrono::seconds within) {
        auto until = std::chrono::steady_clock::now() + within;
        while (answered < kThreads * kPerThread && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        return answered == kThreads * kPerThread;
    }
};

// Overlapping calls on several I/O threads share one run; while they wait,
// every thread goes on serving (the waits suspend); all get the run's
// result, each on its own thread; the key is free again afterwards.
TEST(SingleFlight, OverlappingCallsOnSeveralThreadsShareOneRunAndSuspend) {
    Burst b;
    b.start(42);
    auto until = std::chrono::steady_clock::now() + 20s;
    while (b.entered < Burst::kThreads * Burst::kPerThread && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(b.entered, Burst::kThreads * Burst::kPerThread);
    EXPECT_TRUE(allServing(b.threads, 10s)) << "a waiting caller holds its thread";
    EXPECT_EQ(b.flights.InFlight(), 1u);
    b.release = true;
    ASSERT_TRUE(b.waitAnswered(20s));
    EXPECT_EQ(b.runs, 1);
    EXPECT_EQ(b.wrong, 0);
    EXPECT_EQ(b.flights.InFlight(), 0u);

    // A later call runs the work again.
    b.answered = 0;
    b.start(42);
    ASSERT_TRUE(b.waitAnswered(20s));
    EXPECT_GE(b.runs, 2);
}

// Outside a coroutine a caller blocks for the result; the work may run on a
// plain thread while coroutines wait, or the other way round.
TEST(SingleFlight, PlainThreadsAndCoroutinesMix) {
    IoThread io;
    coro::SingleFlight<int, int> flights;
    std::promise<void> started;
    std::atomic<bool> release{false};
    std::thread worker([&] {
        int v = flights.Do(1, [&] {
            started.set_value();
            while (!release) std::this_thread::sleep_for(1ms);
            return 5;
        });
        EXPECT_EQ(v, 5);
    });
    started.get_future().wait();
    std::atomic<int> sum{0}, entered{0};
    std::thread plain([&] {
        ++entered;
        sum += flights.Do(1, [] { return -100; });
    });
    std::thread releaser([&] {
        while (entered < 11) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);  // the last one to enter is waiting by now
        release = true;
    });
    io.Run(10, [&](int) {
        ++entered;
        sum += flights.Do(1, [] { return -100; });
    });
    worker.join();
    plain.join();
    releaser.join();
    EXPECT_EQ(sum, 55);
}

// The work's exception reaches every caller of its run; the next call runs afresh.
TEST(SingleFlight, AnExceptionReachesEveryWaiter) {
    IoThread io;
    coro::SingleFlight<int, int> flights;
    std::atomic<int> thrown{0}, runs{0};
    io.Run(8, [&](int) {
        try {
            flights.Do(3, [&]() -> int {
                ++runs;
                pause(50ms);
                throw std::runtime_error("no");
            });
        } catch (const std::runtime_error& e) {
            if (std::string(e.what()) == "no") ++thrown;
        }
    });
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(thrown, 8);
    EXPECT_EQ(flights.Do(3, [] { return 9; }), 9);
}

// A waiter gives up at its deadline (suspended or blocked); the result set
// later reaches no one who left, and later waiters get it at once.
TEST(Flight, DeadlinesInCoroutinesAndPlainThreads) {
    IoThread io;
    auto flight = std::make_shared<coro::Flight<int>>();
    std::atomic<int> late{0};
    io.Run(5, [&](int) {
        if (!flight->Wait(std::chrono::steady_clock::now() + 30ms)) ++late;
    });
    EXPECT_EQ(late, 5);
    EXPECT_FALSE(flight->Wait(std::chrono::steady_clock::now() + 10ms));
    flight->Set(3);
    flight->Set(4);  // the first result stays
    EXPECT_EQ(flight->Wait(), 3);
    io.Run(3, [&](int) { EXPECT_EQ(flight->Wait(std::chrono::steady_clock::now() + 1ms), 3); });
}

// Blocking work from a coroutine runs on the pool, the coroutine waiting
// suspended; outside a coroutine it runs in place.
TEST(OffThread, RunsOnThePoolFromCoroutinesOnly) {
    IoThread io;
    boost::asio::thread_pool pool(2);
    auto me = std::this_thread::get_id();
    EXPECT_EQ(coro::OffThread(pool, [] { return std::this_thread::get_id(); }), me);
    std::atomic<int> offPool{0};
    io.Run(4, [&](int) {
        auto ioThread = std::this_thread::get_id();
        auto ran = coro::OffThread(pool, [] {
            std::this_thread::sleep_for(20ms);
            return std::this_thread::get_id();
        });
        if (ran != ioThread && std::this_thread::get_id() == ioThread) ++offPool;
    });
    EXPECT_EQ(offPool, 4);
    pool.join();
}

}  // namespace
