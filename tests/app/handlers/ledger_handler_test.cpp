// The stars ledger through the routes: every kind of balance change writes
// its entry, overlapping changes of all kinds keep each user's entries
// summing to the balance, and the two read routes page as the history
// routes do.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/app.h"
#include "support/db.h"

namespace {

using testsupport::Envelope;
using testsupport::SendTo;
using testsupport::kAdminID;
using testsupport::kOperatorID;
using testsupport::kUserID;

class Ledger : public testsupport::UserAppTest {
protected:
    void SetUp() override {
        UserAppTest::SetUp();
        if (HasFatalFailure()) return;
        // Quiz 1: repeatable at once, 10 stars for its one question. Reward 1: 3 stars, unlimited.
        exec("INSERT INTO quizzes (title, reward_stars, has_timer, can_repeat) VALUES ('q', 10, false, true)");
        exec(
            "INSERT INTO questions (quiz_id, text, type, options, order_index) VALUES (1, 'q', 'single', "
            "'[{\"id\":1,\"text\":\"a\",\"is_correct\":true}]', 0)");
        exec("INSERT INTO rewards (title, price_stars, delivery_type, stock) VALUES ('r', 3, 'digital', -1)");
    }

    static constexpr const char* kCorrect = R"({"answers":[{"question_id":1,"option_ids":[1]}]})";

    struct Entry {
        std::int64_t id, amount, balanceAfter;
        std::string kind;
    };
    // The user's entries oldest first, read from the table.
    std::vector<Entry> entries(std::int64_t user) {
        auto rows = db().Query({},
                               "SELECT id, amount, balance_after, kind FROM stars_ledger WHERE user_id = $1 "
                               "ORDER BY id",
                               user);
        EXPECT_TRUE(rows) << rows.error().message;
        std::vector<Entry> out;
        for (std::size_t i = 0; rows && i < rows->Size(); ++i) {
            Entry e;
            EXPECT_TRUE(rows->Scan(i, e.id, e.amount, e.balanceAfter, e.kind));
            out.push_back(e);
        }
        return out;
    }
    // The entries add up: each balance_after is the one before plus its
    // amount, and the last is the balance.
    void expectBooksBalance(std::int64_t user) {
        SCOPED_TRACE("user " + std::to_string(user));
        std::int64_t running = 0;
        for (const auto& e : entries(user)) {
            running += e.amount;
            EXPECT_EQ(e.balanceAfter, running) << "entry " << e.id << " " << e.kind;
        }
        EXPECT_EQ(running, balance(user));
    }
};

// One change of each kind, in turn: each entry's kind, amount, balance and reference.
TEST_F(Ledger, EveryKindOfChangeWritesItsEntry) {
    ASSERT_EQ(send(kUserID, "POST", "/api/quizzes/1/submit", kCorrect).status, 200);
    Envelope bought = send(kUserID, "POST", "/api/rewards/1/purchase");
    ASSERT_EQ(bought.status, 200) << bought.body;
    const auto purchase = bought.data().at("id").as_int64();
    ASSERT_EQ(send(kAdminID, "POST", "/api/admin/purchases/" + std::to_string(purchase) + "/cancel").status, 200);
    auto token = generate("reward", "7");
    ASSERT_EQ(token.size(), 1u);
    ASSERT_EQ(redeem(kUserID, token[0]).status, 200);
    ASSERT_EQ(send(kAdminID, "POST", "/api/admin/users/grant-stars", R"({"user_id":2001,"amount":-20})").status, 200);

    Envelope mine = send(kUserID, "GET", "/api/stars/ledger");
    ASSERT_EQ(mine.status, 200) << mine.body;
    EXPECT_EQ(mine.message(), "Stars ledger retrieved successfully");
    const auto& list = mine.data().as_array();
    ASSERT_EQ(list.size(), 6u) << mine.body;
    // Newest first.
    struct Want {
        const char* kind;
        std::int64_t amount, after;
        const char* ref;  // the member naming what it refers to ("" for none)
    };
    const Want want[] = {{"grant", -20, 97, "granted_by"},       {"qr_reward", 7, 117, "token"},
                         {"refund", 3, 110, "purchase_id"},      {"purchase", -3, 107, "purchase_id"},
                         {"quiz_reward", 10, 110, "attempt_id"}, {"opening", 100, 100, ""}};
    const std::set<std::string> refs = {"attempt_id", "purchase_id", "token", "granted_by"};
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& e = list[i].as_object();
        SCOPED_TRACE(want[i].kind);
        EXPECT_EQ(e.at("kind").as_string(), want[i].kind);
        EXPECT_EQ(e.at("amount").as_int64(), want[i].amount);
        EXPECT_EQ(e.at("balance_after").as_int64(), want[i].after);
        EXPECT_EQ(e.at("user_id").as_int64(), kUserID);
        for (const auto& r : refs) EXPECT_EQ(e.contains(r), r == want[i].ref) << r;
    }
    EXPECT_EQ(list[0].at("granted_by").as_int64(), kAdminID);
    EXPECT_EQ(list[1].at("token").as_string(), token[0]);
    EXPECT_EQ(list[2].at("purchase_id").as_int64(), purchase);
    EXPECT_EQ(list[3].at("purchase_id").as_int64(), purchase);
    EXPECT_EQ(balance(kUserID), 97);

