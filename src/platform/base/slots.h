// A bound on how many callers do one thing at once: at most `n` hold a slot;
// the others wait for one, each for at most a given time. The wait blocks the
// calling thread: for worker threads only (the analytics), never an I/O thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

namespace base {

class Slots {
public:
    explicit Slots(std::size_t n) : free_(n) {}
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;

    // A slot held until destruction.
    class Held {
    public:
        explicit Held(Slots* s) : s_(s) {}
        Held(Held&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
        Held& operator=(Held&&) = delete;
        ~Held() {
            if (s_ != nullptr) s_->release();
        }

    private:
        Slots* s_;
    };

    // A slot, or nullopt when none came free within `wait`.
    std::optional<Held> Acquire(std::chrono::milliseconds wait) {
        std::unique_lock lock(mu_);
        if (!freed_.wait_for(lock, wait, [&] { return free_ > 0; })) return std::nullopt;
        --free_;
        return Held(this);
    }

private:
    void release() {
        {
            std::lock_guard lock(mu_);
            ++free_;
        }
        freed_.notify_one();
    }

    std::mutex mu_;
    std::condition_variable freed_;
    std::size_t free_;
};

}  // namespace base
