// The staff routes end to end: QR batches, stars grants, operators and
// analytics, behind the real authentication and role gates.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>

#include "support/app.h"
#include "support/db.h"

namespace {

using Answer = testsupport::Envelope;
using testsupport::kAdminID;
using testsupport::kOperatorID;

using testsupport::kUserID;

// Sends requests to the staff routes of a mounted app and checks the answer together with what it
// leaves behind: stored rows, Redis keys, star balances and log lines. The case tables run from
// top to bottom against one database, so a row can depend on what an earlier row changed. Two
// tests mount an app of their own over the fixture's database, one with a counting Redis client
// and one with a changed setting, and send through SendTo so that their requests reach that app.
// Issued codes are also redeemed as a user, which ties issuing to the balance.
class AdminRoutes : public testsupport::UserAppTest {};

// A Redis client that counts the writes it passes on.
class CountingRedis final : public redis::Client {
public:
    // Shares ownership of the wrapped client, so it lives at least as long as this wrapper.
    explicit CountingRedis(std::shared_ptr<redis::Client> inner) : inner_(std::move(inner)) {}
    base::Result<redis::Reply> Do(const std::vector<std::string>& args) override {
        // The count goes up before the command is passed on, so a SET that fails counts too. The
        // name is compared exactly: "set" or another writing command would go unnoticed. The empty
        // check has to come first, because args[0] on an empty vector is undefined.
        if (!args.empty() && args[0] == "SET") ++sets;
        return inner_->Do(args);
    }
    // Atomic, so a handler on another thread could add to it while the test reads it.
    std::atomic<int> sets{0};

private:
    std::shared_ptr<redis::Client> inner_;
};

// A body that breaks several rules gets the message of the first one, in this order: parsing,
// empty type, empty value, count range, known type, value size, then the type's own rule. The body
// with type "bogus", an empty value and count 0 breaks three of them and is answered "Value cannot
// be empty".
TEST_F(AdminRoutes, GenerateChecksRunInOrder) {
    struct Case {
        std::string body;
        int status;
        std::string message;
    };
    // Some rows sit on a border. Key names match in any letter case, while the type "REWARD" does
    // not. "+7" is a valid reward but " 5" is not. 99999999999999999999 does not fit 64 bits, so
    // it gets the whole-number message and not the limit message. Quiz 2147483648, one past the
    // largest 32-bit integer, counts as a well-formed ID that names no quiz.
    const Case cases[] = {
        {R"({"type":"reward","value":"5","count":1.5})", 400, "Cannot parse JSON"},
        {R"({"type":"reward","value":5,"count":1})", 400, "Cannot parse JSON"},
        {"{}", 400, "Type cannot be empty"},
        {R"({"value":"","count":0,"type":""})", 400, "Type cannot be empty"},
        {R"({"type":"bogus","value":"","count":0})", 400, "Value cannot be empty"},
        {R"({"type":"bogus","value":"5","count":0})", 400, "Count must be between 1 and 100"},
        {R"({"type":"reward","value":"5","count":0})", 400, "Count must be between 1 and 100"},
        {R"({"type":"reward","value":"5","count":-1})", 400, "Count must be between 1 and 100"},
        {R"({"type":"reward","value":"5","count":101})", 400, "Count must be between 1 and 100"},
        {R"({"type":"REWARD","value":"5","count":5})", 400, "Invalid type. Must be 'reward', 'quiz', or 'shop'"},
        {R"({"type":" shop","value":"5","count":5})", 400, "Invalid type. Must be 'reward', 'quiz', or 'shop'"},
        {R"({"TYPE":"shop","Value":"v","COUNT":1})", 201, "1 unique QR codes generated successfully"},
        // After the type: the value's size, then what the type makes of it.
        {R"({"type":"bogus","value":")" + std::string(257, 'v') + R"(","count":1})", 400,
         "Invalid type. Must be 'reward', 'quiz', or 'shop'"},
        {R"({"type":"shop","value":")" + std::string(257, 'v') + R"(","count":1})", 400,
         "Value must be at most 256 bytes"},
        {R"({"type":"reward","value":")" + std::string(257, '1') + R"(","count":1})", 400,
         "Value must be at most 256 bytes"},
        {R"({"type":"shop","value":")" + std::string(256, 'v') + R"(","count":1})", 201,
         "1 unique QR codes generated successfully"},
        {R"({"type":"reward","value":"abc","count":2})", 400, "Reward value must be a positive whole number of stars"},
        {R"({"type":"reward","value":"-5","count":1})", 400, "Reward value must be a positive whole number of stars"},
        {R"({"type":"reward","value":"0","count":1})", 400, "Reward value must be a positive whole number of stars"},
        {R"({"type":"reward","value":" 5","count":1})", 400, "Reward value must be a positive whole number of stars"},
        {R"({"type":"reward","value":"2000000000","count":1})", 400, "Reward value must be at most 1000000 stars"},
        {R"({"type":"reward","value":"1000001","count":1})", 400, "Reward value must be at most 1000000 stars"},
        {R"({"type":"reward","value":"99999999999999999999","count":1})", 400,
         "Reward value must be a positive whole number of stars"},
        {R"({"type":"reward","value":"1000000","count":1})", 201, "1 unique QR codes generated successfully"},
        {R"({"type":"reward","value":"+7","count":1})", 201, "1 unique QR codes generated successfully"},
        {R"({"type":"quiz","value":"424242","count":1})", 400, "Quiz value names no existing quiz"},
        {R"({"type":"quiz","value":"seven","count":1})", 400, "Quiz value must be a quiz ID"},
        {R"({"type":"quiz","value":"2147483648","count":1})", 400, "Quiz value names no existing quiz"},
    };
    // Only this app writes through the counter. Requests sent with the fixture's send would leave
    // it untouched and make the check for writes pass without meaning.
    auto counting = std::make_shared<CountingRedis>(redis_);
    auto app = testsupport::MountedApp(db_, counting);
    for (const auto& c : cases) {
        // Cut to 80 characters because the size rows carry values of 256 or 257 characters.
        SCOPED_TRACE(c.body.substr(0, 80));
        // Taken anew for each row, since earlier accepted rows have already raised the counter.
        int setsBefore = counting->sets.load();
        Answer a = testsupport::SendTo(*app, kOperatorID, "POST", "/api/admin/qrcodes", c.body);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.message(), c.message);
        // Data is expected exactly when codes were issued, so a refusal that carried a data field
        // would fail here.
        EXPECT_EQ(a.hasData(), c.status == 201) << a.body;
        // A refused batch writes nothing to Redis.
        if (c.status == 400) EXPECT_EQ(counting->sets.load(), setsBefore);
    }
    // The same kind of body is accepted as JSON, so the content type alone causes this refusal. It
    // is answered like a syntax error.
    Answer plain = send(kOperatorID, "POST", "/api/admin/qrcodes", R"({"type":"shop","value":"v","count":1})",
                        "text/plain");
    EXPECT_EQ(plain.status, 400);
    EXPECT_EQ(plain.body, R"({"success":false,"message":"Cannot parse JSON"})");
}

