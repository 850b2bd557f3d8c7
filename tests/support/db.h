// Real PostgreSQL and Redis for tests. The test script exports
// TEST_DATABASE_URL (a maintenance database on a throwaway cluster, where
// tests may create databases) and TEST_REDIS_URL. Every test that needs a
// database makes its own with FreshDatabase; the SQL helpers arrange and
// inspect rows behind the code under test.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/database/database.h"
#include "platform/database/migrate.h"

namespace testsupport {

// The URL of the maintenance database; fails the current test when unset.
std::string AdminDatabaseURL();
// The Redis URL; fails the current test when unset.
std::string RedisURL();
// The source tree (for db/schema.sql and the like).
std::string SourceDir();

// A new database brought to the current schema by the migrations of
// db/migrations, made through the maintenance database at `adminURL`;
// returns its URL.
std::string FreshDatabase(const std::string& adminURL);
std::string FreshDatabase();
// The migrations of db/migrations as read from the source tree (the
// migrations' texts point into `texts`).
struct MigrationScripts {
    std::vector<std::string> texts;
    std::vector<database::Migration> migrations;
};
MigrationScripts ReadMigrations();
// A new database with nothing in it; returns its URL.
std::string EmptyDatabase();
// A file of the source tree (db/schema.sql and the like) as text.
std::string ReadSourceFile(const std::string& relative);

// A pool on a fresh database; `url` receives its URL. Null (with a test
// failure) when the pool cannot be made.
std::shared_ptr<database::Pool> FreshPool(std::string* url = nullptr);
// Drops the database behind `url`, closing its connections, so that a pool
// on it can no longer reach it.
void DropDatabase(const std::string& url);

// On a fresh connection to `url`: runs SQL (several statements allowed);
// throws on failure.
void ExecSQL(const std::string& url, const std::string& sql);
// On a fresh connection to `url`: the first column of the first row as text
// ("" when no row); throws on failure.
std::string QueryText(const std::string& url, const std::string& sql);

// Through a pool: one statement; throws on failure.
void Exec(database::Pool& db, const std::string& sql);
// One value of a one-row, one-column query as text ("" for NULL or no row);
// throws on failure.
std::string Scalar(database::Pool& db, const std::string& sql);
// Scalar read as an integer.
std::int64_t Int(database::Pool& db, const std::string& sql);

}  // namespace testsupport
