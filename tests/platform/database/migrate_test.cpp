// The migration runner on real PostgreSQL: order, records, failures, and
// several migrating at once.
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "platform/database/migrate.h"
#include "support/db.h"

namespace {

using database::Migration;
using testsupport::QueryText;

Migration make(std::int64_t version, std::string name, std::string_view sql) {
    return Migration{version, std::move(name), sql};
}

TEST(MigrationName, ParsesNumberAndName) {
    struct Case {
        const char* file;
        std::int64_t version;  // 0: refused
        const char* name;
    };
    const Case cases[] = {
        {"0001_initial.sql", 1, "initial"},
        {"0042_stars_ledger.sql", 42, "stars_ledger"},
        {"7_x.sql", 7, "x"},
        {"0001_initial.txt", 0, ""},
        {"initial.sql", 0, ""},
        {"_initial.sql", 0, ""},
        {"0001_.sql", 0, ""},
        {"00a1_x.sql", 0, ""},
        {"0000_zero.sql", 0, ""},
        {"-1_x.sql", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto m = database::ParseMigrationName(c.file);
        if (c.version == 0) {
            EXPECT_FALSE(m);
            continue;
        }
        ASSERT_TRUE(m);
        EXPECT_EQ(m->version, c.version);
        EXPECT_EQ(m->name, c.name);
    }
}

TEST(Migrate, AppliesTheMissingOnesInOrderAndRecordsThem) {
    const std::string url = testsupport::EmptyDatabase();
    // Given out of order: they run by version (2 needs 1's table).
    std::vector<Migration> ms = {make(2, "two", "INSERT INTO t VALUES (2)"),
                                 make(1, "one", "CREATE TABLE t (v int); INSERT INTO t VALUES (1)")};
    std::vector<std::string> lines;
    database::MigrateOptions opts;
    opts.log = [&](const std::string& l) { lines.push_back(l); };
    auto r = database::Migrate(url, ms, opts);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->applied, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(r->current, 2);
    EXPECT_EQ(lines, (std::vector<std::string>{"Applied migration 0001_one", "Applied migration 0002_two"}));
    EXPECT_EQ(QueryText(url, "SELECT string_agg(v::text, ',' ORDER BY v) FROM t"), "1,2");
    EXPECT_EQ(QueryText(url, "SELECT string_agg(version || ':' || name, ',' ORDER BY version) FROM schema_migrations"),
              "1:one,2:two");

    // Again: nothing to do. A third one is applied alone.
    auto again = database::Migrate(url, ms);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(again->applied.empty());
    ms.push_back(make(3, "three", "INSERT INTO t VALUES (3)"));
    auto third = database::Migrate(url, ms);
    ASSERT_TRUE(third) << third.error().message;
    EXPECT_EQ(third->applied, (std::vector<std::int64_t>{3}));
    EXPECT_EQ(QueryText(url, "SELECT count(*) FROM t"), "3");

    // An older build (knowing only 1 and 2) leaves the newer version alone.
    auto older = database::Migrate(url, {ms[0], ms[1]});
    ASSERT_TRUE(older) << older.error().message;
    EXPECT_TRUE(older->applied.empty());
    EXPECT_EQ(older->current, 3);
    auto listed = database::AppliedMigrations(url);
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, (std::vector<std::int64_t>{1, 2, 3}));
}

TEST(Migrate, AFailingScriptIsRolledBackAndStopsTheRun) {
    const std::string url = testsupport::EmptyDatabase();
    std::vector<Migration> ms = {make(1, "one", "CREATE TABLE t (v int)"),
                                 make(2, "broken", "INSERT INTO t VALUES (2); INSERT INTO missing VALUES (1)"),
                                 make(3, "three", "INSERT INTO t VALUES (3)")};
    auto r = database::Migrate(url, ms);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("migration 0002_broken: ERROR: relation \"missing\" does not exist"))
        << r.error().message;
    EXPECT_EQ(QueryText(url, "SELECT count(*) FROM t"), "0");  // 2's first statement went with it
    EXPECT_EQ(QueryText(url, "SELECT string_agg(version::text, ',') FROM schema_migrations"), "1");

    auto listed = database::AppliedMigrations(testsupport::EmptyDatabase());
    ASSERT_TRUE(listed) << listed.error().message;  // no table yet: nothing applied
    EXPECT_TRUE(listed->empty());

    auto dup = database::Migrate(url, {make(1, "a", "SELECT 1"), make(1, "b", "SELECT 1")});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "two migrations with version 1");
}

TEST(Migrate, UnreachableDatabaseFails) {
    auto r = database::Migrate("postgres://nobody:secret-pw@127.0.0.1:1/x?connect_timeout=2", {make(1, "a", "")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.find("secret-pw"), std::string::npos) << r.error().message;
}

// Runners started together on one database: each migration is applied
// once, the others wait on the lock and find it done; all succeed.
TEST(Migrate, SeveralAtOnceApplyEachMigrationOnce) {
    const std::string url = testsupport::EmptyDatabase();
    // Slow enough that the runners overlap; the counter shows any second run.
    const std::vector<Migration> ms = {
        make(1, "one", "CREATE TABLE runs (v int); SELECT pg_sleep(0.3); INSERT INTO runs VALUES (1)"),
        make(2, "two", "SELECT pg_sleep(0.3); INSERT INTO runs VALUES (2)"),
    };
    constexpr int kRunners = 6;
    std::latch start(kRunners);
    std::vector<std::string> errors(kRunners);
    std::vector<std::size_t> applied(kRunners);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRunners; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            auto r = database::Migrate(url, ms);
            if (r) applied[i] = r->applied.size();
            else errors[i] = r.error().message;
        });
    for (auto& t : threads) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    std::size_t total = 0;
    for (auto n : applied) total += n;
    EXPECT_EQ(total, 2u);
    EXPECT_EQ(QueryText(url, "SELECT string_agg(v::text, ',' ORDER BY v) FROM runs"), "1,2");
    EXPECT_EQ(QueryText(url, "SELECT count(*) FROM schema_migrations"), "2");
}

}  // namespace