    // Staff read the same entries; the history route is as it was (attempt and purchase only).
    Envelope staff = send(kOperatorID, "GET", "/api/admin/users/2001/ledger");
    ASSERT_EQ(staff.status, 200) << staff.body;
    EXPECT_EQ(staff.data(), mine.data());
    Envelope history = send(kUserID, "GET", "/api/user/transactions");
    EXPECT_EQ(history.data().as_array().size(), 2u) << history.body;
}

TEST_F(Ledger, PagesAndRefusals) {
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(send(kAdminID, "POST", "/api/admin/users/grant-stars",
                       R"({"user_id":2001,"amount":)" + std::to_string(i + 1) + "}")
                      .status,
                  200);
    struct Case {
        std::string query;
        int status;
        std::vector<std::int64_t> amounts;  // of the page, newest first
        std::string message;
    };
    const Case cases[] = {
        {"", 200, {4, 3, 2, 1, 100}, ""},
        {"?limit=2", 200, {4, 3}, ""},
        {"?limit=2&offset=2", 200, {2, 1}, ""},
        {"?offset=4", 200, {100}, ""},
        {"?offset=9", 200, {}, ""},
        {"?limit=1000", 200, {4, 3, 2, 1, 100}, ""},
        {"?limit=0", 400, {}, "Limit must be between 1 and 1000"},
        {"?limit=1001", 400, {}, "Limit must be between 1 and 1000"},
        {"?limit=x", 400, {}, "Limit must be between 1 and 1000"},
        {"?limit=", 400, {}, "Limit must be between 1 and 1000"},
        {"?offset=-1", 400, {}, "Offset must be a whole number of 0 or more"},
        {"?offset=1.5", 400, {}, "Offset must be a whole number of 0 or more"},
    };
    for (const auto& c : cases) {
        for (const std::string& route :
             {std::string("/api/stars/ledger"), std::string("/api/admin/users/2001/ledger")}) {
            SCOPED_TRACE(route + c.query);
            Envelope a = send(route.starts_with("/api/admin") ? kOperatorID : kUserID, "GET", route + c.query);
            ASSERT_EQ(a.status, c.status) << a.body;
            if (c.status != 200) {
                EXPECT_EQ(a.message(), c.message);
                continue;
            }
            std::vector<std::int64_t> got;
            for (const auto& e : a.data().as_array()) got.push_back(e.at("amount").as_int64());
            EXPECT_EQ(got, c.amounts);
        }
    }
    // An empty ledger is an empty list; staff asking for a user without a row get 404.
    Envelope none = send(testsupport::kNoRowUser, "GET", "/api/stars/ledger");
    ASSERT_EQ(none.status, 200) << none.body;
    EXPECT_EQ(none.data(), boost::json::array());
    EXPECT_EQ(send(kOperatorID, "GET", "/api/admin/users/2999/ledger").message(), "User not found");
    EXPECT_EQ(send(kOperatorID, "GET", "/api/admin/users/abc/ledger").message(), "Invalid user ID");
    EXPECT_EQ(send(kUserID, "GET", "/api/admin/users/2001/ledger").status, 403);
    EXPECT_EQ(send(0, "GET", "/api/stars/ledger").status, 401);
}

