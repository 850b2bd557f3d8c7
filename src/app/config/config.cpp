/*
 * Builds the process's settings from environment variables, with ".env" filling the gaps, and
 * describes them for the help text. The tables kTexts, kNumbers and kFlags tie a variable's name
 * to a Config field; Load walks them to read values and Settings walks them to list defaults, so
 * one row serves both. Optional defaults live in Config's own initializers, and an absent variable
 * leaves them alone. Load merges ".env" before it reads anything, stops at the first bad value and
 * checks the texts with rules of their own last. LoadDatabase takes a shorter path that needs only
 * the database variables.
 */
#include "app/config/config.h"

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <algorithm>
#include <set>

#include "platform/base/cpus.h"
#include "platform/base/text.h"
#include "platform/dotenv/dotenv.h"
#include "platform/base/log.h"
#include "platform/qrcode/qrcode.h"

namespace config {

namespace {

// Appends the whole file to out. After a read error out may hold the part read so far, so its
// content counts only when the result is true.
bool readFile(const char* path, std::string& out) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[8192];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal can interrupt the call before data arrives; reading again loses nothing.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok;
}

// Adds the variables of ".env" that are not already in the environment.
// A missing, unreadable or malformed file changes nothing.
void applyDotenv() {
    std::string text;
    if (!readFile(".env", text)) return;
    auto vars = dotenv::Parse(text);
    if (!vars) return;
    // Decide presence before applying, so that a key repeated in the file
    // takes its last value while the environment still always wins.
    std::set<std::string> fromFile;
    // With A=1 and then A=2 in the file and A unset outside, A enters the set once and ends as 2.
    // If A is set outside, it never enters the set and both lines are ignored. Testing getenv
    // while applying would mix the two cases up, as the first line would make A look like part of
    // the environment.
    for (const auto& [k, v] : *vars)
        if (fromFile.contains(k) || std::getenv(k.c_str()) == nullptr) fromFile.insert(k);
    // The last argument of setenv allows overwriting, which a repeated key needs. The call changes
    // state of the whole process that getenv in another thread may be reading, so loading belongs
    // before threads are started.
    for (const auto& [k, v] : *vars)
        if (fromFile.contains(k)) ::setenv(k.c_str(), v.c_str(), 1);
}

}  // namespace

// The floor of 16 holds up to 4 CPUs; 8 CPUs give 32. It initialises a Config field, so the
// default that the help text shows depends on the machine it runs on.
long long Config::DefaultDBPoolMax() {
    long long cpus = base::UsableCpus();
    return std::max(16LL, 4 * cpus);
}

// The value 0 is resolved here and not in Load, so the field itself keeps 0 and a reader who needs
// the real number of threads must call this.
int Config::EffectiveIOThreads() const { return IOThreads > 0 ? static_cast<int>(IOThreads) : base::UsableCpus(); }

