// The composition root: every repository, service and handler built once
// from the pool, the Redis client and the configuration, wired as start-up
// wires them; and the mounting of the API description and the routes on an
// application. main, the handler tests, the docs test and the fuzz targets
// all build the server through here, so there is one object graph and one
// route table.
#pragma once

#include <chrono>
#include <memory>

#include "app/config/config.h"
#include "app/handlers/admin_handler.h"
#include "app/handlers/auth_handler.h"
#include "app/handlers/qr_handler.h"
#include "app/handlers/question_handler.h"
#include "app/handlers/quiz_handler.h"
#include "app/handlers/reward_handler.h"
#include "app/handlers/user_handler.h"
#include "app/repository/admin_repository.h"
#include "app/repository/purchase_repository.h"
#include "app/repository/qr_scan_repository.h"
#include "app/repository/question_repository.h"
#include "app/repository/quiz_attempt_repository.h"
#include "app/repository/quiz_repository.h"
#include "app/repository/reward_repository.h"
#include "app/repository/user_repository.h"
#include "app/service/admin_service.h"
#include "app/service/qr_service.h"
#include "app/service/question_service.h"
#include "app/service/quiz_service.h"
#include "app/service/reward_service.h"
#include "app/service/user_service.h"
#include "platform/database/database.h"
#include "platform/health/health.h"
#include "platform/http/http.h"
#include "platform/redis/redis.h"

namespace middleware {
class Idempotency;
}

namespace wiring {

struct Repositories {
    std::shared_ptr<repository::QuizRepository> quiz;
    std::shared_ptr<repository::QuestionRepository> question;
    std::shared_ptr<repository::UserRepository> user;
    std::shared_ptr<repository::QuizAttemptRepository> quizAttempt;
    std::shared_ptr<repository::RewardRepository> reward;
    std::shared_ptr<repository::PurchaseRepository> purchase;
    std::shared_ptr<repository::QRScanRepository> qrScan;
    std::shared_ptr<repository::AdminRepository> admin;
};

struct Services {
    std::shared_ptr<service::QuizService> quiz;
    std::shared_ptr<service::QuestionService> question;
    std::shared_ptr<service::RewardService> reward;
    std::shared_ptr<service::UserService> user;
    std::shared_ptr<service::AdminService> admin;
    std::shared_ptr<service::QRService> qr;
};

struct Handlers {
    std::shared_ptr<handlers::QuizHandler> quiz;
    std::shared_ptr<handlers::QuestionHandler> question;
    std::shared_ptr<handlers::RewardHandler> reward;
    std::shared_ptr<handlers::UserHandler> user;
    std::shared_ptr<handlers::AdminHandler> admin;
    std::shared_ptr<handlers::QRHandler> qr;
    std::shared_ptr<handlers::AuthHandler> auth;
};

// Components to put in place of the real ones (a failing repository, a
// counting service): every member that is set is used as is, and
// everything built after it is built on it.
struct Overrides {
    Repositories repositories;
    Services services;
};

struct Graph {
    Repositories repositories;
    Services services;
    Handlers handlers;
    // The readiness checks of /readyz: the database, Redis and the schema.
    std::shared_ptr<health::Readiness> readiness;
    // Safe retries of the POSTs that move stars (Idempotency-Key).
    std::shared_ptr<middleware::Idempotency> idempotency;
};

// Builds the graph. Nothing is contacted: `db` and `redisClient` are only
// handed to the components (either may be null for a graph whose storage
// is never reached, such as a route-table check).
Graph Build(std::shared_ptr<database::Pool> db, std::shared_ptr<redis::Client> redisClient, const config::Config& cfg,
            const Overrides& overrides = {});

// The settings of the HTTP server, the PostgreSQL pool and the Redis client
// taken from the configuration.
http::Config HTTPSettings(const config::Config& cfg);
database::PoolOptions PoolSettings(const config::Config& cfg);
std::chrono::milliseconds RedisTimeout(const config::Config& cfg);
// Analytics: a quarter of the pool (at least one connection), each waiting
// for a slot as long as a statement may run (DB_STATEMENT_TIMEOUT, 30 s when
// it is 0).
service::AnalyticsLimits AnalyticsSettings(const config::Config& cfg);

// Mounts the API description, the staff console and the probes /healthz and
// /readyz (ahead of everything else, so their requests are neither logged nor
// given CORS headers) and then the routes of Setup.
void Mount(http::App& app, const Graph& graph, const config::Config& cfg);

}  // namespace wiring
