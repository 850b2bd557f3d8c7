/*
 * Checks what config::Load makes of the environment and of a .env file in the working directory,
 * along with the help text and the address list parser. LoadTest gives a test an empty directory,
 * and the test then sets variables, writes a .env if it needs one, and loads. The environment and
 * the working directory belong to the whole process, so these tests must not run at the same time
 * in one process. Tests that loop over cases also have to clear what the case before left behind.
 */
#include "app/config/config.h"
#include "platform/base/cpus.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace {

// Runs each test in an empty temporary working directory with the
// configuration variables removed from the environment, and restores both.
class LoadTest : public ::testing::Test {
protected:
    // Load puts the variables of a .env file into the process environment, so the TQ_CFG_ names
    // that the tests write to such files are listed here too.
    static constexpr const char* kNames[] = {"PORT",      "DATABASE_URL", "REDIS_URL",    "SECRET_KEY",
                                             "BOT_TOKEN", "TQ_CFG_EXTRA", "TQ_CFG_BEFORE"};

    void SetUp() override {
        std::vector<std::string> names(std::begin(kNames), std::end(kNames));
        // Adds the names from the program's own list, so a setting added there is cleared without
        // a change here.
        for (const auto& s : config::Settings()) names.emplace_back(s.name);
        for (const auto& n : names) {
            const char* v = std::getenv(n.c_str());
            saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(n.c_str());
        }
        oldCwd_ = std::filesystem::current_path();
        // mkdtemp writes the chosen name over the X's, so this must be an array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/config_test_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // From here on a relative ".env" means the file in the test's own directory.
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        // The process leaves the directory before it is deleted, so that the working directory
        // stays valid.
        std::filesystem::current_path(oldCwd_);
        std::filesystem::remove_all(dir_);
        for (const auto& [n, v] : saved_) {
            if (v) ::setenv(n.c_str(), v->c_str(), 1);
            else ::unsetenv(n.c_str());
        }
    }
    // The temporary stream is closed at the end of the statement, so the text is on file before
    // Load reads it.
    void writeDotenv(const std::string& text) { std::ofstream(dir_ / ".env") << text; }
    // Gives the four required settings acceptable values. It overwrites, so a test calls it before
    // it sets its own.
    static void setAllRequired() {
        ::setenv("DATABASE_URL", "postgres://db", 1);
        ::setenv("REDIS_URL", "redis://r", 1);
        ::setenv("SECRET_KEY", "s", 1);
        ::setenv("BOT_TOKEN", "t", 1);
    }
    // Tells an unset variable, nullopt, from one that is set but empty.
    static std::optional<std::string> env(const char* n) {
        const char* v = std::getenv(n);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    std::filesystem::path oldCwd_, dir_;
};

// Fixes the order in which missing keys are reported: database, Redis, secret, bot token. With
// only DATABASE_URL set three are missing, and REDIS_URL is the one named.
TEST_F(LoadTest, FirstMissingRequiredKeyIsNamed) {
    struct Case {
        std::vector<const char*> set;
        const char* missing;
    };
    const Case cases[] = {
        {{}, "DATABASE_URL"},
        {{"REDIS_URL", "SECRET_KEY", "BOT_TOKEN"}, "DATABASE_URL"},
        {{"DATABASE_URL"}, "REDIS_URL"},
        {{"DATABASE_URL", "BOT_TOKEN"}, "REDIS_URL"},
        {{"DATABASE_URL", "REDIS_URL", "BOT_TOKEN"}, "SECRET_KEY"},
        {{"DATABASE_URL", "REDIS_URL", "SECRET_KEY"}, "BOT_TOKEN"},
    };
    for (const auto& c : cases) {
        // Removes what the previous case set, which would otherwise fill the gap this case is
        // about.
        for (const char* n : kNames) ::unsetenv(n);
        // "x" is enough, as the cases are about presence and stop at a missing key.
        for (const char* n : c.set) ::setenv(n, "x", 1);
        auto got = config::Load();
        ASSERT_FALSE(got.has_value()) << c.missing;
        EXPECT_EQ(got.error().message, std::string("required key ") + c.missing + " missing value");
    }
}

// The directory holds no .env, so the values can only come from the environment, and the port from
// its default.
TEST_F(LoadTest, EnvironmentOnlyWithDefaultPort) {
    setAllRequired();
    auto got = config::Load();
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->Port, "8080");
    EXPECT_EQ(got->DatabaseURL, "postgres://db");
    EXPECT_EQ(got->RedisURL, "redis://r");
    EXPECT_EQ(got->SecretKey, "s");
    EXPECT_EQ(got->BotToken, "t");
}

