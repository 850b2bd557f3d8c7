// Three server processes on one database and one Redis, with overlapping
// requests spread over them: the purchase, submission and redemption
// invariants must hold across processes (no in-process lock can help).
#include <gtest/gtest.h>

#include <latch>
#include <map>

#include "support/db.h"
#include "support/server.h"

namespace {

using namespace testsupport;

// Also written as a literal in SetUp's INSERT, so change both together.
constexpr std::int64_t kAdmin = 7000;

// Each test gets its own database, and the three servers are given the same database and Redis
// URLs, so state one process commits is what the others must respect.
class MultiProcess : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = testsupport::FreshDatabase();
        testsupport::ExecSQL(db_, "INSERT INTO admins (telegram_id, role, name) VALUES (7000, 'admin', 'Admin')");
        for (auto& s : servers_) {
            s.emplace(db_, testsupport::RedisURL());
            ASSERT_TRUE(s->Start());
        }
    }

    // Filled by position in the tests: the body comes before the user, while BuildCall takes the
    // user first.
    struct Req {
        std::string method, path, body;
        std::int64_t user;
    };

    // Opens every connection first (request i on server i mod 3), then lets
    // all requests go at once.
    std::vector<Answer> Together(const std::vector<Req>& reqs) {
        // Sized before the threads start, so each thread writes only its own element and no lock
        // is needed. Answer i belongs to request i.
        std::vector<Answer> out(reqs.size());
        // Expects exactly one arrival per request; with a larger count than threads, all of them
        // would wait forever.
        std::latch ready(static_cast<std::ptrdiff_t>(reqs.size()));
        std::vector<std::thread> ts;
        for (std::size_t i = 0; i < reqs.size(); ++i)
            ts.emplace_back([&, i] {
                // Built ahead of the latch, so that only the exchange itself is left to do once
                // the threads are released.
                std::string raw = BuildCall(reqs[i].method, reqs[i].path, reqs[i].user, reqs[i].body);
                testsupport::HttpClient c(servers_[i % std::size(servers_)]->port());
                ready.arrive_and_wait();
                out[i] = Exchange(c, raw, 60000);
            });
        // The threads refer to locals of this function, so they must all finish before it returns.
        for (auto& t : ts) t.join();
        return out;
    }

    // Counts answers by "status message".
    static std::map<std::string, int> Tally(const std::vector<Answer>& as) {
        // Callers look results up with operator[], which gives 0 for an answer that never came and
        // adds it to the map, so Show may then print a "0 x" line for it.
        std::map<std::string, int> m;
        for (const auto& a : as) ++m[std::to_string(a.status) + " " + a.Message()];
        return m;
    }
    static std::string Show(const std::map<std::string, int>& m) {
        std::string s;
        for (const auto& [k, n] : m) s += "\n  " + std::to_string(n) + " x " + k;
        return s;
    }
    // The query must yield one integer: std::stol throws on text that does not start with a
    // number.
    long Count(const std::string& sql) { return std::stol(QueryText(db_, sql)); }

    std::string db_;
    std::optional<Server> servers_[3];
};

TEST_F(MultiProcess, LimitedStockIsNeverOversold) {
    // 50 funded buyers, one reward with 5 in stock, three rounds.
    std::string users =
        "INSERT INTO users (telegram_id, stars_balance) SELECT g, 1000 FROM generate_series(7101, 7150) g";
    testsupport::ExecSQL(db_, users);
    for (int round = 1; round <= 3; ++round) {
        testsupport::ExecSQL(db_,
                             "INSERT INTO rewards (title, price_stars, delivery_type, stock) VALUES ('R', 10, "
                             "'digital', 5)");
        // Each round inserts one reward into a database that began with none, so the round number
        // is also the reward's id.
        std::string id = std::to_string(round);
        std::vector<Req> reqs;
        // Each buyer has 1000 stars and can spend at most 30 over the three rounds, so only the
        // stock can turn a purchase down.
        for (std::int64_t u = 7101; u <= 7150; ++u) reqs.push_back({"POST", "/api/rewards/" + id + "/purchase", "", u});
        auto tally = Tally(Together(reqs));
        // 5 + 45 accounts for all 50 requests, so any other answer makes one of these two checks
        // fail.
        EXPECT_EQ(tally["200 Reward purchased successfully"], 5) << Show(tally);
        EXPECT_EQ(tally["500 reward is out of stock"], 45) << Show(tally);
        EXPECT_EQ(Count("SELECT stock FROM rewards WHERE id = " + id), 0);
        EXPECT_EQ(Count("SELECT count(*) FROM purchases WHERE reward_id = " + id), 5);
    }
    // Every star that left a balance paid for a recorded purchase.
    EXPECT_EQ(Count("SELECT sum(1000 - stars_balance) FROM users"), Count("SELECT sum(stars_spent) FROM purchases"));
    EXPECT_EQ(Count("SELECT count(*) FROM users WHERE stars_balance < 0"), 0);
}

