// The API as the server mounts it (the composition root's graph, the API
// description and the routes of Setup) on a fresh database and the test
// Redis, answered in-process; requests are signed like a Mini App's. A test
// puts a failing or counting component in through overrides().
//
// Every request runs where the server runs it: on one of the application's
// I/O threads (App::Dispatch), its chain inline, as a coroutine or on the
// worker pool by the handlers' marks, so a chain that blocks its I/O thread
// shows as a request without an answer (status 0) within kAnswerTimeout.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/wiring/wiring.h"
#include "platform/database/database.h"
#include "platform/http/http.h"
#include "platform/redis/redis.h"
#include "support/envelope.h"

namespace testsupport {

inline constexpr const char* kBotToken = "123456:app-test-bot-token";
// Staff rows every fixture database has.
inline constexpr std::int64_t kAdminID = 1001;
inline constexpr std::int64_t kOperatorID = 1002;

// The configuration the fixture's app is built with.
config::Config TestConfig();

// How long a request may take before it counts as unanswered.
inline constexpr std::chrono::seconds kAnswerTimeout{60};
// Server settings of the fixture's apps: `base` with a few I/O threads (more
// than one, so that requests meet across threads as in the server, on any
// machine) and a small worker pool.
http::Config FixtureHTTP(http::Config base = {});

// A new app with the graph of the composition root on `db` and
// `redisClient` mounted as the server mounts it.
std::unique_ptr<http::App> MountedApp(std::shared_ptr<database::Pool> db, std::shared_ptr<redis::Client> redisClient,
                                      const config::Config& cfg = TestConfig(),
                                      const wiring::Overrides& overrides = {});

// One request to `app` in-process, signed as the user `as` (0: no init
// data); a body goes with `contentType` ("" sends none).
Envelope SendTo(http::App& app, std::int64_t as, const std::string& method, const std::string& target,
                const std::string& body = "", const std::string& contentType = "application/json");
// The same with the given init data ("" sends none); an answer not given
// within `timeout` comes back with status 0.
Envelope SendSigned(http::App& app, const std::string& initData, const std::string& method, const std::string& target,
                    const std::string& body = "", const std::string& contentType = "application/json",
                    std::chrono::milliseconds timeout = kAnswerTimeout);
// Init data for `id` signed with the fixture's bot token.
std::string SignedAs(std::int64_t id, std::string firstName = "Tester", std::string username = "");
// SendTo, also keeping what the request wrote to the process log (one
// thread at a time).
Envelope SendLogged(http::App& app, std::int64_t as, const std::string& method, const std::string& target,
                    const std::string& body = "", const std::string& contentType = "application/json");

class AppTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Components to use in place of the real ones; called once by SetUp,
    // after the database and Redis are in place.
    virtual wiring::Overrides overrides() { return {}; }

    Envelope send(std::int64_t as, const std::string& method, const std::string& target, const std::string& body = "",
                  const std::string& contentType = "application/json") {
        return checked(SendTo(*app_, as, method, target, body, contentType));
    }
    Envelope sendLogged(std::int64_t as, const std::string& method, const std::string& target,
                        const std::string& body = "", const std::string& contentType = "application/json") {
        return checked(SendLogged(*app_, as, method, target, body, contentType));
    }

    // The handler operation alone on `pattern`, with no authentication in
    // front of it: how it answers a request that reaches it without a caller.
    template <class H>
    Envelope sendToHandler(const std::shared_ptr<H>& h, base::Result<void> (H::*op)(http::Ctx&),
                           const std::string& method, const std::string& pattern, const std::string& target,
                           const std::string& body = "", const std::string& contentType = "application/json") {
        http::App bare(FixtureHTTP());
        bare.Add(method, pattern, {[h, op](http::Ctx& c) { return ((*h).*op)(c); }});
        return checked(SendLogged(bare, 0, method, target, body, contentType));
    }

    // Another app over the fixture's database and Redis, built with `cfg`
    // (and `overrides`).
    std::unique_ptr<http::App> build(const config::Config& cfg, const wiring::Overrides& overrides = {}) {
        return MountedApp(db_, redis_, cfg, overrides);
    }

    database::Pool& db() { return *db_; }
    // SQL on the fixture's database (several statements allowed; text of
    // the first column of the first row).
    void exec(const std::string& sql);
    std::string text(const std::string& sql);
    std::int64_t balance(std::int64_t telegramID);
    std::int64_t count(const std::string& sql);
    // QR codes through the staff route (as the operator); their tokens.
    std::vector<std::string> generate(const std::string& type, const std::string& value, int n = 1);
    // A redemption through the QR route as `as`.
    Envelope redeem(std::int64_t as, const std::string& token);
    // How many scans of `token` are recorded.
    std::int64_t scansOf(const std::string& token);

    // When set, every answer of send must be JSON.
    bool expectJSON_ = false;
    Envelope checked(Envelope a) {
        if (a.status == 0) stuck_ = true;
        if (expectJSON_) {
            EXPECT_EQ(a.contentType, "application/json") << a.body;
        }
        return a;
    }
    // A request went unanswered: its I/O thread may be blocked for good, and
    // stopping the app would wait for it; TearDown leaves the app running.
    bool stuck_ = false;

    std::string dbURL_;
    std::shared_ptr<database::Pool> db_;
    std::shared_ptr<redis::Client> redis_;
    config::Config cfg_;
    wiring::Graph graph_;
    std::unique_ptr<http::App> app_;
};

// The one user of UserAppTest: a users row ("u", first name "Uma") with 100 stars.
inline constexpr std::int64_t kUserID = 2001;
inline constexpr std::int64_t kNoRowUser = 2999;  // authenticated, but no users row

// The app with kUserID in place beside the staff.
class UserAppTest : public AppTest {
protected:
    void SetUp() override;
};

}  // namespace testsupport
