#include "platform/database/thread_conns.h"

#include <boost/asio/post.hpp>


#include "platform/database/transaction.h"

namespace database::detail {

namespace asio = boost::asio;

namespace {

// Connections the process keeps however long they lie idle.
constexpr int kIdleFloor = 1;

// A connection of the thread lent to one transaction.
class LentChannel final : public Channel {
public:
    LentChannel(std::shared_ptr<ThreadConns> tc, std::shared_ptr<AsyncConn> c) : tc_(std::move(tc)), c_(std::move(c)) {}
    std::vector<Outcome> Run(const std::vector<Stmt>& stmts) override { return c_->Run(stmts); }
    bool Sound() const override { return !c_->Broken(); }
    // Outside its coroutine (the request torn down) nothing can wait.
    bool CanWait() const override { return coro::Current() != nullptr; }
    void Release(bool clean) override { tc_->GiveBack(std::move(c_), clean); }

private:
    std::shared_ptr<ThreadConns> tc_;
    std::shared_ptr<AsyncConn> c_;
};

}  // namespace

std::shared_ptr<ThreadConns> ThreadConns::Make(asio::any_io_executor ex, std::shared_ptr<const ThreadShared> s) {
    std::shared_ptr<ThreadConns> tc(new ThreadConns(std::move(ex), std::move(s)));
    // A caller waiting for a slot (on any thread) may find one here.
    tc->owner_ = tc->s_->budget->AddOwner([weak = std::weak_ptr(tc), ex = tc->ex_] {
        asio::post(ex, [weak] {
            if (auto t = weak.lock()) t->sweepForWaiters();
        });
    });
    return tc;
}

ThreadConns::ThreadConns(asio::any_io_executor ex, std::shared_ptr<const ThreadShared> s)
    : ex_(std::move(ex)), s_(std::move(s)), idleTimer_(ex_) {}

ThreadConns::~ThreadConns() {
    s_->budget->RemoveOwner(owner_);
    Close();
}

void ThreadConns::Close() {
    closed_ = true;
    idleTimer_.cancel();
    if (shared_) shared_->Abandon();
    shared_.reset();
    for (auto& c : idle_) c->Abandon();
    idle_.clear();
    for (auto& w : waiters_) w->Set();
    waiters_.clear();
}

Result<std::shared_ptr<AsyncConn>> ThreadConns::dial() {
    auto c = AsyncConn::Dial(ex_, s_->dialing, *s_->budget, s_->counts);
    if (c) armIdleTimer();
    return s_->figures->counted(std::move(c));
}

Result<std::shared_ptr<AsyncConn>> ThreadConns::timed(Result<std::shared_ptr<AsyncConn>> (ThreadConns::*get)()) {
    auto start = Clock::now();
    auto c = (this->*get)();
    s_->figures->wait.Observe(Clock::now() - start);
    return c;
}

Result<std::shared_ptr<AsyncConn>> ThreadConns::Shared() {
    for (;;) {
        if (closed_) return base::Fail(PgError("conn closed"));
        // A caller waiting for a slot takes this one's: it retires, and the
        // thread waits for another in turn.
        if (shared_ && shared_->FitForNewWork() && !shared_->YieldToWaiter()) return shared_;
        if (shared_) {
            shared_->Retire();  // closes once its statements are answered
            shared_.reset();
        }
        if (!dialingShared_) break;
        auto w = std::make_shared<coro::Event>(ex_);
        sharedWaiters_.push_back(w);
        w->Wait();
        if (!shared_) break;  // that dial failed: try one of our own
    }
    dialingShared_ = true;
    auto c = timed(&ThreadConns::dial);
    dialingShared_ = false;
    if (c && !closed_) shared_ = *c;
    for (auto& w : sharedWaiters_) w->Set();
    sharedWaiters_.clear();
    return c;
}

Result<std::shared_ptr<AsyncConn>> ThreadConns::Take() {
    auto start = Clock::now();
    for (;;) {
        if (closed_) return base::Fail(PgError("conn closed"));
        while (!idle_.empty()) {
            auto c = std::move(idle_.back());
            idle_.pop_back();
            if (c->FitForNewWork() && !c->YieldToWaiter()) {
                c->SetLoaned(true);
                s_->figures->wait.Observe(Clock::now() - start);
                return c;
            }
            c->Retire();
            --open_;
        }
        if (open_ < s_->perThread) break;
        auto w = std::make_shared<coro::Event>(ex_);
        waiters_.push_back(w);
        w->Wait();
    }
    ++open_;
    auto c = dial();
    s_->figures->wait.Observe(Clock::now() - start);
    if (!c) {
        --open_;
        wakeOne();
        return c;
    }
    (*c)->SetLoaned(true);
    return c;
}

void ThreadConns::GiveBack(std::shared_ptr<AsyncConn> c, bool clean) {
    c->SetLoaned(false);
    if (!closed_ && c->FitForReuse(clean) && !c->YieldToWaiter()) {
        idle_.push_back(std::move(c));
    } else {
        c->Retire();
        --open_;
    }
    wakeOne();
}

void ThreadConns::wakeOne() {
    while (!waiters_.empty()) {
        auto w = std::move(waiters_.front());
        waiters_.pop_front();
        if (!w->IsSet()) {
            w->Set();
            return;
        }
    }
}

std::vector<Outcome> ThreadConns::RunAlone(const std::vector<Stmt>& stmts) {
    auto c = Take();
    if (!c) {
        std::vector<Outcome> out(stmts.size());
        for (auto& o : out) o.error = c.error();
        return out;
    }
    // One statement at a time: each is a transaction of its own, and a
    // pooler by transaction may hand each one another server connection.
    std::vector<Outcome> out;
    out.reserve(stmts.size());
    for (const auto& s : stmts) {
        auto r = (*c)->Run({s});
        out.push_back(std::move(r[0]));
    }
    GiveBack(std::move(*c), true);
    return out;
}

Result<std::shared_ptr<Tx>> ThreadConns::Begin(Budget::Slot ticket) {
    auto c = Take();
    if (!c) return base::Fail(c.error());
    return BeginOn(std::make_unique<LentChannel>(shared_from_this(), std::move(*c)), s_->figures, std::move(ticket));
}

void ThreadConns::sweepForWaiters() {
    std::erase_if(idle_, [&](const std::shared_ptr<AsyncConn>& c) {
        if (!c->YieldToWaiter()) return false;  // retired: closed at once, being idle
        --open_;
        return true;
    });
    if (shared_ && !shared_->InFlight() && shared_->YieldToWaiter()) shared_.reset();
}

void ThreadConns::armIdleTimer() {
    const int timeout = s_->dialing.opts.idleTimeoutSeconds;
    if (timeout <= 0 || closed_ || idleTimerArmed_) return;
    idleTimerArmed_ = true;
    idleTimer_.expires_after(std::chrono::seconds(std::max(1, timeout / 4)));
    idleTimer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        auto t = weak.lock();
        if (!t) return;
        t->idleTimerArmed_ = false;
        if (ec) return;
        t->closeIdle();
        // Watching on while connections above the floor remain, so that an
        // idle thread's io_context can run out of work.
        if (t->s_->budget->Open() > kIdleFloor) t->armIdleTimer();
    });
}

