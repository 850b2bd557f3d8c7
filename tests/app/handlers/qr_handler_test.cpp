// POST /api/qr/validate end to end: signed requests, real services, real
// PostgreSQL and Redis.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <regex>
#include <thread>
#include <vector>

#include "app/envelope/envelope.h"
#include "support/app.h"
#include "support/db.h"
#include "support/process.h"

// Checks each QR redemption by its answer and, where the outcome matters, by the user's star
// balance and the rows in qr_scans. Most tests issue tokens with generate() and send them back
// with redeem(); the user starts at 100 stars and the expected balances are running totals from
// there. The once-only rule is tried in sequence, from thirty threads, and from two child
// processes. For the last, the test program starts itself again with only the disabled worker test
// selected, hands over token, start time and database URL in the environment, and reads the counts
// back through a pipe.
extern char** environ;

namespace {

using Answer = testsupport::Envelope;
using testsupport::kOperatorID;
using testsupport::SendTo;

using testsupport::kNoRowUser;
using testsupport::kUserID;

class QRValidate : public testsupport::UserAppTest {};

// No token is issued here, so each case ends at the first check that refuses it: content type and
// JSON first, then the empty payload, then the token lookup. A null payload counts as empty, while
// the number 5 is a parse error. The last case gets as far as the lookup, which proves that the
// upper-case key was read.
TEST_F(QRValidate, RequestChecksComeBeforeTheService) {
    struct Case {
        std::string body, contentType;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {R"({"payload":"x"})", "text/plain", 400, "Cannot parse JSON"},
        {"", "application/json", 400, "Cannot parse JSON"},
        {R"({"payload":5})", "application/json", 400, "Cannot parse JSON"},
        {"{}", "application/json", 400, "Payload cannot be empty"},
        {R"({"payload":""})", "application/json", 400, "Payload cannot be empty"},
        {R"({"payload":null})", "application/json", 400, "Payload cannot be empty"},
        // Keys match without regard to letter case.
        {R"({"PAYLOAD":"nope"})", "application/json", 400, "invalid or expired token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body + " as " + c.contentType);
        Answer a = send(kUserID, "POST", "/api/qr/validate", c.body, c.contentType);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.message(), c.message);
        EXPECT_FALSE(a.hasData()) << a.body;
        // Pins the order of the keys in the raw body, which the parsed answer cannot show.
        EXPECT_TRUE(a.body.starts_with(R"({"success":false,"message":)")) << a.body;
    }
}

// The two requests differ only in the payload. The empty one gets 400 although there is no caller,
// so the body is checked first; "abc" gets 401 rather than "invalid or expired token", so the
// missing caller is reported before the token is judged.
TEST_F(QRValidate, WithoutACallerTheHandlerAnswers401AfterTheBodyChecks) {
    // The handler alone, with no authentication in front of it.
    const auto& h = graph_.handlers.qr;
    Answer empty = sendToHandler(h, &handlers::QRHandler::Validate, "POST", "/validate", "/validate", "{}");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.message(), "Payload cannot be empty");
    Answer noUser = sendToHandler(h, &handlers::QRHandler::Validate, "POST", "/validate", "/validate",
                                  R"({"payload":"abc"})");
    EXPECT_EQ(noUser.status, 401);
    EXPECT_EQ(noUser.body, R"({"success":false,"message":"User not authenticated"})");
}

