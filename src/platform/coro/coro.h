// Requests as stackful coroutines on the I/O threads. A coroutine started
// with Spawn is the thread's current one while it runs; calls with a
// blocking shape (the database, Redis) look for it and, when there is one,
// suspend it on their own waits instead of blocking the thread. Outside a
// coroutine (start-up, tools, plain threads) the same calls block as before.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/stack_context.hpp>

#include <chrono>
#include <exception>
#include <utility>

namespace coro {

namespace asio = boost::asio;
using Yield = asio::basic_yield_context<asio::any_io_executor>;

namespace detail {
inline thread_local Yield* current = nullptr;
}  // namespace detail

// The coroutine running on the calling thread, or null.
inline Yield* Current() { return detail::current; }

// Stacks of a fixed size with a guard page below, kept per thread for reuse:
// a request costs no mmap once the thread has served a few. Only the pages
// a request touches become resident.
struct StackAllocator {
    boost::context::stack_context allocate();
    void deallocate(boost::context::stack_context& sc) noexcept;
};
// The usable size of one coroutine stack.
std::size_t StackSize();

// Runs fn() as a coroutine on `ex`. Called on a thread that runs `ex` (an
// I/O thread's handler), the coroutine starts at once (asio::spawn
// dispatches) and the call returns when it first waits or ends, with no
// coroutine current: a coroutine that spawns another must mark itself again.
template <class F>
void Spawn(const asio::any_io_executor& ex, F&& fn) {
    asio::spawn(
        ex, std::allocator_arg, StackAllocator{},
        [fn = std::forward<F>(fn)](Yield y) mutable {
            detail::current = &y;
            struct Clear {
                ~Clear() { detail::current = nullptr; }
            } clear;
            fn();
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
}

// Calls f(yield) with the coroutine marked as not current for the time it
// is suspended, so that code the thread runs meanwhile does not see it.
template <class F>
decltype(auto) Await(F&& f) {
    Yield* y = detail::current;
    detail::current = nullptr;
    struct Restore {
        Yield* y;
        ~Restore() { detail::current = y; }
    } restore{y};
    return std::forward<F>(f)(*y);
}

// Inside a coroutine: suspends it behind the work already queued on its
// executor, so that a long piece of work lets the thread's other requests
// run. Outside one: does nothing.
void LetOthersRun();

// A one-shot signal between a coroutine and the callbacks of its thread:
// Wait suspends until Set was called (or returns at once when it was), or
// until the deadline passes. Both sides run on the same thread.
class Event {
public:
    explicit Event(const asio::any_io_executor& ex) : timer_(ex) {}
    void Set() {
        set_ = true;
        if (waiting_) timer_.cancel();
    }
    bool IsSet() const { return set_; }
    // True when set, false when the deadline passed first.
    bool Wait(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
        while (!set_) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            timer_.expires_at(deadline);
            waiting_ = true;
            boost::system::error_code ec;
            Await([&](Yield& y) { timer_.async_wait(y[ec]); });
            waiting_ = false;
        }
        return true;
    }

private:
    asio::steady_timer timer_;
    bool set_ = false;
    bool waiting_ = false;
};

}  // namespace coro
