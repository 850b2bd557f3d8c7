// The routes staff run a game with, through the whole application: the
// catalogue with inactive entries, question fixes, the staff list, the
// purchase queue with deliver and cancel, and the caller's role.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/app.h"

namespace {

using Answer = testsupport::Envelope;
using testsupport::kAdminID;
using testsupport::kOperatorID;
using testsupport::kUserID;

// Fixture that writes its rows straight to the database, so none of the checks of the creation
// routes apply to them. Both helpers return the new id as text, ready to be joined into an SQL
// statement or a request path.
class StaffRoutes : public testsupport::UserAppTest {
protected:
    // A quiz with one single-choice question; returns the question id.
    std::string addQuestion() {
        // The quiz has to go in before the question, which finds its quiz as the row with the
        // highest id.
        exec("INSERT INTO quizzes (title, reward_stars, has_timer, can_repeat) VALUES ('Q', 10, false, true)");
        exec(
            "INSERT INTO questions (quiz_id, text, type, options, order_index) VALUES ((SELECT max(id) FROM "
            "quizzes), 'old', 'single', '[{\"id\":1,\"text\":\"a\",\"is_correct\":true},{\"id\":2,\"text\":\"b\","
            "\"is_correct\":false}]', 0)");
        // The highest id is the row just added as long as ids grow and nothing else inserts in
        // between.
        return text("SELECT max(id) FROM questions");
    }
    // A purchase by the user of a reward priced 30 with `stock` left after it; returns the purchase id.
    std::string addPurchase(int stock, const char* status = "pending") {
        // The stock is stored as given and the purchase below does not lower it, so the argument
        // is the count a sale would have left behind.
        exec("INSERT INTO rewards (title, price_stars, delivery_type, stock) VALUES ('Mug', 30, 'physical', " +
             std::to_string(stock) + ")");
        // Only the purchase row is written: the buyer's balance is not charged. A later cancel
        // therefore raises the balance above its starting value, for example from 100 to 130. The
        // status is pasted between quotes, so it must not contain one itself.
        exec(std::string("INSERT INTO purchases (user_id, reward_id, stars_spent, status) VALUES (2001, (SELECT "
                         "max(id) FROM rewards), 30, '") +
             status + "')");
        return text("SELECT max(id) FROM purchases");
    }
};

// Sends each route as a plain user, an operator, an admin and caller 0, and looks only at whether
// the gate lets them through. What the handler answers behind the gate is left to the other tests.
TEST_F(StaffRoutes, EachRoutePassesItsGate) {
    struct Case {
        std::string method, path;
        // Chooses both the refusal text a plain user must see and whether the operator is refused
        // too.
        bool adminOnly;
    };
    // The ids need not exist, because a 404 from the handler already proves that the gate was
    // passed. A new staff route belongs in this table with the right flag.
    const Case cases[] = {
        {"GET", "/api/admin/quizzes", false},
        {"GET", "/api/admin/rewards", false},
        {"GET", "/api/admin/purchases", false},
        {"POST", "/api/admin/purchases/999/deliver", false},
        {"GET", "/api/admin/qrcodes/00000000000000000000000000000000/image", false},
        {"GET", "/api/admin/operators", true},
        {"PUT", "/api/admin/questions/999", true},
        {"DELETE", "/api/admin/questions/999", true},
        {"POST", "/api/admin/purchases/999/cancel", true},
    };
    const std::string staffGate = "Insufficient permissions. Required role: one of [admin operator]";
    const std::string adminGate = "Insufficient permissions. Required role: one of [admin]";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        // PUT gets an empty JSON object; the other methods go without a body.
        std::string body = c.method == "PUT" ? "{}" : "";
        Answer user = send(kUserID, c.method, c.path, body);
        EXPECT_EQ(user.status, 403);
        // The text names the roles the gate accepts, so a route put behind the wrong gate fails
        // here even though the status is 403 either way.
        EXPECT_EQ(user.message(), c.adminOnly ? adminGate : staffGate);
        Answer op = send(kOperatorID, c.method, c.path, body);
        if (c.adminOnly) {
            EXPECT_EQ(op.status, 403);
            EXPECT_EQ(op.message(), adminGate);
        } else {
            // Delivering purchase 999 may well fail for an operator, so any status but 403 counts
            // as passing.
            EXPECT_NE(op.status, 403) << op.body;
        }
        EXPECT_NE(send(kAdminID, c.method, c.path, body).status, 403);
        // Caller 0 must be stopped by the authentication with 401, before any role is looked at.
        EXPECT_EQ(send(0, c.method, c.path, body).status, 401);
    }
}

