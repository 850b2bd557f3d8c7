// The life of the server process after its configuration is read: the two
// connections, the assembled application, its metrics, and serving until a
// termination signal followed by a graceful stop.
#pragma once

#include <memory>
#include <string_view>

#include "app/config/config.h"
#include "app/wiring/wiring.h"
#include "platform/base/error.h"
#include "platform/database/database.h"
#include "platform/http/http.h"
#include "platform/metrics/metrics.h"
#include "platform/redis/redis.h"

namespace wiring {

// The PostgreSQL pool and the Redis client, each checked with a ping.
struct Connections {
    std::shared_ptr<database::Pool> db;
    std::shared_ptr<redis::Client> redis;
};
// Opens the pool, then the Redis client (the pool stays open when Redis
// fails). Fails with "Failed to connect to database: %v" or "Failed to
// connect to Redis: %v".
base::Result<Connections> Connect(const config::Config& cfg);

// The graph on the connections and the application with everything mounted
// (readiness primed); nothing listens yet.
struct Process {
    Connections connections;
    Graph graph;
    std::unique_ptr<http::App> app;
};
Process Assemble(Connections connections, const config::Config& cfg);

// The process's metrics: the build, the application's requests and
// connections, the pool, Redis and the process itself. The registry must
// not outlive `p`.
void RegisterMetrics(metrics::Registry& registry, Process& p, std::string_view version);

// Listens (and opens the metrics listener when one is set), serves until the
// first SIGTERM or SIGINT, then stops gracefully. Returns the exit status:
// 0 when every request finished within the shutdown time-out; a stop that
// leaves requests behind, and a second signal during the drain, end the
// process at once with status 1. A listener that cannot be opened is fatal.
int Serve(Process& p, const metrics::Registry& registry, const config::Config& cfg);

}  // namespace wiring
