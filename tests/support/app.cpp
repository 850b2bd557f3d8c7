#include "support/app.h"

#include "platform/json/json.h"
#include "support/db.h"
#include "support/signing.h"

namespace testsupport {

config::Config TestConfig() {
    config::Config cfg;
    cfg.Port = "0";
    cfg.SecretKey = "app-test-secret";
    cfg.BotToken = kBotToken;
    return cfg;
}

http::Config FixtureHTTP(http::Config base) {
    base.ioThreads = 4;
    base.workerThreads = 8;
    return base;
}

std::unique_ptr<http::App> MountedApp(std::shared_ptr<database::Pool> db, std::shared_ptr<redis::Client> redisClient,
                                      const config::Config& cfg, const wiring::Overrides& overrides) {
    auto app = std::make_unique<http::App>(FixtureHTTP(wiring::HTTPSettings(cfg)));
    wiring::Mount(*app, wiring::Build(std::move(db), std::move(redisClient), cfg, overrides), cfg);
    return app;
}

Envelope SendSigned(http::App& app, const std::string& initData, const std::string& method, const std::string& target,
                    const std::string& body, const std::string& contentType, std::chrono::milliseconds timeout) {
    http::TestRequest req;
    req.method = method;
    req.target = target;
    req.body = body;
    if (!contentType.empty()) req.headers.push_back({"Content-Type", contentType});
    if (!initData.empty()) req.headers.push_back({"X-Telegram-WebApp-Init-Data", initData});
    Envelope a;
    a.response = app.Dispatch(req, timeout);
    a.status = a.response.status;
    a.body = a.response.body;
    a.contentType = a.response.GetHeader("Content-Type");
    if (auto parsed = json::Parse(a.body)) a.json = *parsed;
    return a;
}

std::string SignedAs(std::int64_t id, std::string firstName, std::string username) {
    return InitData(kBotToken, id, std::move(firstName), std::nullopt, std::move(username));
}

Envelope SendTo(http::App& app, std::int64_t as, const std::string& method, const std::string& target,
                const std::string& body, const std::string& contentType) {
    // An id of 0 means no user: the request goes out without the init data header.
    return SendSigned(app, as != 0 ? SignedAs(as) : "", method, target, body, contentType);
}

// Captures stderr for exactly one request. GoogleTest allows one stderr capture at a time, so this
// can't be called while another is open.
Envelope SendLogged(http::App& app, std::int64_t as, const std::string& method, const std::string& target,
                    const std::string& body, const std::string& contentType) {
    ::testing::internal::CaptureStderr();
    Envelope a = SendTo(app, as, method, target, body, contentType);
    a.log = ::testing::internal::GetCapturedStderr();
    return a;
}

void AppTest::SetUp() {
    dbURL_ = FreshDatabase();
    auto db = database::Connect(dbURL_);
    ASSERT_TRUE(db) << db.error().message;
    db_ = *db;
    auto r = redis::Connect(RedisURL());
    ASSERT_TRUE(r) << r.error().message;
    redis_ = *r;
    ExecSQL(dbURL_, "INSERT INTO admins (telegram_id, role, name) VALUES (" + std::to_string(kAdminID) +
                        ", 'admin', 'Boss'), (" + std::to_string(kOperatorID) + ", 'operator', 'Op')");
    cfg_ = TestConfig();
    cfg_.DatabaseURL = dbURL_;
    cfg_.RedisURL = RedisURL();
    graph_ = wiring::Build(db_, redis_, cfg_, overrides());
    app_ = std::make_unique<http::App>(FixtureHTTP(wiring::HTTPSettings(cfg_)));
    wiring::Mount(*app_, graph_, cfg_);
}

void AppTest::TearDown() {
    if (stuck_) {
        ADD_FAILURE() << "a request went unanswered; the app is left running";
        (void)app_.release();
    }
}

void UserAppTest::SetUp() {
    AppTest::SetUp();
    // An ASSERT in the base SetUp returns only from that function, so without this check the
    // insert would run after a failed setup.
    if (HasFatalFailure()) return;
    exec("INSERT INTO users (telegram_id, username, first_name, stars_balance) VALUES (" + std::to_string(kUserID) +
         ", 'u', 'Uma', 100)");
}

void AppTest::exec(const std::string& sql) { ExecSQL(dbURL_, sql); }
std::string AppTest::text(const std::string& sql) { return QueryText(dbURL_, sql); }

std::int64_t AppTest::balance(std::int64_t telegramID) {
    // Starts at -1, so a failed query returns a value that can't pass for an empty balance. The
    // failure is recorded but doesn't stop the test.
    std::int64_t b = -1;
    auto r = db_->QueryRow({}, "SELECT stars_balance FROM users WHERE telegram_id = $1", telegramID).Scan(b);
    EXPECT_TRUE(r) << r.error().message;
    return b;
}

std::int64_t AppTest::count(const std::string& sql) {
    std::int64_t n = -1;
    auto r = db_->QueryRow({}, sql).Scan(n);
    EXPECT_TRUE(r) << r.error().message;
    return n;
}

std::int64_t AppTest::scansOf(const std::string& token) {
    std::int64_t n = -1;
    auto r = db_->QueryRow({}, "SELECT COUNT(*) FROM qr_scans WHERE value = $1", token).Scan(n);
    EXPECT_TRUE(r) << r.error().message;
    return n;
}

// Creates codes through the HTTP route as the operator and returns their tokens. With "T", "V" and
// 2 the body is {"type":"T","value":"V","count":2}; both strings go in unescaped, so they must not
// contain quotes or backslashes.
std::vector<std::string> AppTest::generate(const std::string& type, const std::string& value, int n) {
    auto a = send(kOperatorID, "POST", "/api/admin/qrcodes",
                  R"({"type":")" + type + R"(","value":")" + value + R"(","count":)" + std::to_string(n) + "}");
    EXPECT_EQ(a.status, 201) << a.body;
    std::vector<std::string> out;
    // An error answer has no tokens to read, so the caller gets an empty vector and should check
    // its size before indexing.
    if (a.status != 201) return out;
    for (const auto& t : a.data().as_object().at("tokens").as_array()) out.emplace_back(t.as_string());
    return out;
}

// Returns the whole answer without checking its status, so a test can also examine a refused
// redemption.
Envelope AppTest::redeem(std::int64_t as, const std::string& token) {
    return send(as, "POST", "/api/qr/validate", R"({"payload":")" + token + R"("})");
}

}  // namespace testsupport
