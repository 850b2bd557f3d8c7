// The shop routes end to end through the routes as the server mounts them
// (signed callers, staff routes as the admin): statuses, messages, data and
// log lines over the real services and a fresh database.
#include <gtest/gtest.h>

#include <string>

#include "app/envelope/envelope.h"
#include "support/app.h"
#include "support/db.h"
#include "support/records.h"

namespace {

using Answer = testsupport::Envelope;
using testsupport::AddReward;
using testsupport::kAdminID;
using testsupport::AddUser;
using testsupport::Balance;
using testsupport::PurchaseCount;
using testsupport::Stock;

// Ordinary shop caller. Tests that buy something add a row for this id with the balance they need,
// so each purchase starts from a known number of stars.
constexpr std::int64_t kUser = 2001;

// Requests go through the mounted routes with send and sendLogged. purchaseWithoutCaller goes to
// the handler itself, which is how these tests see what the handler does when nobody has been
// authenticated.
class RewardHandlerTest : public testsupport::AppTest {
protected:
    // The base set-up runs first, so the flag assigned after it holds for the whole test body.
    void SetUp() override {
        AppTest::SetUp();
        expectJSON_ = true;
    }
    // The purchase handler reached without authentication in front of it.
    Answer purchaseWithoutCaller(const std::string& target) {
        // Both the route pattern and the concrete target are passed, so the handler still gets its
        // :id from the path although no route was matched by the server.
        return sendToHandler(graph_.handlers.reward, &handlers::RewardHandler::PurchaseReward, "POST",
                             "/api/rewards/:id/purchase", target);
    }
};

// The log line the failure wrote, without its date and time.
bool logged(const std::string& log, const std::string& line) {
    // Substring search, so the time stamp before the line and any text after it do not matter. The
    // log must also contain the general failure prefix.
    return log.find(line) != std::string::npos && log.find("ERROR: Failed to ") != std::string::npos;
}

TEST_F(RewardHandlerTest, EmptyShopIsAnEmptyArray) {
    // The table is not empty: it holds one reward with stock 0. The empty list therefore comes
    // from leaving out sold-out rewards, not from having no rows.
    AddReward(db(), "sold out", 5, 0);
    // Both spellings of the path, with and without the trailing slash, must reach the same route.
    for (const char* path : {"/api/rewards/", "/api/rewards"}) {
        auto a = send(kUser, "GET", path);
        EXPECT_EQ(a.status, 200) << path;
        // The whole body is compared, so an empty list has to be written as [] and neither as null
        // nor by dropping the data key.
        EXPECT_EQ(a.body, R"({"success":true,"message":"Rewards retrieved successfully","data":[]})") << path;
    }
}

TEST_F(RewardHandlerTest, ShopListsRewardsOnSaleCheapestFirstWithoutCreator) {
    // The rows are added dearest first, so insertion order would fail the check. Hidden costs 1
    // and has stock, which would put it at the top of the list if inactive rewards were not
    // filtered out. Badge has stock -1 and is still listed: it is a stock of exactly 0 that takes
    // a reward off sale.
    AddReward(db(), "Mug <big>", 50, 3);
    AddReward(db(), "Badge", 10, -1);
    AddReward(db(), "Hidden", 1, 5, false);
    auto a = send(kUser, "GET", "/api/rewards/");
    ASSERT_EQ(a.status, 200) << a.body;
    const auto& list = a.data().as_array();
    // Stops the test when the size is wrong, because the lines below index the first two elements.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].at("title").as_string(), "Badge");
    EXPECT_EQ(list[0].at("stock").as_int64(), -1);
    EXPECT_EQ(list[1].at("title").as_string(), "Mug <big>");
    EXPECT_FALSE(list[0].as_object().contains("created_by"));
    EXPECT_NE(a.body.find(R"("Mug \u003cbig\u003e")"), std::string::npos) << a.body;
}

TEST_F(RewardHandlerTest, ShopListFailureIsLoggedAndAnsweredWithAFixedMessage) {
    // With the table renamed the list query fails inside the database, which exercises the failure
    // path without a fake service.
    testsupport::Exec(db(), "ALTER TABLE rewards RENAME TO rewards_gone");
    auto a = sendLogged(kUser, "GET", "/api/rewards/");
    const std::string& log = a.log;
    EXPECT_EQ(a.status, 500);
    // The caller gets a fixed text, while the database's own message goes to the log alone.
    EXPECT_EQ(a.body, R"({"success":false,"message":"Failed to retrieve rewards"})");
    EXPECT_TRUE(logged(log, "ERROR: Failed to list rewards: ERROR: relation \"rewards\" does not exist")) << log;
}

TEST_F(RewardHandlerTest, PurchaseRefusesBadIDsBeforeLookingAtTheCaller) {
    // Each id fails to parse as a whole signed 64-bit number: letters, trailing text, a fraction,
    // an escaped space before the 7, twenty digits where the largest value has nineteen, and a
    // doubled sign.
    for (const char* id : {"abc", "7a", "1.5", "%207", "99999999999999999999", "--1"}) {
        // User 0 stands for no caller at all. Getting the same 400 with and without a caller shows
        // that the id is parsed before the caller is looked at.
        for (std::int64_t user : {kUser, std::int64_t{0}}) {
            const std::string target = std::string("/api/rewards/") + id + "/purchase";
            auto a = user != 0 ? send(user, "POST", target) : purchaseWithoutCaller(target);
            EXPECT_EQ(a.status, 400) << id;
            EXPECT_EQ(a.body, R"({"success":false,"message":"Invalid reward ID"})") << id;
        }
    }
    // With an id that parses, the same call gets as far as the caller check and answers 401. No
    // reward 1 exists, so that check also comes before the reward is looked up.
    auto noCaller = purchaseWithoutCaller("/api/rewards/1/purchase");
    EXPECT_EQ(noCaller.status, 401);
    EXPECT_EQ(noCaller.body, R"({"success":false,"message":"User not authenticated"})");
}

TEST_F(RewardHandlerTest, PurchaseBuysAndTheProfileShowsTheLowerBalance) {
    AddUser(db(), kUser, 100);
    // Inserted by hand to fix the id at 7, so that the target below can spell it with a sign.
    testsupport::Exec(db(),
                      "INSERT INTO rewards (id, title, price_stars, delivery_type, stock) "
                      "VALUES (7, 'Mug', 60, 'physical', 2)");
    // A leading plus is accepted, so +7 means reward 7. The purchase needs nothing from the body,
    // and an unknown field in it does no harm.
    auto a = send(kUser, "POST", "/api/rewards/+7/purchase", "{\"ignored\": true}");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.message(), "Reward purchased successfully");
    const auto& p = a.data().as_object();
    EXPECT_GT(p.at("id").as_int64(), 0);
    EXPECT_EQ(p.at("user_id").as_int64(), kUser);
    EXPECT_EQ(p.at("reward_id").as_int64(), 7);
    EXPECT_EQ(p.at("stars_spent").as_int64(), 60);
    EXPECT_EQ(p.at("status").as_string(), "pending");
    EXPECT_TRUE(p.contains("purchased_at"));
    // One purchase takes one item: stock goes from 2 to 1, and the balance read below from 100 to
    // 100 - 60 = 40.
    EXPECT_EQ(Stock(db(), 7), 1);