namespace {

// The optional operating settings after the five texts.
struct TextSetting {
    const char* name;
    // A pointer to member: cfg.*t.field is the string this row sets in a given Config. The row
    // carries no default; Settings takes it from a fresh Config.
    std::string Config::*field;
    const char* meaning;
};
// Load copies these texts as they are. Rules about their content stand as separate checks near its
// end, so a new row that needs one must get it there.
constexpr TextSetting kTexts[] = {
    {"HOST", &Config::Host, "address to listen on; an IPv4 or IPv6 literal"},
    {"METRICS_ADDR", &Config::MetricsAddr, "host:port of the Prometheus metrics listener; empty: none"},
    {"API_DOC_HOST", &Config::APIDocHost, "\"host\" written into the served API description"},
    {"QR_LINK_TEMPLATE", &Config::QRLinkTemplate,
     "text QR codes carry, {token} (once) standing for the token; empty: the bare token"},
    {"REDIS_SENTINELS", &Config::RedisSentinels,
     "comma-separated host:port of Redis Sentinels that name the master; empty: REDIS_URL names the server"},
    {"REDIS_SENTINEL_MASTER", &Config::RedisSentinelMaster,
     "the master's name at the Sentinels (with REDIS_SENTINELS; REDIS_URL then gives password, database, TLS)"},
    {"DB_POOLER", &Config::DBPooler,
     "what DATABASE_URL reaches: none (PostgreSQL itself), session or transaction (a pooler such as PgBouncer "
     "in that pool mode)"},
    {"LOG_REFUSALS", &Config::LogRefusals, "process-log line of a refused request: error (as a failure), info or off"},
};

// Game settings: on or off.
struct FlagSetting {
    const char* name;
    bool Config::*field;
    const char* meaning;
};
// A row is enough to add a flag: parsing, its error message and its help line follow from the
// table. The default is whatever the Config field is initialised to.
constexpr FlagSetting kFlags[] = {
    {"AUTO_CREATE_USERS", &Config::AutoCreateUsers, "first request of an account without a users row creates it"},
    {"HIDE_CORRECT_ANSWERS", &Config::HideCorrectAnswers, "callers who are not staff never receive is_correct"},
    {"PLAYABLE_QUIZZES_ONLY", &Config::PlayableQuizzesOnly,
     "inactive quizzes are not found by callers who are not staff, and cannot be submitted"},
    {"MIGRATE_ON_START", &Config::MigrateOnStart,
     "apply the schema migrations the database lacks before serving (as `migrate` does)"},
};

// One row gives the accepted range, the words of the error message and the help line. Both bounds
// are inclusive.
struct NumberSetting {
    const char* name;
    long long Config::*field;
    long long min;  // 0 where 0 means none
    long long max;
    const char* unit;  // "seconds", "bytes", "connections"
    const char* meaning;
    // Appears only in the error message built by numberRule, and only when min is 0; the help line
    // says it in meaning instead.
    const char* zero = "none";  // what 0 stands for, where it is allowed
};
// Small enough for an int, which code that passes a timeout on as an int relies on.
constexpr long long kMaxSeconds = 100'000'000;
constexpr NumberSetting kNumbers[] = {
    {"INIT_DATA_MAX_AGE", &Config::InitDataMaxAge, 1, kMaxSeconds, "seconds", "longest accepted age of init data"},
    {"SHUTDOWN_TIMEOUT", &Config::ShutdownTimeout, 1, kMaxSeconds, "seconds",
     "on SIGTERM/SIGINT, longest wait for requests in flight"},
    {"SHUTDOWN_DELAY", &Config::ShutdownDelay, 0, kMaxSeconds, "seconds",
     "on SIGTERM/SIGINT, keep accepting and serving this long with /readyz 503 and Connection: close, "
     "then drain; 0: none"},
    {"HTTP_HEADER_TIMEOUT", &Config::HTTPHeaderTimeout, 1, kMaxSeconds, "seconds",
     "request line and headers must arrive within this"},
    {"HTTP_BODY_TIMEOUT", &Config::HTTPBodyTimeout, 1, kMaxSeconds, "seconds",
     "the whole body must arrive within this after the headers"},
    {"HTTP_WRITE_TIMEOUT", &Config::HTTPWriteTimeout, 1, kMaxSeconds, "seconds",
     "an answer the client does not read within this closes the connection"},
    {"HTTP_IDLE_TIMEOUT", &Config::HTTPIdleTimeout, 1, kMaxSeconds, "seconds",
     "an idle keep-alive connection is closed after this"},
    {"HTTP_MAX_BODY_BYTES", &Config::HTTPMaxBodyBytes, 1, 1LL << 40, "bytes", "larger bodies get 413"},
    {"HTTP_MAX_HEADER_BYTES", &Config::HTTPMaxHeaderBytes, 1, 1LL << 30, "bytes",
     "request line and headers together; larger get 431"},
    {"HTTP_BODY_BUDGET_BYTES", &Config::HTTPBodyBudgetBytes, 0, 1LL << 50, "bytes",
     "request-body bytes held at once by the process; a body beyond it waits briefly, then gets 503; "
     "0: a quarter of the memory the process may use (cgroup limit or RAM), at least 64 MiB",
     "a quarter of the memory the process may use (cgroup limit or RAM), at least 64 MiB"},
    {"HTTP_MAX_CONNECTIONS_PER_IP", &Config::HTTPMaxConnsPerIP, 0, 1'000'000, "connections",
     "client connections open at once from one address (for servers without a proxy in front); 0: no cap"},
    {"DB_CONNECT_TIMEOUT", &Config::DBConnectTimeout, 1, kMaxSeconds, "seconds",
     "every new PostgreSQL connection gives up after this"},
    {"DB_STATEMENT_TIMEOUT", &Config::DBStatementTimeout, 0, kMaxSeconds, "seconds",
     "PostgreSQL statement_timeout; 0: none"},
    {"DB_POOL_MAX", &Config::DBPoolMax, 1, 100'000, "connections",
     "PostgreSQL connections of the whole process at most (every I/O thread's and the worker threads')"},
    {"DB_CONNS_PER_THREAD", &Config::DBConnsPerThread, 0, 10'000, "connections",
     "PostgreSQL connections each I/O thread lends to one request at a time (transactions, writes), besides the "
     "one its reads share; 0: three quarters of DB_POOL_MAX over the I/O threads, less one, at least 1",
     "three quarters of DB_POOL_MAX over the I/O threads, less one, at least 1"},
    {"DB_IDLE_TIMEOUT", &Config::DBIdleTimeout, 0, kMaxSeconds, "seconds",
     "PostgreSQL connections idle this long are closed, all but one; 0: kept", "kept"},
    {"IO_THREADS", &Config::IOThreads, 0, 4096, "threads",
     "threads serving HTTP and the database and Redis calls of requests; 0: the CPUs the process may use "
     "(affinity, cgroup quota)",
     "the CPUs the process may use"},
    {"REDIS_TIMEOUT", &Config::RedisTimeout, 1, kMaxSeconds, "seconds",
     "dialling Redis, and each command's round trip"},
    {"REDIS_WAIT_REPLICAS", &Config::RedisWaitReplicas, 0, 100, "replicas",
     "Redis replicas each QR code write must reach (WAIT) before it counts; 0: none"},
    // A balance is a 32-bit column.
    {"QR_MAX_REWARD_STARS", &Config::QRMaxRewardStars, 1, 2'147'483'647, "stars",
     "most stars a reward QR code may carry when it is issued"},
};

// Digits only (no sign, no blanks), within [min, max].
std::optional<long long> parseNumber(std::string_view s, long long min, long long max) {
    // Eighteen digits stay below 10^18, well inside a long long, so the loop cannot overflow.
    // Leading zeros count towards the length but are otherwise accepted: "0060" is 60. An empty
    // text is refused, so a numeric variable that is present but empty is an error, not a request
    // for the default.
    if (s.empty() || s.size() > 18) return std::nullopt;
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v < min || v > max) return std::nullopt;
    return v;
}