// Every kind of change at once, for several users, from many threads:
// quiz rewards, purchases and their refunds, QR credits and grants. Each
// user's entries sum to the balance, and each entry's balance is the one
// before plus its amount.
TEST_F(Ledger, OverlappingChangesOfEveryKindKeepTheBooks) {
    constexpr int kUsers = 4, kRounds = 6;
    std::vector<std::int64_t> users;
    for (int u = 0; u < kUsers; ++u) {
        users.push_back(3000 + u);
        exec("INSERT INTO users (telegram_id, stars_balance) VALUES (" + std::to_string(users.back()) + ", " +
             std::to_string(20 * u) + ")");
    }
    auto tokens = generate("reward", "5", kUsers * kRounds);
    ASSERT_EQ(tokens.size(), static_cast<std::size_t>(kUsers * kRounds));

    std::atomic<int> unexpected{0};
    auto expect = [&](const Envelope& a, std::initializer_list<int> ok) {
        for (int s : ok)
            if (a.status == s) return;
        ++unexpected;
        ADD_FAILURE() << a.status << " " << a.body;
    };
    // Per user: a player thread (quiz, purchase, QR code) and a staff thread
    // (grants and cancellations of the player's purchases).
    std::latch start(2 * kUsers);
    std::vector<std::thread> threads;
    for (int u = 0; u < kUsers; ++u) {
        const std::int64_t user = users[static_cast<std::size_t>(u)];
        threads.emplace_back([&, u, user] {
            start.arrive_and_wait();
            for (int r = 0; r < kRounds; ++r) {
                expect(SendTo(*app_, user, "POST", "/api/quizzes/1/submit", kCorrect), {200});
                // Refused with "not enough stars" when grants took the balance below the price.
                expect(SendTo(*app_, user, "POST", "/api/rewards/1/purchase"), {200, 500});
                expect(SendTo(*app_, user, "POST", "/api/qr/validate",
                              R"({"payload":")" + tokens[static_cast<std::size_t>(u * kRounds + r)] + R"("})"),
                       {200});
            }
        });
        threads.emplace_back([&, user] {
            start.arrive_and_wait();
            for (int r = 0; r < kRounds; ++r) {
                const std::string amount = r % 2 == 0 ? "4" : "-6";
                expect(SendTo(*app_, kAdminID, "POST", "/api/admin/users/grant-stars",
                              R"({"user_id":)" + std::to_string(user) + R"(,"amount":)" + amount + "}"),
                       {200});
                // The player's pending purchases, cancelled with a refund (one may be settled meanwhile).
                auto pending = testsupport::QueryText(
                    dbURL_, "SELECT string_agg(id::text, ',') FROM purchases WHERE user_id = " + std::to_string(user) +
                                " AND status = 'pending'");
                for (std::size_t at = 0; !pending.empty() && at != std::string::npos;) {
                    auto comma = pending.find(',', at);
                    std::string id = pending.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
                    expect(SendTo(*app_, kAdminID, "POST", "/api/admin/purchases/" + id + "/cancel"), {200, 400});
                    at = comma == std::string::npos ? comma : comma + 1;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(unexpected.load(), 0);

    std::map<std::string, int> kinds;
    for (auto user : users) {
        expectBooksBalance(user);
        for (const auto& e : entries(user)) ++kinds[e.kind];
    }
    for (const char* k : {"opening", "quiz_reward", "purchase", "refund", "qr_reward", "grant"})
        EXPECT_GT(kinds[k], 0) << k;
    EXPECT_EQ(kinds["qr_reward"], kUsers * kRounds);
    EXPECT_EQ(kinds["quiz_reward"], kUsers * kRounds);
    EXPECT_EQ(kinds["grant"], kUsers * kRounds);
    EXPECT_EQ(kinds["opening"], kUsers - 1);  // the user who starts at 0 has none
    expectBooksBalance(kUserID);
}

}  // namespace