void ThreadConns::closeIdle() {
    const auto idle = std::chrono::seconds(s_->dialing.opts.idleTimeoutSeconds);
    const auto now = Clock::now();
    int above = s_->budget->Open() - kIdleFloor;
    auto stale = [&](const std::shared_ptr<AsyncConn>& c) {
        if (above <= 0 || c->InFlight() || now - c->LastUsed() < idle) return false;
        --above;
        return true;
    };
    std::erase_if(idle_, [&](const std::shared_ptr<AsyncConn>& c) {
        if (!stale(c)) return false;
        c->Abandon();
        --open_;
        return true;
    });
    if (shared_ && stale(shared_)) {
        shared_->Retire();
        shared_.reset();
    }
    if (s_->closeIdleElsewhere) s_->closeIdleElsewhere(idle, kIdleFloor);
}

// ---------------------------------------------------------------- the table

ThreadTable::ThreadTable(std::shared_ptr<const ThreadShared> s) : s_(std::move(s)) {}

ThreadTable::~ThreadTable() {
    std::lock_guard lock(mu_);
    // Each thread's connections close on their own thread, which also lets
    // the last reference go there.
    for (auto& weak : all_)
        if (auto tc = weak.lock()) asio::post(tc->Executor(), [tc] { tc->Close(); });
    perThread_.Clear();
}

std::shared_ptr<ThreadConns> ThreadTable::Here(const asio::any_io_executor& ex) {
    return perThread_.Get([&] {
        auto tc = ThreadConns::Make(ex, s_);
        std::lock_guard lock(mu_);
        std::erase_if(all_, [](const auto& w) { return w.expired(); });
        all_.push_back(tc);
        return tc;
    });
}

}  // namespace database::detail