TEST_F(StaffRoutes, RoleOfTheCaller) {
    // The first pair fixes the element type and the braced ones after it are converted to that
    // type. Id 5555 is stored nowhere in this test and must still get the role of a plain user,
    // not an error.
    for (auto [id, role] :
         {std::pair{kAdminID, "admin"}, {kOperatorID, "operator"}, {kUserID, "user"}, {std::int64_t{5555}, "user"}}) {
        Answer a = send(id, "GET", "/api/me/role");
        EXPECT_EQ(a.status, 200) << a.body;
        // Comparing the whole body also pins the order of the members and that nothing else is
        // sent.
        EXPECT_EQ(a.body, std::string(R"({"success":true,"message":"Role retrieved successfully","data":{"role":")") +
                              role + "\"}}");
    }
    EXPECT_EQ(send(0, "GET", "/api/me/role").status, 401);
    // A stored role in other letter case counts as a user, as at the gates.
    exec("UPDATE admins SET role = 'Admin' WHERE telegram_id = 1001");
    // The role is matched exactly: the same id that answered "admin" above drops to "user" once
    // the row says "Admin".
    EXPECT_EQ(send(kAdminID, "GET", "/api/me/role").data().at("role"), "user");
}

TEST_F(StaffRoutes, WholeCatalogueNewestFirst) {
    // Three quizzes with ids 1 to 3 in a fresh table. The hidden one sits between the two active
    // ones in time, so the expected order shows that inactive entries are sorted in with the rest,
    // not put at an end.
    exec(
        "INSERT INTO quizzes (title, reward_stars, has_timer, can_repeat, is_active, created_at) VALUES "
        "('old', 1, false, false, true, now() - interval '2 days'), "
        "('hidden', 1, false, false, false, now() - interval '1 day'), ('new', 1, false, false, true, now())");
    // Quiz 3 is 'new'. Giving it a question makes the check below meaningful: the list has to
    // leave out questions that do exist.
    exec("INSERT INTO questions (quiz_id, text, type, options, order_index) VALUES (3, 't', 'single', '[]', 0)");
    Answer quizzes = send(kOperatorID, "GET", "/api/admin/quizzes");
    ASSERT_EQ(quizzes.status, 200) << quizzes.body;
    EXPECT_EQ(quizzes.message(), "Quizzes retrieved successfully");
    std::vector<std::string> titles;
    for (const auto& q : quizzes.data().as_array()) {
        titles.emplace_back(q.at("title").as_string());
        EXPECT_FALSE(q.as_object().contains("questions"));
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"new", "hidden", "old"}));
    // The players' list still has the active ones only.
    EXPECT_EQ(send(kUserID, "GET", "/api/quizzes").data().as_array().size(), 2u);

    // Each reward is kept from players for a different reason: 'sold out' is active with no stock,
    // 'off' has stock but is inactive. Staff must see both, players neither.
    exec(
        "INSERT INTO rewards (title, price_stars, delivery_type, stock, is_active, created_by, created_at) VALUES "
        "('sold out', 5, 'digital', 0, true, 1001, now() - interval '1 day'), "
        "('off', 5, 'digital', 3, false, NULL, now())");
    Answer rewards = send(kOperatorID, "GET", "/api/admin/rewards");
    ASSERT_EQ(rewards.status, 200) << rewards.body;
    EXPECT_EQ(rewards.message(), "Rewards retrieved successfully");
    const auto& list = rewards.data().as_array();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].at("title"), "off");
    // A NULL creator is left out of the object, not sent as null.
    EXPECT_FALSE(list[0].as_object().contains("created_by"));
    EXPECT_EQ(list[1].at("title"), "sold out");
    EXPECT_EQ(list[1].at("created_by"), 1001);
    EXPECT_EQ(send(kUserID, "GET", "/api/rewards").data().as_array().size(), 0u);

    exec("DELETE FROM quizzes WHERE id IN (1, 2)");
    exec("DELETE FROM questions; DELETE FROM quizzes; DELETE FROM rewards");
    // An empty catalogue is an empty array, never null, so a client can loop over it without a
    // check.
    EXPECT_EQ(send(kAdminID, "GET", "/api/admin/quizzes").body,
              R"({"success":true,"message":"Quizzes retrieved successfully","data":[]})");
    EXPECT_EQ(send(kAdminID, "GET", "/api/admin/rewards").body,
              R"({"success":true,"message":"Rewards retrieved successfully","data":[]})");
}

