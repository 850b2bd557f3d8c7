#include "platform/coro/per_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace {

std::atomic<int> alive{0};

struct State {
    State() { ++alive; }
    ~State() { --alive; }
    int uses = 0;
};

auto make() { return std::make_shared<State>(); }

// A thread that keeps running until told to end, doing work handed to it.
class Worker {
public:
    Worker() : thread_([this] { loop(); }) {}
    ~Worker() {
        Do([this] { done_ = true; });
        thread_.join();
    }
    template <class F>
    void Do(F f) {
        std::promise<void> p;
        auto fut = p.get_future();
        {
            std::lock_guard g(mu_);
            job_ = [&] {
                f();
                p.set_value();
            };
        }
        cv_.notify_one();
        fut.wait();
    }

private:
    void loop() {
        while (!done_) {
            std::function<void()> job;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return static_cast<bool>(job_); });
                job = std::move(job_);
                job_ = nullptr;
            }
            job();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::function<void()> job_;
    bool done_ = false;
    std::thread thread_;
};

// One state per thread and owner; the owner's end drops every thread's
// state while the threads live on; a held state outlives it.
TEST(PerThread, StatesPerThreadEndWithTheirOwner) {
    Worker a, b;
    std::shared_ptr<State> held;
    {
        coro::PerThread<State> owner;
        coro::PerThread<State> other;
        a.Do([&] {
            owner.Get(make)->uses++;
            owner.Get(make)->uses++;
            EXPECT_EQ(owner.Find()->uses, 2);
            EXPECT_EQ(other.Find(), nullptr);
        });
        b.Do([&] {
            EXPECT_EQ(owner.Find(), nullptr);
            held = owner.Get(make);
            EXPECT_EQ(other.Get(), other.Get());
        });
        EXPECT_EQ(alive, 3);
        EXPECT_EQ(owner.Threads(), 2u);
        EXPECT_EQ(owner.Find(), nullptr) << "this thread made none";
    }
    EXPECT_EQ(alive, 1) << "the owners' ends dropped the states of threads still running";
    held.reset();
    EXPECT_EQ(alive, 0);

    // A new owner (perhaps at the same address) starts empty.
    coro::PerThread<State> next;
    a.Do([&] { EXPECT_EQ(next.Find(), nullptr); });
}

// A thread's end drops its states; the owner forgets that thread.
TEST(PerThread, AThreadsEndDropsItsStates) {
    coro::PerThread<State> owner;
    {
        Worker w;
        w.Do([&] { owner.Get(make); });
        EXPECT_EQ(alive, 1);
    }
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(owner.Threads(), 0u);
    owner.Clear();  // nothing left to clear
}

}  // namespace
