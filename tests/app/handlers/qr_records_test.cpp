// QR codes kept in PostgreSQL beside Redis: a redeemed code stays redeemed
// whatever Redis holds, a code Redis lost answers 503 instead of reading as
// unknown, and staff list the batches issued.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "support/app.h"

namespace {

using testsupport::Envelope;
using testsupport::kOperatorID;
using testsupport::kUserID;

// The helpers each touch one store only, so a test can put Redis and PostgreSQL at odds: setRedis
// and dropRedis change the Redis record and leave the tables alone, while redemptions reads only
// the table of redemptions made.
class QRRecords : public testsupport::UserAppTest {
protected:
    // Overwrites the whole record, with type and value fixed, so it fits only tokens made by
    // generate("reward", "5"). A failed ASSERT_TRUE here leaves this helper but not the calling
    // test, which goes on with the test already marked as failed.
    void setRedis(const std::string& token, bool used) {
        ASSERT_TRUE(
            redis_->Set("qr_token:" + token,
                        std::string(R"({"type":"reward","value":"5","used":)") + (used ? "true" : "false") + "}", 600));
    }
    void dropRedis(const std::string& token) { ASSERT_TRUE(redis_->Do({"DEL", "qr_token:" + token})); }
    std::int64_t redemptions(const std::string& token) {
        return count("SELECT COUNT(*) FROM qr_redemptions WHERE token = '" + token + "'");
    }
};

// What a redemption answers for each state Redis and PostgreSQL may be in.
TEST_F(QRRecords, RedemptionFollowsWhatPostgreSQLKnows) {
    // The fields are applied in a fixed order: first redemption, Redis change, backdating, then
    // the redemption under test. Only that last one is measured by status, message and credited.
    struct Case {
        const char* name;
        bool redeemFirst;    // redeemed once before the case's Redis change
        int redis;           // 0: record left, 1: record deleted, 2: record reset to unused
        bool issuedLongAgo;  // issued more than 30 days ago
        int status;
        const char* message;
        std::int64_t credited;  // stars the case's redemption adds
    };
    // Once a code is redeemed, the three Redis states all give the same refusal. The last two rows
    // differ only in age: with the Redis record gone, a recent code answers 503, but one 31 days
    // old answers 400 like an unknown token.
    const Case cases[] = {
        {"fresh", false, 0, false, 200, "QR payload validated successfully", 5},
        {"redeemed, Redis record left", true, 0, false, 400, "token has already been used", 0},
        {"redeemed, Redis record lost", true, 1, false, 400, "token has already been used", 0},
        {"redeemed, Redis record rolled back to unused", true, 2, false, 400, "token has already been used", 0},
        {"issued, Redis record lost", false, 1, false, 503, "QR code store has lost this code; try again later", 0},
        {"issued long ago, Redis record gone", false, 1, true, 400, "invalid or expired token", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tokens = generate("reward", "5");
        ASSERT_EQ(tokens.size(), 1u);
        const std::string& t = tokens[0];
        // This has to come before the Redis change: a code whose record is already deleted would
        // answer 503 here, as the fifth case shows, and never become a redeemed one.
        if (c.redeemFirst) ASSERT_EQ(redeem(kUserID, t).status, 200);
        if (c.redis == 1) dropRedis(t);
        if (c.redis == 2) setRedis(t, false);
        if (c.issuedLongAgo)
            exec("UPDATE qr_codes SET issued_at = now() - interval '31 days' WHERE token = '" + t + "'");
        // Read after the optional first redemption, so its 5 stars are not counted. A redeemed
        // case therefore expects a difference of 0, the fresh one 5.
        const std::int64_t before = balance(kUserID);
        Envelope a = redeem(kUserID, t);
        EXPECT_EQ(a.status, c.status) << a.body;
        EXPECT_EQ(a.message(), c.message);
        EXPECT_EQ(balance(kUserID) - before, c.credited);
        // The condition groups as (redeemFirst or status 200) ? 1 : 0. One row is expected whether
        // the first or the tested redemption succeeded, and none when both are absent, as for the
        // 503 case.
        EXPECT_EQ(redemptions(t), c.redeemFirst || c.status == 200 ? 1 : 0);
        EXPECT_EQ(scansOf(t), c.redeemFirst || c.status == 200 ? 1 : 0);
    }
    // A token never issued is unknown to both.
    Envelope unknown = redeem(kUserID, std::string(32, 'a'));
    // With no record in PostgreSQL either, a missing Redis key reads as 400. The 503 is kept for
    // codes known to have been issued.
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.message(), "invalid or expired token");
}

// Redis rolled back to unused while many redeem at once: Redis lets one
// through, PostgreSQL refuses it; no star is paid twice.
TEST_F(QRRecords, ARolledBackCodeIsNotPaidAgainUnderLoad) {
    auto tokens = generate("reward", "5");
    ASSERT_EQ(tokens.size(), 1u);
    ASSERT_EQ(redeem(kUserID, tokens[0]).status, 200);
    // Done after the successful redemption, so PostgreSQL holds the redemption while Redis again
    // says unused.
    setRedis(tokens[0], false);
    const std::int64_t before = balance(kUserID);
    constexpr int kN = 20;
    // Holds every thread at the start until all 20 have arrived, so that the requests overlap
    // instead of running one by one as the threads are created.
    std::latch start(kN);
    std::atomic<int> used{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kN; ++i)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            Envelope a = testsupport::SendTo(*app_, kUserID, "POST", "/api/qr/validate",
                                             R"({"payload":")" + tokens[0] + R"("})");
            // Only the exact refusal is counted. A 503, a success or any other text leaves the
            // count below 20 and fails the check after the joins.
            if (a.status == 400 && a.message() == "token has already been used") ++used;
        });
    // The threads use the latch, the counter and the tokens by reference, so they must end before
    // the results are read and those locals go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(used.load(), kN);
    // The balance before already includes the 5 stars of the first redemption, so equality means
    // that none of the 20 requests paid.
    EXPECT_EQ(balance(kUserID), before);
    EXPECT_EQ(redemptions(tokens[0]), 1);
}

