// The admin repository and the role lookup against a real PostgreSQL database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/db.h"
#include "app/repository/admin_repository.h"

namespace {

// Exercises admin storage and role lookup on a database that SetUp seeds anew with admins 10, 20
// and 30, so tests may count on those ids and must take others for rows of their own. Writes go
// through the repository and are checked either by its own reads or by direct SQL on the same
// pool. An absent admin is a successful, empty answer, while a database error is a failed result,
// and the tests keep the two apart. The failure test stands outside the fixture because it drops
// its database.
class AdminRepositoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = testsupport::FreshPool();
        ASSERT_TRUE(db_);
        repo_ = repository::NewAdminRepository(db_);
        ASSERT_TRUE(db_->Exec({},
                              "INSERT INTO admins (telegram_id, role, name, added_by, added_at) VALUES "
                              "(10, 'admin', NULL, NULL, '2024-05-05T12:00:00Z'), "
                              "(20, 'operator', 'Olga', NULL, '2024-05-06T12:00:00.5Z'), "
                              "(30, 'operator', NULL, 10, now())"));
    }

    std::int64_t count(std::int64_t id) {
        // Starting at -1 keeps a failed query from passing for a count of zero rows.
        std::int64_t n = -1;
        auto r = db_->QueryRow({}, "SELECT COUNT(*) FROM admins WHERE telegram_id = $1", id).Scan(n);
        EXPECT_TRUE(r) << r.error().message;
        return n;
    }

    std::shared_ptr<database::Pool> db_;
    std::shared_ptr<repository::AdminRepository> repo_;
};

TEST_F(AdminRepositoryTest, GetByTelegramID) {
    auto none = repo_->GetByTelegramID({}, 99);
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(*none);

    auto op = repo_->GetByTelegramID({}, 20);
    // There are two layers to test: the outer result says whether the query worked, the inner
    // optional whether a row was found. The message follows the same split and touches error()
    // only when the result failed.
    ASSERT_TRUE(op && *op) << (op ? "no row" : op.error().message);
    EXPECT_EQ((*op)->TelegramID, 20);
    EXPECT_EQ((*op)->Role, "operator");
    EXPECT_EQ((*op)->Name, "Olga");
    EXPECT_FALSE((*op)->AddedBy);
    // The seeded half second has to survive the read, so the comparison covers nsec as well as
    // sec.
    EXPECT_EQ(base::FormatTime(base::Time{(*op)->AddedAt.sec, (*op)->AddedAt.nsec, 0}), "2024-05-06T12:00:00.5Z");

    auto other = repo_->GetByTelegramID({}, 30);
    ASSERT_TRUE(other && *other);
    EXPECT_FALSE((*other)->Name);
    EXPECT_EQ((*other)->AddedBy, 10);
}

TEST_F(AdminRepositoryTest, CreateFillsAddedAtAndWritesNulls) {
    models::Admin a;
    a.TelegramID = 40;
    a.Role = "operator";
    auto before = base::Now();
    ASSERT_TRUE(repo_->Create({}, a));
    EXPECT_FALSE(a.AddedAt.IsZero());
    // A minute of slack allows for the clock behind AddedAt running a little behind this
    // process's.
    EXPECT_LE(before.sec - 60, a.AddedAt.sec);

    std::int64_t nulls = -1;
    ASSERT_TRUE(
        db_->QueryRow({}, "SELECT COUNT(*) FROM admins WHERE telegram_id = 40 AND name IS NULL AND added_by IS NULL")
            .Scan(nulls));
    EXPECT_EQ(nulls, 1);

    models::Admin b;
    b.TelegramID = 41;
    b.Role = "operator";
    // An empty name is a value, distinct from the unset one above, and must come back as an empty
    // string rather than as absent.
    b.Name = "";
    b.AddedBy = 10;
    ASSERT_TRUE(repo_->Create({}, b));
    auto got = repo_->GetByTelegramID({}, 41);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->Name, "");
    EXPECT_EQ((*got)->AddedBy, 10);
    // PostgreSQL keeps microseconds, so this equality holds only if the time Create puts into its
    // argument is no finer than the stored one.
    EXPECT_EQ((*got)->AddedAt, b.AddedAt);
}

TEST_F(AdminRepositoryTest, CreateDuplicateGivesTheDatabaseError) {
    models::Admin a;
    a.TelegramID = 20;
    a.Role = "operator";
    auto r = repo_->Create({}, a);
    ASSERT_FALSE(r);
    // 23505 is PostgreSQL's unique violation; admin 20 is already seeded.
    EXPECT_EQ(database::SqlState(r.error()), "23505") << r.error().message;
}

TEST_F(AdminRepositoryTest, Delete) {
    ASSERT_TRUE(repo_->Delete({}, 99));  // no row: still a success
    EXPECT_EQ(count(20), 1);
    ASSERT_TRUE(repo_->Delete({}, 20));
    EXPECT_EQ(count(20), 0);
    EXPECT_EQ(count(10), 1);
}

TEST_F(AdminRepositoryTest, GetUserRoleByStoredText) {
    struct Case {
        std::string stored;  // empty: no row
        std::string want;
    };
    // Role texts match exactly: a capital letter or a trailing space is enough to fall back to
    // "user".
    const std::vector<Case> cases = {
        {"admin", "admin"}, {"operator", "operator"}, {"Admin", "user"}, {"OPERATOR", "user"},
        {"admin ", "user"}, {"user", "user"},         {"", "user"},      {"superuser", "user"},
    };
    std::int64_t id = 100;
    for (const auto& tc : cases) {
        // Each case inserts a row under its own id, 101 to 108; a lookup with no row at all is the
        // separate check of 999.
        ++id;
        ASSERT_TRUE(db_->Exec({}, "INSERT INTO admins (telegram_id, role) VALUES ($1, $2)", id, tc.stored));
        auto role = repo_->GetUserRole({}, id);
        ASSERT_TRUE(role) << role.error().message;
        EXPECT_EQ(*role, tc.want) << '"' << tc.stored << '"';
    }
    auto none = repo_->GetUserRole({}, 999);
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_EQ(*none, "user");
}

TEST_F(AdminRepositoryTest, LookupsIgnoreTheContextTransaction) {
    auto tx = db_->Begin({});
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec({}, "INSERT INTO admins (telegram_id, role) VALUES (50, 'admin')"));
    auto ctx = repository::WithTx({}, *tx);
    // The row is uncommitted and the lookup runs outside the transaction in ctx, so it finds
    // nobody and answers "user" although the pending row says admin.
    auto role = repo_->GetUserRole(ctx, 50);
    ASSERT_TRUE(role);
    EXPECT_EQ(*role, "user");
    auto a = repo_->GetByTelegramID(ctx, 50);
    ASSERT_TRUE(a);
    EXPECT_FALSE(*a);
    ASSERT_TRUE((*tx)->Rollback({}));
}

TEST(AdminRepositoryFailure, DatabaseErrorsAreReturned) {
    std::string url;
    auto db = testsupport::FreshPool(&url);
    ASSERT_TRUE(db);
    auto repo = repository::NewAdminRepository(db);
    // The pool is made while the database still exists and loses it here, so each call below meets
    // a real database failure.
    testsupport::DropDatabase(url);
    EXPECT_FALSE(repo->GetUserRole({}, 10));  // not "user": the error itself
    EXPECT_FALSE(repo->GetByTelegramID({}, 10));
    models::Admin a;
    a.TelegramID = 1;
    a.Role = "operator";
    EXPECT_FALSE(repo->Create({}, a));
    EXPECT_FALSE(repo->Delete({}, 1));
}

}  // namespace
