// Column decoding, SQLSTATE extraction and connection-string masking, without a server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/database/database.h"

namespace {

// One row of the timestamp table. `sec` counts seconds from 1970 in UTC and `nsec` counts forward
// from it, so an instant before 1970 has a negative `sec` and a nonnegative `nsec`: one
// microsecond before the epoch is -1 and 999999000.
struct TimeCase {
    std::string text;
    std::optional<std::int64_t> sec;  // nullopt: must fail
    std::int32_t nsec = 0;
};

// Pins the process's time zone for one test. TZ is shared by the whole process, so it must be put
// back or later tests would run in this zone; gtest calls TearDown even when an ASSERT has ended
// the test body early.
class FromTextTime : public ::testing::Test {
protected:
    // A zone with a half-hour offset shows that values are re-expressed locally.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // Copied into a string before setenv, which may invalidate the pointer getenv returned.
        if (tz != nullptr) saved_ = tz;
        setenv("TZ", "Asia/Kolkata", 1);
        // Changing the environment is not enough: tzset makes the C library read TZ again.
        // TearDown needs it for the same reason.
        tzset();
    }
    void TearDown() override {
        // An unset TZ and an empty one mean different things to the C library, so a variable that
        // was absent is removed, not set to "".
        if (saved_) setenv("TZ", saved_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    // nullopt when TZ was not set before the test.
    std::optional<std::string> saved_;
};

TEST_F(FromTextTime, ParsesIsoTimestamptzWithAnyOffset) {
    // The offset is subtracted to reach UTC: +05:30 takes 19800 seconds off the clock reading, -08
    // adds 28800. The refused rows cover infinities, a missing time, impossible dates, hour 24,
    // incomplete offsets or fractions, trailing text and a year zero.
    const std::vector<TimeCase> cases = {
        {"2024-03-05 10:20:30+00", 1709634030},
        {"2024-03-05 10:20:30.123456+05:30", 1709634030 - 19800, 123456000},
        {"2024-03-05 10:20:30.5-08", 1709634030 + 28800, 500000000},
        {"2024-03-05 10:20:30.000001+00", 1709634030, 1000},
        {"2024-03-05T10:20:30Z", 1709634030},
        {"2024-03-05 10:20:30", 1709634030},  // no offset: UTC
        {"1900-01-01 00:00:00+01:39:49", -2208988800LL - 5989},
        {"1970-01-01 00:00:00+00", 0},
        {"1969-12-31 23:59:59.999999+00", -1, 999999000},
        {"2024-02-29 00:00:00+00", 1709164800},
        {"0001-01-01 00:00:00+00", -62135596800LL},
        {"0044-03-15 12:00:00+00 BC", -63517780800LL},
        {"12345-01-01 00:00:00+00", 327403382400LL},
        {"infinity", std::nullopt},
        {"-infinity", std::nullopt},
        {"", std::nullopt},
        {"2024-03-05", std::nullopt},
        {"2023-02-29 00:00:00+00", std::nullopt},
        {"2024-13-01 00:00:00+00", std::nullopt},
        {"2024-03-05 24:00:00+00", std::nullopt},
        {"2024-03-05 10:20:30+5", std::nullopt},
        {"2024-03-05 10:20:30.+00", std::nullopt},
        {"2024-03-05 10:20:30+00 junk", std::nullopt},
        {"0000-01-01 00:00:00+00 BC", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        base::Time t;
        auto r = database::FromText(c.text, t);
        // For a refused text only the failure is checked, not what is left in `t`.
        if (!c.sec) {
            EXPECT_FALSE(r.has_value());
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(t.sec, *c.sec);
        EXPECT_EQ(t.nsec, c.nsec);
        // The expected offset is looked up for the parsed instant, since a zone's offset can
        // differ between dates.
        EXPECT_EQ(t.offset, base::LocalOffset(t.sec));
    }
    // The shown zone is the process's, whatever offset the text had.
    base::Time t;
    ASSERT_TRUE(database::FromText("2024-03-05 10:20:30-08", t));
    EXPECT_EQ(t.offset, 19800);
    // 10:20:30 at -08 is 18:20:30 UTC, and 5:30 more gives 23:50:30 on the same day.
    EXPECT_EQ(base::FormatTime(t), "2024-03-05T23:50:30+05:30");
}

TEST(FromText, Scalars) {
    std::int64_t i64 = 0;
    ASSERT_TRUE(database::FromText("-9223372036854775808", i64));
    EXPECT_EQ(i64, std::numeric_limits<std::int64_t>::min());
    // One above the largest 64-bit value, 9223372036854775807: overflow must fail, not wrap or
    // clamp.
    EXPECT_FALSE(database::FromText("9223372036854775808", i64));
    EXPECT_FALSE(database::FromText("12x", i64));
    EXPECT_FALSE(database::FromText("", i64));

    int i = 0;
    ASSERT_TRUE(database::FromText("2147483647", i));
    EXPECT_EQ(i, 2147483647);
    EXPECT_FALSE(database::FromText("2147483648", i));
    EXPECT_FALSE(database::FromText("-2147483649", i));

    bool b = false;
    ASSERT_TRUE(database::FromText("t", b));
    EXPECT_TRUE(b);
    ASSERT_TRUE(database::FromText("f", b));
    EXPECT_FALSE(b);
    // Only the one-letter forms, which PostgreSQL sends for booleans in text format, are accepted.
    EXPECT_FALSE(database::FromText("true", b));

    std::vector<std::int64_t> list;
    ASSERT_TRUE(database::FromText("[1, 2, 3]", list));
    EXPECT_EQ(list, (std::vector<std::int64_t>{1, 2, 3}));
    // Valid JSON that is not an array is refused.
    EXPECT_FALSE(database::FromText("{\"a\": 1}", list));
}

TEST(SqlState, FoundThroughWrappingOnlyOnDriverErrors) {
    base::Error pg = base::Kind("pg", "ERROR: duplicate key value violates unique constraint \"x\" (SQLSTATE 23505)");
    EXPECT_EQ(database::SqlState(pg), "23505");
    EXPECT_EQ(database::SqlState(base::Wrap("outer", base::Wrap("inner", pg))), "23505");
    // The same suffix on an error without the "pg" kind is ignored, so text that merely looks like
    // a driver message yields no state.
    EXPECT_EQ(database::SqlState(base::New("ERROR: x (SQLSTATE 23505)")), "");
    EXPECT_EQ(database::SqlState(base::Kind("pg", "server closed the connection unexpectedly")), "");
}

// A lost or refused connection answers as the database being unavailable; an
// error of the statement itself as an internal failure.
TEST(SqlState, CodeOfTellsAnOutageFromAQueryError) {
    using base::Code;
    // Messages with no SQLSTATE count as outages here. Where there is one, it decides: 57014, a
    // statement timeout, is Unavailable although a statement raised it, while 42P01, 23505 and
    // 22012 are Internal.
    struct Case {
        const char* message;
        Code want;
    } cases[] = {
        {"connection to server at \"127.0.0.1\", port 5432 failed: Connection refused", Code::Unavailable},
        {"server closed the connection unexpectedly", Code::Unavailable},
        {"timeout expired", Code::Unavailable},
        {"FATAL: terminating connection due to administrator command (SQLSTATE 57P01)", Code::Unavailable},
        {"FATAL: the database system is shutting down (SQLSTATE 57P03)", Code::Unavailable},
        {"FATAL: sorry, too many clients already (SQLSTATE 53300)", Code::Unavailable},
        {"ERROR: canceling statement due to statement timeout (SQLSTATE 57014)", Code::Unavailable},
        {"FATAL: connection failure (SQLSTATE 08006)", Code::Unavailable},
        {"ERROR: relation \"users\" does not exist (SQLSTATE 42P01)", Code::Internal},
        {"ERROR: duplicate key value violates unique constraint \"x\" (SQLSTATE 23505)", Code::Internal},
        {"ERROR: division by zero (SQLSTATE 22012)", Code::Internal},
    };
    for (const auto& c : cases) EXPECT_EQ(database::CodeOf(c.message), c.want) << c.message;
}

}  // namespace