    auto me = send(kUser, "GET", "/api/me");
    ASSERT_EQ(me.status, 200);
    EXPECT_EQ(me.data().at("stars_balance").as_int64(), 40);

    auto purchases = send(kUser, "GET", "/api/user/purchases");
    ASSERT_EQ(purchases.status, 200);
    EXPECT_EQ(purchases.data().as_array().size(), 1u);
}

TEST_F(RewardHandlerTest, PurchaseRefusalsAnswer500WithTheServiceMessageAndAreLogged) {
    // One star short of the price of 100, so the last case tests the exact edge of the balance
    // check.
    AddUser(db(), kUser, 99);
    auto priced = AddReward(db(), "Mug", 100, 5);
    auto soldOut = AddReward(db(), "Gone", 1, 0);
    // Inactive and also without stock. The expected answer is "reward is not active", which pins
    // the order: activity is checked before stock.
    auto inactive = AddReward(db(), "Off", 1, 0, false);
    struct Case {
        std::int64_t user;
        std::string id;
        std::string message;
    };
    // Ids 0 and -4 parse as numbers, so they pass the 400 check and fail at the lookup instead.
    // User 2999 has no row, and the reward asked for does exist, so the user is what is missing.
    // The sold-out reward costs 1 star, which the user can afford, so stock alone is the reason
    // there.
    const Case cases[] = {
        {kUser, "0", "reward not found: no rows in result set"},
        {kUser, "-4", "reward not found: no rows in result set"},
        {2999, std::to_string(priced), "user not found: no rows in result set"},
        {kUser, std::to_string(inactive), "reward is not active"},
        {kUser, std::to_string(soldOut), "reward is out of stock"},
        {kUser, std::to_string(priced), "not enough stars"},
    };
    for (const auto& c : cases) {
        auto a = sendLogged(c.user, "POST", "/api/rewards/" + c.id + "/purchase");
        const std::string& log = a.log;
        EXPECT_EQ(a.status, 500) << c.message;
        EXPECT_EQ(a.message(), c.message);
        EXPECT_FALSE(a.hasData()) << c.message;
        EXPECT_TRUE(logged(log, "ERROR: Failed to purchase reward: " + c.message)) << log;
    }
    // After all six refusals the balance is untouched and no purchase row exists, so a refusal
    // leaves nothing half done.
    EXPECT_EQ(Balance(db(), kUser), 99);
    EXPECT_EQ(PurchaseCount(db()), 0);
}