// An empty value passes for SECRET_KEY, in contrast to the bot token in the next test.
TEST_F(LoadTest, PresentButEmptyIsUsed) {
    setAllRequired();
    ::setenv("SECRET_KEY", "", 1);
    ::setenv("API_DOC_HOST", "", 1);
    auto got = config::Load();
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->SecretKey, "");
    EXPECT_EQ(got->APIDocHost, "");  // no default for a present variable
}

// An empty bot token is a key everyone knows; the port must be a number.
TEST_F(LoadTest, EmptyBotTokenAndBadPortAreRefused) {
    const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
        {{"BOT_TOKEN", ""}, "BOT_TOKEN must not be empty"},
        {{"PORT", ""}, "PORT must be a port number (1-65535)"},
        {{"PORT", "http"}, "PORT must be a port number (1-65535)"},
        {{"PORT", "80a"}, "PORT must be a port number (1-65535)"},
        {{"PORT", "-1"}, "PORT must be a port number (1-65535)"},
        {{"PORT", "0"}, "PORT must be a port number (1-65535)"},
        {{"PORT", "65536"}, "PORT must be a port number (1-65535)"},
    };
    for (const auto& [var, want] : cases) {
        // Restores the bot token that the first case emptied; the port is unset after it so that
        // only the variable under test is wrong.
        setAllRequired();
        ::unsetenv("PORT");
        ::setenv(var.first, var.second, 1);
        auto got = config::Load();
        ASSERT_FALSE(got.has_value()) << var.first << "=" << var.second;
        EXPECT_EQ(got.error().message, want);
    }
    // 65535 is the highest port accepted, the neighbour of the 65536 refused above.
    setAllRequired();
    ::setenv("PORT", "65535", 1);
    auto got = config::Load();
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->Port, "65535");
}

// Pins the value of each setting listed here when only the required ones are given, so that a
// changed default shows up as a failure.
TEST_F(LoadTest, OperatingSettingsDefaultToTodaysBehaviour) {
    setAllRequired();
    auto got = config::Load();
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->Host, "0.0.0.0");
    EXPECT_EQ(got->MetricsAddr, "");
    EXPECT_EQ(got->APIDocHost, "localhost:8080");
    EXPECT_EQ(got->InitDataMaxAge, 300);
    EXPECT_EQ(got->ShutdownTimeout, 20);
    EXPECT_EQ(got->HTTPHeaderTimeout, 60);
    EXPECT_EQ(got->HTTPBodyTimeout, 60);
    EXPECT_EQ(got->HTTPWriteTimeout, 60);
    EXPECT_EQ(got->HTTPIdleTimeout, 300);
    EXPECT_EQ(got->HTTPMaxBodyBytes, 4 * 1024 * 1024);
    EXPECT_EQ(got->HTTPMaxHeaderBytes, 4096);
    EXPECT_EQ(got->DBConnectTimeout, 10);
    EXPECT_EQ(got->DBStatementTimeout, 0);
    // Sized from the CPUs the process may use, not the machine's.
    EXPECT_EQ(got->DBPoolMax, std::max(16LL, 4LL * base::UsableCpus()));
    // Zero is the default here and not an error; MalformedNumbersNameTheVariable shows that
    // negative values are.
    EXPECT_EQ(got->DBConnsPerThread, 0);
    EXPECT_EQ(got->DBPooler, "none");
    EXPECT_EQ(got->DBIdleTimeout, 0);
    EXPECT_EQ(got->IOThreads, 0);
    // With IOThreads at 0 the number of usable CPUs takes its place.
    EXPECT_EQ(got->EffectiveIOThreads(), base::UsableCpus());
    EXPECT_EQ(got->RedisTimeout, 5);
    EXPECT_EQ(got->RedisWaitReplicas, 0);
    EXPECT_EQ(got->RedisSentinels, "");
    EXPECT_EQ(got->RedisSentinelMaster, "");
}