// Words the range as a sentence. DB_POOL_MAX gives "DB_POOL_MAX must be a positive whole number of
// connections, at most 100000"; DB_IDLE_TIMEOUT gives "a whole number of seconds (0: kept)" in the
// middle.
std::string numberRule(const NumberSetting& n) {
    std::string rule = n.min == 0 ? "a whole number of " + std::string(n.unit) + " (0: " + n.zero + ")"
                                  : "a positive whole number of " + std::string(n.unit);
    return std::string(n.name) + " must be " + rule + ", at most " + std::to_string(n.max);
}

}  // namespace

base::Result<std::vector<std::string>> ParseAddressList(std::string_view text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        // Without a further comma the entry runs to the end of the text. at then becomes size + 1,
        // which ends the loop: in "a:1,b:2" it goes 0, 4, 8 against a size of 7.
        auto comma = std::min(text.find(',', at), text.size());
        std::string_view item = text.substr(at, comma - at);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        at = comma + 1;
        // Blank entries are skipped, so "a:1,,b:2," yields two. A text of commas and blanks
        // therefore succeeds with an empty list, and a caller that needs an entry must test for
        // that.
        if (item.empty()) continue;
        // The last colon separates the port, since an IPv6 host has colons of its own. With no
        // colon at all the host stays empty and is refused below.
        auto colon = item.rfind(':');
        std::string_view host = colon == std::string_view::npos ? "" : item.substr(0, colon);
        std::string_view port = colon == std::string_view::npos ? "" : item.substr(colon + 1);
        // Brackets must come in pairs, and a host with colons must have them. "[::1]:80" passes;
        // "::1:80" is refused because nothing shows where the address ends, and "[::1]" because it
        // splits into "[:" and "1]".
        if (host.starts_with('[') != host.ends_with(']') ||
            (host.find(':') != std::string_view::npos && !host.starts_with('[')))
            host = "";
        int n = 0;
        // from_chars accepts neither leading blanks nor a plus sign and stops at the first
        // character that is no digit. Comparing p with the end refuses "80x"; an empty or
        // overflowing port shows up in ec.
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
        if (host.empty() || host == "[]" || ec != std::errc() || p != port.data() + port.size() || n < 1 || n > 65535)
            return base::Fail("not a host:port: " + std::string(item));
        // Kept as written apart from the outer blanks, brackets included.
        out.emplace_back(item);
    }
    return out;
}

// Three outcomes: an empty or unknown text is nullopt and not false, so that Load can refuse a
// misspelt flag instead of silently switching it off.
std::optional<bool> ParseFlag(std::string_view text) {
    for (const char* yes : {"1", "true", "yes", "on"})
        if (base::EqualFoldAscii(text, yes)) return true;
    for (const char* no : {"0", "false", "no", "off"})
        if (base::EqualFoldAscii(text, no)) return false;
    return std::nullopt;
}

