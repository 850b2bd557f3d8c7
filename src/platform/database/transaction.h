// Transactions, the same on every kind of connection: BEGIN, the statements
// and COMMIT or ROLLBACK go through a Channel, one connection held from
// BEGIN to the end, whichever side (blocking pool, I/O thread) lent it.
#pragma once

#include <memory>
#include <vector>

#include "platform/database/budget.h"
#include "platform/database/metrics.h"
#include "platform/database/statement.h"

namespace database::detail {

class Channel {
public:
    virtual ~Channel() = default;
    // Sends the statements on the held connection and waits for their answers.
    virtual std::vector<Outcome> Run(const std::vector<Stmt>& stmts) = 0;
    // Whether the connection is still sound.
    virtual bool Sound() const = 0;
    // Whether the caller may wait for a ROLLBACK now; when not (a request torn
    // down), closing the connection rolls the transaction back in the server.
    virtual bool CanWait() const = 0;
    // Gives the connection back; `clean`: the transaction ended without doubt
    // (otherwise the connection is closed).
    virtual void Release(bool clean) = 0;
};

// Runs one statement on the channel, as a transaction's statements are run.
Result<Rows> RunOne(Channel& ch, std::string_view sql, const std::vector<Param>& params);

// A transaction on the channel, or the failure of a channel already broken
// (the connection then given back). BEGIN is sent with the transaction's
// first statement, in the same round trip; a transaction that sends none
// ends without a round trip. The transaction holds `ticket` (a place among
// the transactions open at once) until it ends.
Result<std::shared_ptr<Tx>> BeginOn(std::unique_ptr<Channel> ch, std::shared_ptr<Figures> figures,
                                    Budget::Slot ticket);

}  // namespace database::detail