// The steps share one user and build on each other: the balance goes from 100 to 150 with the
// reward and must stay there through the refused repeat, the quiz and the shop code.
TEST_F(QRValidate, EachTypeRedeemsOnceThroughTheRoute) {
    ASSERT_TRUE(db_->Exec({},
                          "INSERT INTO quizzes (id, title, reward_stars, has_timer, can_repeat, is_active) "
                          "VALUES (31, 'Off season', 5, false, false, false)"));
    // The rows go in with order_index 2 before 1, so finding "First" at position 0 below shows
    // sorting by order_index and not by insertion.
    ASSERT_TRUE(db_->Exec({},
                          "INSERT INTO questions (quiz_id, text, type, options, order_index) VALUES "
                          "(31, 'Second', 'single', '[{\"id\":2,\"text\":\"B\",\"is_correct\":true}]', 2), "
                          "(31, 'First', 'single', '[]', 1)"));

    // reward: +50
    auto reward = generate("reward", "50");
    ASSERT_EQ(reward.size(), 1u);
    Answer a = redeem(kUserID, reward[0]);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(
        a.body,
        R"({"success":true,"message":"QR payload validated successfully","data":{"type":"REWARD","data":{"amount":50}}})");
    EXPECT_EQ(balance(kUserID), 150);
    EXPECT_EQ(scansOf(reward[0]), 1);

    // the second redemption: refused, logged, nothing credited or recorded
    testing::internal::CaptureStderr();
    Answer again = redeem(kUserID, reward[0]);
    // The capture spans just the second redemption, so the log line found below cannot stem from
    // an earlier request.
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, R"({"success":false,"message":"token has already been used"})");
    EXPECT_NE(log.find("ERROR: Failed to validate QR payload: token has already been used"), std::string::npos) << log;
    EXPECT_EQ(balance(kUserID), 150);
    EXPECT_EQ(scansOf(reward[0]), 1);

    // quiz: an inactive quiz opens all the same, questions in order
    auto quiz = generate("quiz", "31");
    ASSERT_EQ(quiz.size(), 1u);
    Answer q = redeem(kUserID, quiz[0]);
    ASSERT_EQ(q.status, 200) << q.body;
    const auto& qd = q.data().as_object();
    EXPECT_EQ(qd.at("type").as_string(), "OPEN_QUIZ");
    const auto& qz = qd.at("data").as_object();
    EXPECT_EQ(qz.at("id").as_int64(), 31);
    EXPECT_EQ(qz.at("is_active").as_bool(), false);
    ASSERT_EQ(qz.at("questions").as_array().size(), 2u);
    EXPECT_EQ(qz.at("questions").as_array()[0].as_object().at("text").as_string(), "First");
    EXPECT_EQ(scansOf(quiz[0]), 1);

    // shop: the value handed back unchanged
    auto shop = generate("shop", "open_section_7");
    ASSERT_EQ(shop.size(), 1u);
    Answer s = redeem(kUserID, shop[0]);
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(
        s.body,
        R"({"success":true,"message":"QR payload validated successfully","data":{"type":"SHOP_ACTION","data":{"action":"open_section_7"}}})");
    EXPECT_EQ(balance(kUserID), 150);
    // One scan each for reward, quiz and shop; the refused repeat added none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM qr_scans WHERE user_id = 2001 AND source = 'in_app'"), 3);
}

// Except for the first case, each one fails after its token was accepted. The token is marked used
// before its effect is tried, so a failure does not give it back.
TEST_F(QRValidate, FailedRedemptionsAnswer400AndUseTheTokenUp) {
    struct Case {
        std::string type, value;
        std::int64_t as;
        // Empty means the redemption is expected to succeed.
        std::string message;
        // The balance of kUserID after this case, carried over from the cases before it, so the
        // order of the table matters.
        std::int64_t balanceAfter;
    };
    // The first case takes 20 from the starting 100 and leaves 80; the failing ones must leave it
    // at 80. kNoRowUser passes authentication but has no row in users, so the reward finds nobody
    // to credit.
    const Case cases[] = {
        {"reward", "-20", kUserID, "", 80},
        {"reward", "0", kUserID, "failed to grant reward: amount cannot be zero", 80},
        {"reward", "abc", kUserID, "invalid reward amount: abc", 80},
        {"reward", "10", kNoRowUser, "failed to grant reward: user not found", 80},
        {"quiz", "999", kUserID, "failed to get quiz: no rows in result set", 80},
        {"quiz", "seven", kUserID, "invalid quiz ID: seven", 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " " + c.value);
        // Codes stored as they are, as codes issued before values were
        // checked at issue: their redemption is unchanged.
        auto token = graph_.services.qr->GenerateUniqueToken({}, c.type, c.value);
        ASSERT_TRUE(token) << token.error().message;
        const std::vector<std::string> tokens{std::string(*token)};
        Answer a = redeem(c.as, tokens[0]);
        if (c.message.empty()) {
            EXPECT_EQ(a.status, 200) << a.body;
            EXPECT_EQ(json::Encode(a.data()), R"({"type":"REWARD","data":{"amount":-20}})");
            EXPECT_EQ(scansOf(tokens[0]), 1);
        } else {
            EXPECT_EQ(a.status, 400);
            EXPECT_EQ(a.message(), c.message);
            EXPECT_FALSE(a.hasData());
            // A scan is recorded only for a redemption that went through.
            EXPECT_EQ(scansOf(tokens[0]), 0);
            // The repeat no longer names the first cause, only that the token is used.
            Answer again = redeem(c.as, tokens[0]);
            EXPECT_EQ(again.message(), "token has already been used");
        }
        EXPECT_EQ(balance(kUserID), c.balanceAfter);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);  // no row appeared for the unknown user
}

