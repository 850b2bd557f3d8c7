// The server's commands besides serving: `migrate` (bring the schema
// forward) and `admin add|remove|list` (the staff, from the command line, so
// that a new game can get its first admin). They read DATABASE_URL as the
// server does (the environment, then .env), talk to PostgreSQL alone and
// block: they run before any I/O thread exists.
#pragma once

#include <optional>

#include "app/config/config.h"
#include "platform/base/error.h"

namespace cli {

// Runs the command argv[1] names and gives the exit status (0 done, 1 the
// database failed or refused, 2 a bad command line); nullopt when argv[1]
// names no command (the server then goes on with its own arguments).
std::optional<int> Run(int argc, char** argv);

// MIGRATE_ON_START: applies the missing migrations before the server
// connects, logging each one. Does nothing when the setting is off.
base::Result<void> MigrateOnStart(const config::Config& cfg);

}  // namespace cli
