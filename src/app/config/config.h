// Configuration from environment variables, optionally completed from a
// ".env" file in the working directory that never overrides the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <cstddef>
#include <vector>

#include "platform/base/error.h"

namespace config {

struct Config {
    std::string Port;         // PORT, default "8080"
    std::string DatabaseURL;  // DATABASE_URL, required
    std::string RedisURL;     // REDIS_URL, required
    std::string SecretKey;    // SECRET_KEY, required
    std::string BotToken;     // BOT_TOKEN, required

    // Optional operating settings; the defaults are the behaviour without them.
    // Durations in seconds.
    std::string Host = "0.0.0.0";                  // HOST: address to listen on (IPv4 or IPv6 literal)
    std::string MetricsAddr;                       // METRICS_ADDR: host:port of the metrics listener; empty: none
    std::string APIDocHost = "localhost:8080";     // API_DOC_HOST: "host" of the served API description
    long long InitDataMaxAge = 300;                // INIT_DATA_MAX_AGE
    long long ShutdownTimeout = 20;                // SHUTDOWN_TIMEOUT
    long long ShutdownDelay = 0;                   // SHUTDOWN_DELAY: serving on after SIGTERM with /readyz 503
    long long HTTPHeaderTimeout = 60;              // HTTP_HEADER_TIMEOUT
    long long HTTPBodyTimeout = 60;                // HTTP_BODY_TIMEOUT
    long long HTTPWriteTimeout = 60;               // HTTP_WRITE_TIMEOUT
    long long HTTPIdleTimeout = 300;               // HTTP_IDLE_TIMEOUT
    long long HTTPMaxBodyBytes = 4 * 1024 * 1024;  // HTTP_MAX_BODY_BYTES
    long long HTTPMaxHeaderBytes = 4096;           // HTTP_MAX_HEADER_BYTES
    long long HTTPBodyBudgetBytes = 0;             // HTTP_BODY_BUDGET_BYTES, 0: a quarter of the memory
    long long HTTPMaxConnsPerIP = 0;               // HTTP_MAX_CONNECTIONS_PER_IP, 0: none
    long long DBConnectTimeout = 10;               // DB_CONNECT_TIMEOUT
    long long DBStatementTimeout = 0;              // DB_STATEMENT_TIMEOUT, 0: none
    long long DBPoolMax = DefaultDBPoolMax();      // DB_POOL_MAX: PostgreSQL connections of the whole process
    long long DBConnsPerThread = 0;                // DB_CONNS_PER_THREAD, 0: derived from DB_POOL_MAX
    std::string DBPooler = "none";                 // DB_POOLER: none, session or transaction
    long long DBIdleTimeout = 0;                   // DB_IDLE_TIMEOUT, 0: idle connections are kept
    long long IOThreads = 0;                       // IO_THREADS, 0: the CPUs the process may use
    long long RedisTimeout = 5;                    // REDIS_TIMEOUT
    long long RedisWaitReplicas = 0;               // REDIS_WAIT_REPLICAS, 0: none
    long long QRMaxRewardStars = 1000000;          // QR_MAX_REWARD_STARS

    // Game settings, all off unless set (1/true/yes/on or 0/false/no/off).
    bool AutoCreateUsers = false;      // AUTO_CREATE_USERS: first request of an unknown account creates its row
    bool HideCorrectAnswers = false;   // HIDE_CORRECT_ANSWERS: players never receive "is_correct"
    bool PlayableQuizzesOnly = false;  // PLAYABLE_QUIZZES_ONLY: inactive quizzes are not found by players
    bool MigrateOnStart = false;       // MIGRATE_ON_START: apply missing schema migrations before serving
    // QR_LINK_TEMPLATE: the text QR codes carry, "{token}" (exactly once)
    // standing for the token; empty: the bare token.
    std::string QRLinkTemplate;
    // REDIS_SENTINELS: host:port of the Sentinels (comma-separated), empty:
    // REDIS_URL names the server; REDIS_SENTINEL_MASTER: the master's name.
    std::string RedisSentinels;
    std::string RedisSentinelMaster;
    // LOG_REFUSALS: how the process log writes a service's refusals (not
    // enough stars, cooldown, not found...): "error" as the failures' line
    // "ERROR: Failed to ...", "info" as "INFO: Refused to ...", "off" not at all.
    std::string LogRefusals = "error";

    // max(16, 4 x the CPUs the process may use).
    static long long DefaultDBPoolMax();
    // IO_THREADS, or the CPUs the process may use when it is 0.
    int EffectiveIOThreads() const;
};

// The entries of a comma-separated list of host:port ("[v6]:port" too);
// fails with a message naming the first entry that is not one.
base::Result<std::vector<std::string>> ParseAddressList(std::string_view text);

// One variable Load reads: its name, its default as shown to operators
// ("" when required or empty by default) and what it sets.
struct Setting {
    std::string_view name;
    std::string defaultText;
    std::string_view meaning;
};
// "1", "true", "yes", "on" -> true; "0", "false", "no", "off" -> false
// (letter case ignored); anything else nullopt.
std::optional<bool> ParseFlag(std::string_view text);

// Every variable, in the order Load reads them.
std::vector<Setting> Settings();

// The text of `server --help`: usage, then every variable with its default.
std::string HelpText(std::string_view program);

// The command line: --help (or -h) prints HelpText, --version prints
// "quiz-server <version>", both to standard output with exit status 0;
// anything else is refused on standard error with status 2. nullopt when
// there are no arguments: the process goes on to serve.
std::optional<int> CommandLine(int argc, char** argv, std::string_view version);

// Reads ".env" in the working directory if it can be read and parses (a
// malformed or unreadable file contributes nothing), adds its variables that
// are not already in the environment, then fills Config from the
// environment. Fails with "required key NAME missing value" for the first
// missing required variable (DATABASE_URL, REDIS_URL, SECRET_KEY, BOT_TOKEN),
// "BOT_TOKEN must not be empty", "PORT must be a port number (1-65535)", or
// "NAME must be ..." for an optional setting that is present but malformed
// (a game setting that is not a flag, a QR_LINK_TEMPLATE without exactly one
// "{token}", REDIS_SENTINELS that is not a host:port list or lacks its
// REDIS_SENTINEL_MASTER, and the other way round, a DB_POOLER other than
// none, session or transaction, a LOG_REFUSALS other than error, info or
// off).
base::Result<Config> Load();

// What the command-line tools (migrate, admin) read: DATABASE_URL and
// DB_CONNECT_TIMEOUT, from the environment and then ".env" as Load does.
struct DatabaseSettings {
    std::string URL;
    long long ConnectTimeout = 10;
};
base::Result<DatabaseSettings> LoadDatabase();

}  // namespace config