// Tokens are compared exactly, with no trimming and no folding of letter case.
TEST_F(QRValidate, UnknownAndChangedPayloadsAreInvalid) {
    auto tokens = generate("shop", "x");
    ASSERT_EQ(tokens.size(), 1u);
    std::string upper = tokens[0];
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, and plain char may be signed.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ASSERT_NE(upper, tokens[0]);  // 32 hex digits without a letter are vanishingly rare
    // In turn: a well-formed token that was never issued, the real one in upper case, and the real
    // one with a trailing space.
    for (const std::string& p : {std::string("ffffffffffffffffffffffffffffffff"), upper, tokens[0] + " "}) {
        Answer a = redeem(kUserID, p);
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.message(), "invalid or expired token") << p;
    }
    EXPECT_EQ(redeem(kUserID, tokens[0]).status, 200);  // the real one is still fresh

    // A record with a type of its own, written from outside.
    const std::string odd = "0123456789abcdef0123456789abcdef";
    ASSERT_TRUE(redis_->Set("qr_token:" + odd, R"({"type":"coupon","value":"5","used":false})", 60));
    // The type is looked at only after the token has been marked used, so the first try names the
    // unknown type and the second finds the token spent.
    EXPECT_EQ(redeem(kUserID, odd).message(), "unknown token type: coupon");
    EXPECT_EQ(redeem(kUserID, odd).message(), "token has already been used");
    ASSERT_TRUE(redis_->Do({"DEL", "qr_token:" + odd}));
}

// Thirty overlapping redemptions of one reward token through the route.
TEST_F(QRValidate, ConcurrentRedemptionsCreditOnce) {
    auto tokens = generate("reward", "7");
    ASSERT_EQ(tokens.size(), 1u);
    constexpr int kN = 30;
    // Each thread waits here until all thirty have arrived, so thread start-up time does not
    // spread the requests out.
    std::latch start(kN);
    std::atomic<int> ok{0}, used{0};
    std::vector<std::thread> threads;
    // Sized up front and never resized while the threads run. Thread i writes only element i, so
    // no lock is needed; an element left empty means the answer was one of the two expected ones.
    std::vector<std::string> others(kN);
    for (int i = 0; i < kN; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            Answer a = redeem(kUserID, tokens[0]);
            if (a.status == 200) ++ok;
            else if (a.status == 400 && a.message() == "token has already been used") ++used;
            else others[i] = a.body;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(used.load(), kN - 1);
    for (const auto& o : others) EXPECT_EQ(o, "");
    // 100 + 7. A second credit would give 114.
    EXPECT_EQ(balance(kUserID), 107);
    EXPECT_EQ(scansOf(tokens[0]), 1);
}

// The same spread over two server processes, each with its own pool and
// Redis connections: the parent issues the token, two copies of this
// program serve 15 redemptions each, all released at one instant.
TEST(QRRedeemWorker, DISABLED_Serve) {
    const char* token = std::getenv("TQ_QR_WORKER_TOKEN");
    const char* startAt = std::getenv("TQ_QR_WORKER_START_MS");
    const char* dbURL = std::getenv("TQ_QR_WORKER_DB");
    // The DISABLED_ prefix keeps this test out of ordinary runs; started by hand without the three
    // variables, it stops here.
    ASSERT_TRUE(token && startAt && dbURL) << "runs only as a child of CrossProcessRedemptionsCreditOnce";
    auto db = database::Connect(dbURL);
    ASSERT_TRUE(db) << db.error().message;
    auto r = redis::Connect(testsupport::RedisURL());
    ASSERT_TRUE(r) << r.error().message;
    auto app = testsupport::MountedApp(*db, *r);

    constexpr int kThreads = 15;
    std::atomic<int> ok{0}, used{0}, other{0};
    // The start time is in milliseconds since the system clock's epoch, a point both processes
    // share, so their threads wake together. If it has already passed, sleep_until returns at
    // once.
    auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(std::stoll(startAt)));
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            std::this_thread::sleep_until(at);
            Answer a = SendTo(*app, kUserID, "POST", "/api/qr/validate",
                              std::string(R"({"payload":")") + token + R"("})");
            if (a.status == 200) ++ok;
            else if (a.status == 400 && a.message() == "token has already been used") ++used;
            else ++other;
        });
    }
    for (auto& t : threads) t.join();
    // The parent finds this line with a regular expression, so its wording must match the pattern
    // there. The leading newline sets it apart from the test framework's own output.
    std::printf("\nRESULT ok=%d used=%d other=%d\n", ok.load(), used.load(), other.load());
    std::fflush(stdout);
}

