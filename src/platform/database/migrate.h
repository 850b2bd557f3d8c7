// Versioned schema migrations: numbered SQL scripts applied in order, each
// in its own transaction, recorded in the table schema_migrations. Every
// migration's transaction first takes a transaction-level advisory lock and
// then reads what is applied, so any number of processes may migrate one
// database at once (the others wait, then find the work done), also through
// a pooler in transaction mode. Runs on a connection of its own and blocks
// the calling thread: for start-up and the command line, never a request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace database {

struct Migration {
    std::int64_t version = 0;  // from the file name's leading number: 0001_initial.sql is 1
    std::string name;          // the rest of the file name: "initial"
    // The script; several statements allowed, but no transaction control
    // and nothing that cannot run in a transaction (CREATE INDEX CONCURRENTLY).
    std::string_view sql;
};

// The version and name of a file named "<digits>_<name>.sql"; nullopt for
// any other name.
std::optional<Migration> ParseMigrationName(std::string_view fileName);

struct MigrateOptions {
    int connectTimeoutSeconds = 0;  // libpq connect_timeout; 0: none
    // Called with one line per migration applied (and nothing else).
    std::function<void(const std::string&)> log;
};

struct MigrateReport {
    std::vector<std::int64_t> applied;  // versions this run applied, in order
    std::int64_t current = 0;           // the highest version applied afterwards
};

// Applies the migrations (in any order given; they run by version) that
// schema_migrations does not list. Fails on duplicate versions and on a
// failing script (its transaction is rolled back; those before it stay
// applied). Versions the database lists beyond those given (a newer build
// migrated it) are left alone: migrations only add, so an older build
// still runs on the newer schema. Error texts have the connection string's
// secrets masked.
base::Result<MigrateReport> Migrate(const std::string& connString, std::vector<Migration> migrations,
                                    const MigrateOptions& opts = {});

// The versions schema_migrations lists, ascending (empty when the table is
// missing).
base::Result<std::vector<std::int64_t>> AppliedMigrations(const std::string& connString,
                                                          const MigrateOptions& opts = {});

}  // namespace database
