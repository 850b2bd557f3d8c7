// The QR token service against real Redis and PostgreSQL, with small fakes
// of the administration and quiz services behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/database/database.h"
#include "platform/redis/redis.h"
#include "support/process.h"
#include "app/repository/qr_scan_repository.h"
#include "app/service/qr_service.h"
#include "support/db.h"

namespace {

// Records every grant; refuses amount 0 as the real service does.
class FakeAdminService final : public service::AdminService {
public:
    // Methods the token service should not need here answer with an error, so an unexpected call
    // shows up as "not used" in the failing check.
    base::Result<types::UserRole> GetUserRole(const base::Context&, std::int64_t) override {
        return base::Fail("not used");
    }
    // The zero check comes before the recording, so a refused grant leaves no entry. The service
    // puts its own prefix before this message, as the failed-action cases expect.
    base::Result<void> GrantStars(const base::Context&, std::int64_t userID, std::int64_t amount,
                                  const models::StarsChange&) override {
        if (amount == 0) return base::Fail("amount cannot be zero");
        std::lock_guard lock(mu);
        grants.emplace_back(userID, amount);
        return {};
    }
    base::Result<void> CreateOperator(const base::Context&, std::int64_t, const std::string&) override {
        return base::Fail("not used");
    }
    base::Result<void> DeleteOperator(const base::Context&, std::int64_t) override { return base::Fail("not used"); }
    base::Result<models::Analytics> GetAnalytics(const base::Context&) override { return base::Fail("not used"); }
    base::Result<std::vector<models::Admin>> ListOperators(const base::Context&) override {
        return base::Fail("not used");
    }

    // Hands out a copy made under the lock, so a test can inspect the list while other threads may
    // still be granting.
    std::vector<std::pair<std::int64_t, std::int64_t>> Grants() {
        std::lock_guard lock(mu);
        return grants;
    }

private:
    // Guards grants, since the concurrent redemption test can reach GrantStars from several
    // threads.
    std::mutex mu;
    std::vector<std::pair<std::int64_t, std::int64_t>> grants;
};

// Knows one quiz, id 7, with one question; other ids give the no-rows error.
class FakeQuizService final : public service::QuizService {
public:
    base::Result<models::CanRepeatResponse> CanUserRepeatQuiz(const base::Context&, std::int64_t,
                                                              std::int64_t) override {
        return base::Fail("not used");
    }
    base::Result<models::Quiz> CreateQuiz(const base::Context&, models::Quiz) override {
        return base::Fail("not used");
    }
    base::Result<void> DeleteQuiz(const base::Context&, std::int64_t) override { return base::Fail("not used"); }
    // The error is the genuine no-rows one rather than a plain text, because a test checks that
    // base::IsNoRows still recognises it after the service has wrapped it.
    base::Result<models::Quiz> GetQuizByID(const base::Context&, std::int64_t id) override {
        if (id != 7) return base::Fail(base::NoRows());
        return Quiz();
    }
    base::Result<std::vector<models::Quiz>> ListActiveQuizzes(const base::Context&) override {
        return base::Fail("not used");
    }
    base::Result<std::vector<models::Quiz>> ListAllQuizzes(const base::Context&) override {
        return base::Fail("not used");
    }
    base::Result<models::QuizAttempt> SubmitQuiz(const base::Context&, std::int64_t, std::int64_t,
                                                 models::SubmissionRequest) override {
        return base::Fail("not used");
    }
    base::Result<models::Quiz> UpdateQuiz(const base::Context&, std::int64_t, models::Quiz) override {
        return base::Fail("not used");
    }

