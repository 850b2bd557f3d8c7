// The blocking side of the pool: connections for callers outside a request's
// coroutine (start-up, worker threads, tools), taken from pool::Bounded and
// waited on by the calling thread.
#pragma once

#include <memory>

#include "platform/database/budget.h"
#include "platform/database/conn.h"
#include "platform/database/metrics.h"
#include "platform/pool/pool.h"

namespace database::detail {

class BlockingConns {
public:
    BlockingConns(Dialing dialing, std::shared_ptr<Budget> budget, std::shared_ptr<Figures> figures);
    ~BlockingConns();

    Result<Rows> Query(std::string_view sql, const std::vector<Param>& params);
    Result<std::shared_ptr<Tx>> Begin(Budget::Slot ticket);
    // Connections open and on loan.
    pool::Bounded<Conn>::Counts Count() const { return conns_->Count(); }
    // Closes idle connections unused for `idle` while more than `floor` are
    // open in the process.
    void CloseIdle(Clock::duration idle, int floor);

private:
    Result<pool::Lease<Conn>> acquire();
    std::shared_ptr<Budget> budget_;
    std::shared_ptr<Figures> figures_;
    std::shared_ptr<pool::Bounded<Conn>> conns_;
    std::uint64_t owner_ = 0;
};

}  // namespace database::detail
