// The QR-scan repository against a fresh database.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/database/database.h"
#include "app/repository/qr_scan_repository.h"
#include "app/repository/repository.h"
#include "support/db.h"

namespace {

// Checks how scans are written: Create inserts a row, on its own or within the context's
// transaction, and returns it with the id and time filled in. SetUp gives each test a new pool and
// repository. What was stored is then read by plain SQL on the pool, so the repository is not its
// own witness.
class QRScanRepositoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = testsupport::FreshPool();
        ASSERT_TRUE(db_);
        repo_ = repository::NewQRScanRepository(db_);
    }
    std::int64_t count() {
        std::int64_t n = -1;
        auto r = db_->QueryRow({}, "SELECT COUNT(*) FROM qr_scans").Scan(n);
        EXPECT_TRUE(r) << r.error().message;
        return n;
    }

    std::shared_ptr<database::Pool> db_;
    std::shared_ptr<repository::QRScanRepository> repo_;
};

TEST_F(QRScanRepositoryTest, CreateReturnsTheRowWithItsIdAndScanTime) {
    auto before = base::Now();
    models::QRScan scan;
    scan.UserID = 9007199254740993;  // beyond 2^53: must travel as a 64-bit integer
    scan.Type = "reward";
    scan.Value = "0123456789abcdef0123456789abcdef";
    scan.Source = "in_app";
    auto first = repo_->Create({}, scan);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_GT(first->ID, 0);
    // Five seconds of slack absorb a small difference between this clock and the one that stamps
    // the row.
    EXPECT_LE(before.sec - 5, first->ScannedAt.sec);
    EXPECT_EQ(first->UserID, scan.UserID);
    EXPECT_EQ(first->Value, scan.Value);

    // An absent value is stored as NULL.
    models::QRScan noValue{0, 5, "shop", std::nullopt, {}, "in_app"};
    auto second = repo_->Create({}, noValue);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_GT(second->ID, first->ID);

    auto rows = db_->Query({}, "SELECT user_id, type, value, source FROM qr_scans ORDER BY id");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->Size(), 2u);
    std::int64_t user = 0;
    std::string type, source;
    // An optional is needed to receive NULL, which a plain string could not represent.
    std::optional<std::string> value;
    ASSERT_TRUE(rows->Scan(0, user, type, value, source));
    // Passed through a double, this id would come back as 9007199254740992.
    EXPECT_EQ(user, 9007199254740993);
    EXPECT_EQ(type, "reward");
    EXPECT_EQ(value, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(source, "in_app");
    ASSERT_TRUE(rows->Scan(1, user, type, value, source));
    // The variable still holds the first row's text, so Scan has to clear it on NULL and not
    // merely leave it alone.
    EXPECT_EQ(value, std::nullopt);
}

TEST_F(QRScanRepositoryTest, CreateJoinsTheContextTransaction) {
    models::QRScan scan{0, 1, "quiz", "t", {}, "in_app"};
    {
        auto tx = db_->Begin({});
        ASSERT_TRUE(tx);
        ASSERT_TRUE(repo_->Create(repository::WithTx({}, *tx), scan));
        // count() asks through the pool, not the transaction, so it sees committed rows only.
        EXPECT_EQ(count(), 0);  // not visible outside before the commit
        ASSERT_TRUE((*tx)->Rollback({}));
    }
    EXPECT_EQ(count(), 0);
    {
        // The same insert with a commit proves that the zero above came from the rollback and not
        // from a row that was never written.
        auto tx = db_->Begin({});
        ASSERT_TRUE(tx);
        ASSERT_TRUE(repo_->Create(repository::WithTx({}, *tx), scan));
        ASSERT_TRUE((*tx)->Commit({}));
    }
    EXPECT_EQ(count(), 1);
}

TEST_F(QRScanRepositoryTest, DatabaseErrorsComeBackUnchanged) {
    // Dropping the table affects this test alone, since the next one starts from a new database.
    ASSERT_TRUE(db_->Exec({}, "DROP TABLE qr_scans"));
    auto r = repo_->Create({}, models::QRScan{0, 1, "shop", "x", {}, "in_app"});
    ASSERT_FALSE(r);
    // 42P01 is PostgreSQL's undefined table, so the code must reach the caller without being
    // replaced.
    EXPECT_EQ(database::SqlState(r.error()), "42P01") << r.error().message;
}

}  // namespace
