/*
 * Turns the pool's connection counts, wait histogram and error counter into metric families on the
 * given writer.
 */
#include "platform/database/metrics.h"

#include <algorithm>

namespace database::detail {

void WritePoolMetrics(metrics::Writer& w, const Figures& f, long open, long inUse) {
    // Keeps both gauges non-negative and adding up to `open`: 5 open with 7 reported in use gives
    // 5 in use, 0 idle. `open` must not be negative.
    inUse = std::clamp(inUse, 0L, open);
    w.Family("db_pool_connections", "gauge", "PostgreSQL connections of the pool, idle or in use.");
    w.Sample("db_pool_connections", {{"state", "idle"}}, static_cast<double>(open - inUse));
    w.Sample("db_pool_connections", {{"state", "in_use"}}, static_cast<double>(inUse));
    w.Family("db_pool_wait_seconds", "histogram", "Time to get a connection from the pool, dialling included.");
    f.wait.Write(w, "db_pool_wait_seconds", {});
    w.Family("db_errors_total", "counter", "Failed PostgreSQL statements, commits and connection attempts.");
    w.Sample("db_errors_total", {}, static_cast<double>(f.errors.Value()));
}

}  // namespace database::detail