// Replaces a question by PUT, runs through the refusals, then deletes it. The stored attempt must
// survive all of it; its answers read back with option_ids first because jsonb keeps its own key
// order, not the order inserted.
TEST_F(StaffRoutes, QuestionIsReplacedWithTheChecksOfCreation) {
    std::string id = addQuestion();
    // Read back from the row, since the answer must carry this quiz and not the one named in the
    // body.
    std::string quiz = text("SELECT quiz_id FROM questions WHERE id = " + id);
    // An attempt that answered the old question.
    exec("INSERT INTO quiz_attempts (user_id, quiz_id, score, stars_earned, answers) VALUES (2001, " + quiz +
         ", 1, "
         "10, '[{\"question_id\":" +
         id + ",\"option_ids\":[1]}]')");

    // The body claims quiz 999 and id 5, and both must be ignored: the path decides the question
    // and the stored row its quiz. The option ids 7 and 8, on the other hand, are kept as sent.
    const std::string body =
        R"({"quiz_id":999,"id":5,"text":"new","type":"multiple","order_index":3,)"
        R"("options":[{"id":7,"text":"x","is_correct":true},{"id":8,"text":"y","is_correct":true}]})";
    Answer a = send(kAdminID, "PUT", "/api/admin/questions/" + id, body);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, R"({"success":true,"message":"Question updated successfully","data":{"id":)" + id +
                          R"(,"quiz_id":)" + quiz +
                          R"(,"text":"new","type":"multiple","options":[{"id":7,"text":"x","is_correct":true},)"
                          R"({"id":8,"text":"y","is_correct":true}],"order_index":3}})");
    // Checks the row as well as the answer, so that an answer merely echoing the request would not
    // pass.
    EXPECT_EQ(text("SELECT text || ' ' || quiz_id FROM questions WHERE id = " + id), "new " + quiz);

    struct Case {
        std::string target, body;
        int status;
        std::string message;
    };
    // Two correct options are wrong for a single-choice question but fine for a multiple one. The
    // same fragment thus triggers the single-choice refusal and lets the 404 cases get past the
    // content checks.
    const std::string two =
        R"("options":[{"id":1,"text":"a","is_correct":true},{"id":2,"text":"b","is_correct":true}])";
    // The first case shows the order of checks: "{}" has no text either, yet the bad id is
    // reported. The last id, 99999999999, does not fit 32 bits (the limit is 2147483647) and must
    // read as a question that does not exist, not as a server error.
    const Case cases[] = {
        {"/api/admin/questions/abc", "{}", 400, "Invalid question ID"},
        {"/api/admin/questions/" + id, "{", 400, "Cannot parse JSON"},
        {"/api/admin/questions/" + id, R"({"text":""})", 400, "question text cannot be empty"},
        {"/api/admin/questions/" + id, R"({"text":"t","options":[{"id":1,"is_correct":true}]})", 400,
         "question must have at least two options"},
        {"/api/admin/questions/" + id, R"({"text":"t","options":[{"id":1},{"id":2}]})", 400,
         "question must have at least one correct answer"},
        {"/api/admin/questions/" + id, R"({"text":"t","type":"single",)" + two + "}", 400,
         "single choice question cannot have multiple correct answers"},
        {"/api/admin/questions/424242", R"({"text":"t","type":"multiple",)" + two + "}", 404, "Question not found"},
        {"/api/admin/questions/99999999999", R"({"text":"t","type":"multiple",)" + two + "}", 404,
         "Question not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.body);
        Answer r = send(kAdminID, "PUT", c.target, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.message(), c.message);
        // A refusal carries a message only, without a data member.
        EXPECT_FALSE(r.hasData());
    }
    EXPECT_EQ(text("SELECT text FROM questions WHERE id = " + id), "new");  // refusals changed nothing

    Answer del = send(kAdminID, "DELETE", "/api/admin/questions/" + id);
    EXPECT_EQ(del.body, R"({"success":true,"message":"Question deleted successfully"})");
    EXPECT_EQ(count("SELECT count(*) FROM questions WHERE id = " + id), 0);
    // Deleting twice is not silently accepted: the second call finds no row and answers 404.
    Answer again = send(kAdminID, "DELETE", "/api/admin/questions/" + id);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.message(), "Question not found");
    EXPECT_EQ(send(kAdminID, "DELETE", "/api/admin/questions/x1").message(), "Invalid question ID");
    // A negative number beyond 32 bits still parses as a number, so it is "not found" and not
    // "invalid" like x1.
    EXPECT_EQ(send(kAdminID, "DELETE", "/api/admin/questions/-99999999999").status, 404);
    // The attempt keeps the answers it stored.
    EXPECT_EQ(text("SELECT answers::text FROM quiz_attempts"), "[{\"option_ids\": [1], \"question_id\": " + id + "}]");
}

