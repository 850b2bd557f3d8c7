// The caller's own routes end to end: profile, stars history, purchases and
// quiz attempts.
#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

#include "support/app.h"
#include "support/db.h"
#include "support/records.h"

namespace {

// The SQL in these tests spells this id out as 2001, so changing the constant alone would leave
// the inserted rows with another owner than the caller who sends the requests.
constexpr std::int64_t kUser = 2001;

class UserHandlerTest : public testsupport::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // Set after the base SetUp has run, so nothing done there can overwrite it.
        expectJSON_ = true;
    }
};

TEST_F(UserHandlerTest, EveryRouteNeedsACaller) {
    using handlers::UserHandler;
    // Pairs each path with the member function that serves it, because the test calls the handler
    // method directly instead of going through routing. A new route of this handler needs its own
    // row here to be covered.
    const struct {
        const char* path;
        base::Result<void> (UserHandler::*op)(http::Ctx&);
    } routes[] = {{"/api/me", &UserHandler::GetMe},
                  {"/api/user/transactions", &UserHandler::GetUserTransactions},
                  {"/api/user/purchases", &UserHandler::GetUserPurchases},
                  {"/api/user/attempts", &UserHandler::GetUserAttempts}};
    for (const auto& [path, op] : routes) {
        // Behind the authentication the caller is always set; the handler alone checks it too.
        auto a = sendToHandler(graph_.handlers.user, op, "GET", path, path);
        EXPECT_EQ(a.status, 401) << path;
        // The whole body is compared, which fixes the order of the keys and shows that no data
        // member is sent along.
        EXPECT_EQ(a.body, R"({"success":false,"message":"User not authenticated"})") << path;
    }
}

TEST_F(UserHandlerTest, ProfileWithTheCurrentBalance) {
    // The NULL first_name is deliberate test input: it is what the check for a left-out key
    // further down relies on.
    testsupport::Exec(db(),
                      "INSERT INTO users (telegram_id, username, first_name, stars_balance, created_at) "
                      "VALUES (2001, 'ann', NULL, 321, '2024-05-01T10:00:00Z')");
    auto a = send(kUser, "GET", "/api/me");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.message(), "User profile retrieved successfully");
    const auto& u = a.data().as_object();
    EXPECT_EQ(u.at("telegram_id").as_int64(), kUser);
    EXPECT_EQ(u.at("username").as_string(), "ann");
    // A NULL column must leave its key out of the JSON altogether; sending null or an empty string
    // would fail here.
    EXPECT_FALSE(u.contains("first_name"));
    EXPECT_EQ(u.at("stars_balance").as_int64(), 321);
}

TEST_F(UserHandlerTest, ProfileFailuresAreAlways404AndLogged) {
    // No row with id 2999 is inserted, so the lookup itself works but finds nothing.
    auto missing = sendLogged(2999, "GET", "/api/me");
    const std::string& log = missing.log;
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"success":false,"message":"User not found"})");
    EXPECT_NE(log.find("ERROR: Failed to get user profile: no rows in result set"), std::string::npos) << log;

    // Renaming the table makes the same lookup fail inside the database. The caller must not be
    // able to tell this from a missing user: status and message stay the same, and only the log
    // line carries the real cause.
    testsupport::Exec(db(), "ALTER TABLE users RENAME TO users_gone");
    auto broken = sendLogged(kUser, "GET", "/api/me");
    const std::string& log2 = broken.log;
    EXPECT_EQ(broken.status, 404);
    EXPECT_EQ(broken.message(), "User not found");
    EXPECT_NE(log2.find("ERROR: Failed to get user profile: ERROR: relation \"users\" does not exist"),
              std::string::npos)
        << log2;
}

TEST_F(UserHandlerTest, NothingYetIsNullHistoryAndEmptyPurchases) {
    testsupport::AddUser(db(), kUser, 0);
    // An attempt that earned 0 stars. The history must skip it, otherwise the data below would be
    // a list with one entry and not null.
    testsupport::Exec(db(), "INSERT INTO quiz_attempts (user_id, quiz_id, score, stars_earned) VALUES (2001, 1, 0, 0)");
    auto h = send(kUser, "GET", "/api/user/transactions");
    EXPECT_EQ(h.status, 200);
    // The two empty answers differ on purpose in this test: the history gives null, the purchases
    // give an empty array. Clients see that difference, so bringing the two into line would change
    // the interface.
    EXPECT_EQ(h.body, R"({"success":true,"message":"User transactions retrieved successfully","data":null})");
    auto p = send(kUser, "GET", "/api/user/purchases");
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(p.body, R"({"success":true,"message":"User purchases retrieved successfully","data":[]})");
}

