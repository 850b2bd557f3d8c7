// One result shared by everyone who asks for it while it is being made:
// "one caller works, the others wait for its result". Waiting suspends the
// running coroutine, so its I/O thread serves other requests meanwhile;
// only a caller outside any coroutine (start-up, tools, plain threads)
// blocks. The result may come on any thread: each suspended waiter is woken
// on its own executor, where it was suspended. OffThread is the same wait
// for work that can only block, done on a pool of plain threads.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/coro/coro.h"

namespace coro {

// A result set once and read by any number of waiters on any threads.
// The lock guards the fields only; no one holds it while waiting.
template <class T>
class Flight {
public:
    using Clock = std::chrono::steady_clock;

    Flight() = default;
    Flight(const Flight&) = delete;
    Flight& operator=(const Flight&) = delete;

    // Sets the result and wakes every waiter; later calls (and Fail) are ignored.
    void Set(T value) { finish(std::move(value), nullptr); }
    // Ends the flight with an exception, thrown to every waiter.
    void Fail(std::exception_ptr e) { finish(std::nullopt, std::move(e)); }

    bool Done() const {
        std::lock_guard g(mu_);
        return done_;
    }

    // The result, waiting for it until `deadline`; nullopt when the deadline
    // passed first. In a coroutine the wait suspends it; elsewhere it blocks.
    std::optional<T> Wait(Clock::time_point deadline = Clock::time_point::max()) {
        std::unique_lock lock(mu_);
        if (!done_) {
            if (Yield* y = Current()) {
                suspend(lock, y->get_executor(), deadline);
            } else if (deadline == Clock::time_point::max()) {
                cv_.wait(lock, [&] { return done_; });
            } else {
                cv_.wait_until(lock, deadline, [&] { return done_; });
            }
        }
        if (!done_) return std::nullopt;
        if (error_) std::rethrow_exception(error_);
        return value_;
    }

private:
    struct Waiter {
        asio::any_io_executor ex;
        std::shared_ptr<Event> woken;
    };

    // Parks the coroutine on an event of its own thread until the result
    // comes or the deadline passes; on every way out (the coroutine may also
    // be destroyed while parked) it takes itself off the list, so the result
    // is never posted to an executor whose waiter has gone.
    void suspend(std::unique_lock<std::mutex>& lock, const asio::any_io_executor& ex, Clock::time_point deadline) {
        auto woken = std::make_shared<Event>(ex);
        waiters_.push_back({ex, woken});
        lock.unlock();
        struct Leave {
            Flight& f;
            const std::shared_ptr<Event>& woken;
            std::unique_lock<std::mutex>& lock;
            ~Leave() {
                lock.lock();
                std::erase_if(f.waiters_, [&](const Waiter& w) { return w.woken == woken; });
            }
        } leave{*this, woken, lock};
        woken->Wait(deadline);
    }

    void finish(std::optional<T> value, std::exception_ptr error) {
        {
            std::lock_guard g(mu_);
            if (done_) return;
            done_ = true;
            value_ = std::move(value);
            error_ = std::move(error);
            // Posted under the lock: a waiter still on the list is parked on
            // a live executor (it leaves the list, under the lock, before
            // its coroutine ends).
            for (auto& w : waiters_) asio::post(w.ex, [woken = std::move(w.woken)] { woken->Set(); });
            waiters_.clear();
        }
        cv_.notify_all();
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;  // waiters outside a coroutine
    std::vector<Waiter> waiters_;  // suspended coroutines
    bool done_ = false;
    std::optional<T> value_;
    std::exception_ptr error_;
};

// Calls for one key that overlap share one run: the first caller runs the
// work, callers arriving while it runs wait for its result and return that
// instead of running the work again. A key is free again once its run has
// ended, so a later call runs the work afresh. An exception of the work
// reaches every caller of that run.
//
// The work must not wait for its own key (it would wait for itself).
template <class K, class T, class Hash = std::hash<K>>
class SingleFlight {
public:
    template <class F>
    T Do(const K& key, F&& work) {
        std::shared_ptr<Flight<T>> flight;
        bool mine = false;
        {
            std::lock_guard g(mu_);
            auto& slot = flights_[key];
            if (!slot) {
                slot = std::make_shared<Flight<T>>();
                mine = true;
            }
            flight = slot;
        }
        if (!mine) return *flight->Wait();

        // Frees the key on every way out; a run that ends without a result
        // (an exception, the coroutine torn down) still ends its waiters' wait.
        struct Land {
            SingleFlight& sf;
            const K& key;
            const std::shared_ptr<Flight<T>>& flight;
            ~Land() {
                if (!flight->Done())
                    flight->Fail(std::make_exception_ptr(std::runtime_error("the shared call ended without a result")));
                std::lock_guard g(sf.mu_);
                if (auto it = sf.flights_.find(key); it != sf.flights_.end() && it->second == flight)
                    sf.flights_.erase(it);
            }
        } land{*this, key, flight};
        try {
            T value = std::forward<F>(work)();
            flight->Set(value);  // callers arriving until the key is freed take this result too
            return value;
        } catch (const std::exception&) {
            flight->Fail(std::current_exception());
            throw;
        }
    }

    // Keys with a run in progress.
    std::size_t InFlight() const {
        std::lock_guard g(mu_);
        return flights_.size();
    }

private:
    mutable std::mutex mu_;  // guards the table only
    std::unordered_map<K, std::shared_ptr<Flight<T>>, Hash> flights_;
};

// Work that can only block (a library without a non-blocking interface),
// kept off the I/O thread: called in a coroutine, fn() runs on `pool` and
// the coroutine waits for its result suspended; elsewhere fn() runs in
// place. fn is moved into the task (it must own what it uses: a coroutine
// torn down while it waits does not wait for the task).
template <class F>
std::invoke_result_t<F&> OffThread(asio::thread_pool& pool, F fn) {
    using T = std::invoke_result_t<F&>;
    if (Current() == nullptr) return fn();
    auto flight = std::make_shared<Flight<T>>();
    asio::post(pool, [flight, fn = std::move(fn)]() mutable {
        try {
            flight->Set(fn());
        } catch (...) {
            flight->Fail(std::current_exception());
        }
    });
    return *flight->Wait();
}

}  // namespace coro