TEST_F(StaffRoutes, StaffListInTheOrderAdded) {
    // Puts the admin an hour back so that it sorts first for certain, whatever the times of the
    // other rows.
    exec("UPDATE admins SET added_at = now() - interval '1 hour' WHERE telegram_id = 1001");
    // Added through the route, so the new operator gets the latest time and must come last of the
    // three.
    ASSERT_EQ(send(kAdminID, "POST", "/api/admin/operators", R"({"telegram_id":3003,"name":"New"})").status, 201);
    Answer a = send(kAdminID, "GET", "/api/admin/operators");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.message(), "Operators retrieved successfully");
    const auto& list = a.data().as_array();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].at("telegram_id"), 1001);
    EXPECT_EQ(list[0].at("role"), "admin");
    EXPECT_EQ(list[0].at("name"), "Boss");
    // Nobody added the first admin, and the member is left out instead of being null.
    EXPECT_FALSE(list[0].as_object().contains("added_by"));
    EXPECT_TRUE(list[0].as_object().contains("added_at"));
    EXPECT_EQ(list[2].at("telegram_id"), 3003);
    EXPECT_EQ(list[2].at("role"), "operator");
}

TEST_F(StaffRoutes, PurchaseQueueFiltersAndPages) {
    // Ann has no user name, which lets the test check a missing member; buyer 9999 below gets no
    // users row at all.
    exec(
        "INSERT INTO users (telegram_id, username, first_name, last_name, stars_balance) VALUES (2002, NULL, "
        "'Ann', 'Lee', 0)");
    // The purchases below refer to this reward by the literal id 1, so it must be the first one in
    // the table.
    exec("INSERT INTO rewards (title, price_stars, delivery_type, stock) VALUES ('Mug', 30, 'physical', 5)");
    // Five purchases a minute apart: ids 1..5, the newest last; one of a
    // deleted reward and one of a buyer without a users row.
    exec(
        "INSERT INTO purchases (user_id, reward_id, stars_spent, status, purchased_at) VALUES "
        "(2001, 1, 30, 'pending', now() - interval '5 minutes'), (2002, 1, 30, 'delivered', now() - interval '4 "
        "minutes'), (2001, 77, 12, 'pending', now() - interval '3 minutes'), (9999, 1, 30, 'cancelled', now() - "
        "interval '2 minutes'), (2002, 1, 30, 'pending', now() - interval '1 minute')");

    // Runs one query as the operator and returns the purchase ids in the order listed.
    auto ids = [&](const std::string& query) {
        Answer a = send(kOperatorID, "GET", "/api/admin/purchases" + query);
        EXPECT_EQ(a.status, 200) << query << " " << a.body;
        std::vector<std::int64_t> out;
        // Data is read only from a good answer. A failed request then shows up as a wrong status
        // and a wrong list instead of an exception that ends the test.
        if (a.status == 200)
            for (const auto& p : a.data().as_array()) out.push_back(p.at("id").as_int64());
        return out;
    };
    using V = std::vector<std::int64_t>;
    // Purchase 3 has no reward and purchase 4 no buyer, yet both are listed: a missing partner row
    // must not drop a purchase from the queue.
    EXPECT_EQ(ids(""), (V{5, 4, 3, 2, 1}));
    EXPECT_EQ(ids("?status=pending"), (V{5, 3, 1}));
    EXPECT_EQ(ids("?status=delivered"), (V{2}));
    EXPECT_EQ(ids("?status=cancelled&limit=500"), (V{4}));
    EXPECT_EQ(ids("?limit=2"), (V{5, 4}));
    EXPECT_EQ(ids("?limit=2&offset=2"), (V{3, 2}));
    // An offset equal to the number of rows is a valid, empty page and not an error.
    EXPECT_EQ(ids("?offset=5"), (V{}));
    // The filter comes before the paging. Pending is 5, 3, 1; skipping one and taking one gives 3.
    // Paging first would pick purchase 4, which is cancelled, and leave nothing.
    EXPECT_EQ(ids("?status=pending&limit=1&offset=1"), (V{3}));

    // The entries are purchases 5, 3 and 1, in that order, which the indexes below rely on.
    Answer all = send(kOperatorID, "GET", "/api/admin/purchases?status=pending");
    EXPECT_EQ(all.message(), "Purchases retrieved successfully");
    const auto& list = all.data().as_array();
    // Members in their declared order; the buyer without a user name has none.
    EXPECT_TRUE(boost::json::serialize(list[0]).ends_with(
        R"("status":"pending","reward_title":"Mug","first_name":"Ann","last_name":"Lee"})"))
        << boost::json::serialize(list[0]);
    EXPECT_FALSE(list[1].as_object().contains("reward_title"));  // reward 77 does not exist
    EXPECT_EQ(list[2].at("username"), "u");
    EXPECT_EQ(list[2].at("first_name"), "Uma");
    // User 2001 has no last name, so that member is left out.
    EXPECT_FALSE(list[2].as_object().contains("last_name"));

    // The status is matched in exact letter case, and an empty one is refused, not read as "no
    // filter". The limits 0 and 501 lie just outside the accepted range of 1 to 500.
    const std::pair<std::string, std::string> refused[] = {
        {"?status=PENDING", "Invalid status. Must be 'pending', 'delivered', or 'cancelled'"},
        {"?status=", "Invalid status. Must be 'pending', 'delivered', or 'cancelled'"},
        {"?limit=0", "Limit must be between 1 and 500"},
        {"?limit=501", "Limit must be between 1 and 500"},
        {"?limit=ten", "Limit must be between 1 and 500"},
        {"?offset=-1", "Offset must be a whole number of 0 or more"},
        {"?offset=1.5", "Offset must be a whole number of 0 or more"},
    };
    for (const auto& [query, message] : refused) {
        Answer a = send(kOperatorID, "GET", "/api/admin/purchases" + query);
        EXPECT_EQ(a.status, 400) << query;
        EXPECT_EQ(a.message(), message) << query;
    }
    // A page holds 50 purchases unless the query asks for another size.
    exec(
        "INSERT INTO purchases (user_id, reward_id, stars_spent, status) SELECT 2001, 1, 1, 'delivered' FROM "
        "generate_series(1, 60)");
    EXPECT_EQ(ids("").size(), 50u);
    // The 5 purchases from above plus the 60 new ones.
    EXPECT_EQ(ids("?limit=500").size(), 65u);
    // Percent-encoding is decoded like any query.
    EXPECT_EQ(ids("?status=%64elivered&limit=1").size(), 1u);
}