TEST_F(QRRecords, BatchesAreRecordedAndListed) {
    auto first = generate("reward", "5", 3);
    auto second = generate("shop", "open_shop", 2);
    ASSERT_EQ(first.size(), 3u);
    ASSERT_EQ(second.size(), 2u);
    // Redeeming two of the three gives a count that differs from the batch size, and leaves
    // first[0] as the unused code for the image check at the end.
    ASSERT_EQ(redeem(kUserID, first[1]).status, 200);
    ASSERT_EQ(redeem(kUserID, first[2]).status, 200);

    Envelope list = send(kOperatorID, "GET", "/api/admin/qrcodes");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.message(), "QR batches retrieved successfully");
    const auto& batches = list.data().as_array();
    ASSERT_EQ(batches.size(), 2u) << list.body;
    struct Want {
        const char* type;
        const char* value;
        std::vector<std::string> tokens;
        std::int64_t redeemed;
    };
    const Want want[] = {{"shop", "open_shop", second, 0}, {"reward", "5", first, 2}};  // newest first
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& b = batches[i].as_object();
        SCOPED_TRACE(want[i].type);
        EXPECT_EQ(b.at("type").as_string(), want[i].type);
        EXPECT_EQ(b.at("value").as_string(), want[i].value);
        EXPECT_EQ(b.at("count").as_int64(), static_cast<std::int64_t>(want[i].tokens.size()));
        EXPECT_EQ(b.at("redeemed").as_int64(), want[i].redeemed);
        EXPECT_EQ(b.at("issued_by").as_int64(), kOperatorID);
        EXPECT_TRUE(b.contains("issued_at"));
        std::vector<std::string> got;
        for (const auto& t : b.at("tokens").as_array()) got.emplace_back(t.as_string());
        EXPECT_EQ(got, want[i].tokens);  // in the order they were issued
    }

    // The list is newest first, so skipping one row passes over the shop batch and leaves the
    // reward batch.
    Envelope page = send(kOperatorID, "GET", "/api/admin/qrcodes?limit=1&offset=1");
    ASSERT_EQ(page.status, 200) << page.body;
    ASSERT_EQ(page.data().as_array().size(), 1u);
    EXPECT_EQ(page.data().as_array()[0].at("type").as_string(), "reward");
    for (const char* bad : {"?limit=0", "?limit=501", "?offset=-1", "?limit=a"})
        EXPECT_EQ(send(kOperatorID, "GET", std::string("/api/admin/qrcodes") + bad).status, 400) << bad;
    EXPECT_EQ(send(kUserID, "GET", "/api/admin/qrcodes").status, 403);

    // A batch outlives Redis: listed, and its codes still print.
    for (const auto& t : first) ASSERT_TRUE(redis_->Do({"DEL", "qr_token:" + t}));
    EXPECT_EQ(send(kOperatorID, "GET", "/api/admin/qrcodes").data().as_array().size(), 2u);
    Envelope image = send(kOperatorID, "GET", "/api/admin/qrcodes/" + first[0] + "/image");
    EXPECT_EQ(image.status, 200);
    EXPECT_EQ(image.response.GetHeader("X-QR-Used"), "false");
    // Its Redis record has just been deleted, so the used mark can only come from the redemption
    // kept in PostgreSQL.
    EXPECT_EQ(send(kOperatorID, "GET", "/api/admin/qrcodes/" + first[1] + "/image").response.GetHeader("X-QR-Used"),
              "true");
}

}  // namespace
