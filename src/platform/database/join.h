// A pool whose transactions join one that an outer layer already opened:
// when the request context carries a transaction under kOuterTx, Begin
// hands out a face of it instead of a transaction of its own. Committing
// that face does nothing (the outer layer commits); rolling it back marks
// the outer transaction as failed, so the outer layer rolls back instead of
// committing. Plain statements run in the outer transaction as well; without
// one, everything goes to the wrapped pool.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "platform/database/database.h"

namespace database {

// The context key of the outer transaction (a std::shared_ptr<OuterTx>).
inline constexpr std::string_view kOuterTx = "database.outer_tx";

// An outer transaction and whether a joined part of it failed.
struct OuterTx {
    std::shared_ptr<Tx> tx;
    bool failed = false;
};

class JoiningPool : public Pool {
public:
    explicit JoiningPool(std::shared_ptr<Pool> inner) : inner_(std::move(inner)) {}

    Result<std::shared_ptr<Tx>> Begin(const base::Context& ctx) override {
        if (const auto* outer = outerOf(ctx)) return std::shared_ptr<Tx>(std::make_shared<Joined>(*outer));
        return inner_->Begin(ctx);
    }
    Result<void> Ping(const base::Context& ctx) override { return inner_->Ping(ctx); }
    void WriteMetrics(metrics::Writer& w) const override { inner_->WriteMetrics(w); }
    // Inside an outer transaction every statement runs in it: the request
    // then sees its own writes and never needs a second connection (behind
    // a pooler by transaction, requests that each held one and waited for
    // another would wait for each other). A statement that fails there
    // fails the outer transaction.
    std::vector<Result<Rows>> QueryBatch(const base::Context& ctx, const std::vector<Statement>& stmts) override {
        if (const auto* outer = outerOf(ctx)) {
            auto out = (*outer)->tx->QueryBatch(ctx, stmts);
            for (const auto& r : out)
                if (!r) (*outer)->failed = true;
            return out;
        }
        return inner_->QueryBatch(ctx, stmts);
    }
    Result<Rows> QueryParams(const base::Context& ctx, std::string_view sql,
                             const std::vector<Param>& params) override {
        if (const auto* outer = outerOf(ctx)) {
            auto r = (*outer)->tx->QueryParams(ctx, sql, params);
            if (!r) (*outer)->failed = true;
            return r;
        }
        return inner_->QueryParams(ctx, sql, params);
    }

private:
    // The outer transaction `ctx` carries, or null.
    static const std::shared_ptr<OuterTx>* outerOf(const base::Context& ctx) {
        const auto* outer = ctx.ValueAs<std::shared_ptr<OuterTx>>(kOuterTx);
        return outer && *outer ? outer : nullptr;
    }

    class Joined : public Tx {
    public:
        explicit Joined(std::shared_ptr<OuterTx> outer) : outer_(std::move(outer)) {}
        Result<void> Commit(const base::Context&) override {
            done_ = true;
            return {};
        }
        Result<void> Rollback(const base::Context&) override {
            if (!done_) outer_->failed = true;
            done_ = true;
            return {};
        }
        std::vector<Result<Rows>> QueryBatch(const base::Context& ctx, const std::vector<Statement>& stmts) override {
            return outer_->tx->QueryBatch(ctx, stmts);
        }
        Result<Rows> QueryParams(const base::Context& ctx, std::string_view sql,
                                 const std::vector<Param>& params) override {
            return outer_->tx->QueryParams(ctx, sql, params);
        }

    private:
        std::shared_ptr<OuterTx> outer_;
        bool done_ = false;
    };

    std::shared_ptr<Pool> inner_;
};

}  // namespace database