TEST_F(MultiProcess, OneBalanceIsNeverOverspent) {
    // One buyer whose balance covers 3 of 20 purchases of an unlimited reward,
    // then of a reward with stock 2 (the stock runs out first).
    testsupport::ExecSQL(db_,
                         "INSERT INTO users (telegram_id, stars_balance) VALUES (7201, 30);"
                         "INSERT INTO rewards (title, price_stars, delivery_type, stock) VALUES"
                         " ('unlimited', 10, 'digital', -1), ('two left', 10, 'digital', 2)");
    // All requests come from one user, so here the contested value is the balance: 30 stars at 10
    // each pay for 3.
    std::vector<Req> reqs(20, Req{"POST", "/api/rewards/1/purchase", "", 7201});
    auto tally = Tally(Together(reqs));
    EXPECT_EQ(tally["200 Reward purchased successfully"], 3) << Show(tally);
    EXPECT_EQ(tally["500 not enough stars"], 17) << Show(tally);
    EXPECT_EQ(Count("SELECT stars_balance FROM users WHERE telegram_id = 7201"), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM purchases WHERE reward_id = 1"), 3);
    // -1 marks unlimited stock and must not be counted down by the three sales.
    EXPECT_EQ(Count("SELECT stock FROM rewards WHERE id = 1"), -1);

    // The balance again covers three purchases but only two units exist, so 30 - 2 * 10 = 10 stars
    // must remain.
    testsupport::ExecSQL(db_, "UPDATE users SET stars_balance = 30 WHERE telegram_id = 7201");
    reqs.assign(20, Req{"POST", "/api/rewards/2/purchase", "", 7201});
    tally = Tally(Together(reqs));
    EXPECT_EQ(tally["200 Reward purchased successfully"], 2) << Show(tally);
    // Losers fail on whichever check they no longer pass.
    EXPECT_EQ(tally["500 reward is out of stock"] + tally["500 not enough stars"], 18) << Show(tally);
    EXPECT_EQ(Count("SELECT stars_balance FROM users WHERE telegram_id = 7201"), 10);
    EXPECT_EQ(Count("SELECT stock FROM rewards WHERE id = 2"), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM purchases WHERE reward_id = 2"), 2);
}

TEST_F(MultiProcess, NonRepeatableQuizIsStoredAndCreditedOnce) {
    testsupport::ExecSQL(
        db_,
        "INSERT INTO users (telegram_id, stars_balance) VALUES (7301, 0), (7302, 0);"
        "INSERT INTO quizzes (title, reward_stars, has_timer, can_repeat) VALUES ('once', 40, false, false);"
        "INSERT INTO questions (quiz_id, text, type, options, order_index) VALUES"
        " (1, 'q', 'single', '[{\"id\":1,\"text\":\"a\",\"is_correct\":true}]', 0)");
    const std::string body = R"({"answers":[{"question_id":1,"option_ids":[1]}]})";
    // Two users at once, 15 submissions each: each user's are serialised on
    // their own, and neither user blocks the other.
    std::vector<Req> reqs;
    // Even i is user 7301, odd i is 7302. With servers assigned by i mod 3, each user's 15
    // submissions reach every server five times.
    for (int i = 0; i < 30; ++i) reqs.push_back({"POST", "/api/quizzes/1/submit", body, i % 2 ? 7302 : 7301});
    auto answers = Together(reqs);
    for (std::int64_t u : {7301, 7302}) {
        std::vector<Answer> mine;
        // Together keeps the order of the requests, so the user of request i tells whose answer i
        // is.
        for (std::size_t i = 0; i < reqs.size(); ++i)
            if (reqs[i].user == u) mine.push_back(answers[i]);
        auto tally = Tally(mine);
        EXPECT_EQ(tally["200 Quiz submitted successfully"], 1) << u << Show(tally);
        EXPECT_EQ(tally["500 quiz has already been completed"], 14) << u << Show(tally);
        std::string id = std::to_string(u);
        EXPECT_EQ(Count("SELECT count(*) FROM quiz_attempts WHERE user_id = " + id), 1);
        // The reward is 40 stars, so a second credit would show up as 80.
        EXPECT_EQ(Count("SELECT stars_balance FROM users WHERE telegram_id = " + id), 40);
    }
}

TEST_F(MultiProcess, QRTokenIsRedeemedOnce) {
    testsupport::ExecSQL(db_, "INSERT INTO users (telegram_id, stars_balance) VALUES (7401, 0)");
    // Issued through the first server only but redeemed through all three, so the others must
    // recognise tokens they did not create.
    auto issued = Call(servers_[0]->port(), "POST", "/api/admin/qrcodes", kAdmin,
                       R"({"type":"reward","value":"25","count":3})");
    ASSERT_EQ(issued.status, 201) << Describe(issued);
    auto tokens = issued.Data().at("tokens").as_array();
    ASSERT_EQ(tokens.size(), 3u);
    long expected = 0;
    for (const auto& t : tokens) {
        std::string token(t.as_string());
        // The token is pasted unescaped into the JSON body and the SQL below, which works because
        // it holds nothing but hex digits.
        ASSERT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        std::vector<Req> reqs(30, Req{"POST", "/api/qr/validate", R"({"payload":")" + token + R"("})", 7401});
        auto tally = Tally(Together(reqs));
        EXPECT_EQ(tally["200 QR payload validated successfully"], 1) << Show(tally);
        EXPECT_EQ(tally["400 token has already been used"], 29) << Show(tally);
        // The balance carries over from token to token: 25, then 50, then 75.
        expected += 25;
        EXPECT_EQ(Count("SELECT stars_balance FROM users WHERE telegram_id = 7401"), expected);
        EXPECT_EQ(Count("SELECT count(*) FROM qr_scans WHERE value = '" + token + "'"), 1);
    }
}

TEST_F(MultiProcess, PurchaseIsSettledOnceAndRefundedAtMostOnce) {
    // A buyer of three purchases of a limited reward; each purchase gets 30
    // overlapping deliver and cancel calls spread over the three servers.
    testsupport::ExecSQL(
        db_,
        "INSERT INTO users (telegram_id, stars_balance) VALUES (7501, 40);"
        "INSERT INTO rewards (title, price_stars, delivery_type, stock) VALUES ('R', 20, 'digital', 2);"
        "INSERT INTO purchases (user_id, reward_id, stars_spent, status) VALUES (7501, 1, 20, "
        "'pending'), (7501, 1, 20, 'pending'), (7501, 1, 20, 'pending')");
    long refunds = 0;
    for (int id = 1; id <= 3; ++id) {
        std::vector<Req> reqs;
        for (int i = 0; i < 30; ++i) {
            // The first purchase only sees cancels; the others a mix.
            bool cancel = id == 1 || i % 2 == 0;
            reqs.push_back({"POST", "/api/admin/purchases/" + std::to_string(id) + (cancel ? "/cancel" : "/deliver"),
                            "", kAdmin});
        }
        auto tally = Tally(Together(reqs));
        // Either action may win the race on a mixed purchase, so the two successes are added up;
        // the sum must be 1 whichever it was.
        int won = tally["200 Purchase cancelled successfully"] + tally["200 Purchase delivered successfully"];
        EXPECT_EQ(won, 1) << Show(tally);
        EXPECT_EQ(tally["400 purchase is not pending"], 29) << Show(tally);
        std::string status = QueryText(db_, "SELECT status FROM purchases WHERE id = " + std::to_string(id));
        // The stored status must agree with the answer the winning caller received.
        EXPECT_EQ(status, tally["200 Purchase cancelled successfully"] ? "cancelled" : "delivered");
        // Taken from the database, since the number of cancels that win varies from run to run.
        // With two of them the buyer ends at 40 + 2 * 20 = 80 stars and the stock at 4.
        if (status == "cancelled") ++refunds;
        // Each cancel that won gave back its stars and its unit, once.
        EXPECT_EQ(Count("SELECT stars_balance FROM users WHERE telegram_id = 7501"), 40 + 20 * refunds);
        EXPECT_EQ(Count("SELECT stock FROM rewards WHERE id = 1"), 2 + refunds);
    }
    // Purchase 1 receives nothing but cancels, so at least one refund happens in every run and the
    // refund path is always exercised.
    EXPECT_GE(refunds, 1);
}

}  // namespace
