// The schema's migrations: built in as the files of db/migrations, they
// build from nothing what db/schema.sql builds, and bring a database made
// from the first schema forward without losing a row.
#include <gtest/gtest.h>

#include "app/repository/migrations.h"
#include "platform/database/migrate.h"
#include "support/db.h"

namespace {

using testsupport::ExecSQL;
using testsupport::QueryText;

// Every table's columns, index, constraint, trigger and function of the
// public schema, one line each, sorted (the migrations' own record left out).
std::string catalog(const std::string& url) {
    return QueryText(url, R"sql(
SELECT string_agg(x, E'\n' ORDER BY x) FROM (
  SELECT 'column ' || table_name || '.' || column_name || ' ' || data_type || ' null=' || is_nullable ||
         ' default=' || coalesce(column_default, '')
    FROM information_schema.columns WHERE table_schema = 'public' AND table_name <> 'schema_migrations'
  UNION ALL
  SELECT 'index ' || indexdef FROM pg_indexes WHERE schemaname = 'public' AND tablename <> 'schema_migrations'
  UNION ALL
  SELECT 'constraint ' || conrelid::regclass::text || ' ' || conname || ' ' || pg_get_constraintdef(oid)
    FROM pg_constraint WHERE connamespace = 'public'::regnamespace AND conrelid::regclass::text <> 'schema_migrations'
  UNION ALL
  SELECT 'trigger ' || pg_get_triggerdef(oid) FROM pg_trigger WHERE NOT tgisinternal
  UNION ALL
  SELECT 'function ' || proname || ' ' || md5(prosrc) FROM pg_proc WHERE pronamespace = 'public'::regnamespace
  UNION ALL
  SELECT 'sequence ' || sequence_name || ' ' || data_type FROM information_schema.sequences
    WHERE sequence_schema = 'public'
) s(x))sql");
}

base::Result<database::MigrateReport> migrate(const std::string& url) {
    return database::Migrate(url, repository::Migrations());
}

TEST(Migrations, BuiltInAreTheFilesOfTheSourceTree) {
    auto files = testsupport::ReadMigrations();
    auto built = repository::Migrations();
    ASSERT_EQ(built.size(), files.migrations.size());
    ASSERT_GE(built.size(), 2u);
    for (std::size_t i = 0; i < built.size(); ++i) {
        SCOPED_TRACE(built[i].name);
        EXPECT_EQ(built[i].version, static_cast<std::int64_t>(i + 1));  // numbered without gaps
        EXPECT_EQ(built[i].version, files.migrations[i].version);
        EXPECT_EQ(built[i].name, files.migrations[i].name);
        EXPECT_EQ(built[i].sql, files.migrations[i].sql);
    }
}

TEST(Migrations, FromNothingTheyBuildWhatSchemaSqlBuilds) {
    const std::string fromSchema = testsupport::EmptyDatabase();
    ExecSQL(fromSchema, testsupport::ReadSourceFile("db/schema.sql"));
    const std::string migrated = testsupport::EmptyDatabase();
    auto r = migrate(migrated);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->applied.size(), repository::Migrations().size());

    const std::string want = catalog(fromSchema);
    // The catalog sees every kind of object.
    for (const char* seen :
         {"column stars_ledger.balance_after", "index CREATE UNIQUE INDEX qr_redemptions_pkey",
          "constraint qr_codes qr_codes_batch_id_fkey", "trigger CREATE TRIGGER users_open_stars_ledger",
          "function stars_ledger_open", "sequence qr_batches_id_seq"})
        EXPECT_NE(want.find(seen), std::string::npos) << seen;
    EXPECT_EQ(catalog(migrated), want);
}

// A database made from the first schema (db/schema.sql before the stars
// ledger), with players and their balances: migrated, it keeps every row,
// its balances open the ledger, and it matches db/schema.sql.
TEST(Migrations, BringADatabaseOfTheFirstSchemaForward) {
    const std::string url = testsupport::EmptyDatabase();
    ExecSQL(url, std::string(repository::Migrations().front().sql));
    ExecSQL(url,
            "INSERT INTO users (telegram_id, username, stars_balance) VALUES (1, 'a', 150), (2, 'b', 0), (3, 'c', -5);"
            "INSERT INTO admins (telegram_id, role) VALUES (9, 'admin');"
            "INSERT INTO purchases (user_id, reward_id, stars_spent, status) VALUES (1, 1, 10, 'pending');"
            "INSERT INTO qr_scans (user_id, type, value, source) VALUES (1, 'shop', 'x', 'in_app')");
    auto r = migrate(url);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->current, static_cast<std::int64_t>(repository::Migrations().size()));

    EXPECT_EQ(QueryText(url,
                        "SELECT string_agg(telegram_id || ':' || stars_balance, ',' ORDER BY telegram_id) "
                        "FROM users"),
              "1:150,2:0,3:-5");
    EXPECT_EQ(QueryText(url, "SELECT count(*) FROM admins") + QueryText(url, "SELECT count(*) FROM purchases") +
                  QueryText(url, "SELECT count(*) FROM qr_scans"),
              "111");
    // One opening entry per balance that is not 0.
    EXPECT_EQ(QueryText(url,
                        "SELECT string_agg(user_id || ':' || amount || ':' || balance_after || ':' || kind, ',' "
                        "ORDER BY user_id) FROM stars_ledger"),
              "1:150:150:opening,3:-5:-5:opening");

    const std::string fresh = testsupport::EmptyDatabase();
    ExecSQL(fresh, testsupport::ReadSourceFile("db/schema.sql"));
    EXPECT_EQ(catalog(url), catalog(fresh));

    // Migrating again changes nothing, the ledger included.
    auto again = migrate(url);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(again->applied.empty());
    EXPECT_EQ(QueryText(url, "SELECT count(*) FROM stars_ledger"), "2");
}

// A database made from today's whole db/schema.sql by hand, already in
// use: the migrations find everything in place and only record themselves.
TEST(Migrations, RecogniseADatabaseMadeFromSchemaSql) {
    const std::string url = testsupport::EmptyDatabase();
    ExecSQL(url, testsupport::ReadSourceFile("db/schema.sql"));
    ExecSQL(url, "INSERT INTO users (telegram_id, stars_balance) VALUES (1, 40)");
    const std::string before = catalog(url);
    auto r = migrate(url);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->applied.size(), repository::Migrations().size());
    EXPECT_EQ(catalog(url), before);
    // The row made after the schema opened its ledger itself; no second opening.
    EXPECT_EQ(QueryText(url, "SELECT string_agg(amount::text, ',') FROM stars_ledger WHERE user_id = 1"), "40");
}

}  // namespace