TEST_F(UserHandlerTest, HistoryAfterAPurchaseAndAQuiz) {
    testsupport::AddUser(db(), kUser, 100);
    auto id = testsupport::AddReward(db(), "Mug", 30, -1);
    // The purchase goes through the real route, so the spent entry checked below is one the
    // application wrote itself, with the reward's price of 30.
    auto bought = send(kUser, "POST", "/api/rewards/" + std::to_string(id) + "/purchase");
    ASSERT_EQ(bought.status, 200) << bought.body;
    // The attempt is dated one minute ahead so that it is surely newer than the purchase just
    // made. With plain now() the order of the two entries would hang on a tiny time difference.
    testsupport::Exec(db(),
                      "INSERT INTO quiz_attempts (user_id, quiz_id, score, stars_earned, completed_at) "
                      "VALUES (2001, 1, 2, 50, now() + interval '1 minute')");

    auto a = send(kUser, "GET", "/api/user/transactions");
    ASSERT_EQ(a.status, 200) << a.body;
    const auto& list = a.data().as_array();
    // Must stop the test on a wrong size, since the lines below index the first two entries.
    ASSERT_EQ(list.size(), 2u);
    // Newest first: the attempt dated a minute ahead leads, and the purchase follows. Amounts are
    // positive in both directions; only the type tells earned from spent.
    EXPECT_EQ(list[0].at("type").as_string(), "earned");
    EXPECT_EQ(list[0].at("amount").as_int64(), 50);
    EXPECT_EQ(list[1].at("type").as_string(), "spent");
    EXPECT_EQ(list[1].at("amount").as_int64(), 30);
    // The Russian texts travel as themselves, not as escapes.
    EXPECT_NE(a.body.find("\"description\":\"Покупка приза\""), std::string::npos) << a.body;
    // The search runs over the raw body because parsing would turn escaped and unescaped text into
    // the same string and hide the difference.
    EXPECT_NE(a.body.find("\"description\":\"Награда за викторину\""), std::string::npos) << a.body;
}

// The caller's attempts with their scores, newest first, without the
// answers; nobody else's.
TEST_F(UserHandlerTest, AttemptsWithTheirScoresNewestFirst) {
    testsupport::AddUser(db(), kUser, 0);
    auto none = send(kUser, "GET", "/api/user/attempts");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, R"({"success":true,"message":"User attempts retrieved successfully","data":[]})");

    // The row of user 2002 has the latest time, so it would head the list if the filter by caller
    // were lost. The first row has stored answers, so the null check below proves they are
    // withheld and not just absent.
    testsupport::Exec(db(),
                      "INSERT INTO quiz_attempts (user_id, quiz_id, score, stars_earned, completed_at, answers) VALUES "
                      "(2001, 1, 1, 10, '2024-05-01T10:00:00Z', '[{\"question_id\":1,\"option_ids\":[2]}]'), "
                      "(2001, 2, 3, 30, '2024-05-02T10:00:00Z', NULL), "
                      "(2002, 1, 2, 20, '2024-05-03T10:00:00Z', NULL)");
    auto a = send(kUser, "GET", "/api/user/attempts");
    ASSERT_EQ(a.status, 200) << a.body;
    const auto& list = a.data().as_array();
    ASSERT_EQ(list.size(), 2u) << a.body;
    // Expected in answer order, not insert order: quiz 2 of 2 May comes before quiz 1 of 1 May.
    struct Want {
        std::int64_t quiz, score, stars;
    } want[] = {{2, 3, 30}, {1, 1, 10}};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& at = list[i].as_object();
        EXPECT_EQ(at.at("user_id").as_int64(), kUser);
        EXPECT_EQ(at.at("quiz_id").as_int64(), want[i].quiz);
        EXPECT_EQ(at.at("score").as_int64(), want[i].score);
        EXPECT_EQ(at.at("stars_earned").as_int64(), want[i].stars);
        // The key stays in the object with the value null, even for the attempt whose answers are
        // stored.
        EXPECT_TRUE(at.at("answers").is_null()) << a.body;
    }
}

TEST_F(UserHandlerTest, ReadFailuresAnswer500WithFixedMessagesAndAreLogged) {
    testsupport::AddUser(db(), kUser, 100);
    // With both tables renamed, each of the three reads fails. The log line expected for the
    // transactions names purchases as the missing relation, not quiz_attempts.
    testsupport::Exec(db(), "ALTER TABLE purchases RENAME TO purchases_gone");
    testsupport::Exec(db(), "ALTER TABLE quiz_attempts RENAME TO quiz_attempts_gone");
    struct Case {
        const char* path;
        const char* message;
        const char* logLine;
    };
    const Case cases[] = {
        {"/api/user/transactions", "Failed to retrieve user transactions",
         "ERROR: Failed to get user transactions: ERROR: relation \"purchases\" does not exist"},
        {"/api/user/purchases", "Failed to retrieve user purchases",
         "ERROR: Failed to get user purchases: ERROR: relation \"purchases\" does not exist"},
        {"/api/user/attempts", "Failed to retrieve user attempts",
         "ERROR: Failed to get user attempts: ERROR: relation \"quiz_attempts\" does not exist"},
    };
    for (const auto& c : cases) {
        auto a = sendLogged(kUser, "GET", c.path);
        const std::string& log = a.log;
        EXPECT_EQ(a.status, 500) << c.path;
        // Comparing the complete body shows that the database's error text stays in the log and
        // does not reach the caller.
        EXPECT_EQ(a.body, std::string(R"({"success":false,"message":")") + c.message + "\"}") << c.path;
        EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
    }
}

