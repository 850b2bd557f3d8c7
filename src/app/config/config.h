// Configuration from environment variables, optionally completed from a
// ".env" file in the working directory that never overrides the environment.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace config {

struct Config {
    std::string Port;         // PORT, default "8080"
    std::string DatabaseURL;  // DATABASE_URL, required
    std::string RedisURL;     // REDIS_URL, required
    std::string SecretKey;    // SECRET_KEY, required
    std::string BotToken;     // BOT_TOKEN, required
};

// Parses dotenv text into (key, value) pairs in file order (a key may occur
// more than once; the later one wins when applied). Syntax:
//   [export ]KEY(=|:)VALUE     KEY of letters, digits, '_' and '.'
//   'single quoted'            taken literally
//   "double quoted"            backslash escapes expanded (\n \t \r \" \\ ...)
//   unquoted                   up to the end of the line or a '#' preceded by
//                              white space, trimmed
// Blank lines and lines starting with '#' are skipped; CRLF line ends are
// accepted. Any malformed line fails the whole text.
core::Result<std::vector<std::pair<std::string, std::string>>> ParseDotenv(std::string_view text);

// Reads ".env" in the working directory if it can be read and parses (a
// malformed or unreadable file contributes nothing), adds its variables that
// are not already in the environment, then fills Config from the
// environment. Fails with "required key NAME missing value" for the first
// missing required variable (DATABASE_URL, REDIS_URL, SECRET_KEY, BOT_TOKEN).
core::Result<Config> Load();

}  // namespace config