// LOG_REFUSALS=info writes a refusal as an information line, off leaves it
// out; a failure keeps its error line whatever the setting.
TEST_F(RewardHandlerTest, RefusalLogLinesFollowTheSetting) {
    AddUser(db(), kUser, 1);
    auto priced = AddReward(db(), "Mug", 100, 5);
    const std::string target = "/api/rewards/" + std::to_string(priced) + "/purchase";
    struct Case {
        const char* mode;
        const char* refusalLine;  // "" when none
    } cases[] = {
        {"error", "ERROR: Failed to purchase reward: not enough stars"},
        {"info", "INFO: Refused to purchase reward: not enough stars"},
        {"off", ""},
    };
    // Each mode gets an app built from its own configuration, over the database that holds the
    // user and reward added above. The status and message to the caller must be the same in every
    // mode; the log is what changes.
    for (const auto& c : cases) {
        auto cfg = testsupport::TestConfig();
        cfg.LogRefusals = c.mode;
        auto app = build(cfg);
        auto refused = testsupport::SendLogged(*app, kUser, "POST", target);
        EXPECT_EQ(refused.status, 500) << c.mode;
        EXPECT_EQ(refused.message(), "not enough stars") << c.mode;
        if (*c.refusalLine) EXPECT_NE(refused.log.find(c.refusalLine), std::string::npos) << c.mode << refused.log;
        else EXPECT_EQ(refused.log, "") << c.mode;
        // For "off" the log was already required to be empty, so this matters for "info", where
        // the refusal must not also appear as an error.
        if (std::string(c.mode) != "error") EXPECT_EQ(refused.log.find("ERROR"), std::string::npos) << refused.log;
    }
    // Still "off": a failure is logged as an error all the same.
    exec("ALTER TABLE users RENAME TO users_gone");
    // The fixture's own app is used here, and the lookup of the user now fails in the database.
    // The log shows that failure wrapped in "user not found", the same words a refusal uses, so
    // the wording does not decide which of the two it is.
    auto failed = testsupport::SendLogged(*app_, kUser, "POST", target);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.message(), "Failed to purchase reward");  // no driver text
    EXPECT_NE(failed.log.find("ERROR: Failed to purchase reward: user not found: ERROR: relation \"users\""),
              std::string::npos)
        << failed.log;
    // The mode is state shared beyond one app, and the loop leaves it at "off". Without this
    // reset, later tests in the same process that expect an error line for a refusal would find
    // none.
    envelope::RefusalLogMode() = envelope::RefusalLog::Error;
}

TEST_F(RewardHandlerTest, CreateAnswers201WithTheStoredRewardAlwaysActive) {
    // TITLE is matched without regard to case. The id and is_active sent here are ignored, as the
    // checks below show, while created_by is taken from the body and comes back as 555.
    auto a = send(kAdminID, "POST", "/api/admin/rewards",
                  R"({"TITLE":"Hoodie","price_stars":300,"delivery_type":"physical","stock":10,)"
                  R"("is_active":false,"created_by":555,"id":99,"instructions":"Pick up"})");
    ASSERT_EQ(a.status, 201) << a.body;
    EXPECT_EQ(a.message(), "Reward created successfully");
    const auto& r = a.data().as_object();
    EXPECT_NE(r.at("id").as_int64(), 99);
    EXPECT_EQ(r.at("title").as_string(), "Hoodie");
    EXPECT_TRUE(r.at("is_active").as_bool());
    EXPECT_EQ(r.at("created_by").as_int64(), 555);
    EXPECT_EQ(r.at("instructions").as_string(), "Pick up");
    // A text that was not sent is left out of the answer rather than written as null or an empty
    // string.
    EXPECT_FALSE(r.contains("description"));
    // Reads the row itself, so the answer's is_active is not just an echo. PostgreSQL writes true
    // as "t".
    EXPECT_EQ(testsupport::Scalar(db(), "SELECT is_active FROM rewards"), "t");
}

