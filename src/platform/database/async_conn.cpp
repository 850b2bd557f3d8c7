/*
 * Runs statements for coroutines over one libpq connection whose socket is watched through asio.
 * Run hands statements to Conn, then flush and armRead each register a one-shot readiness wait;
 * pump takes in the replies, and the last answer wakes the suspended caller. The running, loaned
 * and retiring flags decide when the connection is busy and when it may close. The descriptor only
 * borrows libpq's socket, so it is released before the connection goes. SuspendWait does the
 * waiting while a connection is still being dialled.
 */
#include "platform/database/async_conn.h"

#include <boost/asio/steady_timer.hpp>

#include "platform/coro/coro.h"
#include "platform/pool/pool.h"

namespace database::detail {

namespace asio = boost::asio;

void LetOthersRun() { coro::LetOthersRun(); }
using Descriptor = asio::posix::stream_descriptor;

// Returns the awaited direction, or 0 once the deadline has passed. A wait that ends in any other
// error also reports as ready, which leaves the next libpq call to meet the failure.
short SuspendWait(const asio::any_io_executor& ex, int fd, short events, Clock::time_point deadline) {
    Descriptor sd(ex, fd);
    // The timer handler refers to locals of this frame and may already be queued when the function
    // returns, where cancelling no longer stops it; this shared flag outlives the frame and tells
    // it to touch nothing.
    auto alive = std::make_shared<bool>(true);
    asio::steady_timer timer(ex);
    bool timedOut = false;
    if (deadline != Clock::time_point::max()) {
        timer.expires_at(deadline);
        timer.async_wait([alive, &sd, &timedOut](boost::system::error_code ec) {
            if (ec || !*alive) return;
            timedOut = true;
            boost::system::error_code ignored;
            // Cancelling ends the wait below, which is what resumes the coroutine on a time-out.
            sd.cancel(ignored);
        });
    }
    // One direction at a time is enough here: what is sent while dialling
    // is small, so the server never stops reading for want of our reading.
    const bool write = (events & POLLOUT) != 0;
    boost::system::error_code ec;
    coro::Await([&](coro::Yield& y) { sd.async_wait(write ? Descriptor::wait_write : Descriptor::wait_read, y[ec]); });
    *alive = false;
    timer.cancel();
    (void)sd.release();
    if (timedOut) return 0;
    return write ? POLLOUT : POLLIN;
}

AsyncConn::AsyncConn(asio::any_io_executor ex, std::unique_ptr<Conn> c, std::shared_ptr<AsyncCounts> counts)
    : ex_(std::move(ex)), c_(std::move(c)), sd_(ex_, c_->Socket()), counts_(std::move(counts)) {}

// A descriptor still open at its own destruction would close the socket under libpq, so it is let
// go first.
AsyncConn::~AsyncConn() {
    releaseDescriptor();
    if (busy_) counts_->busy.fetch_sub(1, std::memory_order_relaxed);
}

Result<std::shared_ptr<AsyncConn>> AsyncConn::Dial(const asio::any_io_executor& ex, const Dialing& d, Budget& budget,
                                                   std::shared_ptr<AsyncCounts> counts) {
    auto slot = budget.TryTake();
    if (!slot) slot = budget.TakeSuspending(ex);
    auto c = Conn::Dial(d, std::move(*slot),
                        [&ex](int fd, short events, Clock::time_point deadline) {
                            return SuspendWait(ex, fd, events, deadline);
                        });
    if (!c) return base::Fail(c.error());
    return std::make_shared<AsyncConn>(ex, std::move(*c), std::move(counts));
}

void AsyncConn::SetLoaned(bool loaned) {
    loaned_ = loaned;
    noteBusy();
}

// While statements are in flight, readable bytes are their replies, so the socket is tested for
// quiet only when idle.
bool AsyncConn::FitForNewWork() const {
    return !retiring_ && !Broken() && (c_->InFlight() || pool::Quiet(c_->Socket()));
}

void AsyncConn::Retire() {
    retiring_ = true;
    if (!InFlight() && running_ == 0 && !loaned_) Abandon();
}

// A successful claim promises this slot to one waiter, so the connection has to retire from then
// on.
bool AsyncConn::YieldToWaiter() {
    if (!c_ || !c_->slot().ClaimForWaiter()) return false;
    Retire();
    return true;
}

// Counts only changes of state: two overlapping Run calls take running_ through 1, 2, 1, 0, yet
// add one and subtract one.
void AsyncConn::noteBusy() {
    bool busy = loaned_ || running_ > 0;
    if (busy == busy_) return;
    busy_ = busy;
    if (busy) counts_->busy.fetch_add(1, std::memory_order_relaxed);
    else counts_->busy.fetch_sub(1, std::memory_order_relaxed);
}

void AsyncConn::releaseDescriptor() {
    if (sd_.is_open()) {
        boost::system::error_code ec;
        sd_.cancel(ec);
        (void)sd_.release();  // the socket belongs to libpq
    }
}

// The order matters: in-flight statements are failed while the connection still exists, and asio
// lets go of the socket before libpq closes it. A second call finds c_ empty and does nothing.
void AsyncConn::Abandon() {
    if (!c_) return;
    c_->Fail(c_->BrokenText());
    releaseDescriptor();
    c_.reset();  // closes the connection and frees its slot
}

std::vector<Outcome> AsyncConn::Run(const std::vector<Stmt>& stmts) {
    auto op = std::make_shared<Op>(stmts.size());
    if (stmts.empty()) return {};
    coro::Event done(ex_);
    // The callback points at this frame's event, so it is cleared again before Run returns.
    op->notify = [&done] { done.Set(); };
    ++running_;
    noteBusy();
    auto self = shared_from_this();  // the connection outlives its answers
    if (!c_) {
        for (std::size_t i = 0; i < stmts.size(); ++i) {
            op->results[i].error = PgError("conn closed");
            op->Answer(i);
        }
    } else {
        for (std::size_t i = 0; i < stmts.size(); ++i)
            if (!c_->Send(op, i, stmts[i])) break;
        flush();
        // A refused send or failed flush has already answered everything, leaving nothing to read
        // for.
        if (!op->finished) armRead();
        done.Wait();
    }
    op->notify = nullptr;
    --running_;
    noteBusy();
    if (c_) c_->lastUsed = Clock::now();
    // Idle now: a caller waiting for a slot may take this connection's.
    if (!InFlight() && running_ == 0 && !loaned_ && (retiring_ || YieldToWaiter())) Abandon();
    return std::move(op->results);
}

void AsyncConn::flush() {
    if (!c_) return;
    int r = c_->Flush();
    // A result of 1 means libpq still holds unsent bytes; writing_ keeps overlapping Run calls
    // from registering a second wait.
    if (r == 1 && !writing_ && sd_.is_open()) {
        writing_ = true;
        sd_.async_wait(Descriptor::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
            self->writing_ = false;
            if (!ec) self->flush();
        });
    }
}

void AsyncConn::armRead() {
    // With nothing in flight no read is armed, so unasked input stays on the socket for
    // FitForNewWork to notice.
    if (reading_ || !c_ || !c_->InFlight() || !sd_.is_open()) return;
    reading_ = true;
    sd_.async_wait(Descriptor::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
        self->reading_ = false;
        if (!ec) self->pump();
    });
}

void AsyncConn::pump() {
    if (!c_) return;
    c_->Receive();
    armRead();
}

}  // namespace database::detail
