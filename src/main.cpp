// The server process: the command line, the configuration, the two
// connections, the application and its metrics; then serving until SIGTERM
// or SIGINT, and a graceful stop.
#include "app/cli/cli.h"
#include "app/config/config.h"
#include "app/wiring/process.h"
#include "platform/base/log.h"
#include "platform/metrics/metrics.h"
#include "platform/process/process.h"

#ifndef TQ_VERSION
#define TQ_VERSION "unknown"
#endif

namespace {

// Serves until terminated; everything built here (the application, the
// graph, the pool and the Redis client) is released on return.
int serve(const config::Config& cfg) {
    auto connections = wiring::Connect(cfg);
    if (!connections) base::Fatal(connections.error().message);
    auto server = wiring::Assemble(std::move(*connections), cfg);
    metrics::Registry registry;
    wiring::RegisterMetrics(registry, server, TQ_VERSION);
    return wiring::Serve(server, registry, cfg);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts, so that only the waiting thread takes them.
    process::BlockTerminationSignals();
    if (auto exit = cli::Run(argc, argv)) return *exit;
    if (auto exit = config::CommandLine(argc, argv, TQ_VERSION)) return *exit;

    auto cfg = config::Load();
    if (!cfg) base::Fatal("Failed to load configuration: " + cfg.error().message);
    if (auto migrated = cli::MigrateOnStart(*cfg); !migrated)
        base::Fatal("Failed to migrate the database: " + migrated.error().message);

    int status = serve(*cfg);
    base::Log("Server stopped");
    return status;
}