// Mixes both sources: two values come from the .env file and the others from the environment, all
// away from their defaults except DB_STATEMENT_TIMEOUT, where an explicit 0 must be accepted.
TEST_F(LoadTest, OperatingSettingsAreRead) {
    setAllRequired();
    writeDotenv("HTTP_BODY_TIMEOUT=7\nHOST=::1\n");  // .env fills these in too
    ::setenv("DB_STATEMENT_TIMEOUT", "0", 1);
    ::setenv("DB_POOL_MAX", "3", 1);
    ::setenv("DB_CONNS_PER_THREAD", "4", 1);
    ::setenv("DB_POOLER", "transaction", 1);
    ::setenv("DB_IDLE_TIMEOUT", "30", 1);
    ::setenv("IO_THREADS", "3", 1);
    ::setenv("METRICS_ADDR", "127.0.0.1:9100", 1);
    ::setenv("INIT_DATA_MAX_AGE", "86400", 1);
    ::setenv("HTTP_MAX_BODY_BYTES", "1024", 1);
    auto got = config::Load();
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->HTTPBodyTimeout, 7);
    // The colons of the value survive, although a .env line may also use a colon as its separator.
    EXPECT_EQ(got->Host, "::1");
    EXPECT_EQ(got->DBStatementTimeout, 0);
    EXPECT_EQ(got->DBPoolMax, 3);
    EXPECT_EQ(got->DBConnsPerThread, 4);
    EXPECT_EQ(got->DBPooler, "transaction");
    EXPECT_EQ(got->DBIdleTimeout, 30);
    EXPECT_EQ(got->IOThreads, 3);
    // A number that is set is used as it stands, whatever the CPU count.
    EXPECT_EQ(got->EffectiveIOThreads(), 3);
    EXPECT_EQ(got->MetricsAddr, "127.0.0.1:9100");
    EXPECT_EQ(got->InitDataMaxAge, 86400);
    EXPECT_EQ(got->HTTPMaxBodyBytes, 1024);
}

// Present but not a positive whole number (0 only where it means none):
// refused with a message naming the variable.
TEST_F(LoadTest, MalformedNumbersNameTheVariable) {
    // The values fail in different ways: empty, zero, a sign, a fraction, a leading blank, a unit,
    // a hexadecimal prefix, or more digits than 64 bits hold. 10001 and 4097 are plain whole
    // numbers, refused because their settings have an upper bound.
    const std::pair<const char*, const char*> cases[] = {
        {"SHUTDOWN_TIMEOUT", ""},
        {"SHUTDOWN_TIMEOUT", "0"},
        {"HTTP_BODY_TIMEOUT", "-5"},
        {"HTTP_WRITE_TIMEOUT", "1.5"},
        {"HTTP_IDLE_TIMEOUT", " 3"},
        {"DB_CONNECT_TIMEOUT", "10s"},
        {"DB_STATEMENT_TIMEOUT", "-1"},
        {"DB_POOL_MAX", "0"},
        {"REDIS_TIMEOUT", "abc"},
        {"INIT_DATA_MAX_AGE", "0"},
        {"HTTP_MAX_BODY_BYTES", "4MiB"},
        {"HTTP_HEADER_TIMEOUT", "0x10"},
        {"HTTP_MAX_HEADER_BYTES", "99999999999999999999"},
        {"DB_CONNS_PER_THREAD", "-1"},
        {"DB_CONNS_PER_THREAD", "10001"},
        {"DB_IDLE_TIMEOUT", "-1"},
        {"IO_THREADS", "4097"},
        {"IO_THREADS", "two"},
    };
    for (const auto& [name, value] : cases) {
        setAllRequired();
        // Clears the optional settings, among them the bad value of the previous round. Left in
        // place, it could be the one the message names.
        for (const auto& s : config::Settings())
            if (s.name != "DATABASE_URL" && s.name != "REDIS_URL" && s.name != "SECRET_KEY" && s.name != "BOT_TOKEN")
                ::unsetenv(std::string(s.name).c_str());
        ::setenv(name, value, 1);
        auto got = config::Load();
        ASSERT_FALSE(got.has_value()) << name << "=" << value;
        // Only the start is compared, as the words after "must be" depend on the setting.
        EXPECT_TRUE(got.error().message.starts_with(std::string(name) + " must be ")) << got.error().message;
    }
}

