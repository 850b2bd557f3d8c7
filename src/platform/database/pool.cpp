// The pool: one budget of connections for the whole process, the blocking
// side for callers outside a request's coroutine and each I/O thread's
// connections for those inside one, and the choice between them per call.
#include <algorithm>
#include <memory>

#include "platform/base/cpus.h"
#include "platform/base/text.h"
#include "platform/coro/coro.h"
#include "platform/database/blocking.h"
#include "platform/database/database.h"
#include "platform/database/thread_conns.h"
#include "platform/base/log.h"

namespace database {

namespace {

using namespace detail;

// A plain SELECT reads (as far as sharing goes): it may queue behind other
// requests' statements. Anything else may write, and an autocommitted write
// waits for its commit to reach the disk; queued on the shared connection it
// would hold up every statement behind it, so it takes a connection of its own.
bool sharesConnection(std::string_view sql) {
    std::size_t i = 0;
    while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\n' || sql[i] == '\t' || sql[i] == '\r' || sql[i] == '('))
        ++i;
    return base::EqualFoldAscii(sql.substr(i, 6), "select");
}

class pgPool final : public Pool {
public:
    pgPool(const Dialing& d, const Sizes& sizes)
        : budget_(Budget::Make(sizes.maxConns)),
          transactions_(Budget::Make(sizes.maxConns - 1)),
          blocking_(std::make_shared<BlockingConns>(d, budget_, figures_)),
          shared_(makeShared(d, sizes)),
          threads_(shared_),
          pooled_(d.opts.pooler == Pooler::Transaction) {}

    Result<Rows> QueryParams(const base::Context&, std::string_view sql, const std::vector<Param>& params) override {
        coro::Yield* y = coro::Current();
        if (y == nullptr) return blocking_->Query(sql, params);
        auto tc = threads_.Here(y->get_executor());
        if (pooled_ || !sharesConnection(sql)) return figures_->counted(Single(tc->RunAlone({{sql, &params}})));
        auto c = tc->Shared();
        if (!c) return base::Fail(c.error());
        return figures_->counted(Single((*c)->Run({{sql, &params}})));
    }

    std::vector<Result<Rows>> QueryBatch(const base::Context& ctx, const std::vector<Statement>& stmts) override {
        coro::Yield* y = coro::Current();
        if (y == nullptr) return Querier::QueryBatch(ctx, stmts);
        std::vector<Stmt> list;
        list.reserve(stmts.size());
        for (const auto& s : stmts) list.push_back({s.sql, &s.params});
        // All sent before any answer is awaited: one round trip. Through a
        // pooler by transaction, one after the other on a connection of the
        // request's own.
        auto tc = threads_.Here(y->get_executor());
        std::vector<Outcome> answers;
        if (pooled_) {
            answers = tc->RunAlone(list);
        } else if (auto c = tc->Shared(); c) {
            answers = (*c)->Run(list);
        } else {
            answers.resize(stmts.size());
            for (auto& a : answers) a.error = c.error();
        }
        std::vector<Result<Rows>> out;
        out.reserve(answers.size());
        for (auto& a : answers) {
            if (a.error) out.push_back(figures_->counted(Result<Rows>(base::Fail(std::move(*a.error)))));
            else out.push_back(std::move(a.rows));
        }
        return out;
    }

    // A request inside a transaction may still read outside it (on the pool):
    // transactions hold at most all connections but one, so that such reads
    // always find one in the end.
    Result<std::shared_ptr<Tx>> Begin(const base::Context&) override {
        auto ticket = transactions_->TryTake();
        if (coro::Yield* y = coro::Current()) {
            if (!ticket) ticket = transactions_->TakeSuspending(y->get_executor());
            return threads_.Here(y->get_executor())->Begin(std::move(*ticket));
        }
        if (!ticket) ticket = transactions_->TakeBlocking();
        return blocking_->Begin(std::move(*ticket));
    }

    Result<void> Ping(const base::Context& ctx) override {
        auto r = QueryParams(ctx, "SELECT 1", {});
        if (!r) return base::Fail(r.error());
        return {};
    }

    void WriteMetrics(metrics::Writer& w) const override {
        // The blocking connections and those of the I/O threads together.
        long open = budget_->Open();
        long busy = shared_->counts->busy.load(std::memory_order_relaxed) + blocking_->Count().inUse;
        WritePoolMetrics(w, *figures_, open, busy);
    }

private:
    std::shared_ptr<const ThreadShared> makeShared(const Dialing& d, const Sizes& sizes) {
        auto s = std::make_shared<ThreadShared>();
        s->dialing = d;
        s->budget = budget_;
        s->figures = figures_;
        // With a pooler by transaction no connection is shared: each thread
        // lends its reads' connection too.
        s->perThread = sizes.perThreadTx + (d.opts.pooler == Pooler::Transaction ? 1 : 0);
        s->closeIdleElsewhere = [weak = std::weak_ptr(blocking_)](Clock::duration idle, int floor) {
            if (auto b = weak.lock()) b->CloseIdle(idle, floor);
        };
        return s;
    }

    std::shared_ptr<Figures> figures_ = std::make_shared<Figures>();
    std::shared_ptr<Budget> budget_;
    std::shared_ptr<Budget> transactions_;  // places for transactions open at once
    std::shared_ptr<BlockingConns> blocking_;
    std::shared_ptr<const ThreadShared> shared_;
    ThreadTable threads_;
    bool pooled_;
};

}  // namespace

Sizes SizesFor(const PoolOptions& opts) {
    Sizes s;
    const int cpus = base::UsableCpus();
    const int threads = opts.ioThreads > 0 ? opts.ioThreads : cpus;
    s.maxConns = opts.maxConns > 0 ? opts.maxConns : std::max(16, 4 * cpus);
    // What the I/O threads may hold beside the quarter kept for the worker
    // threads: per thread, the shared connection and those it lends.
    s.perThreadTx = opts.txConnsPerThread > 0 ? opts.txConnsPerThread
                                              : std::max(1, (s.maxConns - s.maxConns / 4) / std::max(1, threads) - 1);
    return s;
}

Result<std::shared_ptr<Pool>> Connect(const std::string& connString, PoolOptions opts) {
    auto secrets = std::make_shared<const std::vector<std::string>>(ConnectionSecrets(connString));
    Dialing d{connString, opts, secrets};
    auto pool = std::make_shared<pgPool>(d, SizesFor(opts));
    auto ping = pool->Ping({});
    if (!ping)
        return base::Fail(base::MapMessages(ping.error(),
                                            [&](const std::string& m) { return base::MaskSecrets(m, *secrets); }));
    base::Log("Database connected successfully");
    return std::shared_ptr<Pool>(pool);
}

}  // namespace database
