/*
 * Builds the server's object graph and translates the configuration into the settings of each
 * platform component. Build works from the bottom up: repositories on the pool, services on the
 * repositories, handlers on the services, then the readiness checks, the idempotency middleware
 * and the liveness notes. Mount later registers routes on an application from that finished graph.
 * The settings functions depend on the configuration alone, so they can run before any connection
 * exists.
 */
#include "app/wiring/wiring.h"

#include "app/console/console.h"
#include "app/miniapp/miniapp.h"
#include "app/docs/docs.h"
#include "app/envelope/envelope.h"
#include "app/middleware/idempotency.h"
#include "app/repository/idempotency_repository.h"
#include "app/repository/repository.h"
#include "platform/database/join.h"
#include "app/routes/setup.h"

#include <algorithm>

#include "platform/base/time.h"

namespace wiring {

namespace {
constexpr const char* kPingSQL = "SELECT 1";
// How long a probe waits for each readiness check.
constexpr std::chrono::seconds kCheckDeadline{2};

// The checks hold their own shared pointers, so the pool and the client live at least as long as
// the Readiness object. A null connection is reported as a failed check instead of being
// dereferenced, so a graph can be built without one.
std::shared_ptr<health::Readiness> buildReadiness(std::shared_ptr<database::Pool> db,
                                                  std::shared_ptr<redis::Client> redisClient) {
    auto r = std::make_shared<health::Readiness>();
    r->Add(
        "database",
        [db]() -> base::Result<void> {
            if (!db) return base::Fail("no database");
            // Only the success of the query matters; the returned row is not read.
            auto rows = db->Query({}, kPingSQL);
            if (!rows) return base::Fail(rows.error());
            return {};
        },
        kCheckDeadline);
    r->Add(
        "redis",
        [redisClient]() -> base::Result<void> {
            if (!redisClient) return base::Fail("no redis");
            // A replica (a failover in progress) answers PING but takes no writes.
            return redisClient->CheckMaster();
        },
        kCheckDeadline);
    r->AddSticky(
        "schema",
        [db]() -> base::Result<void> {
            if (!db) return base::Fail("no database");
            return repository::CheckSchema({}, *db);
        },
        kCheckDeadline);
    return r;
}

// /healthz: a Redis data set found lost, as "redis_data_loss" with the
// times it happened and the last time (UTC); nothing before the first.
health::LiveNotes buildLiveNotes(std::shared_ptr<redis::Client> redisClient) {
    // Without a client there is nothing to ask, so the notes stay empty.
    if (!redisClient) return {};
    return [redisClient] {
        auto loss = redisClient->LostData();
        if (loss.count == 0 || !loss.last) return std::string();
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(loss.last->time_since_epoch()).count();
        // The text is a fragment to append after an earlier member of a JSON object, hence the
        // leading comma. Two losses give ,"redis_data_loss":{"count":2,"last":"..."}, where the
        // final brace closes the inner object only. The time is cut to whole seconds.
        std::string out = R"(,"redis_data_loss":{"count":)" + std::to_string(loss.count) + R"(,"last":")";
        base::AppendTime(out, base::Time{secs, 0, 0});
        return out + "\"}";
    };
}

// The factory runs only when nothing was given, so an overridden part is never constructed in its
// default form.
template <class T, class Make>
std::shared_ptr<T> orBuild(const std::shared_ptr<T>& given, Make&& make) {
    return given ? given : make();
}
}  // namespace

