/*
 * Runs dotenv::Parse on in-memory text and compares the result with ordered key and value pairs.
 * One table holds accepted input with the exact pairs expected, the other malformed input that
 * must fail as a whole. The cases share no state, and each row's name labels its failure message.
 */
#include "platform/dotenv/dotenv.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct ParseCase {
    const char* name;
    std::string text;
    // A vector rather than a map, so that order and repeated keys are checked: A=1 then A=2 must
    // give both pairs.
    Pairs want;
};

TEST(Dotenv, AcceptedSyntax) {
    // A hash starts a comment in an unquoted value only after a blank or at the start following
    // one: "x # note" gives x, but "x#y" stays whole. Single quotes keep backslashes literally;
    // double quotes turn \n into a line break, yet leave an unknown \q as two characters.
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
        {"double quote escapes", R"(A="l1\nl2\tt\"q\" back\\slash \$ \'")", {{"A", "l1\nl2\tt\"q\" back\\slash $ '"}}},
        {"unknown escape kept", R"(A="\q")", {{"A", R"(\q)"}}},
        {"double quoted hash", R"(A="x # y" # real comment)", {{"A", "x # y"}}},
        {"quoted keeps inner blanks", "A='  x  '\nB=\"  y  \"", {{"A", "  x  "}, {"B", "  y  "}}},
        {"CRLF line ends", "A=1\r\nB='2'\r\nC=\"3\"\r\n# c\r\n\r\n", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
        {"url value",
         "DATABASE_URL=postgres://u:p@h:5432/db?sslmode=disable",
         {{"DATABASE_URL", "postgres://u:p@h:5432/db?sslmode=disable"}}},
        {"repeated key in order", "A=1\nA=2", {{"A", "1"}, {"A", "2"}}},
    };
    for (const auto& c : cases) {
        auto got = dotenv::Parse(c.text);
        // Stops the test at the first rejected row, since the next line dereferences the result.
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
        EXPECT_EQ(*got, c.want) << c.name;
    }
}

TEST(Dotenv, MalformedFails) {
    // In the escaped-quote row the backslash uses up the last quote, leaving the value open. The
    // last row shows that two valid lines before an error do not produce a partial result.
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
    for (const auto& [name, text] : cases) EXPECT_FALSE(dotenv::Parse(text).has_value()) << name;
}

}  // namespace
