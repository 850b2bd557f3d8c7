#include "app/wiring/process.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/http/middleware.h"
#include "platform/base/log.h"
#include "platform/process/process.h"

namespace wiring {

base::Result<Connections> Connect(const config::Config& cfg) {
    Connections c;
    auto db = database::Connect(cfg.DatabaseURL, PoolSettings(cfg));
    if (!db) return base::Fail("Failed to connect to database: " + db.error().message);
    c.db = *db;
    auto redisClient = redis::Connect(cfg.RedisURL, RedisSettings(cfg));
    if (!redisClient) return base::Fail("Failed to connect to Redis: " + redisClient.error().message);
    c.redis = *redisClient;
    return c;
}

Process Assemble(Connections connections, const config::Config& cfg) {
    Process p{std::move(connections), {}, std::make_unique<http::App>(HTTPSettings(cfg))};
    p.graph = Build(p.connections.db, p.connections.redis, cfg);
    p.graph.readiness->Prime();
    Mount(*p.app, p.graph, cfg);
    return p;
}

void RegisterMetrics(metrics::Registry& registry, Process& p, std::string_view version) {
    registry.Add([version = std::string(version)](metrics::Writer& w) {
        w.Family("quiz_server_build_info", "gauge", "The running build; always 1.");
        w.Sample("quiz_server_build_info", {{"version", version}}, 1);
    });
    p.app->RegisterMetrics(registry);
    registry.Add([db = p.connections.db](metrics::Writer& w) { db->WriteMetrics(w); });
    registry.Add([r = p.connections.redis](metrics::Writer& w) { r->WriteMetrics(w); });
    process::RegisterMetrics(registry);
}

namespace {

// From the first termination signal to the end: probes fail from now on, a
// second signal ends the drain at once; after SHUTDOWN_DELAY as a lame
// duck the listener closes, requests already received are answered within the shutdown time-out.
int drainAndStop(Process& p, http::App* metricsApp, const config::Config& cfg) {
    base::Log("Shutting down...");
    p.graph.readiness->SetShuttingDown();
    // A second signal ends the delay and the drain at once.
    std::thread([] {
        process::WaitForTermination();
        http::CloseRequestLog();
        std::_Exit(1);
    }).detach();
    // A lame duck first: still accepting and serving, every answer closing
    // its connection, while load balancers see /readyz fail.
    p.app->LameDuck();
    std::this_thread::sleep_for(std::chrono::seconds(cfg.ShutdownDelay));
    p.app->Shutdown();
    bool drained = p.app->WaitClosed(std::chrono::steady_clock::now() + std::chrono::seconds(cfg.ShutdownTimeout));
    http::CloseRequestLog();
    if (!drained) {
        // Requests still running are abandoned: their connections to
        // PostgreSQL close with the process, which rolls their transactions back.
        base::Log("Server stopped");
        std::_Exit(1);
    }
    if (metricsApp) metricsApp->Stop();
    p.app->Stop();
    return 0;
}

}  // namespace

int Serve(Process& p, const metrics::Registry& registry, const config::Config& cfg) {
    base::Log("Server is starting on port " + cfg.Port + "...");
    auto started = p.app->Start(http::JoinHostPort(cfg.Host, cfg.Port));
    if (!started) base::Fatal("Failed to start server: " + started.error().message);

    // The metrics listener: apart from the public port, unlogged.
    std::unique_ptr<http::App> metricsApp;
    if (!cfg.MetricsAddr.empty()) {
        metricsApp = std::make_unique<http::App>(MetricsHTTPSettings(cfg));
        metricsApp->Get("/metrics", http::MetricsHandler(registry));
        auto listening = metricsApp->Start(cfg.MetricsAddr);
        if (!listening) base::Fatal("Failed to start metrics listener: " + listening.error().message);
    }

    process::WaitForTermination();
    return drainAndStop(p, metricsApp.get(), cfg);
}

}  // namespace wiring
