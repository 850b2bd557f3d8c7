// A bounded pool of connections: at most `max` open at once (idle, on loan
// or being dialled), opened on demand, reused most recently returned first.
// A caller finding the pool full waits until a connection comes back or a
// slot frees. An idle connection is checked (idleHealthy) before it is
// handed out and dropped when the check fails; a returned connection is kept
// only when it is still fit for use (reusable). Connections are dialled and
// closed outside the lock.
#pragma once

#include <poll.h>

#include <concepts>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace pool {

// True when the socket is open and nothing waits to be read on it. An idle
// connection that has become readable was closed by its server (EOF) or sent
// something unasked; either way it must not be handed out.
inline bool Quiet(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

// A connection the pool can hold.
template <class C>
concept Connection = requires(C& c) {
    { c.idleHealthy() } -> std::convertible_to<bool>;  // fit to hand out after lying idle
    { c.reusable() } -> std::convertible_to<bool>;     // fit to go back to the idle list
};

template <Connection C>
class Bounded;

// One connection on loan; it goes back to its pool (or is dropped when no
// longer fit) on Return or destruction, whichever comes first.
template <Connection C>
class Lease {
public:
    Lease() = default;
    Lease(std::shared_ptr<Bounded<C>> pool, std::unique_ptr<C> conn, bool reused)
        : pool_(std::move(pool)), conn_(std::move(conn)), reused_(reused) {}
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&& o) noexcept {
        if (this != &o) {
            Return();
            pool_ = std::move(o.pool_);
            conn_ = std::move(o.conn_);
            reused_ = o.reused_;
        }
        return *this;
    }
    ~Lease() { Return(); }

    C* operator->() const { return conn_.get(); }
    C& operator*() const { return *conn_; }
    explicit operator bool() const { return conn_ != nullptr; }
    // True when the connection had been used before (taken from the idle list).
    bool Reused() const { return reused_; }

    void Return() {
        if (conn_) pool_->release(std::move(conn_));
        pool_.reset();
    }

private:
    std::shared_ptr<Bounded<C>> pool_;
    std::unique_ptr<C> conn_;
    bool reused_ = false;
};

template <Connection C>
class Bounded : public std::enable_shared_from_this<Bounded<C>> {
public:
    // Opens a new connection; a failure is handed to the caller of Acquire.
    using Dial = std::function<base::Result<std::unique_ptr<C>>()>;

    // The pool must be owned by a shared_ptr (leases keep it alive), hence
    // Make. A bound below one counts as one.
    static std::shared_ptr<Bounded> Make(int max, Dial dial) {
        return std::shared_ptr<Bounded>(new Bounded(max, std::move(dial)));
    }

    base::Result<Lease<C>> Acquire() {
        std::unique_lock lock(mu_);
        for (;;) {
            while (!idle_.empty()) {
                auto c = std::move(idle_.back());
                idle_.pop_back();
                if (c->idleHealthy()) return Lease<C>(this->shared_from_this(), std::move(c), true);
                --open_;
                lock.unlock();
                c.reset();  // closing may block briefly; not under the lock
                lock.lock();
            }
            if (open_ < max_) break;
            freed_.wait(lock, [&] { return !idle_.empty() || open_ < max_; });
        }
        ++open_;
        lock.unlock();

        auto c = dial_();
        if (!c) {
            {
                std::lock_guard g(mu_);
                --open_;
            }
            freed_.notify_one();
            return base::Fail(std::move(c.error()));
        }
        return Lease<C>(this->shared_from_this(), std::move(*c), false);
    }

    // Closes the idle connections for which drop(conn) is true (asked under
    // the pool's lock, so it must be quick); returns how many.
    template <class Drop>
    int CloseIdle(Drop&& drop) {
        std::vector<std::unique_ptr<C>> closing;
        {
            std::lock_guard g(mu_);
            std::erase_if(idle_, [&](std::unique_ptr<C>& c) {
                if (!drop(*c)) return false;
                closing.push_back(std::move(c));
                return true;
            });
            open_ -= static_cast<int>(closing.size());
        }
        if (!closing.empty()) freed_.notify_all();
        int n = static_cast<int>(closing.size());
        closing.clear();  // closed outside the lock
        return n;
    }

    // Connections idle and on loan (or being dialled) at the moment.
    struct Counts {
        int idle = 0;
        int inUse = 0;
    };
    Counts Count() const {
        std::lock_guard g(mu_);
        int idle = static_cast<int>(idle_.size());
        return Counts{idle, open_ - idle};
    }

private:
    friend class Lease<C>;

    Bounded(int max, Dial dial) : max_(max < 1 ? 1 : max), dial_(std::move(dial)) {}

    void release(std::unique_ptr<C> c) {
        bool keep = c->reusable();
        if (!keep) c.reset();  // close outside the lock
        {
            std::lock_guard g(mu_);
            if (keep) idle_.push_back(std::move(c));
            else --open_;
        }
        freed_.notify_one();
    }

    const int max_;
    const Dial dial_;
    mutable std::mutex mu_;
    std::condition_variable freed_;
    std::vector<std::unique_ptr<C>> idle_;
    int open_ = 0;  // idle + on loan + being dialled
};

}  // namespace pool
