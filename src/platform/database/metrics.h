// The pool's figures: the time callers wait for a connection, failed
// statements, and the connections open and in use, for db_pool_* and
// db_errors_total.
#pragma once

#include "platform/metrics/metrics.h"

namespace database::detail {

struct Figures {
    metrics::Histogram wait;  // time to get a connection (dialling included)
    metrics::Counter errors;  // failed statements, commits, rollbacks and dials

    template <class T>
    T counted(T r) {
        if (!r) errors.Add();
        return r;
    }
};

// The pool's families: `open` connections of the whole process, `inUse` of
// them on loan or with statements in flight.
void WritePoolMetrics(metrics::Writer& w, const Figures& f, long open, long inUse);

}  // namespace database::detail