TEST_F(StaffRoutes, DeliverMovesOnlyAPendingPurchase) {
    std::string id = addPurchase(4);
    Answer a = send(kOperatorID, "POST", "/api/admin/purchases/" + id + "/deliver");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.message(), "Purchase delivered successfully");
    EXPECT_EQ(a.data().at("status"), "delivered");
    EXPECT_EQ(a.data().at("id").as_int64(), std::stoll(id));
    EXPECT_EQ(a.data().at("stars_spent"), 30);

    // Once delivered, a purchase is final: neither a second delivery nor a cancel may move it, and
    // both give the same answer.
    for (const char* route : {"/deliver", "/cancel"}) {
        Answer again = send(kAdminID, "POST", "/api/admin/purchases/" + id + route);
        EXPECT_EQ(again.status, 400) << route;
        EXPECT_EQ(again.body, R"({"success":false,"message":"purchase is not pending"})");
    }
    EXPECT_EQ(text("SELECT status FROM purchases WHERE id = " + id), "delivered");
    EXPECT_EQ(count("SELECT stars_balance FROM users WHERE telegram_id = 2001"), 100);  // no refund
    // Stock stays at 4, since a refused cancel must not return a unit either.
    EXPECT_EQ(count("SELECT stock FROM rewards"), 4);

    for (const char* route : {"/deliver", "/cancel"}) {
        EXPECT_EQ(send(kAdminID, "POST", std::string("/api/admin/purchases/abc") + route).message(),
                  "Invalid purchase ID");
        // 4294967296 is 2 to the power of 32, which would turn into 0 if cut to 32 bits. All three
        // must be plain misses on both routes.
        for (const char* missing : {"424242", "4294967296", "0"}) {
            Answer m = send(kAdminID, "POST", std::string("/api/admin/purchases/") + missing + route);
            EXPECT_EQ(m.status, 404) << missing << route;
            EXPECT_EQ(m.message(), "Purchase not found");
        }
    }
}

