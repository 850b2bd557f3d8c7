// The repeat rule at its boundaries and the cooldown arithmetic, with the
// clock given explicitly so that exact instants can be tested.
#include <gtest/gtest.h>

#include <limits>

#include "app/service/quiz_rules.h"

namespace {

using base::Time;

// The parse result is dereferenced without a check, so each literal passed in must be valid RFC
// 3339.
Time At(const char* rfc3339) { return *base::ParseTime(rfc3339); }

TEST(QuizRulesTest, RepeatRuleTable) {
    // The fraction matters: a rule that dropped it would move the end of the cooldown and fail the
    // cases one nanosecond apart.
    const Time done = At("2024-05-01T10:00:00.123456Z");
    const auto quiz = [](bool canRepeat, std::optional<std::int64_t> cooldown) {
        models::Quiz q;
        q.CanRepeat = canRepeat;
        q.RepeatCooldownHours = cooldown;
        return q;
    };
    // With 24 hours from 10:00:00.123456 on 1 May, .123455999 on 2 May is refused and .123456 is
    // allowed, so the end instant itself is already free. A signed 64-bit count of nanoseconds
    // holds about 2,562,047.8 hours, so 2,562,048 is the first whole number of hours beyond it and
    // must still give the exact date in 2316. The two largest cooldowns stop at the last instant
    // of year 9999 and still refuse.
    struct Case {
        const char* name;
        models::Quiz quiz;
        bool hasAttempt;
        const char* now;
        bool allowed;
        const char* refusal;  // nullptr when allowed
        const char* next;     // nullptr when absent
    } cases[] = {
        {"no attempt, never repeatable", quiz(false, std::nullopt), false, "2024-05-01T10:00:00Z", true, nullptr,
         nullptr},
        {"attempt, never repeatable", quiz(false, 24), true, "2030-01-01T00:00:00Z", false,
         "quiz has already been completed", nullptr},
        {"repeatable without cooldown", quiz(true, std::nullopt), true, "2024-05-01T10:00:00.123456Z", true, nullptr,
         nullptr},
        {"23:59 into a 24 h cooldown", quiz(true, 24), true, "2024-05-02T09:59:00.123456Z", false,
         "quiz is on cooldown, please try again later", "2024-05-02T10:00:00.123456Z"},
        {"one nanosecond before the end", quiz(true, 24), true, "2024-05-02T10:00:00.123455999Z", false,
         "quiz is on cooldown, please try again later", "2024-05-02T10:00:00.123456Z"},
        {"exactly at the end", quiz(true, 24), true, "2024-05-02T10:00:00.123456Z", true, nullptr, nullptr},
        {"after the end", quiz(true, 24), true, "2024-06-01T00:00:00Z", true, nullptr, nullptr},
        {"cooldown 0 at the attempt's instant", quiz(true, 0), true, "2024-05-01T10:00:00.123456Z", true, nullptr,
         nullptr},
        {"cooldown beyond the nanosecond range", quiz(true, 2'562'048), true, "2300-01-01T00:00:00Z", false,
         "quiz is on cooldown, please try again later", "2316-08-11T10:00:00.123456Z"},
        {"largest column value", quiz(true, std::numeric_limits<std::int32_t>::max()), true, "9999-12-31T23:59:59Z",
         false, "quiz is on cooldown, please try again later", "9999-12-31T23:59:59.999999999Z"},
        {"largest record value", quiz(true, std::numeric_limits<std::int64_t>::max()), true, "2024-05-03T00:00:00Z",
         false, "quiz is on cooldown, please try again later", "9999-12-31T23:59:59.999999999Z"},
        {"negative cooldown", quiz(true, -5), true, "2024-05-01T10:00:00Z", true, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        models::QuizAttempt attempt;
        attempt.CompletedAt = done;
        // A null attempt stands for a user who has not submitted yet.
        auto d = service::DecideRepeat(c.quiz, c.hasAttempt ? &attempt : nullptr, At(c.now));
        EXPECT_EQ(d.allowed, c.allowed);
        // An absent refusal or next time becomes an empty string on both sides, so one comparison
        // covers the value and its absence.
        EXPECT_EQ(d.refusal ? std::string(d.refusal) : "", c.refusal ? c.refusal : "");
        EXPECT_EQ(d.nextAvailableAt ? base::FormatTime(*d.nextAvailableAt) : "", c.next ? c.next : "");
    }
}

TEST(QuizRulesTest, AddHoursKeepsTheZoneAndSaturates) {
    const auto max64 = std::numeric_limits<std::int64_t>::max();
    const auto min64 = std::numeric_limits<std::int64_t>::min();
    // max64 / 3600 is the largest number of hours whose seconds still fit in 64 bits, while max64
    // itself overflows in the multiplication. Both must stop at the end of year 9999, and min64 at
    // the start of year 1, written in the offset of the starting time.
    struct Case {
        const char* from;
        std::int64_t hours;
        const char* want;
    } cases[] = {
        {"2024-05-01T10:00:00+03:00", 24, "2024-05-02T10:00:00+03:00"},
        {"2024-05-01T10:00:00+03:00", max64, "9999-12-31T23:59:59.999999999+03:00"},
        {"2024-05-01T10:00:00-07:30", max64 / 3600, "9999-12-31T23:59:59.999999999-07:30"},
        {"2024-05-01T10:00:00+03:00", min64, "0001-01-01T00:00:00+03:00"},
        {"2024-05-01T10:00:00Z", -24, "2024-04-30T10:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + std::string(" + ") + std::to_string(c.hours));
        Time from = At(c.from);
        // Which rows are skipped depends on the machine: under UTC it is the Z row, in a zone at
        // +03:00 on that date the +03:00 rows.
        if (from.offset == base::LocalOffset(from.sec)) continue;  // zone-following case; covered below
        EXPECT_EQ(base::FormatTime(service::AddHours(from, c.hours)), c.want);
    }
    // A time in the local zone stays in the local zone.
    Time local = base::LocalTime(At("2024-05-01T10:00:00Z").sec);
    // A day is added as 24 * 3600 = 86400 seconds of elapsed time, and the offset is then the one
    // in force at the new instant, so the wall clock may shift across a daylight saving change.
    Time later = service::AddHours(local, 24);
    EXPECT_EQ(later.sec, local.sec + 86400);
    EXPECT_EQ(later.offset, base::LocalOffset(later.sec));
}

}  // namespace
