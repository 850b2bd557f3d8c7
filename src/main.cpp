// Process entry point: configuration, the two connections, the object graph
// of the composition root, the API description and the routes, then serving
// until the process is killed.
#include "app/config/config.h"
#include "app/wiring/wiring.h"
#include "platform/database/database.h"
#include "platform/http/http.h"
#include "platform/log/log.h"
#include "platform/redis/redis.h"

int main() {
    auto cfg = config::Load();
    if (!cfg) core::Fatal("Failed to load configuration: " + cfg.error().message);

    auto dbPool = database::Connect(cfg->DatabaseURL);
    if (!dbPool) core::Fatal("Failed to connect to database: " + dbPool.error().message);

    auto redisClient = redis::Connect(cfg->RedisURL);
    if (!redisClient) core::Fatal("Failed to connect to Redis: " + redisClient.error().message);

    auto graph = wiring::Build(*dbPool, *redisClient, *cfg);

    http::App app;
    wiring::Mount(app, graph, *cfg);

    core::Log("Server is starting on port " + cfg->Port + "...");
    auto served = app.Listen(":" + cfg->Port);
    if (!served) core::Fatal("Failed to start server: " + served.error().message);
    return 0;
}
