/*
 * Lets repository code run on the transaction carried by its context, or on the pool when there is
 * none or it is null.
 */
#include "repository/repository.h"

#include <any>
#include <utility>

namespace repository {

Querier& getQuerier(const core::Context& ctx, database::Pool& db) {
    if (const auto* tx = ctx.ValueAs<std::shared_ptr<database::Tx>>(kTxKey); tx != nullptr && *tx != nullptr)
        return **tx;
    return db;
}

core::Context WithTx(const core::Context& ctx, std::shared_ptr<database::Tx> tx) {
    return ctx.WithValue(kTxKey, std::any(std::move(tx)));
}

}  // namespace repository
