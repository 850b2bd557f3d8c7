// The local zone's offset, taken without the C library for zones of one
// fixed offset, checked against the C library itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/time.h"

namespace {

// TZ belongs to the whole process, so each test puts back what it found. The optional keeps an
// unset TZ apart from an empty one.
class LocalZone : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // The value is copied because a later setenv may invalidate the pointer from getenv.
        if (tz != nullptr) saved_ = tz;
    }
    void TearDown() override {
        if (saved_) setenv("TZ", saved_->c_str(), 1);
        else unsetenv("TZ");
        // Changing the environment alone does not reload the zone; tzset does.
        tzset();
    }
    static void Use(const char* tz) {
        if (tz != nullptr) setenv("TZ", tz, 1);
        else unsetenv("TZ");
        tzset();
    }
    // Seconds east of UTC as localtime_r reports them, the reference the other offsets are
    // compared with.
    static std::int32_t LibcOffset(std::int64_t sec) {
        std::time_t t = static_cast<std::time_t>(sec);
        std::tm tm{};
        localtime_r(&t, &tm);
        return static_cast<std::int32_t>(tm.tm_gmtoff);
    }
    std::optional<std::string> saved_;
};

// The instants lie on both sides of the epoch and in both halves of a year, so zones with daylight
// saving show more than one offset.
const std::vector<std::int64_t> kInstants = {
    -62135596800LL,  // 0001-01-01
    -2208988800LL,   // 1900-01-01
    -1,
    0,
    1711846800,  // 2024-03-31 01:00Z, a European change
    1719792000,
    1735689600,
    4102444800LL,  // 2100-01-01
};

TEST_F(LocalZone, OffsetIsTheCLibrarysForEveryKindOfZone) {
    // The sign in Etc names and in POSIX strings is reversed: Etc/GMT-3 is three hours ahead of
    // UTC.
    const std::vector<const char*> zones = {
        nullptr,  // unset: /etc/localtime
        "",
        "UTC",
        ":UTC",
        "Etc/UTC",
        "Etc/GMT-3",
        "Etc/GMT+11",
        "/usr/share/zoneinfo/Etc/GMT-14",
        "Asia/Kolkata",
        "Europe/Berlin",
        "America/St_Johns",
        "Australia/Lord_Howe",
        "EST5EDT",
        "<+0530>-5:30",
        "No/Such_Zone",
        "../../etc/passwd",
    };
    for (const char* zone : zones) {
        Use(zone);
        for (std::int64_t t : kInstants)
            EXPECT_EQ(base::LocalOffset(t), LibcOffset(t)) << "TZ=" << (zone ? zone : "(unset)") << " t=" << t;
    }
}

TEST_F(LocalZone, FormattedLocalTimesFollowTheZone) {
    struct Case {
        const char* zone;
        std::int64_t sec;
        std::int32_t nsec;
        std::string text;
    };
    // 1709634030 is 10:20:30 UTC, so Kolkata's five and a half hours give 15:50:30. Trailing zeros
    // of the fraction are dropped, and a zero offset is written as Z.
    const std::vector<Case> cases = {
        {"UTC", 1709634030, 123456000, "2024-03-05T10:20:30.123456Z"},
        {"Etc/GMT-3", 1709634030, 0, "2024-03-05T13:20:30+03:00"},
        {"Etc/GMT+11", 0, 0, "1969-12-31T13:00:00-11:00"},
        {"Asia/Kolkata", 1709634030, 500000000, "2024-03-05T15:50:30.5+05:30"},
        {"Europe/Berlin", 1719792000, 0, "2024-07-01T02:00:00+02:00"},
        {"Europe/Berlin", 1735689600, 0, "2025-01-01T01:00:00+01:00"},
    };
    for (const auto& c : cases) {
        Use(c.zone);
        EXPECT_EQ(base::FormatTime(base::LocalTime(c.sec, c.nsec)), c.text) << c.zone;
    }
}

// Changing TZ without tzset() leaves the C library on the zone it read; so
// does the offset.
TEST_F(LocalZone, TzChangedWithoutTzsetKeepsTheLoadedZone) {
    Use("Europe/Berlin");
    // Two hours of Berlin summer time, which proves the zone is loaded before TZ changes
    // underneath it.
    EXPECT_EQ(base::LocalOffset(1719792000), 7200);
    setenv("TZ", "Etc/GMT-3", 1);
    for (std::int64_t t : kInstants) EXPECT_EQ(base::LocalOffset(t), LibcOffset(t)) << t;
    Use("Etc/GMT-3");
    // The same from a fixed-offset zone: the answer must stay at three hours although TZ now says
    // UTC.
    setenv("TZ", "UTC", 1);
    for (std::int64_t t : kInstants) EXPECT_EQ(base::LocalOffset(t), LibcOffset(t)) << t;
}

// Appending gives FormatTime's text after what the buffer held, on the
// hand-written path and on the printf one (years beyond 9999, odd offsets).
TEST(AppendTime, AppendsFormatTimesText) {
    // The last value is the offset in seconds, so 19800 is +05:30. The final two entries hold an
    // hour count of three digits and a negative fraction.
    const std::vector<base::Time> times = {
        base::Time{},
        base::Time{1709634030, 123456000, 0},
        base::Time{1709634030, 0, 19800},
        base::Time{-1, 999999999, -36000},
        base::Time{327403382400LL, 5, 0},
        base::Time{0, 0, 100 * 3600},
        base::Time{0, -1, 0},
    };
    for (const auto& t : times) {
        // Starting from a buffer with text in it shows that nothing already there is overwritten.
        std::string out = "prefix ";
        base::AppendTime(out, t);
        EXPECT_EQ(out, "prefix " + base::FormatTime(t)) << t.sec;
    }
}

}  // namespace