std::vector<Setting> Settings() {
    // A Config that has read nothing supplies the optional defaults, so the help cannot drift from
    // what Load starts with. The five entries below are written out by hand: the default of PORT
    // must match the one in Load's kVars.
    Config d;
    std::vector<Setting> out = {
        {"PORT", "8080", "TCP port to listen on"},
        {"DATABASE_URL", "", "PostgreSQL connection string (required)"},
        {"REDIS_URL", "", "redis://, rediss:// or unix:// URL (required)"},
        {"SECRET_KEY", "", "reserved: must be present, its value is not used yet (required)"},
        {"BOT_TOKEN", "", "Telegram bot token, the key of init data (required, not empty)"},
    };
    for (const auto& t : kTexts) out.push_back({t.name, d.*t.field, t.meaning});
    for (const auto& n : kNumbers) out.push_back({n.name, std::to_string(d.*n.field), n.meaning});
    for (const auto& f : kFlags) out.push_back({f.name, d.*f.field ? "on" : "off", f.meaning});
    return out;
}

std::string HelpText(std::string_view program) {
    std::string out = "Usage: " + std::string(program) + " [--help | --version]\n";
    out += "       " + std::string(program) + " migrate\n";
    out += "       " + std::string(program) + " admin add <telegram id> [--role admin|operator]\n";
    out += "       " + std::string(program) + " admin remove <telegram id>\n";
    out += "       " + std::string(program) + " admin list\n\n";
    out += "Serves the quiz API. Settings come from environment variables; a .env file\n";
    out += "in the working directory fills in those that are not set. migrate applies the\n";
    out += "schema migrations the database lacks; admin manages the staff; both read\n";
    out += "DATABASE_URL (and DB_CONNECT_TIMEOUT) only.\n\n";
    std::size_t width = 0;
    for (const auto& s : Settings()) width = std::max(width, s.name.size());
    for (const auto& s : Settings()) {
        std::string line = "  " + std::string(s.name);
        // Pads the names so that the meanings line up. The longest name,
        // HTTP_MAX_CONNECTIONS_PER_IP, has 27 characters, so PORT is followed by 25 blanks. width
        // is the maximum over the same list, so the subtraction cannot go below zero.
        line.append(width + 2 - s.name.size(), ' ');
        line += s.meaning;
        if (!s.defaultText.empty()) line += " (default " + s.defaultText + ")";
        out += line + "\n";
    }
    return out;
}

// Knows the options only: "migrate" or "admin" would be refused here as unexpected, so those
// commands must be handled before this is called.
std::optional<int> CommandLine(int argc, char** argv, std::string_view version) {
    // A process can be started with argc 0, in which case argv[0] is null and must not become a
    // string_view.
    std::string_view program = argc > 0 ? argv[0] : "server";
    if (argc <= 1) return std::nullopt;
    std::string_view arg = argv[1];
    if (argc == 2 && (arg == "--help" || arg == "-h")) {
        std::fputs(HelpText(program).c_str(), stdout);
        return 0;
    }
    if (argc == 2 && arg == "--version") {
        std::printf("quiz-server %.*s\n", static_cast<int>(version.size()), version.data());
        return 0;
    }
    // Finds the argument to blame. A known option gets here only with something after it, so
    // argv[2] exists: "--help now" names "now", while "--halp" names itself.
    bool known = arg == "--help" || arg == "-h" || arg == "--version";
    std::fprintf(stderr, "%.*s: unexpected argument \"%s\" (try --help)\n", static_cast<int>(program.size()),
                 program.data(), argv[known ? 2 : 1]);
    return 2;
}

base::Result<DatabaseSettings> LoadDatabase() {
    applyDotenv();
    DatabaseSettings out;
    // Only presence is tested: an empty DATABASE_URL passes here, as it does in Load. The other
    // required variables are not looked at, so migrate and admin work without a bot token.
    const char* url = std::getenv("DATABASE_URL");
    if (url == nullptr) return base::Fail("required key DATABASE_URL missing value");
    out.URL = url;
    if (const char* t = std::getenv("DB_CONNECT_TIMEOUT")) {
        // Borrows the row of Load's table, so both apply the same range and message. The result is
        // dereferenced without a test, so the row must stay in kNumbers under this name.
        const auto& n = *std::find_if(std::begin(kNumbers), std::end(kNumbers), [](const NumberSetting& s) {
            return std::string_view(s.name) == "DB_CONNECT_TIMEOUT";
        });
        auto v = parseNumber(t, n.min, n.max);
        if (!v) return base::Fail(numberRule(n));
        out.ConnectTimeout = *v;
    }
    return out;
}

