#include "app/repository/repository.h"

#include <any>
#include <utility>

namespace repository {

database::Tx* contextTx(const core::Context& ctx) {
    const auto* tx = ctx.ValueAs<std::shared_ptr<database::Tx>>(kTxKey);
    return tx != nullptr ? tx->get() : nullptr;
}

Querier& getQuerier(const core::Context& ctx, database::Pool& db) {
    if (database::Tx* tx = contextTx(ctx)) return *tx;
    return db;
}

core::Context WithTx(const core::Context& ctx, std::shared_ptr<database::Tx> tx) {
    return ctx.WithValue(kTxKey, std::any(std::move(tx)));
}

}  // namespace repository
