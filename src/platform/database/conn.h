// One libpq connection, non-blocking and in pipeline mode, with its
// prepared statements and the queue of what it has sent and awaits. Who
// waits for the socket is the caller's: the blocking pool polls on its
// thread (Drive), an I/O thread lets its io_context watch it (AsyncConn).
#pragma once

#include <poll.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/database/budget.h"
#include "platform/database/statement.h"

namespace database::detail {

using Clock = std::chrono::steady_clock;

// How every connection of a pool is opened.
struct Dialing {
    std::string connString;
    PoolOptions opts;
    // The connection string's secrets, masked in every text the connections report.
    std::shared_ptr<const std::vector<std::string>> secrets;
};

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or the deadline
// passes; the ready events, 0 at the deadline.
using Wait = std::function<short(int fd, short events, Clock::time_point deadline)>;
// Wait by blocking the calling thread.
short PollWait(int fd, short events, Clock::time_point deadline);

class Conn {
public:
    Conn(const Dialing& d, Budget::Slot slot);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Opens a connection with the session settings every statement expects,
    // waiting with `wait`; the slot stays with the connection.
    static Result<std::unique_ptr<Conn>> Dial(const Dialing& d, Budget::Slot slot, const Wait& wait);

    // Queues statement `i` of `op` (its PREPARE first when new here) and its
    // sync. False when libpq refused: the connection is then broken and
    // everything in flight on it has failed.
    bool Send(const std::shared_ptr<Op>& op, std::size_t i, const Stmt& s);
    // Sends what libpq holds: 0 all sent, 1 more to send, -1 broken.
    int Flush();
    // Reads what has arrived and hands each result to its statement.
    void Receive();
    // Sends the statements and waits for every answer with `wait`.
    std::vector<Outcome> Drive(const std::vector<Stmt>& stmts, const Wait& wait);
    // Every statement in flight fails with `text`; the connection is broken.
    void Fail(const std::string& text);

    bool InFlight() const { return !items_.empty(); }
    bool Broken() const { return broken_ || PQstatus(pg_) != CONNECTION_OK; }
    void MarkBroken() { broken_ = true; }
    int Socket() const { return PQsocket(pg_); }
    std::string BrokenText() const;
    std::string Masked(std::string text) const;
    base::Error Failure(const PGresult* res);

    // For pool::Bounded: fit to hand out after lying idle (a closed server
    // connection shows as readable), fit to go back to the idle list.
    // A caller waiting for a connection slot takes this one's instead.
    bool idleHealthy();
    bool reusable() { return !Broken() && items_.empty() && !InTransaction() && !slot_.ClaimForWaiter(); }
    // Inside a transaction (one begun by a plain statement, say) after the
    // last answer: such a connection is not lent to anyone else.
    bool InTransaction() const {
        auto st = PQtransactionStatus(pg_);
        return st == PQTRANS_INTRANS || st == PQTRANS_INERROR;
    }

    Budget::Slot& slot() { return slot_; }
    Clock::time_point lastUsed = Clock::now();

private:
    struct Item {
        enum class Kind { Prepare, Query, Sync } kind;
        std::shared_ptr<Op> op;
        std::size_t stmt = 0;
        std::string_view preparedSql;  // the cache entry of a named statement
        bool got = false;              // a result has come for this command
        bool unsynced = false;         // a chained statement: answered at its end, no sync of its own
    };
    bool refused(const std::shared_ptr<Op>& op);
    // Answers statement `i` with an error of its own and no round trip.
    void answerAtOnce(const std::shared_ptr<Op>& op, std::size_t i, base::Error err);

    Budget::Slot slot_;  // declared first: given back after the connection closed
    PGconn* pg_ = nullptr;
    std::shared_ptr<const std::vector<std::string>> secrets_;
    StatementCache cache_;
    std::deque<Item> items_;
    bool broken_ = false;
};

}  // namespace database::detail