base::Result<Config> Load() {
    applyDotenv();

    struct Var {
        const char* name;
        const char* def;  // nullptr: required
        std::string Config::*field;
    };
    static constexpr Var kVars[] = {
        {"PORT", "8080", &Config::Port},           {"DATABASE_URL", nullptr, &Config::DatabaseURL},
        {"REDIS_URL", nullptr, &Config::RedisURL}, {"SECRET_KEY", nullptr, &Config::SecretKey},
        {"BOT_TOKEN", nullptr, &Config::BotToken},
    };

    Config cfg;
    // The order of kVars decides which problem is reported first: with a bad PORT and no
    // DATABASE_URL the message is about PORT.
    for (const auto& v : kVars) {
        if (const char* val = std::getenv(v.name)) {
            cfg.*v.field = val;  // present, even when empty
        } else if (v.def != nullptr) {
            cfg.*v.field = v.def;
        } else {
            return base::Fail("required key " + std::string(v.name) + " missing value");
        }
        // The port is a number; an empty bot token is a key everyone knows.
        if (v.field == &Config::Port && !parseNumber(cfg.Port, 1, 65535))
            return base::Fail("PORT must be a port number (1-65535)");
        if (v.field == &Config::BotToken && cfg.BotToken.empty()) return base::Fail("BOT_TOKEN must not be empty");
    }
    for (const auto& t : kTexts)
        if (const char* val = std::getenv(t.name)) cfg.*t.field = val;
    for (const auto& n : kNumbers) {
        const char* val = std::getenv(n.name);
        if (val == nullptr) continue;
        // Unset keeps the default, whereas a malformed or out-of-range value stops the start; no
        // value is clamped.
        auto v = parseNumber(val, n.min, n.max);
        if (!v) return base::Fail(numberRule(n));
        cfg.*n.field = *v;
    }
    for (const auto& f : kFlags) {
        const char* val = std::getenv(f.name);
        if (val == nullptr) continue;
        auto flag = ParseFlag(val);
        if (!flag) return base::Fail(std::string(f.name) + " must be one of 1, true, yes, on, 0, false, no, off");
        cfg.*f.field = *flag;
    }
    // Compared exactly, unlike the flags: "None" or an empty text is refused.
    if (cfg.DBPooler != "none" && cfg.DBPooler != "session" && cfg.DBPooler != "transaction")
        return base::Fail("DB_POOLER must be one of none, session, transaction");
    if (std::string_view t = cfg.QRLinkTemplate; !t.empty()) {
        // Searching again from at + 1 finds a second placeholder even when it follows directly, as
        // in "{token}{token}".
        auto at = t.find("{token}");
        if (at == std::string_view::npos || t.find("{token}", at + 1) != std::string_view::npos)
            return base::Fail("QR_LINK_TEMPLATE must contain {token} exactly once");
        // Every code's text is the template with a token (32 hex digits) in
        // place of {token}; one that no QR code holds could never be drawn.
        std::string sample(t);
        sample.replace(at, std::string_view("{token}").size(), std::string(32, '0'));
        // Encoded only to learn whether it fits; the code itself is dropped. Finding out here
        // stops the server at start instead of failing when a code is first drawn.
        if (!qrcode::Encode(sample))
            return base::Fail("QR_LINK_TEMPLATE is too long: with a token it is " + std::to_string(sample.size()) +
                              " bytes, more than a QR code holds");
    }
    if (!cfg.RedisSentinels.empty()) {
        auto list = ParseAddressList(cfg.RedisSentinels);
        // A value such as "," parses to an empty list, which is refused too. In that case there is
        // no parse error to quote, hence the choice in the message.
        if (!list || list->empty())
            return base::Fail("REDIS_SENTINELS must be a comma-separated list of host:port" +
                              (list ? std::string() : " (" + list.error().message + ")"));
        // The two Sentinel settings go together: each one without the other is refused, so later
        // code may take a non-empty list to mean that the master's name is known.
        if (cfg.RedisSentinelMaster.empty()) return base::Fail("REDIS_SENTINEL_MASTER must be set with REDIS_SENTINELS");
    } else if (!cfg.RedisSentinelMaster.empty()) {
        return base::Fail("REDIS_SENTINELS must be set with REDIS_SENTINEL_MASTER");
    }
    if (cfg.LogRefusals != "error" && cfg.LogRefusals != "info" && cfg.LogRefusals != "off")
        return base::Fail("LOG_REFUSALS must be error, info or off");
    base::Log("Configuration loaded successfully");
    return cfg;
}

}  // namespace config
