// The administration service with the real repositories on PostgreSQL.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "support/db.h"
#include "app/repository/admin_repository.h"
#include "app/repository/user_repository.h"
#include "app/service/admin_service.h"

namespace {

// The change record passed to the GrantStars calls in this file. The tests vary the user and the
// amount alone, so a difference in result never comes from this value.
const models::StarsChange kGrant{models::LedgerKindGrant, std::nullopt, std::nullopt, std::nullopt, 9001};

// googletest builds a new fixture for each test, and SetUp gives it its own fresh database.
// Expected counts and balances can therefore be exact, and they rest on the rows seeded below.
class AdminServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // FreshPool also reports the database's URL, which the slot test needs to open a second
        // pool. A fatal failure here or in a seeding exec makes googletest skip the test body.
        db_ = testsupport::FreshPool(&url_);
        ASSERT_TRUE(db_);
        svc_ = service::NewAdminService(repository::NewUserRepository(db_), repository::NewAdminRepository(db_));
        // User 1 starts with 3 stars and user 2 with 0. Neither has a row in admins, and the staff
        // ids 10 and 20 have none in users.
        exec("INSERT INTO users (telegram_id, stars_balance) VALUES (1, 3), (2, 0)");
        exec("INSERT INTO admins (telegram_id, role, name) VALUES (10, 'admin', 'Boss'), (20, 'operator', 'Olga')");
    }

    // Returns void because ASSERT_TRUE needs that. A failed statement ends only this helper: the
    // calling test goes on, already marked as failed.
    void exec(const std::string& sql) {
        auto r = db_->Exec({}, sql);
        ASSERT_TRUE(r) << sql << ": " << r.error().message;
    }
    // Returns a value, so it can only use EXPECT. The start value -1 is what callers get when the
    // query fails. No count can equal it, and it also ends the polling loop in the slot test,
    // which waits only while the result is 0.
    std::int64_t scalar(const std::string& sql) {
        std::int64_t v = -1;
        auto r = db_->QueryRow({}, sql).Scan(v);
        EXPECT_TRUE(r) << sql << ": " << r.error().message;
        return v;
    }
    std::int64_t balance(std::int64_t id) {
        return scalar("SELECT stars_balance FROM users WHERE telegram_id = " + std::to_string(id));
    }

    std::string url_;
    std::shared_ptr<database::Pool> db_;
    std::shared_ptr<service::AdminService> svc_;
};

TEST_F(AdminServiceTest, GrantStars) {
    // Zero is refused without touching the balance, while negative amounts are accepted below.
    auto zero = svc_->GrantStars({}, 1, 0, kGrant);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message, "amount cannot be zero");
    EXPECT_EQ(balance(1), 3);

    // The balance runs 3 - 5 = -2, then -2 + 12 = 10. User 2 staying at 0 shows that a grant
    // changes just the row it names.
    ASSERT_TRUE(svc_->GrantStars({}, 1, -5, kGrant));  // no lower bound
    EXPECT_EQ(balance(1), -2);
    ASSERT_TRUE(svc_->GrantStars({}, 1, 12, kGrant));
    EXPECT_EQ(balance(1), 10);
    EXPECT_EQ(balance(2), 0);
}

TEST_F(AdminServiceTest, GrantStarsToAnUnknownUserFails) {
    // A grant must not create the user as a side effect, hence the count after the refusal.
    auto r = svc_->GrantStars({}, 404, 50, kGrant);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "user not found");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE telegram_id = 404"), 0);
}

TEST_F(AdminServiceTest, CreateOperator) {
    // The call carries no id of who added the operator, so added_by has to be NULL.
    ASSERT_TRUE(svc_->CreateOperator({}, 30, "Nina"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM admins WHERE telegram_id = 30 AND role = 'operator' AND name = 'Nina' "
                     "AND added_by IS NULL"),
              1);
    // Not required to be a known user, and an empty name is kept as such.
    ASSERT_TRUE(svc_->CreateOperator({}, 31, ""));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM admins WHERE telegram_id = 31 AND name = ''"), 1);

    // Covers the seeded admin, the seeded operator and the operator created at the top of this
    // test, so 30 counts on that first call having worked.
    for (std::int64_t existing : {10, 20, 30}) {
        auto dup = svc_->CreateOperator({}, existing, "again");
        ASSERT_FALSE(dup) << existing;
        EXPECT_EQ(dup.error().message, "user is already an admin or operator");
    }
    // The refused calls passed the name "again". The admin's row must keep both its role and its
    // name, so a duplicate neither renames nor demotes anyone.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM admins WHERE telegram_id = 10 AND role = 'admin' AND name = 'Boss'"), 1);
}

