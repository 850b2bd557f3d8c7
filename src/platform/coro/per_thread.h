// State one owner (a pool, a client, an application) keeps per thread: made
// on a thread's first use, and dropped from every thread's table when the
// owner goes away, or from one thread's table when that thread ends. A
// thread finds its state without contention: each thread's table has its
// own lock, which only an owner going away takes from another thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace coro {

namespace detail {

// One thread's states of every owner, by the owner's number.
struct ThreadTable {
    std::mutex mu;
    std::unordered_map<std::uint64_t, std::shared_ptr<void>> states;
};

// The calling thread's table; it ends with the thread.
inline const std::shared_ptr<ThreadTable>& ThisThreadTable() {
    thread_local const std::shared_ptr<ThreadTable> table = std::make_shared<ThreadTable>();
    return table;
}

// Owners are numbered, never told apart by address: a new owner at a freed
// owner's address must not find the old one's states.
inline std::atomic<std::uint64_t> nextOwner{1};

}  // namespace detail

template <class T>
class PerThread {
public:
    PerThread() = default;
    ~PerThread() { Clear(); }
    PerThread(const PerThread&) = delete;
    PerThread& operator=(const PerThread&) = delete;

    // The calling thread's state, made by make() (which returns a
    // std::shared_ptr<T>) on the thread's first call. The state stays valid
    // as long as the caller holds it, even past Clear.
    template <class Make>
    std::shared_ptr<T> Get(Make&& make) {
        if (auto s = Find()) return s;
        std::shared_ptr<T> made = std::forward<Make>(make)();
        const auto& table = detail::ThisThreadTable();
        {
            std::lock_guard g(mu_);
            std::erase_if(tables_, [](const std::weak_ptr<detail::ThreadTable>& t) { return t.expired(); });
            tables_.push_back(table);
        }
        // make() may have suspended while another request of this thread
        // made one: the first made stays.
        std::lock_guard g(table->mu);
        return std::static_pointer_cast<T>(table->states.emplace(id_, std::move(made)).first->second);
    }

    // The calling thread's state, or null when it has none.
    std::shared_ptr<T> Find() const {
        const auto& table = detail::ThisThreadTable();
        std::lock_guard g(table->mu);
        auto it = table->states.find(id_);
        return it == table->states.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

    // The same, made by T's default constructor.
    std::shared_ptr<T> Get() {
        return Get([] { return std::make_shared<T>(); });
    }

    // Drops every thread's state; a state still held by a caller ends when
    // that caller lets it go, on the caller's thread, and else here, on the
    // calling thread: a state holding I/O objects of one thread's
    // io_context is best cleared once that thread no longer runs it (the
    // owner goes after its threads stop), or closes them on its own thread.
    void Clear() {
        std::vector<std::weak_ptr<detail::ThreadTable>> tables;
        {
            std::lock_guard g(mu_);
            tables.swap(tables_);
        }
        std::vector<std::shared_ptr<void>> dropped;  // released outside the tables' locks
        for (auto& weak : tables) {
            auto table = weak.lock();
            if (!table) continue;  // its thread has ended, and its states with it
            std::lock_guard g(table->mu);
            if (auto it = table->states.find(id_); it != table->states.end()) {
                dropped.push_back(std::move(it->second));
                table->states.erase(it);
            }
        }
    }

    // Threads that hold a state of this owner.
    std::size_t Threads() const {
        std::lock_guard g(mu_);
        return static_cast<std::size_t>(
            std::count_if(tables_.begin(), tables_.end(), [](const auto& t) { return !t.expired(); }));
    }

private:
    const std::uint64_t id_ = detail::nextOwner.fetch_add(1, std::memory_order_relaxed);
    mutable std::mutex mu_;                                   // guards tables_
    std::vector<std::weak_ptr<detail::ThreadTable>> tables_;  // the tables holding a state of this owner
};

}  // namespace coro