    // Static so that a test can encode the same quiz as its expected answer. The quiz is inactive
    // on purpose of the checks: redeeming a token for it must still open it.
    static models::Quiz Quiz() {
        models::Quiz q;
        q.ID = 7;
        q.Title = "Capitals";
        q.RewardStars = 10;
        q.IsActive = false;
        models::Question question;
        question.ID = 70;
        question.QuizID = 7;
        question.Text = "Capital of France?";
        question.Type = "single";
        question.Options = std::vector<models::Option>{{1, "Paris", true}, {2, "Lyon", false}};
        q.Questions = std::vector<models::Question>{question};
        return q;
    }
};

// Shared handles: each fixture copies the pointers, so the pool and the client outlive any single
// test.
struct Env {
    std::shared_ptr<database::Pool> db;
    std::shared_ptr<redis::Client> redis;
};

// One database and one Redis client for the whole program: tokens are random,
// so tests never see each other's keys or scan rows.
Env& SharedEnv() {
    // Runs once, on the first call. It throws because ASSERT cannot be used in a function that
    // returns a value. After a throw the static counts as uninitialised, and the next call tries
    // again.
    static Env env = [] {
        Env e;
        auto db = database::Connect(testsupport::FreshDatabase());
        if (!db) throw std::runtime_error(db.error().message);
        e.db = *db;
        auto r = redis::Connect(testsupport::RedisURL());
        if (!r) throw std::runtime_error(r.error().message);
        e.redis = *r;
        return e;
    }();
    return env;
}

// The database and Redis are shared by all tests, while the administration fake and the service
// are new for each. Tests may therefore expect an empty grant list at the start, but must look up
// keys and scan rows by their own token.
class QRServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        Env& env = SharedEnv();
        db_ = env.db;
        redis_ = env.redis;
        admin_ = std::make_shared<FakeAdminService>();
        svc_ = service::NewQRService(db_, repository::NewQRScanRepository(db_), repository::NewQRCodeRepository(db_),
                                     admin_, std::make_shared<FakeQuizService>(), redis_);
    }

    // On failure the test is marked failed and goes on with an empty token.
    std::string issue(const std::string& type, const std::string& value) {
        auto t = svc_->GenerateUniqueToken({}, type, value);
        EXPECT_TRUE(t) << t.error().message;
        return t ? *t : std::string();
    }
    // Reads the raw record past the service. An empty optional stands for a missing key and also
    // for a failed read, but the latter fails the test as well.
    std::optional<std::string> stored(const std::string& token) {
        auto v = redis_->Get("qr_token:" + token);
        EXPECT_TRUE(v) << v.error().message;
        return v ? *v : std::nullopt;
    }
    // Redis itself answers -1 for a key without expiry and -2 for a missing key, so -100 keeps a
    // failed command apart from both.
    std::int64_t ttl(const std::string& token) {
        auto r = redis_->Do({"TTL", "qr_token:" + token});
        EXPECT_TRUE(r) << r.error().message;
        return r ? r->integer : -100;
    }
    // Overwrites the record directly in Redis, which lets a test plant content the service would
    // not write itself.
    void put(const std::string& token, const std::string& value) {
        ASSERT_TRUE(redis_->Set("qr_token:" + token, value, 600));
    }
    // The value is optional because the column can be NULL. The members stand in the order of the
    // columns selected in scans().
    struct ScanRow {
        std::int64_t userID;
        std::string type;
        std::optional<std::string> value;
        std::string source;
    };
    // Finds rows by the token, since a scan stores the token itself as its value and not the value
    // inside the record. That also keeps rows of other tests out. The loop condition tests rows
    // first, so a failed query gives an empty list.
    std::vector<ScanRow> scans(const std::string& token) {
        auto rows = db_->Query({}, "SELECT user_id, type, value, source FROM qr_scans WHERE value = $1", token);
        EXPECT_TRUE(rows) << rows.error().message;
        std::vector<ScanRow> out;
        for (std::size_t i = 0; rows && i < rows->Size(); ++i) {
            ScanRow s;
            EXPECT_TRUE(rows->Scan(i, s.userID, s.type, s.value, s.source));
            out.push_back(s);
        }
        return out;
    }

    std::shared_ptr<database::Pool> db_;
    std::shared_ptr<redis::Client> redis_;
    std::shared_ptr<FakeAdminService> admin_;
    std::shared_ptr<service::QRService> svc_;
};

TEST_F(QRServiceTest, IssuedTokenIsRandomHexStoredAsCompactRecordFor30Days) {
    std::set<std::string> seen;
    // regex_match has to cover the whole string, so exactly 32 lower-case hex digits pass. The set
    // insert reports a repeat through its second member.
    for (int i = 0; i < 20; ++i) {
        std::string token = issue("reward", "50");
        EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
        EXPECT_TRUE(seen.insert(token).second) << "repeated token " << token;
    }
    std::string token = *seen.begin();
    EXPECT_EQ(stored(token), R"({"type":"reward","value":"50","used":false})");
    // 30 days are 30 * 86400 = 2592000 seconds. The token is the smallest in sort order, not the
    // newest, so up to a minute may have passed since it was issued.
    std::int64_t t = ttl(token);
    EXPECT_LE(t, 2592000);
    EXPECT_GE(t, 2592000 - 60);

    // Values are stored as given, with standard JSON escaping.
    std::string odd = issue("shop", "say \"hi\" <b>");
    EXPECT_EQ(stored(odd), R"({"type":"shop","value":"say \"hi\" \u003cb\u003e","used":false})");
}