// Uses no fixture, since the test neither loads a configuration nor changes the environment.
TEST(Help, ListsEverySettingWithItsDefault) {
    std::string help = config::HelpText("server");
    EXPECT_TRUE(help.starts_with("Usage: server ")) << help;
    for (const auto& s : config::Settings()) {
        // The blanks around the name make it match as a whole: HOST is not found inside
        // API_DOC_HOST.
        EXPECT_NE(help.find("  " + std::string(s.name) + " "), std::string::npos) << s.name;
        if (!s.defaultText.empty())
            EXPECT_NE(help.find("(default " + s.defaultText + ")"), std::string::npos) << s.name;
    }
    // These fixed expectations do not depend on Settings(); with an empty list the loop above
    // would check nothing.
    EXPECT_NE(help.find("SHUTDOWN_TIMEOUT"), std::string::npos);
    EXPECT_NE(help.find("(default 20)"), std::string::npos);
}

// A variable that is present wins over the file even when it is empty, and the file supplies those
// that are absent.
TEST_F(LoadTest, DotenvFillsButNeverOverrides) {
    ::setenv("DATABASE_URL", "from-env", 1);
    ::setenv("SECRET_KEY", "", 1);  // present and empty still wins
    // The lines cover the accepted forms: plain, with "export" and double quotes, with a colon,
    // single quotes and a trailing comment, and a key given twice.
    writeDotenv(
        "DATABASE_URL=from-file\n"
        "export REDIS_URL=\"redis://file\"\n"
        "SECRET_KEY=file-secret\n"
        "BOT_TOKEN: 'tok' # comment\n"
        "PORT=9999\n"
        "PORT=9000\n"
        "TQ_CFG_EXTRA=extra\n");
    auto got = config::Load();
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->DatabaseURL, "from-env");
    EXPECT_EQ(got->RedisURL, "redis://file");
    EXPECT_EQ(got->SecretKey, "");
    EXPECT_EQ(got->BotToken, "tok");
    EXPECT_EQ(got->Port, "9000");  // the later line of the file wins
    // Variables the configuration does not use are still exported.
    EXPECT_EQ(env("TQ_CFG_EXTRA"), "extra");
    // The file's value must not replace the variable in the process environment either.
    EXPECT_EQ(env("DATABASE_URL"), "from-env");
}

// One faulty line discards the whole file. The token in its second line is well formed, yet
// BOT_TOKEN is reported missing.
TEST_F(LoadTest, MalformedDotenvContributesNothing) {
    setAllRequired();
    ::unsetenv("BOT_TOKEN");
    // The lines before the faulty one must not leak into the environment.
    writeDotenv("TQ_CFG_BEFORE=1\nBOT_TOKEN=t\nPORT=1234\nthis line is wrong\n");
    auto got = config::Load();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "required key BOT_TOKEN missing value");
    // The fixture removed this variable, so nullopt shows that nothing of the file was exported.
    EXPECT_EQ(env("TQ_CFG_BEFORE"), std::nullopt);
    EXPECT_EQ(env("PORT"), std::nullopt);
}

// A .env that cannot be read counts as absent: Load goes on with the environment and the defaults.
TEST_F(LoadTest, UnreadableDotenvIsIgnored) {
    setAllRequired();
    std::filesystem::create_directory(dir_ / ".env");  // opens, but cannot be read
    auto got = config::Load();
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->Port, "8080");
}

}  // namespace

