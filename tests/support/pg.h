// Real PostgreSQL and Redis for tests. The test script exports
// TEST_DATABASE_URL (a maintenance database on a throwaway cluster, where
// tests may create databases) and TEST_REDIS_URL.
#pragma once

#include <string>

namespace testsupport {

// The URL of the maintenance database; fails the current test when unset.
std::string AdminDatabaseURL();
// A new, empty database with db/schema.sql applied; returns its URL.
std::string FreshDatabase();
// Runs SQL (several statements allowed) on the database at `url`; throws on failure.
void ExecSQL(const std::string& url, const std::string& sql);
// The first column of the first row as text ("" when no row); throws on failure.
std::string QueryText(const std::string& url, const std::string& sql);
// The Redis URL; fails the current test when unset.
std::string RedisURL();
// The source tree (for db/schema.sql and the like).
std::string SourceDir();

}  // namespace testsupport
