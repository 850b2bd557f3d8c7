#include "app/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct ParseCase {
    const char* name;
    std::string text;
    Pairs want;
};

TEST(ParseDotenv, AcceptedSyntax) {
    const ParseCase cases[] = {
        {"empty file", "", {}},
        {"plain", "A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}},
        {"no final newline", "A=1", {{"A", "1"}}},
        {"colon separator", "A: 1\nB:2", {{"A", "1"}, {"B", "2"}}},
        {"spaces around separator", "A = x y ", {{"A", "x y"}}},
        {"export prefix", "export A=1\nexport\tB=2", {{"A", "1"}, {"B", "2"}}},
        {"key named export", "export=1", {{"export", "1"}}},
        {"key characters", "a.b_C9=v", {{"a.b_C9", "v"}}},
        {"empty value", "A=\nB=''\nC=\"\"", {{"A", ""}, {"B", ""}, {"C", ""}}},
        {"blank and comment lines", "\n   \n# c=1\n  # d\nA=1\n\n", {{"A", "1"}}},
        {"unquoted comment after blank", "A=x # note\nB=y\t#n", {{"A", "x"}, {"B", "y"}}},
        {"hash without blank is value", "A=x#y\nB=#z", {{"A", "x#y"}, {"B", "#z"}}},
        {"only a comment as value", "A= # nothing", {{"A", ""}}},
        {"single quotes literal", R"(A='a\nb $X "q" # not comment')", {{"A", R"(a\nb $X "q" # not comment)"}}},
        {"double quote escapes", R"(A="l1\nl2\tt\"q\" back\\slash \$ \'")",
         {{"A", "l1\nl2\tt\"q\" back\\slash $ '"}}},
        {"unknown escape kept", R"(A="\q")", {{"A", R"(\q)"}}},
        {"double quoted hash", R"(A="x # y" # real comment)", {{"A", "x # y"}}},
        {"quoted keeps inner blanks", "A='  x  '\nB=\"  y  \"", {{"A", "  x  "}, {"B", "  y  "}}},
        {"CRLF line ends", "A=1\r\nB='2'\r\nC=\"3\"\r\n# c\r\n\r\n", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
        {"url value", "DATABASE_URL=postgres://u:p@h:5432/db?sslmode=disable",
         {{"DATABASE_URL", "postgres://u:p@h:5432/db?sslmode=disable"}}},
        {"repeated key in order", "A=1\nA=2", {{"A", "1"}, {"A", "2"}}},
    };
    for (const auto& c : cases) {
        auto got = config::ParseDotenv(c.text);
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
        EXPECT_EQ(*got, c.want) << c.name;
    }
}

TEST(ParseDotenv, MalformedFails) {
    const std::pair<const char*, std::string> cases[] = {
        {"no separator", "A=1\nJUSTAKEY\n"},
        {"export without assignment", "export A"},
        {"bad key character", "A-B=1"},
        {"separator without key", "=1"},
        {"unterminated single quote", "A='abc"},
        {"unterminated double quote", "A=\"abc"},
        {"escaped closing quote only", R"(A="abc\")"},
        {"text after closing quote", "A='x' y"},
        {"text after closing double quote", "A=\"x\"y"},
        {"malformed last line", "A=1\nB=2\nC='3"},
    };
    for (const auto& [name, text] : cases)
        EXPECT_FALSE(config::ParseDotenv(text).has_value()) << name;
}

// Runs each test in an empty temporary working directory with the
// configuration variables removed from the environment, and restores both.
class LoadTest : public ::testing::Test {
protected:
    static constexpr const char* kNames[] = {"PORT", "DATABASE_URL", "REDIS_URL", "SECRET_KEY", "BOT_TOKEN",
                                             "TQ_CFG_EXTRA", "TQ_CFG_BEFORE"};

    void SetUp() override {
        for (const char* n : kNames) {
            const char* v = std::getenv(n);
            saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(n);
        }
        oldCwd_ = std::filesystem::current_path();
        char tmpl[] = "/tmp/config_test_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        std::filesystem::current_path(oldCwd_);
        std::filesystem::remove_all(dir_);
        for (const auto& [n, v] : saved_) {
            if (v) ::setenv(n.c_str(), v->c_str(), 1);
            else ::unsetenv(n.c_str());
        }
    }
    void writeDotenv(const std::string& text) { std::ofstream(dir_ / ".env") << text; }
    static void setAllRequired() {
        ::setenv("DATABASE_URL", "postgres://db", 1);
        ::setenv("REDIS_URL", "redis://r", 1);
        ::setenv("SECRET_KEY", "s", 1);
        ::setenv("BOT_TOKEN", "t", 1);
    }
    static std::optional<std::string> env(const char* n) {
        const char* v = std::getenv(n);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    std::filesystem::path oldCwd_, dir_;
};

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
        for (const char* n : kNames) ::unsetenv(n);
        for (const char* n : c.set) ::setenv(n, "x", 1);
        auto got = config::Load();
        ASSERT_FALSE(got.has_value()) << c.missing;
        EXPECT_EQ(got.error().message, std::string("required key ") + c.missing + " missing value");
    }
}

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

TEST_F(LoadTest, PresentButEmptyIsUsed) {
    setAllRequired();
    ::setenv("PORT", "", 1);
    ::setenv("SECRET_KEY", "", 1);
    auto got = config::Load();
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->Port, "");  // no default for a present variable
    EXPECT_EQ(got->SecretKey, "");
}

TEST_F(LoadTest, DotenvFillsButNeverOverrides) {
    ::setenv("DATABASE_URL", "from-env", 1);
    ::setenv("SECRET_KEY", "", 1);  // present and empty still wins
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
    EXPECT_EQ(env("DATABASE_URL"), "from-env");
}

TEST_F(LoadTest, MalformedDotenvContributesNothing) {
    setAllRequired();
    ::unsetenv("BOT_TOKEN");
    // The lines before the faulty one must not leak into the environment.
    writeDotenv("TQ_CFG_BEFORE=1\nBOT_TOKEN=t\nPORT=1234\nthis line is wrong\n");
    auto got = config::Load();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "required key BOT_TOKEN missing value");
    EXPECT_EQ(env("TQ_CFG_BEFORE"), std::nullopt);
    EXPECT_EQ(env("PORT"), std::nullopt);
}

TEST_F(LoadTest, UnreadableDotenvIsIgnored) {
    setAllRequired();
    std::filesystem::create_directory(dir_ / ".env");  // opens, but cannot be read
    auto got = config::Load();
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->Port, "8080");
}

}  // namespace
