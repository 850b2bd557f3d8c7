// A connection of an I/O thread: the thread's io_context watches its socket,
// and a request's coroutine that runs statements on it suspends until they
// are answered. Statements of several requests may be in flight on it at
// once (pipelined), answered in order.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/database/conn.h"

namespace database::detail {

// The I/O threads' connections of one pool, for its metrics: those busy (on
// loan to a transaction or with statements in flight).
struct AsyncCounts {
    std::atomic<long> busy{0};
};

class AsyncConn : public std::enable_shared_from_this<AsyncConn> {
public:
    AsyncConn(boost::asio::any_io_executor ex, std::unique_ptr<Conn> c, std::shared_ptr<AsyncCounts> counts);
    ~AsyncConn();

    // Opens a connection without blocking the thread (the calling coroutine
    // waits), with a slot of `budget` (waiting for one when all are taken).
    static Result<std::shared_ptr<AsyncConn>> Dial(const boost::asio::any_io_executor& ex, const Dialing& d,
                                                   Budget& budget, std::shared_ptr<AsyncCounts> counts);

    // Sends the statements and suspends the calling coroutine until every
    // one is answered (or the connection breaks).
    std::vector<Outcome> Run(const std::vector<Stmt>& stmts);

    // On loan to one request (counted busy meanwhile).
    void SetLoaned(bool loaned);
    bool Broken() const { return !c_ || c_->Broken(); }
    bool InFlight() const { return c_ && c_->InFlight(); }
    // Sound, not retiring, and (when idle) nothing unasked waiting to be read.
    bool FitForNewWork() const;
    // Sound, idle and outside a transaction; the caller also says whether
    // the last statement ended its transaction cleanly.
    bool FitForReuse(bool clean) const {
        return clean && !retiring_ && !Broken() && !InFlight() && !c_->InTransaction();
    }
    // Takes no new work and closes once nothing is in flight on it.
    void Retire();
    // Whether it should close for a caller waiting for a connection slot:
    // then it retires.
    bool YieldToWaiter();
    // Drops the connection at once: whatever is in flight fails, the slot is freed.
    void Abandon();
    Clock::time_point LastUsed() const { return c_ ? c_->lastUsed : Clock::time_point{}; }

private:
    void noteBusy();
    void releaseDescriptor();
    void flush();
    void armRead();
    void pump();

    boost::asio::any_io_executor ex_;
    std::unique_ptr<Conn> c_;
    boost::asio::posix::stream_descriptor sd_;
    std::shared_ptr<AsyncCounts> counts_;
    bool reading_ = false;
    bool writing_ = false;
    int running_ = 0;  // Run calls waiting for their answers
    bool loaned_ = false;
    bool busy_ = false;
    bool retiring_ = false;
};

// Waits in the coroutine until `fd` is ready or the deadline passes (a
// Wait for Conn::Dial on an I/O thread).
short SuspendWait(const boost::asio::any_io_executor& ex, int fd, short events, Clock::time_point deadline);

}  // namespace database::detail
