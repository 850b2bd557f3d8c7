/*
 * Lends pooled connections to threads that block in poll until the server answers. The pool's
 * maker takes a budget slot before it dials, and the slot then lives in the connection. Query
 * keeps a lease for one statement, while Begin wraps it in a channel that the transaction holds
 * until release. A sweep registered with the budget lets waiters elsewhere claim idle connections
 * from here.
 */
#include "platform/database/blocking.h"

#include "platform/database/transaction.h"

namespace database::detail {

namespace {

using Lease = pool::Lease<Conn>;

class LeaseChannel final : public Channel {
public:
    explicit LeaseChannel(Lease l) : lease_(std::move(l)) {}
    std::vector<Outcome> Run(const std::vector<Stmt>& stmts) override { return lease_->Drive(stmts, PollWait); }
    bool Sound() const override { return !lease_->Broken(); }
    bool CanWait() const override { return true; }
    // The mark has to precede the return, because the lease gives up the connection there.
    void Release(bool clean) override {
        if (!clean) lease_->MarkBroken();
        lease_.Return();
    }

private:
    Lease lease_;
};

}  // namespace

BlockingConns::BlockingConns(Dialing dialing, std::shared_ptr<Budget> budget, std::shared_ptr<Figures> figures)
    : budget_(std::move(budget)), figures_(std::move(figures)) {
    conns_ = pool::Bounded<Conn>::Make(budget_->Max(), [d = std::move(dialing), b = budget_] {
        auto slot = b->TryTake();
        if (!slot) slot = b->TakeBlocking();
        return Conn::Dial(d, std::move(*slot), PollWait);
    });
    // A caller waiting for a slot elsewhere may have an idle connection here.
    owner_ = budget_->AddOwner([conns = std::weak_ptr(conns_), b = std::weak_ptr(budget_)] {
        // The budget stores this callback and the pool's maker holds the budget, so strong
        // pointers would form a cycle.
        auto c = conns.lock();
        auto budget = b.lock();
        if (c && budget) c->CloseIdle([&](Conn& conn) { return budget->Claim(conn.slot()); });
    });
}

BlockingConns::~BlockingConns() { budget_->RemoveOwner(owner_); }

Result<Lease> BlockingConns::acquire() {
    auto start = Clock::now();
    auto l = conns_->Acquire();
    // Observed before the outcome is looked at, so failed acquisitions count towards the wait too.
    figures_->wait.Observe(Clock::now() - start);
    return figures_->counted(std::move(l));
}

Result<Rows> BlockingConns::Query(std::string_view sql, const std::vector<Param>& params) {
    auto l = acquire();
    if (!l) return base::Fail(l.error());
    return figures_->counted(Single((*l)->Drive({{sql, &params}}, PollWait)));
}

// If no connection can be had, the ticket's slot goes back as the parameter is destroyed.
Result<std::shared_ptr<Tx>> BlockingConns::Begin(Budget::Slot ticket) {
    auto l = acquire();
    if (!l) return base::Fail(l.error());
    return BeginOn(std::make_unique<LeaseChannel>(std::move(*l)), figures_, std::move(ticket));
}

void BlockingConns::CloseIdle(Clock::duration idle, int floor) {
    // Read once and counted down: with 12 open and a floor of 10, at most two are closed in this
    // pass, however many have been idle long enough.
    int above = budget_->Open() - floor;
    auto now = Clock::now();
    conns_->CloseIdle([&](Conn& c) {
        if (above <= 0 || now - c.lastUsed < idle) return false;
        --above;
        return true;
    });
}

}  // namespace database::detail
