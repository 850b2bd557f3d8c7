// Error values: codes seen through wrapping, and the early returns.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/error.h"

namespace {

using base::Code;

// Each error is built in the table and only inspected in the loop. Among these cases NotFound,
// Refused and Conflict count as refusals, while Unset, Unavailable and Internal do not, even when
// a no-rows cause lies beneath.
TEST(ErrorCode, TheFirstCodeAlongTheChainDecides) {
    struct Case {
        const char* name;
        base::Error err;
        Code want;
        bool refusal;
    } cases[] = {
        {"plain", base::New("x"), Code::Unset, false},
        {"no rows", base::NoRows(), Code::NotFound, true},
        {"no rows wrapped twice", base::Wrap("a", base::Wrap("b", base::NoRows())), Code::NotFound, true},
        {"refused", base::Refused("not enough stars"), Code::Refused, true},
        {"conflict", base::Conflict("already used"), Code::Conflict, true},
        {"unavailable wrapped", base::Wrap("reward not found", base::Unavailable("down")), Code::Unavailable, false},
        {"internal", base::Internal("bug"), Code::Internal, false},
        // A wrapper's own code overrides its cause's.
        {"wrapper decides", base::WithCode(base::Wrap("x", base::NoRows()), Code::Internal), Code::Internal, false},
        {"kind keeps no code", base::Kind("tag", "x"), Code::Unset, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.err.Class(), c.want) << c.name;
        EXPECT_EQ(c.err.IsRefusal(), c.refusal) << c.name;
    }
    // Wrapping keeps the text, the kind and the no-rows recognition.
    base::Error w = base::Wrap("failed to get quiz", base::Wrap("inner", base::NoRows()));
    // Each Wrap puts its text and a colon before the cause, so the outermost text comes first.
    EXPECT_EQ(w.message, "failed to get quiz: inner: no rows in result set");
    EXPECT_TRUE(base::IsNoRows(w));
    EXPECT_EQ(base::CodeName(Code::Unavailable), "unavailable");
    EXPECT_EQ(base::CodeName(Code::Unset), "");
}

base::Result<int> parsePositive(int v) {
    // Zero and negative input fail with different codes, so the callers' tests can tell which
    // error came through.
    if (v < 0) return base::Fail(base::Refused("negative"));
    if (v == 0) return base::Fail(base::NoRows());
    return v;
}

base::Result<void> check(int v) {
    // Without a text the error returns unchanged: check(-1) still reads "negative".
    TRY(parsePositive(v));
    return {};
}

base::Result<std::string> twice(int v) {
    // With a text the error is wrapped on the way out. Here twice(0) returns at once, while
    // twice(4) goes on with n = 4, then again = 8, and ends with "8".
    TRY_ASSIGN(int n, parsePositive(v), "failed to parse");
    TRY_ASSIGN(auto again, parsePositive(n * 2));
    std::string out;
    TRY_ASSIGN(out, base::Result<std::string>(std::to_string(again)));  // an existing variable
    // n is positive by now, so this cannot return early; it exercises the form with a text on a
    // success.
    TRY(check(n), "unreachable");
    return out;
}

TEST(EarlyReturn, PassesTheErrorOnOrWrapsIt) {
    EXPECT_TRUE(check(3));
    ASSERT_FALSE(check(-1));
    EXPECT_EQ(check(-1).error().message, "negative");
    EXPECT_EQ(check(-1).error().Class(), Code::Refused);

    ASSERT_TRUE(twice(4));
    EXPECT_EQ(*twice(4), "8");
    auto failed = twice(0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "failed to parse: no rows in result set");
    // The wrapping done by the macro keeps the cause recognisable, just as a direct Wrap does.
    EXPECT_TRUE(base::IsNoRows(failed.error()));
    EXPECT_EQ(failed.error().Class(), Code::NotFound);
}

}  // namespace
