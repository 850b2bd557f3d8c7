// Process entry point: the command line, configuration, the two
// connections, the object graph of the composition root, the API
// description, the probes and the routes; then serving until SIGTERM or
// SIGINT, and a graceful stop.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

#include "app/cli/cli.h"
#include "app/config/config.h"
#include "app/wiring/wiring.h"
#include "platform/database/database.h"
#include "platform/http/http.h"
#include "platform/http/middleware.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/process/process.h"
#include "platform/redis/redis.h"

#ifndef TQ_VERSION
#define TQ_VERSION "unknown"
#endif

namespace {

// --help, --version, or a refusal of anything else; nullopt: go on serving.
std::optional<int> commandLine(int argc, char** argv) {
    std::string_view program = argc > 0 ? argv[0] : "server";
    if (argc <= 1) return std::nullopt;
    std::string_view arg = argv[1];
    if (argc == 2 && (arg == "--help" || arg == "-h")) {
        std::fputs(config::HelpText(program).c_str(), stdout);
        return 0;
    }
    if (argc == 2 && arg == "--version") {
        std::printf("quiz-server %s\n", TQ_VERSION);
        return 0;
    }
    bool known = arg == "--help" || arg == "-h" || arg == "--version";
    std::fprintf(stderr, "%.*s: unexpected argument \"%s\" (try --help)\n", static_cast<int>(program.size()),
                 program.data(), argv[known ? 2 : 1]);
    return 2;
}

// Serves until the first termination signal, then drains. Returns whether
// every request finished within the shutdown time-out. Everything built
// here (the application, the graph, the pool and the Redis client) is
// released on return.
bool serve(const config::Config& cfg) {
    auto dbPool = database::Connect(cfg.DatabaseURL, wiring::PoolSettings(cfg));
    if (!dbPool) core::Fatal("Failed to connect to database: " + dbPool.error().message);

    auto redisClient = redis::Connect(cfg.RedisURL, wiring::RedisTimeout(cfg));
    if (!redisClient) core::Fatal("Failed to connect to Redis: " + redisClient.error().message);

    auto graph = wiring::Build(*dbPool, *redisClient, cfg);
    graph.readiness->Prime();

    http::App app(wiring::HTTPSettings(cfg));
    wiring::Mount(app, graph, cfg);

    metrics::Registry registry;
    registry.Add([](metrics::Writer& w) {
        w.Family("quiz_server_build_info", "gauge", "The running build; always 1.");
        w.Sample("quiz_server_build_info", {{"version", TQ_VERSION}}, 1);
    });
    app.RegisterMetrics(registry);
    registry.Add([db = *dbPool](metrics::Writer& w) { db->WriteMetrics(w); });
    registry.Add([r = *redisClient](metrics::Writer& w) { r->WriteMetrics(w); });
    process::RegisterMetrics(registry);

    core::Log("Server is starting on port " + cfg.Port + "...");
    auto started = app.Start(http::JoinHostPort(cfg.Host, cfg.Port));
    if (!started) core::Fatal("Failed to start server: " + started.error().message);

    // The metrics listener: apart from the public port, unlogged.
    std::unique_ptr<http::App> metricsApp;
    if (!cfg.MetricsAddr.empty()) {
        metricsApp = std::make_unique<http::App>(wiring::HTTPSettings(cfg));
        metricsApp->Get("/metrics", http::MetricsHandler(registry));
        auto listening = metricsApp->Start(cfg.MetricsAddr);
        if (!listening) core::Fatal("Failed to start metrics listener: " + listening.error().message);
    }

    process::WaitForTermination();
    core::Log("Shutting down...");
    graph.readiness->SetShuttingDown();
    // A second signal ends the drain at once.
    std::thread([] {
        process::WaitForTermination();
        http::CloseRequestLog();
        std::_Exit(1);
    }).detach();
    app.Shutdown();
    bool drained = app.WaitClosed(std::chrono::steady_clock::now() + std::chrono::seconds(cfg.ShutdownTimeout));
    http::CloseRequestLog();
    if (!drained) {
        // Requests still running are abandoned: their connections to
        // PostgreSQL close with the process, which rolls their transactions back.
        core::Log("Server stopped");
        std::_Exit(1);
    }
    if (metricsApp) metricsApp->Stop();
    app.Stop();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts, so that only the waiting thread takes them.
    process::BlockTerminationSignals();
    if (auto exit = cli::Run(argc, argv)) return *exit;
    if (auto exit = commandLine(argc, argv)) return *exit;

    auto cfg = config::Load();
    if (!cfg) core::Fatal("Failed to load configuration: " + cfg.error().message);
    if (auto migrated = cli::MigrateOnStart(*cfg); !migrated)
        core::Fatal("Failed to migrate the database: " + migrated.error().message);

    serve(*cfg);
    core::Log("Server stopped");
    return 0;
}