// Cancels one purchase for each kind of stock, twice each, and checks that stars and unit come
// back exactly once.
TEST_F(StaffRoutes, CancelRefundsTheStarsAndReturnsTheUnit) {
    struct Case {
        int stock;       // before the cancel
        int stockAfter;  // a count gets its unit back; unlimited and odd negative stocks stay
    };
    // Stock 0 goes to 1, so a sold-out reward has a unit to sell again. For -1, adding one would
    // give 0 and turn an unlimited reward into a sold-out one.
    for (auto c : {Case{0, 1}, Case{4, 5}, Case{-1, -1}, Case{-3, -3}}) {
        SCOPED_TRACE(c.stock);
        std::string id = addPurchase(c.stock);
        // Each pass creates its own reward, so the stock has to be read by this id.
        std::string reward = text("SELECT reward_id FROM purchases WHERE id = " + id);
        // The balance carries over from pass to pass (100, 130, 160, 190), so the refund is
        // measured against the value just before the cancel.
        long before = count("SELECT stars_balance FROM users WHERE telegram_id = 2001");
        Answer a = send(kAdminID, "POST", "/api/admin/purchases/" + id + "/cancel");
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.message(), "Purchase cancelled successfully");
        EXPECT_EQ(a.data().at("status"), "cancelled");
        EXPECT_EQ(count("SELECT stars_balance FROM users WHERE telegram_id = 2001"), before + 30);
        EXPECT_EQ(count("SELECT stock FROM rewards WHERE id = " + reward), c.stockAfter);
        // Once only.
        EXPECT_EQ(send(kAdminID, "POST", "/api/admin/purchases/" + id + "/cancel").message(),
                  "purchase is not pending");
        EXPECT_EQ(count("SELECT stars_balance FROM users WHERE telegram_id = 2001"), before + 30);
        EXPECT_EQ(count("SELECT stock FROM rewards WHERE id = " + reward), c.stockAfter);
    }
    // The buyer's history keeps the purchases as spent; the refunds are in the balance.
    Answer history = send(kUserID, "GET", "/api/user/transactions");
    // Four purchases and no extra entries: a refund does not add a line to the history.
    EXPECT_EQ(history.data().as_array().size(), 4u);
    EXPECT_EQ(history.data().as_array()[0].at("type"), "spent");
    // The starting 100 plus four refunds of 30.
    EXPECT_EQ(send(kUserID, "GET", "/api/me").data().at("stars_balance"), 220);
    // An operator may deliver but not cancel.
    std::string id = addPurchase(1);
    EXPECT_EQ(send(kOperatorID, "POST", "/api/admin/purchases/" + id + "/cancel").status, 403);
    // The refusal came from the gate, so the purchase is untouched and could still be delivered.
    EXPECT_EQ(text("SELECT status FROM purchases WHERE id = " + id), "pending");
}

}  // namespace
