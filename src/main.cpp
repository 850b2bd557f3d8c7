// Process entry point: the command line, configuration, the two
// connections, the object graph of the composition root, the API
// description and the routes, then serving until the process is killed.
#include <cstdio>
#include <string_view>

#include "app/config/config.h"
#include "app/wiring/wiring.h"
#include "platform/database/database.h"
#include "platform/http/http.h"
#include "platform/log/log.h"
#include "platform/redis/redis.h"

#ifndef TQ_VERSION
#define TQ_VERSION "unknown"
#endif

int main(int argc, char** argv) {
    std::string_view program = argc > 0 ? argv[0] : "server";
    if (argc > 1) {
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

    auto cfg = config::Load();
    if (!cfg) core::Fatal("Failed to load configuration: " + cfg.error().message);

    auto dbPool = database::Connect(cfg->DatabaseURL, wiring::PoolSettings(*cfg));
    if (!dbPool) core::Fatal("Failed to connect to database: " + dbPool.error().message);

    auto redisClient = redis::Connect(cfg->RedisURL, wiring::RedisTimeout(*cfg));
    if (!redisClient) core::Fatal("Failed to connect to Redis: " + redisClient.error().message);

    auto graph = wiring::Build(*dbPool, *redisClient, *cfg);

    http::App app(wiring::HTTPSettings(*cfg));
    wiring::Mount(app, graph, *cfg);

    core::Log("Server is starting on port " + cfg->Port + "...");
    auto served = app.Listen(http::JoinHostPort(cfg->Host, cfg->Port));
    if (!served) core::Fatal("Failed to start server: " + served.error().message);
    return 0;
}