TEST_F(RewardHandlerTest, CreateRefusals) {
    struct Case {
        std::string body;
        std::string contentType;
        int status;
        std::string message;
    };
    // A missing price counts as 0 and is not positive. The empty object lacks both fields and is
    // refused for its title, so the title is checked first. Valid JSON sent as text/plain is
    // refused for its content type, and neither 1.5 nor "10" is converted to a whole number.
    const Case cases[] = {
        {R"({"title":"Mug"})", "application/json", 500, "reward price must be positive"},
        {"{}", "application/json", 500, "reward title cannot be empty"},
        {R"({"title":"Mug","price_stars":10})", "text/plain", 400, "Cannot parse JSON"},
        {R"({"title":"Mug","price_stars":1.5})", "application/json", 400, "Cannot parse JSON"},
        {R"({"title":"Mug","price_stars":"10"})", "application/json", 400, "Cannot parse JSON"},
        {R"({"title":"Mug",)", "application/json", 400, "Cannot parse JSON"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        auto a = send(kAdminID, "POST", "/api/admin/rewards", c.body, c.contentType);
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(a.status, c.status) << c.body;
        EXPECT_EQ(a.message(), c.message) << c.body;
        EXPECT_FALSE(a.hasData()) << c.body;
        // A body that cannot be read is answered with 400 and leaves no error line. A refusal by
        // the service is answered with 500 and logged.
        if (c.status == 500) EXPECT_TRUE(logged(log, "ERROR: Failed to create reward: " + c.message)) << log;
        else EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    }
    EXPECT_EQ(testsupport::Int(db(), "SELECT count(*) FROM rewards"), 0);
}

TEST_F(RewardHandlerTest, UpdateReplacesTheRewardAndLeavingOutIsActiveDeactivates) {
    auto id = AddReward(db(), "Mug", 10, 5);
    // The body replaces the whole reward, so the missing is_active is read as false instead of
    // keeping the stored value. The 42 expected below is the creator AddReward stored.
    auto a = send(kAdminID, "PUT", "/api/admin/rewards/" + std::to_string(id),
                  R"({"title":"Mug 2","price_stars":20,"stock":3,"created_by":1})");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.message(), "Reward updated successfully");
    EXPECT_EQ(a.data().at("title").as_string(), "Mug 2");
    EXPECT_FALSE(a.data().at("is_active").as_bool());
    EXPECT_EQ(a.data().at("created_by").as_int64(), 42) << "created_by in the body is ignored";
    auto list = send(kUser, "GET", "/api/rewards/");
    // The reward still has stock 3, so being inactive is what takes it out of the shop.
    EXPECT_EQ(list.data().as_array().size(), 0u);
}

// An update passes the creation checks: a negative price would pay the buyer.
TEST_F(RewardHandlerTest, UpdateRefusesWhatCreationRefuses) {
    // The first body has neither a title nor a positive price and is refused for the title, the
    // same order as on creation. In the last one the missing price counts as 0.
    auto id = AddReward(db(), "Mug", 10, 5);
    const std::string target = "/api/admin/rewards/" + std::to_string(id);
    for (
        auto [body, message] :
        {std::pair{R"({"price_stars":-100,"stock":5,"is_active":true})", "reward title cannot be empty"},
         std::pair{R"({"title":"Mug","price_stars":-100,"stock":5,"is_active":true})", "reward price must be positive"},
         std::pair{R"({"title":"Mug","stock":5,"is_active":true})", "reward price must be positive"}}) {
        auto a = sendLogged(kAdminID, "PUT", target, body);
        const std::string& log = a.log;
        EXPECT_EQ(a.status, 500) << body;
        EXPECT_EQ(a.message(), message) << body;
        EXPECT_TRUE(logged(log, std::string("ERROR: Failed to update reward: ") + message)) << log;
    }
    // Buying shows that the stored row kept its old price after three refused updates: 50 - 10 =
    // 40 stars remain.
    AddUser(db(), kUser, 50);
    auto bought = send(kUser, "POST", "/api/rewards/" + std::to_string(id) + "/purchase");
    ASSERT_EQ(bought.status, 200) << bought.body;
    EXPECT_EQ(bought.data().at("stars_spent").as_int64(), 10);
    EXPECT_EQ(Balance(db(), kUser), 40);
}