TEST_F(AdminServiceTest, DeleteOperator) {
    // An existing row with another role and a missing row get different messages, and the admin's
    // row must survive the attempt.
    auto admin = svc_->DeleteOperator({}, 10);
    ASSERT_FALSE(admin);
    EXPECT_EQ(admin.error().message, "user is not an operator");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM admins WHERE telegram_id = 10"), 1);

    auto missing = svc_->DeleteOperator({}, 99);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "operator not found");

    ASSERT_TRUE(svc_->DeleteOperator({}, 20));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM admins WHERE telegram_id = 20"), 0);
    // Once deleted, the operator is answered for exactly like id 99, which never existed.
    auto again = svc_->DeleteOperator({}, 20);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "operator not found");
}

TEST_F(AdminServiceTest, DeleteOperatorKeepsRowsOfOtherRoleTexts) {
    // The capital O matters: the table accepts this role text, but the service compares it exactly
    // and does not take it for 'operator'.
    exec("INSERT INTO admins (telegram_id, role) VALUES (40, 'Operator')");
    auto r = svc_->DeleteOperator({}, 40);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "user is not an operator");
}

TEST_F(AdminServiceTest, GetUserRole) {
    // Only the first pair spells out its type. The list's element type comes from it, and the
    // other braces convert to it. Id 1 has no admins row and so falls back to "user".
    for (auto [id, want] : {std::pair<std::int64_t, std::string>{10, "admin"}, {20, "operator"}, {1, "user"}}) {
        auto role = svc_->GetUserRole({}, id);
        ASSERT_TRUE(role) << role.error().message;
        EXPECT_EQ(*role, want);
    }
}

TEST_F(AdminServiceTest, AnalyticsOnEmptyTablesAreZeros) {
    // SetUp fills only users and admins, so this leaves every counted table empty. SUM over no
    // rows is NULL in SQL, yet both star totals must come out as 0.
    exec("DELETE FROM users");
    auto a = svc_->GetAnalytics({});
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(json::Encode(*a),
              R"({"total_users":0,"total_quizzes":0,"active_quizzes":0,"total_rewards":0,"active_rewards":0,)"
              R"("total_attempts":0,"total_purchases":0,"total_qr_scans":0,"stars_distributed":0,"stars_spent":0})");
}

TEST_F(AdminServiceTest, AnalyticsCounts) {
    // Joins the two seeded users, which makes the expected total 3.
    exec("INSERT INTO users (telegram_id, stars_balance) VALUES (3, 0)");
    // Only 'a' and 'c' are active, giving 4 quizzes of which 2 are active. The attempts below
    // refer to quizzes 1 and 3, relying on ids that start at 1 in a fresh database.
    exec(
        "INSERT INTO quizzes (title, reward_stars, has_timer, can_repeat, is_active) VALUES "
        "('a', 1, false, false, true), ('b', 1, false, false, false), ('c', 1, false, false, true), "
        "('d', 1, false, false, false)");
    exec(
        "INSERT INTO rewards (title, price_stars, delivery_type, stock, is_active) VALUES "
        "('r1', 5, 'digital', -1, true), ('r2', 5, 'physical', 3, false)");
    // The earned stars add up to 30 + 10 - 4 = 36: a negative attempt lowers the total instead of
    // being left out.
    exec(
        "INSERT INTO quiz_attempts (user_id, quiz_id, score, stars_earned) VALUES (1, 1, 3, 30), (2, 1, 1, 10), "
        "(1, 3, 0, -4)");
    // A purchase that is still pending already counts, both as a purchase and in the stars spent.
    exec("INSERT INTO purchases (user_id, reward_id, stars_spent, status) VALUES (1, 1, 5, 'pending')");
    // Scans count whatever their type is, and also when their value is NULL.
    exec(
        "INSERT INTO qr_scans (user_id, type, value, source) VALUES (1, 'reward', '5', 'in_app'), "
        "(2, 'quiz', '1', 'in_app'), (2, 'shop', NULL, 'in_app')");
    // Hand grants raise no counter.
    ASSERT_TRUE(svc_->GrantStars({}, 1, 1000, kGrant));

    auto a = svc_->GetAnalytics({});
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->TotalUsers, 3);
    EXPECT_EQ(a->TotalQuizzes, 4);
    EXPECT_EQ(a->ActiveQuizzes, 2);
    EXPECT_EQ(a->TotalRewards, 2);
    EXPECT_EQ(a->ActiveRewards, 1);
    EXPECT_EQ(a->TotalAttempts, 3);
    EXPECT_EQ(a->TotalPurchases, 1);
    EXPECT_EQ(a->TotalQRScans, 3);
    // The 36 stars of the attempts. If the hand grant of 1000 were counted, this would be 1036.
    EXPECT_EQ(a->StarsDistributed, 36);
    EXPECT_EQ(a->StarsSpent, 5);
}