TEST_F(QRServiceTest, EachTypeRedeemsOnceWithItsAnswerAndScanRow) {
    struct Case {
        std::string type, value, wantType, wantData;
    };
    // Amounts may carry a sign: "-20" is granted as -20 and "+15" becomes 15 in the answer. The
    // shop value comes back with &, < and > escaped, as the raw strings show literally.
    const Case cases[] = {
        {"reward", "50", "REWARD", R"({"amount":50})"},
        {"reward", "-20", "REWARD", R"({"amount":-20})"},
        {"reward", "+15", "REWARD", R"({"amount":15})"},
        {"quiz", "7", "OPEN_QUIZ", json::Encode(FakeQuizService::Quiz())},
        {"shop", "open_catalog & <more>", "SHOP_ACTION", R"({"action":"open_catalog \u0026 \u003cmore\u003e"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " " + c.value);
        std::string token = issue(c.type, c.value);
        // The fake keeps its grants across the cases of this loop, so the checks below compare
        // with this count instead of a fixed number.
        auto before = admin_->Grants().size();

        auto resp = svc_->ValidatePayload({}, 4242, token);
        ASSERT_TRUE(resp) << resp.error().message;
        EXPECT_EQ(resp->Type, c.wantType);
        EXPECT_EQ(resp->Data.text, c.wantData);

        // Marked used, same compact form, a fresh 30-day expiry.
        EXPECT_EQ(stored(token), json::Encode(models::QRTokenData{c.type, c.value, true}));
        // Marking must renew the expiry, not drop it: a record without one would give -1 here.
        EXPECT_GE(ttl(token), 2592000 - 60);

        auto rows = scans(token);
        // Fatal on purpose: rows[0] below must not be read when the list is empty.
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].userID, 4242);
        EXPECT_EQ(rows[0].type, c.type);
        EXPECT_EQ(rows[0].value, token);
        EXPECT_EQ(rows[0].source, "in_app");

        auto grants = admin_->Grants();
        if (c.type == "reward") {
            ASSERT_EQ(grants.size(), before + 1);
            // stoll reads the same signed text the service was given, so "+15" is expected as 15
            // and "-20" as -20.
            EXPECT_EQ(grants.back(), (std::pair<std::int64_t, std::int64_t>{4242, std::stoll(c.value)}));
        } else {
            EXPECT_EQ(grants.size(), before);
        }

        // The second redemption changes nothing.
        auto again = svc_->ValidatePayload({}, 4242, token);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message, "token has already been used");
        EXPECT_EQ(scans(token).size(), 1u);
        // Compared with the copy taken after the first redemption, so a second grant would show
        // for reward tokens and a first one for the other types.
        EXPECT_EQ(admin_->Grants().size(), grants.size());
    }
}