TEST_F(RewardHandlerTest, UpdateAndDeleteRefusals) {
    struct Case {
        std::string method, target, body;
        int status;
        std::string message;
        std::string logLine;  // "" when nothing is logged
    };
    // The cases pin the order of the checks. A bad id is refused first, then an unreadable body,
    // even though reward 1 does not exist. The update of 999 sends no price and still gets "reward
    // not found", so the reward is looked up before the price is checked.
    const Case cases[] = {
        {"PUT", "/api/admin/rewards/abc", R"({"title":"x"})", 400, "Invalid reward ID", ""},
        {"PUT", "/api/admin/rewards/1", "not json", 400, "Cannot parse JSON", ""},
        {"PUT", "/api/admin/rewards/999", R"({"title":"x"})", 500, "reward not found",
         "ERROR: Failed to update reward: reward not found"},
        {"DELETE", "/api/admin/rewards/1x", "", 400, "Invalid reward ID", ""},
        {"DELETE", "/api/admin/rewards/999", "", 500, "reward not found",
         "ERROR: Failed to delete reward: reward not found"},
    };
    for (const auto& c : cases) {
        auto a = sendLogged(kAdminID, c.method, c.target, c.body);
        const std::string& log = a.log;
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(a.message(), c.message) << c.method << " " << c.target;
        EXPECT_FALSE(a.hasData());
        if (c.logLine.empty()) EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
        else EXPECT_TRUE(logged(log, c.logLine)) << log;
    }
}

// An id beyond the 32-bit id column is a reward that does not exist: the
// same answers as for a missing id, without asking the database.
TEST_F(RewardHandlerTest, IdsBeyondTheColumnRangeAreMissingRewards) {
    AddUser(db(), kUser, 100);
    // One above the largest 32-bit value, one below the smallest, and the largest 64-bit value.
    // All three parse as 64-bit numbers, so none is refused with 400 as an invalid id.
    for (const char* id : {"2147483648", "-2147483649", "9223372036854775807"}) {
        SCOPED_TRACE(id);
        struct Case {
            std::string method, target, body, message;
        } cases[] = {
            {"POST", std::string("/api/rewards/") + id + "/purchase", "", "reward not found: no rows in result set"},
            {"PUT", std::string("/api/admin/rewards/") + id, R"({"title":"x","price_stars":1})", "reward not found"},
            {"DELETE", std::string("/api/admin/rewards/") + id, "", "reward not found"},
        };
        for (const auto& c : cases) {
            auto a = sendLogged(c.method == "POST" ? kUser : kAdminID, c.method, c.target, c.body);
            const std::string& log = a.log;
            EXPECT_EQ(a.status, 500) << c.method;
            EXPECT_EQ(a.message(), c.message) << c.method;
            // A message with these words would mean the number had reached the database and been
            // rejected there.
            EXPECT_EQ(log.find("out of range"), std::string::npos) << log;
        }
    }
    // With the table gone, a query on rewards would fail and give the fixed failure message. Still
    // getting "reward not found" shows that none was sent.
    exec("ALTER TABLE rewards RENAME TO rewards_gone");
    auto a = send(kUser, "POST", "/api/rewards/2147483648/purchase");
    EXPECT_EQ(a.message(), "reward not found: no rows in result set");
}

TEST_F(RewardHandlerTest, DeleteAnswersWithoutData) {
    auto id = AddReward(db(), "Mug", 10, 5);
    auto a = send(kAdminID, "DELETE", "/api/admin/rewards/" + std::to_string(id));
    EXPECT_EQ(a.status, 200);
    // The whole body is compared, so the data key must be absent, not null.
    EXPECT_EQ(a.body, R"({"success":true,"message":"Reward deleted successfully"})");
    EXPECT_EQ(testsupport::Int(db(), "SELECT count(*) FROM rewards"), 0);
}

}  // namespace
