// The whole application as start-up builds it (wiring::Build and Mount) over
// a fresh database and the test Redis, with a configuration the test
// chooses; requests are signed like a Mini App's.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/config/config.h"
#include "app/middleware/sign.h"
#include "app/wiring/wiring.h"
#include "platform/database/database.h"
#include "platform/http/http.h"
#include "platform/json/json.h"
#include "platform/redis/redis.h"
#include "support/envelope.h"
#include "support/pg.h"

namespace stafftest {

inline constexpr const char* kBotToken = "123456:staff-test-bot-token";
inline constexpr std::int64_t kAdminID = 1001;
inline constexpr std::int64_t kOperatorID = 1002;
inline constexpr std::int64_t kUserID = 2001;  // has a users row, balance 100

using Answer = testsupport::Envelope;

// An answer with its headers (for the answers that are not JSON).
struct Raw {
    int status = 0;
    std::string body;
    http::TestResponse res;
};

inline config::Config BaseConfig() {
    config::Config cfg;
    cfg.BotToken = kBotToken;
    return cfg;
}

inline std::string InitData(std::int64_t id, std::string first = "Tester", std::string username = "") {
    middleware::SignInput in;
    in.ID = id;
    in.FirstName = std::move(first);
    if (!username.empty()) in.Username = std::move(username);
    in.AuthDate =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return middleware::SignInitData(kBotToken, in);
}

// One fresh database with one admin (1001), one operator (1002) and one user
// (2001, 100 stars); apps over it are built with Build.
class App : public ::testing::Test {
protected:
    void SetUp() override {
        dbURL_ = testsupport::FreshDatabase();
        auto db = database::Connect(dbURL_);
        ASSERT_TRUE(db) << db.error().message;
        db_ = *db;
        auto r = redis::Connect(testsupport::RedisURL());
        ASSERT_TRUE(r) << r.error().message;
        redis_ = *r;
        testsupport::ExecSQL(dbURL_,
                             "INSERT INTO admins (telegram_id, role, name) VALUES (1001, 'admin', 'Boss'), "
                             "(1002, 'operator', 'Op');"
                             "INSERT INTO users (telegram_id, username, first_name, stars_balance) "
                             "VALUES (2001, 'u', 'Uma', 100);");
        app_ = Build(BaseConfig());
    }

    // The application over this database with `cfg` (and `overrides`).
    std::unique_ptr<http::App> Build(const config::Config& cfg, const wiring::Overrides& overrides = {}) {
        auto app = std::make_unique<http::App>();
        graphs_.push_back(std::make_unique<wiring::Graph>(wiring::Build(db_, redis_, cfg, overrides)));
        wiring::Mount(*app, *graphs_.back(), cfg);
        return app;
    }

    static Raw rawTo(http::App& app, const std::string& as, const std::string& method, const std::string& target,
                     const std::string& body = "") {
        http::TestRequest req;
        req.method = method;
        req.target = target;
        req.body = body;
        if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
        if (!as.empty()) req.headers.push_back({"X-Telegram-WebApp-Init-Data", as});
        Raw r;
        r.res = app.Test(req);
        r.status = r.res.status;
        r.body = r.res.body;
        return r;
    }
    static Answer sendTo(http::App& app, const std::string& as, const std::string& method, const std::string& target,
                         const std::string& body = "") {
        Raw r = rawTo(app, as, method, target, body);
        Answer a{r.status, r.body, {}};
        if (auto parsed = json::Parse(r.body)) a.json = *parsed;
        return a;
    }
    // Signed as the user `as` (0: no init data).
    Answer send(std::int64_t as, const std::string& method, const std::string& target, const std::string& body = "") {
        return sendTo(*app_, as ? InitData(as) : "", method, target, body);
    }
    Raw raw(std::int64_t as, const std::string& method, const std::string& target) {
        return rawTo(*app_, as ? InitData(as) : "", method, target);
    }

    void exec(const std::string& sql) { testsupport::ExecSQL(dbURL_, sql); }
    std::string text(const std::string& sql) { return testsupport::QueryText(dbURL_, sql); }
    long count(const std::string& sql) { return std::stol(text(sql)); }

    std::string dbURL_;
    std::shared_ptr<database::Pool> db_;
    std::shared_ptr<redis::Client> redis_;
    std::vector<std::unique_ptr<wiring::Graph>> graphs_;
    std::unique_ptr<http::App> app_;
};

}  // namespace stafftest