TEST_F(QRServiceTest, RefusalsBeforeTheTokenIsMarkedLeaveTheRecordAlone) {
    std::string token = issue("reward", "50");
    std::string upper = token;
    // Tokens match exactly: the upper-case spelling is another key. The cast is needed because
    // toupper is undefined for negative char values.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    // Issued normally and then overwritten, so the lookup succeeds and the failure can only come
    // from decoding the record.
    std::string garbage = issue("reward", "1");
    put(garbage, "not json");
    // Valid JSON, but the value is a number where a string is required, so decoding has to fail on
    // the type.
    std::string wrongShape = issue("reward", "1");
    put(wrongShape, R"({"type":"reward","value":50,"used":false})");

    struct Case {
        std::string payload, message;
    };
    const Case cases[] = {
        {"0123456789abcdef0123456789abcdef", "invalid or expired token"},
        {upper, "invalid or expired token"},
        {" " + token, "invalid or expired token"},
        {garbage, "failed to unmarshal token data: "},
        {wrongShape, "failed to unmarshal token data: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        auto r = svc_->ValidatePayload({}, 1, c.payload);
        ASSERT_FALSE(r);
        // An expected text ending in ": " is only a prefix. The message must be longer than it, so
        // that a cause really follows.
        if (c.message.ends_with(": ")) {
            EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
            EXPECT_GT(r.error().message.size(), c.message.size());
        } else {
            EXPECT_EQ(r.error().message, c.message);
        }
    }
    // The undecodable records stay as they were; the real token is still fresh.
    EXPECT_EQ(stored(garbage), "not json");
    EXPECT_EQ(stored(wrongShape), R"({"type":"reward","value":50,"used":false})");
    // The payloads above included near misses of this token, with other letter case and with a
    // leading space. None of them may have marked it.
    EXPECT_EQ(stored(token), R"({"type":"reward","value":"50","used":false})");
    EXPECT_TRUE(admin_->Grants().empty());
}

TEST_F(QRServiceTest, FailedActionsUseTheTokenUpAndRecordNothing) {
    struct Case {
        std::string type, value, message;
        bool causeIsNoRows = false;
    };
    // Parsing is strict: a leading space is refused, and the double space in that message is the
    // value's own. The 20-digit amount exceeds the 64-bit range. "0" parses and is refused only by
    // the grant. Types are compared exactly, so "Reward" is unknown.
    const Case cases[] = {
        {"reward", "abc", "invalid reward amount: abc"},
        {"reward", " 5", "invalid reward amount:  5"},
        {"reward", "1.5", "invalid reward amount: 1.5"},
        {"reward", "99999999999999999999", "invalid reward amount: 99999999999999999999"},
        {"reward", "0", "failed to grant reward: amount cannot be zero"},
        {"quiz", "x7", "invalid quiz ID: x7"},
        {"quiz", "404", "failed to get quiz: no rows in result set", true},
        {"Reward", "5", "unknown token type: Reward"},
        {"coupon", "5", "unknown token type: coupon"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " " + c.value);
        std::string token = issue(c.type, c.value);
        auto r = svc_->ValidatePayload({}, 9, token);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
        // Checked for every case, so the other errors must not pass for a missing row either.
        EXPECT_EQ(base::IsNoRows(r.error()), c.causeIsNoRows);

        // The token is marked before its action runs, so a failing action still spends it. The
        // scan row is written only after success, which is why none exists here.
        EXPECT_EQ(stored(token), json::Encode(models::QRTokenData{c.type, c.value, true}));
        EXPECT_TRUE(scans(token).empty());
        auto again = svc_->ValidatePayload({}, 9, token);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message, "token has already been used");
    }
    EXPECT_TRUE(admin_->Grants().empty());
}

TEST_F(QRServiceTest, RecordsWrittenFromOutsideAreJudgedByTheirContent) {
    // A record with other members or another key order is accepted; the
    // marked record is written back in the canonical compact form.
    std::string token = issue("shop", "x");
    // The issued record said "x". The answer "gift" shows that the service acts on what Redis
    // holds at redemption time, and the extra member is gone once the record is written back.
    put(token, R"({ "used": false, "value": "gift", "type": "shop", "note": 1 })");
    auto r = svc_->ValidatePayload({}, 3, token);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->Data.text, R"({"action":"gift"})");
    EXPECT_EQ(stored(token), R"({"type":"shop","value":"gift","used":true})");

    // A record already marked used by hand is refused.
    std::string used = issue("reward", "5");
    put(used, R"({"type":"reward","value":"5","used":true})");
    auto u = svc_->ValidatePayload({}, 3, used);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message, "token has already been used");
}

TEST_F(QRServiceTest, ValidateUniqueTokenReturnsTheMarkedData) {
    std::string token = issue("quiz", "7");
    // This is the marking step on its own, without the action or the scan row that ValidatePayload
    // adds. The returned data shows the state after marking, so Used is already true.
    auto d = svc_->ValidateUniqueToken({}, token);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->Type, "quiz");
    EXPECT_EQ(d->Value, "7");
    EXPECT_TRUE(d->Used);
    EXPECT_TRUE(scans(token).empty());  // marking alone records no scan
}

