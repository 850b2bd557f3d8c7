// The connections one pool keeps on one I/O thread, watched by the thread's
// io_context and used only there: one in pipeline mode whose statements
// (plain reads) all the thread's requests share, answered in order, and a
// small set lent to one request at a time (a transaction from BEGIN to its
// end, an autocommitted write; with a pooler by transaction, every
// statement). Every connection holds a slot of the process's budget; when a
// caller elsewhere waits for one, an idle connection here gives its slot up.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/coro/coro.h"
#include "platform/coro/per_thread.h"
#include "platform/database/async_conn.h"
#include "platform/database/metrics.h"

namespace database::detail {

// What the connections of every thread share with the pool.
struct ThreadShared {
    Dialing dialing;
    std::shared_ptr<Budget> budget;
    std::shared_ptr<AsyncCounts> counts = std::make_shared<AsyncCounts>();
    std::shared_ptr<Figures> figures;
    int perThread = 2;  // connections lent to requests, per thread
    // Runs on every idle sweep (DB_IDLE_TIMEOUT): the blocking side's own.
    std::function<void(Clock::duration idle, int floor)> closeIdleElsewhere;
};

class ThreadConns : public std::enable_shared_from_this<ThreadConns> {
public:
    static std::shared_ptr<ThreadConns> Make(boost::asio::any_io_executor ex, std::shared_ptr<const ThreadShared> s);
    ~ThreadConns();

    // The connection the thread's reads share.
    Result<std::shared_ptr<AsyncConn>> Shared();
    // A connection for the calling request alone; waits while all are lent.
    Result<std::shared_ptr<AsyncConn>> Take();
    // `clean`: the last statement left no transaction open.
    void GiveBack(std::shared_ptr<AsyncConn> c, bool clean);
    // Statements on a connection of the request's own, given back afterwards.
    std::vector<Outcome> RunAlone(const std::vector<Stmt>& stmts);
    Result<std::shared_ptr<Tx>> Begin(Budget::Slot ticket);
    // Closes every connection (the pool is gone).
    void Close();
    const boost::asio::any_io_executor& Executor() const { return ex_; }

private:
    ThreadConns(boost::asio::any_io_executor ex, std::shared_ptr<const ThreadShared> s);
    Result<std::shared_ptr<AsyncConn>> dial();
    Result<std::shared_ptr<AsyncConn>> timed(Result<std::shared_ptr<AsyncConn>> (ThreadConns::*get)());
    void wakeOne();
    void sweepForWaiters();
    void armIdleTimer();
    void closeIdle();

    boost::asio::any_io_executor ex_;
    std::shared_ptr<const ThreadShared> s_;
    std::shared_ptr<AsyncConn> shared_;
    std::vector<std::shared_ptr<AsyncConn>> idle_;  // lent to no one
    int open_ = 0;                                  // lent or idle (or being dialled)
    std::deque<std::shared_ptr<coro::Event>> waiters_;
    bool dialingShared_ = false;
    std::vector<std::shared_ptr<coro::Event>> sharedWaiters_;
    boost::asio::steady_timer idleTimer_;
    bool idleTimerArmed_ = false;
    std::uint64_t owner_ = 0;
    bool closed_ = false;
};

// Each I/O thread's ThreadConns of one pool; when the pool goes, every
// thread's connections are closed on that thread and the tables cleared.
class ThreadTable {
public:
    explicit ThreadTable(std::shared_ptr<const ThreadShared> s);
    ~ThreadTable();
    ThreadTable(const ThreadTable&) = delete;
    ThreadTable& operator=(const ThreadTable&) = delete;
    // The calling I/O thread's (made on first use).
    std::shared_ptr<ThreadConns> Here(const boost::asio::any_io_executor& ex);

private:
    std::shared_ptr<const ThreadShared> s_;
    coro::PerThread<ThreadConns> perThread_;
    std::mutex mu_;
    std::vector<std::weak_ptr<ThreadConns>> all_;
};

}  // namespace database::detail