namespace {

// Without their variables the three flags are false and the link template is empty.
TEST_F(LoadTest, GameSettingsAreOffUnlessSet) {
    setAllRequired();
    auto got = config::Load();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_FALSE(got->AutoCreateUsers);
    EXPECT_FALSE(got->HideCorrectAnswers);
    EXPECT_FALSE(got->PlayableQuizzesOnly);
    EXPECT_EQ(got->QRLinkTemplate, "");
}

// Letter case does not matter for the flags, as "TRUE", "On" and "No" show. The accepted and the
// refused spellings are tried on all three.
TEST_F(LoadTest, GameFlagsTakeTheUsualSpellings) {
    const std::pair<const char*, bool> spellings[] = {
        {"1", true},  {"true", true},   {"TRUE", true}, {"yes", true},  {"On", true},
        {"0", false}, {"false", false}, {"No", false},  {"off", false},
    };
    for (const char* name : {"AUTO_CREATE_USERS", "HIDE_CORRECT_ANSWERS", "PLAYABLE_QUIZZES_ONLY"}) {
        for (const auto& [text, want] : spellings) {
            setAllRequired();
            ::setenv(name, text, 1);
            auto got = config::Load();
            ASSERT_TRUE(got) << name << "=" << text << ": " << got.error().message;
            // Picks the field that belongs to the variable's name; the last branch stands for
            // PLAYABLE_QUIZZES_ONLY. A new name in the loop needs a branch of its own.
            bool value = std::string_view(name) == "AUTO_CREATE_USERS"      ? got->AutoCreateUsers
                         : std::string_view(name) == "HIDE_CORRECT_ANSWERS" ? got->HideCorrectAnswers
                                                                            : got->PlayableQuizzesOnly;
            EXPECT_EQ(value, want) << name << "=" << text;
            ::unsetenv(name);
        }
        // Anything else stops start-up, naming the variable.
        for (const char* bad : {"", "2", "enabled", "y", " true", "truee"}) {
            // Blanks are not trimmed and the word must match in full, so " true" and "truee" are
            // refused.
            setAllRequired();
            ::setenv(name, bad, 1);
            auto got = config::Load();
            ASSERT_FALSE(got) << name << "=" << bad;
            EXPECT_EQ(got.error().message, std::string(name) + " must be one of 1, true, yes, on, 0, false, no, off");
            ::unsetenv(name);
        }
    }
}

// The placeholder is kept as written in the loaded setting; Load checks that it is there but does
// not fill it in.
TEST_F(LoadTest, QRLinkTemplateHoldsTheTokenOnce) {
    setAllRequired();
    ::setenv("QR_LINK_TEMPLATE", "https://t.me/quizbot/app?startapp={token}", 1);
    auto got = config::Load();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->QRLinkTemplate, "https://t.me/quizbot/app?startapp={token}");
    ::setenv("QR_LINK_TEMPLATE", "", 1);  // empty: bare tokens
    ASSERT_TRUE(config::Load());
    // No placeholder, two of them, and one in capitals: the spelling of {token} is case-sensitive.
    for (const char* bad : {"https://t.me/quizbot/app", "{token}{token}", "{TOKEN}", "a{token}b{token}"}) {
        ::setenv("QR_LINK_TEMPLATE", bad, 1);
        auto refused = config::Load();
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().message, "QR_LINK_TEMPLATE must contain {token} exactly once");
    }
}

// The Sentinels come as a list of host:port and with their master's name, or not at all.
TEST_F(LoadTest, SentinelSettingsComeTogetherAsAnAddressList) {
    setAllRequired();
    struct Case {
        const char* sentinels;  // nullptr: unset
        const char* master;
        const char* error;  // nullptr: accepted
    };
    // Blanks after a comma and a trailing comma are tolerated, but a list of nothing else is
    // refused. The message quotes the faulty entry: "b:0" and not the good "a:1" before it. An
    // IPv6 address needs brackets, since in "::1:26379" the port cannot be told apart.
    const Case cases[] = {
        {nullptr, nullptr, nullptr},
        {"10.0.0.1:26379, sentinel-2:26379,[::1]:26380", "mymaster", nullptr},
        {"10.0.0.1:26379,", "mymaster", nullptr},
        {"10.0.0.1:26379", nullptr, "REDIS_SENTINEL_MASTER must be set with REDIS_SENTINELS"},
        {nullptr, "mymaster", "REDIS_SENTINELS must be set with REDIS_SENTINEL_MASTER"},
        {"10.0.0.1", "m", "REDIS_SENTINELS must be a comma-separated list of host:port (not a host:port: 10.0.0.1)"},
        {"a:1,b:0", "m", "REDIS_SENTINELS must be a comma-separated list of host:port (not a host:port: b:0)"},
        {"::1:26379", "m", "REDIS_SENTINELS must be a comma-separated list of host:port (not a host:port: ::1:26379)"},
        {":26379", "m", "REDIS_SENTINELS must be a comma-separated list of host:port (not a host:port: :26379)"},
        {" , ", "m", "REDIS_SENTINELS must be a comma-separated list of host:port"},
    };
    for (const auto& c : cases) {
        // Both variables are set or removed in each round, so nothing carries over from the case
        // before; the required settings are not touched and need setting only once.
        for (auto [name, value] : {std::pair{"REDIS_SENTINELS", c.sentinels}, std::pair{"REDIS_SENTINEL_MASTER", c.master}}) {
            if (value) ::setenv(name, value, 1);
            else ::unsetenv(name);
        }
        auto got = config::Load();
        const std::string what = std::string(c.sentinels ? c.sentinels : "(unset)") + " / " + (c.master ? c.master : "(unset)");
        if (c.error == nullptr) {
            ASSERT_TRUE(got) << what << ": " << got.error().message;
            // The setting keeps the text as it was given, blanks included.
            EXPECT_EQ(got->RedisSentinels, c.sentinels ? c.sentinels : "") << what;
        } else {
            ASSERT_FALSE(got) << what;
            EXPECT_EQ(got.error().message, c.error) << what;
        }
    }
    // Splitting is a separate step, which trims the blanks and keeps the brackets around an IPv6
    // address.
    auto list = config::ParseAddressList("10.0.0.1:26379, sentinel-2:26379,[::1]:26380");
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (std::vector<std::string>{"10.0.0.1:26379", "sentinel-2:26379", "[::1]:26380"}));
}