// The history routes' optional limit and offset: every page is the same
// window of the whole answer (ties in time included), and bad values are
// refused.
TEST_F(UserHandlerTest, HistoryPagesAreWindowsOfTheWholeAnswer) {
    testsupport::AddUser(db(), kUser, 0);
    // Purchases and earning attempts, some at the same instant, and attempts
    // that earned nothing (not part of the history).
    for (int i = 0; i < 6; ++i) {
        // Integer division puts two rows on each day: i = 0 and 1 give 1 May, 2 and 3 give 2 May,
        // 4 and 5 give 3 May. The purchase and the attempt of one round share the instant too.
        const std::string at = "'2024-05-0" + std::to_string(1 + i / 2) + "T10:00:00Z'";
        testsupport::Exec(db(), "INSERT INTO purchases (user_id, reward_id, stars_spent, status, purchased_at) VALUES "
                                "(2001, 1, " + std::to_string(10 + i) + ", 'pending', " + at + ")");
        // i % 3 yields 0, 1, 2, 0, 1, 2 stars, so two of the six attempts earned nothing. The
        // history then holds 6 purchases and 4 attempts, the 10 entries expected below.
        testsupport::Exec(db(), "INSERT INTO quiz_attempts (user_id, quiz_id, score, stars_earned, completed_at) "
                                "VALUES (2001, 1, 1, " + std::to_string(i % 3) + ", " + at + ")");
    }
    // Turns a null data member into an empty array, so a history page past the end compares equal
    // to an empty window.
    auto items = [](const testsupport::Envelope& a) {
        boost::json::array out;
        if (a.json.is_object() && a.data().is_array()) out = a.data().as_array();
        return out;
    };
    for (const std::string path : {"/api/user/transactions", "/api/user/purchases"}) {
        auto whole = send(kUser, "GET", path);
        ASSERT_EQ(whole.status, 200) << whole.body;
        const boost::json::array all = items(whole);
        ASSERT_EQ(all.size(), path.ends_with("purchases") ? 6u : 10u) << whole.body;
        // The offsets run to one past the size, which covers a page starting exactly at the end
        // and one starting beyond it.
        for (int limit : {1, 3, 4, 1000})
            for (int offset = 0; offset <= static_cast<int>(all.size()) + 1; ++offset) {
                auto page = send(kUser, "GET", path + "?limit=" + std::to_string(limit) + "&offset=" +
                                                   std::to_string(offset));
                ASSERT_EQ(page.status, 200) << page.body;
                boost::json::array want;
                // Cuts the expected window out of the full answer and clips it at the end: with 10
                // entries, limit 4 and offset 8 give entries 8 and 9.
                for (std::size_t i = offset; i < all.size() && i < static_cast<std::size_t>(offset + limit); ++i)
                    want.push_back(all[i]);
                // Entries with equal times must come in the same order in every request. If the
                // sort left ties open, a page could repeat or skip an entry and this comparison
                // would fail.
                EXPECT_EQ(items(page), want) << path << " limit " << limit << " offset " << offset;
            }
        // Either parameter also works alone: an offset without a limit returns the whole rest.
        EXPECT_EQ(items(send(kUser, "GET", path + "?offset=2")).size(), all.size() - 2) << path;
        EXPECT_EQ(items(send(kUser, "GET", path + "?limit=2")).size(), 2u) << path;

        // An empty limit is refused, not treated as absent. The last row pairs a good limit with a
        // bad offset, so the refusal must come from the offset.
        const struct {
            const char* query;
            const char* message;
        } bad[] = {
            {"?limit=0", "Limit must be between 1 and 1000"},
            {"?limit=1001", "Limit must be between 1 and 1000"},
            {"?limit=ten", "Limit must be between 1 and 1000"},
            {"?limit=", "Limit must be between 1 and 1000"},
            {"?offset=-1", "Offset must be a whole number of 0 or more"},
            {"?limit=5&offset=1.5", "Offset must be a whole number of 0 or more"},
        };
        for (const auto& b : bad) {
            auto a = send(kUser, "GET", path + b.query);
            EXPECT_EQ(a.status, 400) << path << b.query;
            EXPECT_EQ(a.message(), b.message) << path << b.query;
        }
    }
    // Past the end: the history's empty answer (null), and [] for purchases.
    EXPECT_TRUE(send(kUser, "GET", "/api/user/transactions?offset=100").data().is_null());
    EXPECT_EQ(send(kUser, "GET", "/api/user/purchases?offset=100").body,
              R"({"success":true,"message":"User purchases retrieved successfully","data":[]})");
    // An offset near the largest number does not overflow.
    EXPECT_EQ(send(kUser, "GET", "/api/user/transactions?limit=1000&offset=9223372036854775807").status, 200);
}

}  // namespace