// Overlapping redemptions of one token: exactly one passes.
TEST_F(QRServiceTest, ConcurrentRedemptionsPassExactlyOnce) {
    constexpr int kThreads = 30;
    std::string token = issue("reward", "25");
    // Holds every thread until all 30 have arrived, so that the redemptions really overlap.
    std::latch start(kThreads);
    std::atomic<int> ok{0}, used{0};
    std::mutex mu;
    std::vector<std::string> other;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // Each thread is a different user, so the single success is a rule of the token and
            // not of the user.
            auto r = svc_->ValidatePayload({}, 1000 + i, token);
            if (r) {
                ++ok;
            } else if (r.error().message == "token has already been used") {
                ++used;
            } else {
                // Any other error is kept as text and reported after the join, where it can fail
                // the test with its message.
                std::lock_guard lock(mu);
                other.push_back(r.error().message);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(used.load(), kThreads - 1);
    // front() is evaluated only when the check fails, that is when other has an element, so the
    // empty vector is no problem.
    EXPECT_TRUE(other.empty()) << other.front();
    // The counters show what callers were told. This and the scan count show that the effects
    // happened once as well.
    EXPECT_EQ(admin_->Grants().size(), 1u);
    EXPECT_EQ(scans(token).size(), 1u);
}

// Redis going away: issuing and redeeming fail with their wrapped causes.
TEST(QRServiceRedisDown, FailuresCarryTheCause) {
    // A server of its own, because killing the shared one would break the other tests. PostgreSQL
    // stays the shared one and keeps running, so the failures below come from Redis.
    testsupport::RedisServer server;
    int port = server.port();
    ASSERT_TRUE(server.Start());
    auto r = redis::Connect("redis://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(r) << r.error().message;
    auto svc = service::NewQRService(SharedEnv().db, repository::NewQRScanRepository(SharedEnv().db),
                                     repository::NewQRCodeRepository(SharedEnv().db),
                                     std::make_shared<FakeAdminService>(), std::make_shared<FakeQuizService>(), *r);
    // The value doubles as a marker for the queries below, as the database is shared. This
    // successful call leaves one batch with one code.
    auto token = svc->GenerateUniqueToken({}, "shop", "x-redis-down");
    ASSERT_TRUE(token) << token.error().message;

    server.Kill();
    auto redeem = svc->ValidatePayload({}, 1, *token);
    ASSERT_FALSE(redeem);
    EXPECT_TRUE(redeem.error().message.starts_with("failed to get token from Redis: ")) << redeem.error().message;
    // A refused single token must leave no record either: the counts below would show it along
    // with the refused batch of 5.
    auto again = svc->GenerateUniqueToken({}, "shop", "x-redis-down");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().message.starts_with("failed to store token in Redis: ")) << again.error().message;
    // The batch Redis refused is not left in PostgreSQL's record; the first one is.
    auto batch = svc->IssueBatch({}, "shop", "x-redis-down", 5, 42);
    ASSERT_FALSE(batch);
    // The join repeats a batch for each of its codes, hence DISTINCT for the batches. One batch
    // and one code are what the first token left.
    auto recorded = SharedEnv().db->Query(
        {},
        "SELECT count(DISTINCT b.id), count(c.token) FROM qr_batches b JOIN qr_codes c ON c.batch_id = b.id "
        "WHERE b.value = 'x-redis-down'");
    ASSERT_TRUE(recorded) << recorded.error().message;
    EXPECT_EQ(recorded->Text(0, 0), "1");
    EXPECT_EQ(recorded->Text(0, 1), "1");
    // Counts without the join, because a batch row left behind without codes would not appear in
    // the query above.
    auto empty = SharedEnv().db->Query({}, "SELECT count(*) FROM qr_batches WHERE value = 'x-redis-down'");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Text(0, 0), "1");
}

// A server that refuses scripts: the read works, the write-back fails.
TEST(QRServiceRedisDown, FailedWriteBackLeavesTheTokenUnused) {
    // Issuing a token and reading it need neither of the two script commands, so redemption gets
    // as far as marking the token and fails exactly there.
    testsupport::RedisServer server(testsupport::FreePort(),
                                    {"--rename-command", "EVALSHA", "", "--rename-command", "EVAL", ""});
    int port = server.port();
    ASSERT_TRUE(server.Start());
    auto r = redis::Connect("redis://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(r) << r.error().message;
    auto admin = std::make_shared<FakeAdminService>();
    auto svc = service::NewQRService(SharedEnv().db, repository::NewQRScanRepository(SharedEnv().db),
                                     repository::NewQRCodeRepository(SharedEnv().db), admin,
                                     std::make_shared<FakeQuizService>(), *r);
    auto token = svc->GenerateUniqueToken({}, "reward", "5");
    ASSERT_TRUE(token) << token.error().message;
    auto redeem = svc->ValidatePayload({}, 1, *token);
    ASSERT_FALSE(redeem);
    EXPECT_TRUE(redeem.error().message.starts_with("failed to update token in Redis: ")) << redeem.error().message;
    // Stars are granted only after the mark is stored. Granting first would let the same token pay
    // again, as its record still says unused.
    EXPECT_TRUE(admin->Grants().empty());
    auto v = (*r)->Get("qr_token:" + *token);
    ASSERT_TRUE(v);
    // Read straight from Redis: the record is unchanged, so the failed attempt has not used the
    // token up.
    EXPECT_EQ(*v, R"({"type":"reward","value":"5","used":false})");
}

}  // namespace