TEST_F(AdminRoutes, BatchOfHundredDistinctRedeemableTokens) {
    Answer a = send(kOperatorID, "POST", "/api/admin/qrcodes", R"({"type":"reward","value":"3","count":100})");
    ASSERT_EQ(a.status, 201) << a.body;
    EXPECT_EQ(a.message(), "100 unique QR codes generated successfully");
    // The tokens are not known beforehand, so the raw text is compared only up to the opening
    // quote of the first one. That still fixes the order of the fields.
    EXPECT_TRUE(a.body.starts_with(
        R"({"success":true,"message":"100 unique QR codes generated successfully","data":{"tokens":[")"))
        << a.body.substr(0, 120);
    const auto& tokens = a.data().as_object().at("tokens").as_array();
    // Must be an ASSERT: tokens[0] is read further down and needs a list that is not empty.
    ASSERT_EQ(tokens.size(), 100u);
    std::set<std::string> distinct;
    for (const auto& t : tokens) {
        std::string token(t.as_string());
        // regex_match has to cover the whole token, so a longer one or one with capital letters
        // fails.
        EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
        distinct.insert(token);
        auto stored = redis_->Get("qr_token:" + token);
        ASSERT_TRUE(stored);
        EXPECT_EQ(*stored, R"({"type":"reward","value":"3","used":false})");
    }
    // The set drops duplicates, so 100 entries mean that no token was handed out twice.
    EXPECT_EQ(distinct.size(), 100u);

    // Any of them redeems once; a non-numeric reward batch fails only at redemption.
    std::string first(tokens[0].as_string());
    // Read before the code is redeemed, so it shows the lifetime given at issue. 2592000 seconds
    // are 30 days, and 60 seconds are left for the test's own running time. Redis answers -1 for a
    // key without expiry and -2 for a missing key, and both fail the check.
    auto ttl = redis_->Do({"TTL", "qr_token:" + first});
    ASSERT_TRUE(ttl);
    EXPECT_GE(ttl->integer, 2592000 - 60);
    EXPECT_EQ(redeem(kUserID, first).status, 200);
    // The user starts with 100 stars, and the code adds its value of 3.
    EXPECT_EQ(balance(kUserID), 103);
    // A non-numeric reward code stored before issuing checked values still
    // fails only at redemption.
    auto bad = graph_.services.qr->GenerateUniqueToken({}, "reward", "abc");
    ASSERT_TRUE(bad);
    Answer r = redeem(kUserID, *bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.message(), "invalid reward amount: abc");
}

// An operator cannot mint stars through reward codes, nor hand out codes
// that take stars away; a quiz code names a quiz that exists.
TEST_F(AdminRoutes, RewardAndQuizValuesAreCheckedAtIssue) {
    auto quiz = db_->QueryRow({},
                              "INSERT INTO quizzes (title, reward_stars, has_timer, can_repeat) VALUES "
                              "('q', 1, false, false) RETURNING id");
    std::int64_t quizID = 0;
    // The ID comes from the database and is needed to build the code, so a failed insert ends the
    // test here.
    ASSERT_TRUE(quiz.Scan(quizID));
    auto tokens = generate("quiz", std::to_string(quizID));
    ASSERT_EQ(tokens.size(), 1u);
    Answer opened = redeem(kUserID, tokens[0]);
    EXPECT_EQ(opened.status, 200) << opened.body;

    auto minted = send(kOperatorID, "POST", "/api/admin/qrcodes",
                       R"({"type":"reward","value":"2000000000","count":1})");
    EXPECT_EQ(minted.status, 400);
    // Sent as the admin, to show that the higher role does not lift the rule on values.
    auto taking = send(kAdminID, "POST", "/api/admin/qrcodes", R"({"type":"reward","value":"-50","count":1})");
    EXPECT_EQ(taking.status, 400);
    // Still the starting balance: both reward batches were refused, and redeeming the quiz code
    // opened the quiz without paying its reward star.
    EXPECT_EQ(balance(kUserID), 100);
}

// The largest reward is a setting.
TEST_F(AdminRoutes, RewardLimitIsConfigurable) {
    auto cfg = testsupport::TestConfig();
    // Has to be set before the app is mounted, since the config is handed over at that point.
    cfg.QRMaxRewardStars = 50;
    auto app = testsupport::MountedApp(db_, redis_, cfg);
    // 51 is one above the limit and 50, sent next, is the limit itself, so the bound is inclusive.
    // The message must name the configured number and not the default.
    auto over = testsupport::SendTo(*app, kOperatorID, "POST", "/api/admin/qrcodes",
                                    R"({"type":"reward","value":"51","count":1})");
    EXPECT_EQ(over.status, 400);
    EXPECT_EQ(over.message(), "Reward value must be at most 50 stars");
    auto fits = testsupport::SendTo(*app, kOperatorID, "POST", "/api/admin/qrcodes",
                                    R"({"type":"reward","value":"50","count":1})");
    EXPECT_EQ(fits.status, 201);
}

// The rows share one user, so the expected balances build on each other: 100 - 5 = 95, then 95 +
// 25 = 120, and the failing rows after that leave 120. Moving or adding a row changes the numbers
// below it.
TEST_F(AdminRoutes, GrantStars) {
    struct Case {
        std::string body;
        int status;
        std::string message;
        std::int64_t balanceAfter;
    };
    // A missing amount is answered like an amount of 0, while a user ID given as a string already
    // fails in parsing. Negative amounts are allowed here and take stars away.
    const Case cases[] = {
        {R"({"user_id":2001,"amount":0})", 500, "amount cannot be zero", 100},
        {R"({"user_id":2001})", 500, "amount cannot be zero", 100},
        {R"({"user_id":2001,"amount":-5})", 200, "Stars granted successfully", 95},
        {R"({"user_id":2001,"amount":25})", 200, "Stars granted successfully", 120},
        {R"({"user_id":777,"amount":25})", 500, "user not found", 120},
        {R"({"user_id":"2001","amount":25})", 400, "Cannot parse JSON", 120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        testing::internal::CaptureStderr();
        Answer a = send(kAdminID, "POST", "/api/admin/users/grant-stars", c.body);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.message(), c.message);
        EXPECT_FALSE(a.hasData());
        EXPECT_EQ(balance(kUserID), c.balanceAfter);
        // Compared in both directions: a 500 must log its message, while a 400 or a 200 must not
        // produce such a line.
        bool logged = log.find("ERROR: Failed to grant stars: " + c.message) != std::string::npos;
        EXPECT_EQ(logged, c.status == 500) << log;
    }
    // Operators do not pass the admin gate.
    Answer op = send(kOperatorID, "POST", "/api/admin/users/grant-stars", R"({"user_id":2001,"amount":1})");
    EXPECT_EQ(op.status, 403);
    EXPECT_EQ(balance(kUserID), 120);
}

// The order of the rows matters. 3003 is created, refused when created again, deleted, and then
// reported as not found.
TEST_F(AdminRoutes, Operators) {
    struct Case {
        std::string method, target, body;
        int status;
        std::string message;
    };
    // Two different refusals are kept apart on deletion: 1001 is in the table but with another
    // role, while 5555 is not there at all. IDs in the path may carry a sign, so "+3003" deletes
    // 3003 and "-4" deletes the operator created with that negative ID.
    const Case cases[] = {
        {"POST", "/api/admin/operators", R"({"name":"New"})", 400, "Telegram ID cannot be empty"},
        {"POST", "/api/admin/operators", R"({"telegram_id":0,"name":"New"})", 400, "Telegram ID cannot be empty"},
        {"POST", "/api/admin/operators", R"({"telegram_id":3003})", 400, "Name cannot be empty"},
        {"POST", "/api/admin/operators", R"({"telegram_id":3003,"name":"New"})", 201, "Operator created successfully"},
        {"POST", "/api/admin/operators", R"({"telegram_id":3003,"name":"Again"})", 500,
         "user is already an admin or operator"},
        {"POST", "/api/admin/operators", R"({"telegram_id":1001,"name":"Boss"})", 500,
         "user is already an admin or operator"},
        {"POST", "/api/admin/operators", R"({"telegram_id":-4,"name":"Negative"})", 201,
         "Operator created successfully"},
        {"DELETE", "/api/admin/operators/abc", "", 400, "Invalid Telegram ID"},
        {"DELETE", "/api/admin/operators/1.5", "", 400, "Invalid Telegram ID"},
        {"DELETE", "/api/admin/operators/1001", "", 500, "user is not an operator"},
        {"DELETE", "/api/admin/operators/5555", "", 500, "operator not found"},
        {"DELETE", "/api/admin/operators/+3003", "", 200, "Operator deleted successfully"},
        {"DELETE", "/api/admin/operators/3003", "", 500, "operator not found"},
        {"DELETE", "/api/admin/operators/-4", "", 200, "Operator deleted successfully"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
        testing::internal::CaptureStderr();
        // The DELETE rows have no body, so they are sent without a content type as well.
        Answer a = send(kAdminID, c.method, c.target, c.body, c.body.empty() ? "" : "application/json");
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.message(), c.message);
        EXPECT_FALSE(a.hasData()) << a.body;
        if (c.status == 500) {
            // Both routes share the wording of the log line except for the verb, which is chosen
            // from the method.
            std::string line = std::string("ERROR: Failed to ") + (c.method == "POST" ? "create" : "delete") +
                               " operator: " + c.message;
            EXPECT_NE(log.find(line), std::string::npos) << log;
        }
    }
    // The admin's row must survive both the attempt to add it again and the attempt to delete it.
    // The total of 2 shows that the created operators 3003 and -4 are gone again.
    EXPECT_EQ(count("SELECT COUNT(*) FROM admins WHERE telegram_id = 1001 AND role = 'admin'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM admins"), 2);

    // The created row: operator, its name, no added-by.
    ASSERT_EQ(send(kAdminID, "POST", "/api/admin/operators", R"({"telegram_id":3004,"name":"Rita"})").status, 201);
    EXPECT_EQ(count("SELECT COUNT(*) FROM admins WHERE telegram_id = 3004 AND role = 'operator' AND name = 'Rita' "
                    "AND added_by IS NULL"),
              1);
    // The new operator passes the staff gate.
    EXPECT_EQ(send(3004, "GET", "/api/admin/analytics", "", "").status, 200);
    // Operators cannot manage operators.
    EXPECT_EQ(send(kOperatorID, "DELETE", "/api/admin/operators/3004", "", "").status, 403);
}

TEST_F(AdminRoutes, Analytics) {
    // Uses EXPECT because a googletest ASSERT returns without a value and would not compile in a
    // lambda that returns an answer.
    auto read = [&] {
        Answer a = send(kOperatorID, "GET", "/api/admin/analytics", "", "");
        EXPECT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.message(), "Analytics retrieved successfully");
        return a;
    };
    // Removes the users already present, so that the first reading starts from zero. The operator
    // must still get through the gate with this table empty.
    ASSERT_TRUE(db_->Exec({}, "DELETE FROM users"));
    // The whole body is compared, which fixes the names and order of the fields and requires plain
    // zeros, not nulls, for empty tables.
    EXPECT_EQ(read().body,
              R"({"success":true,"message":"Analytics retrieved successfully","data":{"total_users":0,)"
              R"("total_quizzes":0,"active_quizzes":0,"total_rewards":0,"active_rewards":0,"total_attempts":0,)"
              R"("total_purchases":0,"total_qr_scans":0,"stars_distributed":0,"stars_spent":0}})");

    // Of the two quizzes only the first is active, so the total and the active count differ. The
    // attempts refer to quiz 1 by a fixed number, which is the first quiz only if IDs start at 1
    // here.
    testsupport::ExecSQL(dbURL_,
                         "INSERT INTO users (telegram_id, stars_balance) VALUES (2001, 100), (2002, 0);"
                         "INSERT INTO quizzes (title, reward_stars, has_timer, can_repeat, is_active) VALUES "
                         "('a', 1, false, false, true), ('b', 1, false, false, false);"
                         "INSERT INTO quiz_attempts (user_id, quiz_id, score, stars_earned) VALUES (2001, 1, 1, 8), "
                         "(2002, 1, 1, 4);");
    // Grants, by hand and through a QR reward, do not count as distributed stars.
    ASSERT_EQ(send(kAdminID, "POST", "/api/admin/users/grant-stars", R"({"user_id":2001,"amount":40})").status, 200);
    auto tokens = generate("reward", "9");
    ASSERT_EQ(tokens.size(), 1u);
    ASSERT_EQ(redeem(kUserID, tokens[0]).status, 200);

    Answer after = read();
    const auto& d = after.data().as_object();
    EXPECT_EQ(d.at("total_users").as_int64(), 2);
    EXPECT_EQ(d.at("total_quizzes").as_int64(), 2);
    EXPECT_EQ(d.at("active_quizzes").as_int64(), 1);
    EXPECT_EQ(d.at("total_attempts").as_int64(), 2);
    EXPECT_EQ(d.at("total_qr_scans").as_int64(), 1);
    // 8 + 4 from the two attempts. The 40 granted by hand and the 9 from the QR code are left out;
    // counting them would give 61.
    EXPECT_EQ(d.at("stars_distributed").as_int64(), 12);
    EXPECT_EQ(d.at("stars_spent").as_int64(), 0);
    // Both still reached the user: 100 + 40 + 9 = 149. The attempt rows were inserted directly and
    // paid nothing.
    EXPECT_EQ(balance(kUserID), 149);

    // A failing count answers the fixed text; the cause goes to the log only.
    ASSERT_TRUE(db_->Exec({}, "DROP TABLE qr_scans"));
    testing::internal::CaptureStderr();
    Answer failed = send(kOperatorID, "GET", "/api/admin/analytics", "", "");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, R"({"success":false,"message":"Failed to retrieve analytics"})");
    // The log names the count that failed, here the one over the dropped table, while the client
    // sees nothing of it.
    EXPECT_NE(log.find("ERROR: Failed to get analytics: failed to get total QR scans: "), std::string::npos) << log;
}

}  // namespace
