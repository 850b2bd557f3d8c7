// The process's bound on PostgreSQL connections. Every connection, the
// blocking pool's and those of the I/O threads alike, holds one slot of the
// budget for as long as it is open. A caller that finds every slot taken
// waits (a worker thread blocks, a request's coroutine suspends) and is
// handed the next slot that frees, first come first served. So that a slot
// frees while connections sit idle on other threads, a waiting caller asks
// the owners of connections to give one up (Claim), one connection per
// waiter. Without owners the same class is a plain fair gate (the pool's
// bound on transactions open at once).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace database::detail {

class Budget : public std::enable_shared_from_this<Budget> {
public:
    static std::shared_ptr<Budget> Make(int max) { return std::shared_ptr<Budget>(new Budget(max)); }

    // One slot, given back on destruction (to the longest waiter, if any).
    class Slot {
    public:
        Slot() = default;
        explicit Slot(std::shared_ptr<Budget> b) : b_(std::move(b)) {}
        Slot(Slot&& o) noexcept : b_(std::move(o.b_)), claimed_(o.claimed_) { o.claimed_ = false; }
        Slot& operator=(Slot&& o) noexcept {
            if (this != &o) {
                Release();
                b_ = std::move(o.b_);
                claimed_ = o.claimed_;
                o.claimed_ = false;
            }
            return *this;
        }
        ~Slot() { Release(); }
        explicit operator bool() const { return b_ != nullptr; }
        void Release() {
            if (auto b = std::move(b_)) b->give(claimed_);
            claimed_ = false;
        }
        // True once this slot is promised to a waiter (see Budget::Claim).
        bool Claimed() const { return claimed_; }
        // Budget::Claim for this slot: whether its connection should close for a waiter.
        bool ClaimForWaiter() { return b_ && b_->Claim(*this); }

    private:
        friend class Budget;
        std::shared_ptr<Budget> b_;
        bool claimed_ = false;
    };

    // A slot at once, or nullopt when all are taken (or others already wait).
    std::optional<Slot> TryTake();
    // A slot, blocking the calling thread until one is free.
    Slot TakeBlocking();
    // A slot, suspending the calling coroutine (running on `ex`) until one is free.
    Slot TakeSuspending(const boost::asio::any_io_executor& ex);

    // Whether the connection holding `slot` should close for a waiter: true
    // at most once per waiter not yet promised a connection. The caller then
    // closes it as soon as nothing is in flight on it.
    bool Claim(Slot& slot);
    bool Wanted() const;

    // Owners of connections: `sweep` runs (from any thread) when a caller
    // starts waiting, to give up idle connections through Claim.
    std::uint64_t AddOwner(std::function<void()> sweep);
    void RemoveOwner(std::uint64_t id);

    int Max() const { return max_; }
    int Open() const;

private:
    explicit Budget(int max) : max_(max < 1 ? 1 : max) {}
    struct Waiter {
        bool granted = false;
        std::function<void()> wake;
    };
    // Queues a waiter (or grants at once); false when granted at once.
    bool enqueue(const std::shared_ptr<Waiter>& w);
    void give(bool claimed);
    void sweepOwners();
    // Under mu_: keeps wanted_ in step.
    void noteWanted() { wanted_.store(static_cast<int>(waiters_.size()) - promised_, std::memory_order_relaxed); }

    const int max_;
    mutable std::mutex mu_;
    std::condition_variable granted_;
    int used_ = 0;
    int promised_ = 0;  // connections that agreed to close for a waiter
    std::deque<std::shared_ptr<Waiter>> waiters_;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> owners_;
    std::uint64_t nextOwner_ = 1;
    // Waiters not yet promised a connection, readable without the lock: the
    // check every connection makes when it falls idle costs no lock while
    // nobody waits.
    std::atomic<int> wanted_{0};
};

}  // namespace database::detail