// The template's text with a token must fit a QR code (2,331 bytes at the
// encoder's level M): the longest such template is taken, one byte more is
// refused, naming the setting.
TEST_F(LoadTest, QRLinkTemplateMustFitAQRCodeWithItsToken) {
    setAllRequired();
    constexpr std::size_t kMostBytes = 2331, kToken = 32;
    // 36 is the length of the fixed text, 7 that of "{token}". The padding is 2331 - 32 - 36 + 7 =
    // 2270 characters, so the template has 2306 bytes, and 2331 once a 32-byte token replaces the
    // placeholder.
    const std::string fits = "https://t.me/b?startapp={token}&pad=" + std::string(kMostBytes - kToken - 36 + 7, 'x');
    // Guards the sum above: if the fixed text changes without the 36, the test stops here.
    ASSERT_EQ(fits.size() - 7 + kToken, kMostBytes);
    ::setenv("QR_LINK_TEMPLATE", fits.c_str(), 1);
    auto got = config::Load();
    ASSERT_TRUE(got) << got.error().message;
    // One byte over the limit and far over it; the messages must give 2332 and 7331 bytes, the
    // size with the token filled in.
    for (const std::string& bad : {fits + "y", fits + std::string(5000, 'z')}) {
        ::setenv("QR_LINK_TEMPLATE", bad.c_str(), 1);
        auto refused = config::Load();
        ASSERT_FALSE(refused) << bad.size();
        EXPECT_EQ(refused.error().message, "QR_LINK_TEMPLATE is too long: with a token it is " +
                                               std::to_string(bad.size() - 7 + kToken) +
                                               " bytes, more than a QR code holds");
    }
}

// Settings that take one of a few words: their default, each word, and a
// refusal naming the words for anything else.
TEST_F(LoadTest, WordSettingsTakeTheirWordsOnly) {
    struct Case {
        const char* name;
        // A pointer to the member lets one loop read a different field for each case.
        std::string config::Config::*field;
        const char* byDefault;  // today's behaviour
        std::vector<const char*> good, bad;
        const char* refusal;
    } cases[] = {
        {"DB_POOLER", &config::Config::DBPooler, "none", {"none", "session", "transaction"},
         {"", "Transaction", "statement", "pgbouncer"}, "DB_POOLER must be one of none, session, transaction"},
        {"LOG_REFUSALS", &config::Config::LogRefusals, "error", {"error", "info", "off"},
         {"", "INFO", "warn", "none"}, "LOG_REFUSALS must be error, info or off"},
    };
    // In each case the default comes first, while the variable is unset, then the accepted words,
    // then the refused ones. Unlike the flags, these words are case-sensitive: "Transaction" and
    // "INFO" are refused, and so is an empty value.
    for (const auto& c : cases) {
        setAllRequired();
        ::unsetenv(c.name);
        auto got = config::Load();
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ((*got).*c.field, c.byDefault) << c.name;
        for (const char* word : c.good) {
            ::setenv(c.name, word, 1);
            auto set = config::Load();
            ASSERT_TRUE(set) << c.name << "=" << word;
            // The word is stored exactly as it was given.
            EXPECT_EQ((*set).*c.field, word);
        }
        for (const char* bad : c.bad) {
            ::setenv(c.name, bad, 1);
            auto refused = config::Load();
            ASSERT_FALSE(refused) << c.name << "=" << bad;
            EXPECT_EQ(refused.error().message, c.refusal);
        }
        ::unsetenv(c.name);
    }
}

}  // namespace