TEST_F(QRValidate, CrossProcessRedemptionsCreditOnce) {
    auto tokens = generate("reward", "7");
    ASSERT_EQ(tokens.size(), 1u);
    // Two seconds ahead, to let both children start and connect first. A slower child would still
    // give correct counts, only with less overlap.
    auto startMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                       (std::chrono::system_clock::now() + std::chrono::milliseconds(2000)).time_since_epoch())
                       .count();
    std::vector<std::string> envs;
    // The child's environment replaces the inherited one entirely, so the current variables are
    // copied before the three new ones are added.
    for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
    envs.push_back("TQ_QR_WORKER_TOKEN=" + tokens[0]);
    envs.push_back("TQ_QR_WORKER_START_MS=" + std::to_string(startMs));
    envs.push_back("TQ_QR_WORKER_DB=" + dbURL_);
    std::vector<char*> envp;
    // envp points into the strings of envs, so this must come after the last push_back: growing
    // the vector could move the strings and leave the pointers dangling. The list ends with a null
    // pointer, as posix_spawn requires.
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);

    struct Child {
        pid_t pid;
        int out;
    };
    std::vector<Child> children;
    for (int i = 0; i < 2; ++i) {
        // The parent reads from fds[0]; fds[1] becomes the child's standard output. The parent has
        // to close its own fds[1] after the spawn, otherwise its read loop would never see the end
        // of the output.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::string self = "/proc/self/exe";
        // Both flags are needed: the filter picks the worker alone, and the second one lets a
        // disabled test run at all.
        std::string filter = "--gtest_filter=QRRedeemWorker.DISABLED_Serve";
        std::string disabled = "--gtest_also_run_disabled_tests";
        char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
        pid_t pid = 0;
        // posix_spawn returns an error number directly, 0 on success, and does not report through
        // errno.
        ASSERT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        children.push_back({pid, fds[0]});
    }
    int ok = 0, used = 0, other = 0;
    // The output is read to its end before waitpid, since a child blocked on a full pipe would
    // never exit.
    for (auto& c : children) {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(c.out, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        ::close(c.out);
        int status = 0;
        ::waitpid(c.pid, &status, 0);
        // Exit status 0 also means that the worker's own assertions held.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, std::regex("RESULT ok=(\\d+) used=(\\d+) other=(\\d+)"))) << out;
        ok += std::stoi(m[1]);
        used += std::stoi(m[2]);
        other += std::stoi(m[3]);
    }
    // Totals over both children, for example ok=1 used=14 from one and ok=0 used=15 from the
    // other.
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(used, 29);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(balance(kUserID), 107);
    EXPECT_EQ(scansOf(tokens[0]), 1);
}

// With Redis gone the redemption answers 400 with the cause, and routes
// that do not need Redis keep working.
TEST_F(QRValidate, RedisStoppedAnswers400AndOtherRoutesServe) {
    // A Redis server of this test's own, so that killing it does not touch the one the other tests
    // use.
    testsupport::RedisServer server;
    ASSERT_TRUE(server.Start());
    auto own = redis::Connect(server.URL());
    ASSERT_TRUE(own) << own.error().message;
    auto mounted = testsupport::MountedApp(db_, *own);
    http::App& app = *mounted;

    // Issued while Redis is still up, so the later refusal can only come from its loss.
    Answer issued = SendTo(app, kOperatorID, "POST", "/api/admin/qrcodes",
                           R"({"type":"reward","value":"5","count":1})");
    ASSERT_EQ(issued.status, 201) << issued.body;
    std::string token(issued.data().as_object().at("tokens").as_array()[0].as_string());

    server.Kill();
    Answer a = SendTo(app, kUserID, "POST", "/api/qr/validate", R"({"payload":")" + token + R"("})");
    EXPECT_EQ(a.status, 400);
    // Only the prefix is compared; the rest is the cause of the connection failure, whose wording
    // may vary.
    EXPECT_TRUE(a.message().starts_with("failed to get token from Redis: ")) << a.body;

    testing::internal::CaptureStderr();
    Answer gen = SendTo(app, kOperatorID, "POST", "/api/admin/qrcodes", R"({"type":"reward","value":"5","count":3})");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(gen.status, 500);
    EXPECT_EQ(gen.body, R"({"success":false,"message":"Failed to generate QR codes"})");
    EXPECT_NE(log.find("ERROR: Failed to generate QR token: failed to store token in Redis: "), std::string::npos)
        << log;

    Answer stats = SendTo(app, kOperatorID, "GET", "/api/admin/analytics", "", "");
    EXPECT_EQ(stats.status, 200) << stats.body;
    // Neither failed request credited anything.
    EXPECT_EQ(balance(kUserID), 100);
}

}  // namespace
