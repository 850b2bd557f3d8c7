// Process entry point: configuration, the two connections, every
// repository, service and handler built once, the API description, the
// route set-up, then serving until the process is killed.
#include <string>

#include "config/config.h"
#include "core/log.h"
#include "database/database.h"
#include "docs/docs.h"
#include "handlers/admin_handler.h"
#include "handlers/auth_handler.h"
#include "handlers/qr_handler.h"
#include "handlers/question_handler.h"
#include "handlers/quiz_handler.h"
#include "handlers/reward_handler.h"
#include "handlers/user_handler.h"
#include "http/http.h"
#include "redis/redis.h"
#include "repository/admin_repository.h"
#include "repository/purchase_repository.h"
#include "repository/qr_scan_repository.h"
#include "repository/question_repository.h"
#include "repository/quiz_attempt_repository.h"
#include "repository/quiz_repository.h"
#include "repository/reward_repository.h"
#include "repository/user_repository.h"
#include "routes/setup.h"
#include "service/admin_service.h"
#include "service/qr_service.h"
#include "service/question_service.h"
#include "service/quiz_service.h"
#include "service/reward_service.h"
#include "service/user_service.h"

int main() {
    auto cfg = config::Load();
    if (!cfg) core::Fatal("Failed to load configuration: " + cfg.error().message);

    auto dbPool = database::Connect(cfg->DatabaseURL);
    if (!dbPool) core::Fatal("Failed to connect to database: " + dbPool.error().message);

    auto redisClient = redis::Connect(cfg->RedisURL);
    if (!redisClient) core::Fatal("Failed to connect to Redis: " + redisClient.error().message);

    auto db = *dbPool;
    auto quizRepo = repository::NewQuizRepository(db);
    auto questionRepo = repository::NewQuestionRepository(db);
    auto userRepo = repository::NewUserRepository(db);
    auto quizAttemptRepo = repository::NewQuizAttemptRepository(db);
    auto rewardRepo = repository::NewRewardRepository(db);
    auto purchaseRepo = repository::NewPurchaseRepository(db);
    auto qrScanRepo = repository::NewQRScanRepository(db);
    auto adminRepo = repository::NewAdminRepository(db);

    auto quizService = service::NewQuizService(db, quizRepo, questionRepo, userRepo, quizAttemptRepo);
    auto questionService = service::NewQuestionService(questionRepo);
    auto rewardService = service::NewRewardService(db, rewardRepo, userRepo, purchaseRepo);
    auto userService = service::NewUserService(userRepo, purchaseRepo, quizAttemptRepo);
    auto adminService = service::NewAdminService(userRepo, adminRepo);
    auto qrService = service::NewQRService(qrScanRepo, adminService, quizService, *redisClient);

    auto quizHandler = handlers::NewQuizHandler(quizService);
    auto questionHandler = handlers::NewQuestionHandler(questionService);
    auto rewardHandler = handlers::NewRewardHandler(rewardService);
    auto userHandler = handlers::NewUserHandler(userService);
    auto adminHandler = handlers::NewAdminHandler(adminService, qrService);
    auto qrHandler = handlers::NewQRHandler(qrService);
    auto authHandler = handlers::NewAuthHandler(cfg->BotToken);

    http::App app;
    docs::Register(app);  // GET and HEAD /swagger/*, ahead of everything else

    routes::Setup(app, quizHandler, questionHandler, rewardHandler, userHandler, adminHandler, qrHandler,
                  authHandler, adminService, cfg->BotToken);

    core::Log("Server is starting on port " + cfg->Port + "...");
    auto served = app.Listen(":" + cfg->Port);
    if (!served) core::Fatal("Failed to start server: " + served.error().message);
    return 0;
}
