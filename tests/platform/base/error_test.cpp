// Error values: codes seen through wrapping, and the early returns.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/error.h"

namespace {

using core::Code;

TEST(ErrorCode, TheFirstCodeAlongTheChainDecides) {
    struct Case {
        const char* name;
        core::Error err;
        Code want;
        bool refusal;
    } cases[] = {
        {"plain", core::New("x"), Code::Unset, false},
        {"no rows", core::NoRows(), Code::NotFound, true},
        {"no rows wrapped twice", core::Wrap("a", core::Wrap("b", core::NoRows())), Code::NotFound, true},
        {"refused", core::Refused("not enough stars"), Code::Refused, true},
        {"conflict", core::Conflict("already used"), Code::Conflict, true},
        {"unavailable wrapped", core::Wrap("reward not found", core::Unavailable("down")), Code::Unavailable, false},
        {"internal", core::Internal("bug"), Code::Internal, false},
        // A wrapper's own code overrides its cause's.
        {"wrapper decides", core::WithCode(core::Wrap("x", core::NoRows()), Code::Internal), Code::Internal, false},
        {"kind keeps no code", core::Kind("tag", "x"), Code::Unset, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.err.Class(), c.want) << c.name;
        EXPECT_EQ(c.err.IsRefusal(), c.refusal) << c.name;
    }
    // Wrapping keeps the text, the kind and the no-rows recognition.
    core::Error w = core::Wrap("failed to get quiz", core::Wrap("inner", core::NoRows()));
    EXPECT_EQ(w.message, "failed to get quiz: inner: no rows in result set");
    EXPECT_TRUE(core::IsNoRows(w));
    EXPECT_EQ(core::CodeName(Code::Unavailable), "unavailable");
    EXPECT_EQ(core::CodeName(Code::Unset), "");
}

core::Result<int> parsePositive(int v) {
    if (v < 0) return core::Fail(core::Refused("negative"));
    if (v == 0) return core::Fail(core::NoRows());
    return v;
}

core::Result<void> check(int v) {
    TRY(parsePositive(v));
    return {};
}

core::Result<std::string> twice(int v) {
    TRY_ASSIGN(int n, parsePositive(v), "failed to parse");
    TRY_ASSIGN(auto again, parsePositive(n * 2));
    std::string out;
    TRY_ASSIGN(out, core::Result<std::string>(std::to_string(again)));  // an existing variable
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
    EXPECT_TRUE(core::IsNoRows(failed.error()));
    EXPECT_EQ(failed.error().Class(), Code::NotFound);
}

}  // namespace
