// The record of issued and redeemed QR codes on real PostgreSQL.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "app/repository/qr_code_repository.h"
#include "support/db.h"

namespace {

// Follows QR tokens from issue to redemption. RecordBatch stores tokens under a batch, ForgetCodes
// takes them out again, and RecordRedemption notes who used one; redemptions are kept apart from
// issued codes, so a token with no issue record can still be redeemed. ListBatches and Lookup
// bring both sides together. This constant, 2,592,000 seconds, is the age limit the tests hand to
// Lookup.
constexpr std::int64_t kThirtyDays = 30 * 24 * 60 * 60;

// Keeps the database's url beside the pool so that tests can age codes and inspect tables with
// plain SQL.
class QRCodeRepositoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = testsupport::FreshPool(&url_);
        ASSERT_TRUE(db_);
        repo_ = repository::NewQRCodeRepository(db_);
    }
    std::string url_;
    std::shared_ptr<database::Pool> db_;
    std::shared_ptr<repository::QRCodeRepository> repo_;
};

TEST_F(QRCodeRepositoryTest, BatchesAreRecordedForgottenAndListed) {
    auto a = repo_->RecordBatch({}, "reward", "5", 7, {"t1", "t2", "t3"});
    ASSERT_TRUE(a) << a.error().message;
    // Quotes, commas and braces have a meaning in PostgreSQL's array syntax, so this value shows
    // that such text is stored and listed unchanged.
    auto b = repo_->RecordBatch({}, "shop", "say \"hi\", {x}", std::nullopt, {"t4"});
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_NE(*a, *b);
    // A token already recorded cannot be recorded again.
    EXPECT_FALSE(repo_->RecordBatch({}, "reward", "5", 7, {"t1"}));

    ASSERT_TRUE(repo_->ForgetCodes({}, *a, {"t3"}));
    ASSERT_TRUE(repo_->RecordRedemption({}, "t2", 100));
    auto listed = repo_->ListBatches({}, std::nullopt, 0);
    ASSERT_TRUE(listed) << listed.error().message;
    // Two batches, not three: the refused attempt to record t1 again must not leave an empty batch
    // behind.
    ASSERT_EQ(listed->size(), 2u);
    const auto& newest = (*listed)[0];
    EXPECT_EQ(newest.ID, *b);
    EXPECT_EQ(newest.Value, "say \"hi\", {x}");
    EXPECT_FALSE(newest.IssuedBy);
    EXPECT_EQ(newest.Tokens, (std::vector<std::string>{"t4"}));
    const auto& older = (*listed)[1];
    EXPECT_EQ(older.Type, "reward");
    // Three tokens were issued and t3 forgotten, which leaves 2. Redeeming t2 raises Redeemed to 1
    // but keeps the token in the list.
    EXPECT_EQ(older.Count, 2);
    EXPECT_EQ(older.Redeemed, 1);
    EXPECT_EQ(older.IssuedBy, 7);
    EXPECT_EQ(older.Tokens, (std::vector<std::string>{"t1", "t2"}));

    auto page = repo_->ListBatches({}, 1, 1);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 1u);
    EXPECT_EQ((*page)[0].ID, *a);

    // Forgetting every token of a batch forgets the batch.
    ASSERT_TRUE(repo_->ForgetCodes({}, *b, {"t4"}));
    EXPECT_EQ(testsupport::QueryText(url_, "SELECT count(*) FROM qr_batches"), "1");
}

TEST_F(QRCodeRepositoryTest, LookupTellsIssuedRedeemedAndExpired) {
    ASSERT_TRUE(repo_->RecordBatch({}, "quiz", "3", 1, {"live", "old", "used"}));
    // One day past the limit, so the code stays known but is no longer live.
    testsupport::ExecSQL(url_, "UPDATE qr_codes SET issued_at = now() - interval '31 days' WHERE token = 'old'");
    ASSERT_TRUE(repo_->RecordRedemption({}, "used", 5));
    ASSERT_TRUE(repo_->RecordRedemption({}, "unrecorded", 5));  // issued before the record existed
    struct Case {
        const char* token;
        bool known, live, redeemed;
    };
    // The three answers are independent. A used code is still reported live, so a caller must
    // check redeemed as well, and an unrecorded code can be redeemed without being known.
    const Case cases[] = {{"live", true, true, false},
                          {"old", true, false, false},
                          {"used", true, true, true},
                          {"unrecorded", false, false, true},
                          {"never", false, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        auto st = repo_->Lookup({}, c.token, kThirtyDays);
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(st->type.has_value(), c.known);
        // Only a known code has a value to read; for the others the optional may be empty.
        if (c.known) EXPECT_EQ(*st->value, "3");
        EXPECT_EQ(st->issuedLive, c.live);
        EXPECT_EQ(st->redeemed, c.redeemed);
    }
}

// Two transactions redeeming one token: the second waits for the first and
// is refused once it commits, or records the redemption once it rolls back.
TEST_F(QRCodeRepositoryTest, RedemptionIsRecordedOnceAcrossTransactions) {
    for (bool commitFirst : {true, false}) {
        SCOPED_TRACE(commitFirst ? "first commits" : "first rolls back");
        const std::string token = commitFirst ? "c" : "r";
        // This transaction stays open with its redemption pending, which is what the second one
        // runs into.
        auto first = db_->Begin({});
        ASSERT_TRUE(first);
        auto inFirst = repo_->RecordRedemption(repository::WithTx({}, *first), token, 1);
        ASSERT_TRUE(inFirst && *inFirst);
        // It needs a thread of its own because the insert blocks until the first transaction ends.
        auto second = std::async(std::launch::async, [&] {
            auto tx = db_->Begin({});
            if (!tx) return std::string("begin: ") + tx.error().message;
            auto r = repo_->RecordRedemption(repository::WithTx({}, *tx), token, 2);
            if (!r) return r.error().message;
            if (auto c = (*tx)->Commit({}); !c) return c.error().message;
            return std::string(*r ? "recorded" : "refused");
        });
        // A timeout is the wanted result: had the second call finished within 300 ms, it would not
        // have waited for the first.
        EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);  // waits on the key
        // The first transaction must end before second.get(), or both sides would wait for good.
        ASSERT_TRUE(commitFirst ? (*first)->Commit({}) : (*first)->Rollback({}));
        EXPECT_EQ(second.get(), commitFirst ? "refused" : "recorded");
        // The stored user tells whose redemption won: 1 after a commit, 2 after a rollback.
        EXPECT_EQ(testsupport::QueryText(url_, "SELECT user_id FROM qr_redemptions WHERE token = '" + token + "'"),
                  commitFirst ? "1" : "2");
    }
}

}  // namespace