TEST_F(AdminServiceTest, AnalyticsFailureNamesTheCounter) {
    // Takes away one counted table, so that one query inside the analytics transaction fails. The
    // SQLSTATE for an undefined table must still be readable through the added message prefix.
    exec("DROP TABLE qr_scans");
    auto a = svc_->GetAnalytics({});
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().message.starts_with("failed to get total QR scans: ")) << a.error().message;
    EXPECT_EQ(database::SqlState(a.error()), "42P01");
    // The failed transaction was ended: the pool still serves.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 2);
}

// Analytics count whole tables, so only some of the pool's connections may
// run them at once: with one slot, a second request waits for it (here:
// while the first is held up by a lock) and gives up after its wait with the
// failure the handler answers "Failed to retrieve analytics" for; it never
// reaches the database meanwhile.
TEST_F(AdminServiceTest, AnalyticsTakeASlotAndWaitForOneOnlySoLong) {
    auto limited = service::NewAdminService(repository::NewUserRepository(db_), repository::NewAdminRepository(db_),
                                            service::AnalyticsLimits{1, std::chrono::milliseconds(300)});
    // The lock sits on a pool of its own, which leaves the connections of db_ to the analytics and
    // to the polling query.
    auto lockPool = database::Connect(url_);
    ASSERT_TRUE(lockPool);
    auto lock = (*lockPool)->Begin({});
    ASSERT_TRUE(lock);
    // This mode conflicts even with a plain SELECT, so the count over users has to wait until the
    // rollback.
    ASSERT_TRUE((*lock)->Exec({}, "LOCK TABLE users IN ACCESS EXCLUSIVE MODE"));

    // The loop below makes sure this request holds the slot before the second one starts. It can
    // poll through db_ because pg_stat_activity is not touched by the lock on users.
    auto first = std::async(std::launch::async, [&] { return limited->GetAnalytics({}); });
    // The first holds the slot, waiting for the lock in the server.
    while (scalar("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE "
                  "'SELECT COUNT(*) FROM users%'") == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // 20 seconds is far above the 300 ms limit, so a slow machine does not fail the test but an
    // unbounded wait does.
    auto second = std::async(std::launch::async, [&] { return limited->GetAnalytics({}); });
    bool answered = second.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Must come before the check of answered. A future from std::async waits for its task when
    // destroyed, and both futures are destroyed before lock, so returning early with the lock
    // still held would hang on the first request.
    ASSERT_TRUE((*lock)->Rollback({}));  // lets the first finish whatever happened
    ASSERT_TRUE(answered) << "the second request waited without a bound";
    auto refused = second.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "no analytics slot came free: all 1 stayed busy for 300 ms");

    auto done = first.get();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->TotalUsers, 2);
    // The slot is free again.
    EXPECT_TRUE(limited->GetAnalytics({}));
}

TEST(AdminServiceFailure, LookupFailuresAreWrapped) {
    std::string url;
    auto db = testsupport::FreshPool(&url);
    ASSERT_TRUE(db);
    auto svc = service::NewAdminService(repository::NewUserRepository(db), repository::NewAdminRepository(db));
    // Dropped only after the pool and the service exist, so the errors come from the calls below
    // and not from connecting.
    testsupport::DropDatabase(url);

    auto c = svc->CreateOperator({}, 1, "x");
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().message.starts_with("failed to check existing admin: ")) << c.error().message;
    auto d = svc->DeleteOperator({}, 1);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().message.starts_with("failed to check existing admin: ")) << d.error().message;
    auto a = svc->GetAnalytics({});
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().message.starts_with("failed to begin transaction: ")) << a.error().message;
    auto g = svc->GrantStars({}, 1, 5, kGrant);
    ASSERT_FALSE(g);
    // The wording is left open. What counts is that an outage is not reported as an unknown user.
    EXPECT_NE(g.error().message, "user not found");
    // A failed lookup has to be an error too, not the fallback role "user".
    EXPECT_FALSE(svc->GetUserRole({}, 1));
}

}  // namespace