// Each layer reads the parts already stored in the graph, so an overridden repository also reaches
// the services built here, and an overridden service reaches its handler. Moving a part above one
// it uses would hand it a null pointer.
Graph Build(std::shared_ptr<database::Pool> db, std::shared_ptr<redis::Client> redisClient, const config::Config& cfg,
            const Overrides& o) {
    Graph g;
    // The requests' own transactions join an outer one where a middleware
    // opened it (Idempotency-Key); the readiness checks keep the plain pool.
    auto plain = db;
    // This replaces db before the factories below run; they capture it by reference and so receive
    // the joining pool. A repository built earlier would run its statements outside the
    // transaction opened for an Idempotency-Key.
    if (db) db = std::make_shared<database::JoiningPool>(db);
    auto& r = g.repositories;
    const auto& ro = o.repositories;
    r.quiz = orBuild(ro.quiz, [&] { return repository::NewQuizRepository(db); });
    r.question = orBuild(ro.question, [&] { return repository::NewQuestionRepository(db); });
    r.user = orBuild(ro.user, [&] { return repository::NewUserRepository(db); });
    r.quizAttempt = orBuild(ro.quizAttempt, [&] { return repository::NewQuizAttemptRepository(db); });
    r.reward = orBuild(ro.reward, [&] { return repository::NewRewardRepository(db); });
    r.purchase = orBuild(ro.purchase, [&] { return repository::NewPurchaseRepository(db); });
    r.qrScan = orBuild(ro.qrScan, [&] { return repository::NewQRScanRepository(db); });
    r.admin = orBuild(ro.admin, [&] { return repository::NewAdminRepository(db); });
    r.ledger = orBuild(ro.ledger, [&] { return repository::NewLedgerRepository(db); });
    r.qrCode = orBuild(ro.qrCode, [&] { return repository::NewQRCodeRepository(db); });

    // The quiz service, the QR service and the quiz handler take this one value, so they agree on
    // hidden answers and playable quizzes.
    const service::GameRules rules{cfg.HideCorrectAnswers, cfg.PlayableQuizzesOnly};
    auto& s = g.services;
    const auto& so = o.services;
    s.quiz = orBuild(so.quiz,
                     [&] { return service::NewQuizService(db, r.quiz, r.question, r.user, r.quizAttempt, rules); });
    s.question = orBuild(so.question, [&] { return service::NewQuestionService(db, r.question); });
    s.reward = orBuild(so.reward, [&] { return service::NewRewardService(db, r.reward, r.user, r.purchase); });
    s.user = orBuild(so.user, [&] { return service::NewUserService(r.user, r.purchase, r.quizAttempt); });
    s.admin = orBuild(so.admin, [&] { return service::NewAdminService(r.user, r.admin, AnalyticsSettings(cfg)); });
    // Needs the admin and quiz services, so it comes after both.
    s.qr = orBuild(so.qr, [&] {
        return service::NewQRService(db, r.qrScan, r.qrCode, s.admin, s.quiz, redisClient,
                                     service::QRSettings{cfg.QRLinkTemplate, rules, cfg.QRMaxRewardStars});
    });
    s.ledger = orBuild(so.ledger, [&] { return service::NewLedgerService(r.ledger, r.user); });

    auto& h = g.handlers;
    // This mode is set in the envelope module, not kept in the graph, so a later Build with other
    // settings replaces it. Values other than "off" and "info" select Error.
    envelope::RefusalLogMode() = cfg.LogRefusals == "off"    ? envelope::RefusalLog::Off
                                 : cfg.LogRefusals == "info" ? envelope::RefusalLog::Info
                                                             : envelope::RefusalLog::Error;
    h.quiz = handlers::NewQuizHandler(s.quiz, rules);
    h.question = handlers::NewQuestionHandler(s.question);
    h.reward = handlers::NewRewardHandler(s.reward);
    h.user = handlers::NewUserHandler(s.user);
    h.admin = handlers::NewAdminHandler(s.admin, s.qr);
    h.qr = handlers::NewQRHandler(s.qr);
    h.ledger = handlers::NewLedgerHandler(s.ledger);
    h.auth = handlers::NewAuthHandler(cfg.BotToken);
    g.readiness = buildReadiness(plain, redisClient);
    // Gets the joining pool, the same one as the repositories: the transaction opened through it
    // is the one their work has to join.
    g.idempotency = std::make_shared<middleware::Idempotency>(db, repository::NewIdempotencyRepository());
    g.liveNotes = buildLiveNotes(redisClient);
    return g;
}

http::Config HTTPSettings(const config::Config& cfg) {
    http::Config h;
    h.bodyLimit = static_cast<std::size_t>(cfg.HTTPMaxBodyBytes);
    h.headerLimit = static_cast<std::size_t>(cfg.HTTPMaxHeaderBytes);
    h.headerTimeoutSeconds = static_cast<int>(cfg.HTTPHeaderTimeout);
    h.bodyTimeoutSeconds = static_cast<int>(cfg.HTTPBodyTimeout);
    h.writeTimeoutSeconds = static_cast<int>(cfg.HTTPWriteTimeout);
    h.idleTimeoutSeconds = static_cast<int>(cfg.HTTPIdleTimeout);
    // Set before the descriptor reservation below, which multiplies it: a pool of 20 and 4 I/O
    // threads reserve 20 + 12 + 64 = 96.
    h.ioThreads = cfg.EffectiveIOThreads();
    h.bodyBudget = static_cast<std::size_t>(cfg.HTTPBodyBudgetBytes);
    h.maxConnectionsPerIP = static_cast<std::size_t>(cfg.HTTPMaxConnsPerIP);
    // Descriptors for PostgreSQL (DB_POOL_MAX bounds all of the process's),
    // Redis (a few per I/O thread), the files served and the process's own.
    h.reservedDescriptors = static_cast<std::size_t>(cfg.DBPoolMax) +
                            static_cast<std::size_t>(h.ioThreads) * 3 + 64;
    return h;
}

