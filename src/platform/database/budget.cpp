/*
 * Counts the slots in use and hands freed ones to waiters in order of arrival. A caller that finds
 * none queues itself and sweeps the owners, whose idle connections may Claim a waiter; when such a
 * connection closes, its slot comes back through give, which wakes the front waiter. One mutex
 * guards the counts, the queue and the owners, while sweeps and wake-ups run outside it.
 */
#include "platform/database/budget.h"

#include <boost/asio/post.hpp>

#include "platform/coro/coro.h"

namespace database::detail {

std::optional<Budget::Slot> Budget::TryTake() {
    std::lock_guard lock(mu_);
    // Refusing while others wait keeps a newcomer from overtaking the queue.
    if (!waiters_.empty() || used_ >= max_) return std::nullopt;
    ++used_;
    return Slot(shared_from_this());
}

bool Budget::enqueue(const std::shared_ptr<Waiter>& w) {
    {
        std::lock_guard lock(mu_);
        if (waiters_.empty() && used_ < max_) {
            ++used_;
            return false;
        }
        waiters_.push_back(w);
        noteWanted();
    }
    // Runs after the waiter is queued, so that claims can see it, and without mu_, which Claim and
    // give lock themselves.
    sweepOwners();
    return true;
}

Budget::Slot Budget::TakeBlocking() {
    auto w = std::make_shared<Waiter>();
    w->wake = [this] { granted_.notify_all(); };
    if (enqueue(w)) {
        std::unique_lock lock(mu_);
        // All blocked threads share one condition, so each checks its own flag; a grant made
        // before the wait began is seen at once.
        granted_.wait(lock, [&] { return w->granted; });
    }
    return Slot(shared_from_this());
}

Budget::Slot Budget::TakeSuspending(const boost::asio::any_io_executor& ex) {
    auto w = std::make_shared<Waiter>();
    auto ev = std::make_shared<coro::Event>(ex);
    // The slot may free on any thread; the coroutine resumes on its own.
    w->wake = [ex, ev] { boost::asio::post(ex, [ev] { ev->Set(); }); };
    if (enqueue(w)) ev->Wait();
    return Slot(shared_from_this());
}

void Budget::give(bool claimed) {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(mu_);
        if (claimed) --promised_;
        if (!waiters_.empty()) {
            // The slot passes straight to the longest waiter.
            next = std::move(waiters_.front());
            waiters_.pop_front();
            next->granted = true;
        } else {
            // Only without a waiter does the count fall; a slot handed over stays counted in
            // used_.
            --used_;
        }
        // If an unclaimed slot serves the only waiter while a claimed one is still closing,
        // wanted_ becomes 0 - 1 = -1, and the next waiter brings it to 0 without a further claim.
        noteWanted();
    }
    if (next) next->wake();
}

bool Budget::Claim(Slot& slot) {
    if (!slot || slot.claimed_ || !Wanted()) return false;
    std::lock_guard lock(mu_);
    // Checked again under the lock, since the unlocked look at wanted_ may be out of date.
    if (promised_ >= static_cast<int>(waiters_.size())) return false;
    ++promised_;
    noteWanted();
    slot.claimed_ = true;
    return true;
}

bool Budget::Wanted() const { return wanted_.load(std::memory_order_relaxed) > 0; }

int Budget::Open() const {
    std::lock_guard lock(mu_);
    return used_;
}

std::uint64_t Budget::AddOwner(std::function<void()> sweep) {
    std::lock_guard lock(mu_);
    owners_.emplace_back(nextOwner_, std::move(sweep));
    return nextOwner_++;
}

void Budget::RemoveOwner(std::uint64_t id) {
    std::lock_guard lock(mu_);
    std::erase_if(owners_, [id](const auto& o) { return o.first == id; });
}

// Works on copies, so a sweep may still run just after RemoveOwner has dropped it.
void Budget::sweepOwners() {
    std::vector<std::function<void()>> sweeps;
    {
        std::lock_guard lock(mu_);
        for (const auto& o : owners_) sweeps.push_back(o.second);
    }
    for (auto& s : sweeps) s();
}

}  // namespace database::detail