// Starts from the public listener's limits and time-outs and changes only the thread counts. The
// descriptor reservation was computed before that, so it still reflects the main server's I/O
// threads.
http::Config MetricsHTTPSettings(const config::Config& cfg) {
    http::Config h = HTTPSettings(cfg);
    // Scrapes are few and answered on the I/O thread.
    h.ioThreads = 1;
    h.workerThreads = 1;
    return h;
}

database::PoolOptions PoolSettings(const config::Config& cfg) {
    database::PoolOptions o;
    o.maxConns = static_cast<int>(cfg.DBPoolMax);
    o.txConnsPerThread = static_cast<int>(cfg.DBConnsPerThread);
    o.connectTimeoutSeconds = static_cast<int>(cfg.DBConnectTimeout);
    o.statementTimeoutSeconds = static_cast<int>(cfg.DBStatementTimeout);
    o.ioThreads = cfg.EffectiveIOThreads();
    // Any value other than "transaction" and "session" means no pooler.
    o.pooler = cfg.DBPooler == "transaction" ? database::Pooler::Transaction
               : cfg.DBPooler == "session"   ? database::Pooler::Session
                                             : database::Pooler::None;
    o.idleTimeoutSeconds = static_cast<int>(cfg.DBIdleTimeout);
    return o;
}

// The configured value is in whole seconds and widens to milliseconds without loss: 5 becomes
// 5000.
std::chrono::milliseconds RedisTimeout(const config::Config& cfg) { return std::chrono::seconds(cfg.RedisTimeout); }

redis::Settings RedisSettings(const config::Config& cfg) {
    redis::Settings s;
    s.timeout = RedisTimeout(cfg);
    if (!cfg.RedisSentinels.empty()) s.sentinels = config::ParseAddressList(cfg.RedisSentinels).value_or(std::vector<std::string>{});
    s.sentinelMaster = cfg.RedisSentinelMaster;
    s.waitReplicas = static_cast<int>(cfg.RedisWaitReplicas);
    s.markerKey = service::kQRStoreMarkerKey;
    return s;
}

// Analytics may take a quarter of the pool, which leaves the rest for other requests, but at least
// one slot: a pool of 20 gives 5, and a pool of 3 gives 3 / 4 = 0, raised to 1. The wait follows
// the statement time-out, or is 30 seconds when that is zero or less.
service::AnalyticsLimits AnalyticsSettings(const config::Config& cfg) {
    service::AnalyticsLimits a;
    a.slots = static_cast<std::size_t>(std::max(1LL, cfg.DBPoolMax / 4));
    a.wait = std::chrono::seconds(cfg.DBStatementTimeout > 0 ? cfg.DBStatementTimeout : 30);
    return a;
}

// The documentation, the two pages and the health routes go in before routes::Setup. Keep the
// pages early: RegisterPage has to run before the request logger for file requests to stay out of
// the log and get no CORS headers.
void Mount(http::App& app, const Graph& g, const config::Config& cfg) {
    docs::SwaggerInfo.Host = cfg.APIDocHost;
    docs::Register(app);
    console::Register(app);
    miniapp::Register(app);
    health::Register(app, g.readiness, g.liveNotes);
    const auto& h = g.handlers;
    // The user service is passed only when users are to be created automatically; otherwise Setup
    // receives a null pointer in its place.
    routes::Setup(app, h.quiz, h.question, h.reward, h.user, h.admin, h.qr, h.ledger, h.auth, g.services.admin,
                  cfg.BotToken, std::chrono::seconds(cfg.InitDataMaxAge),
                  cfg.AutoCreateUsers ? g.services.user : nullptr, g.idempotency);
}

}  // namespace wiring
