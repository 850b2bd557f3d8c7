/*
 * Converts between Unix seconds and calendar dates and writes and reads timestamps such as
 * "2024-02-29T12:00:00.5+03:00". A Time holds seconds in UTC, nanoseconds and an offset in
 * seconds: FormatTime adds the offset before it splits the date, ParseTime subtracts it after
 * putting the date together. Both count in days from 1970-01-01 through CivilFromDays and
 * DaysFromCivil. FormatTime leaves values that do not fit its fixed layout to formatTimeSlow.
 */
#include "platform/time/time.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace core {

// Counts in years that begin in March, which puts the leap day last, and in eras of 400 years,
// which have 146097 days each. 719468 is the distance from 0000-03-01 to 1970-01-01. For
// 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 is
// 0.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down: year -1
    // belongs to era -1, not 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March is month 0 and February 11. (153 * month + 2) / 5 gives the days before a month: 31
    // for April, 61 for May.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, with the same March years and eras.
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The leap days so far are taken out before dividing by 365. Day 1460 of an era gives 1459 /
    // 365 = 3, so February 29 stays in the year it ends.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March year before, so the calendar year is one higher.
    y += m <= 2;
}

// The offset is the one in force at that instant, daylight saving included; 0, meaning UTC, if the
// conversion fails.
std::int32_t LocalOffset(std::int64_t unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return 0;
    return static_cast<std::int32_t>(tm.tm_gmtoff);
}

Time LocalTime(std::int64_t unixSeconds, std::int32_t nsec) {
    return Time{unixSeconds, nsec, LocalOffset(unixSeconds)};
}

Time Now() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    std::int64_t sec = ns / 1'000'000'000;
    std::int32_t nsec = static_cast<std::int32_t>(ns % 1'000'000'000);
    return LocalTime(sec, nsec);
}

namespace {

// Years outside 0..9999, fractions and offsets out of their ranges: printf's forms.
std::string formatTimeSlow(const Time& t) {
    std::int64_t local = t.sec + t.offset;
    // Rounds down for times before 1970: -1 gives day -1 and second 86399, which is
    // 1969-12-31T23:59:59.
    std::int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
    std::int64_t secOfDay = local - days * 86400;
    std::int64_t y;
    unsigned m, d;
    CivilFromDays(days, y, m, d);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m, d,
                          static_cast<int>(secOfDay / 3600), static_cast<int>(secOfDay / 60 % 60),
                          static_cast<int>(secOfDay % 60));
    std::string out(buf, static_cast<std::size_t>(n));
    if (t.nsec != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, "%09d", t.nsec);
        std::string f(frac);
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += '.';
        out += f;
    }
    if (t.offset == 0) {
        out += 'Z';
    } else {
        int off = t.offset;
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
        out += buf;
    }
    return out;
}

}  // namespace

std::string FormatTime(const Time& t) {
    std::int64_t local = t.sec + t.offset;
    std::int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
    std::int64_t secOfDay = local - days * 86400;
    std::int64_t y;
    unsigned m, d;
    CivilFromDays(days, y, m, d);
    // Widened before the sign changes, as the lowest 32-bit value has no positive counterpart.
    const std::int64_t absOffset = t.offset < 0 ? -static_cast<std::int64_t>(t.offset) : t.offset;
    // The code below has room for a four-digit year, nine fraction digits and two digits of offset
    // hours. The test needs the local year, so it follows CivilFromDays.
    if (y < 0 || y > 9999 || t.nsec < 0 || t.nsec > 999'999'999 || absOffset >= 100 * 3600) return formatTimeSlow(t);
    // Digits written by hand: times are formatted for every row of a list.
    auto two = [](char* at, unsigned v) {
        at[0] = static_cast<char>('0' + v / 10 % 10);
        at[1] = static_cast<char>('0' + v % 10);
    };
    char buf[64];
    std::size_t n = 0;
    two(buf, static_cast<unsigned>(y / 100));
    two(buf + 2, static_cast<unsigned>(y % 100));
    n = 4;
    // `at` stays at the end of the year; the 15 characters "-MM-DDTHH:MM:SS" are placed relative
    // to it, and n catches up afterwards.
    char* at = buf + n;
    at[0] = '-';
    two(at + 1, m);
    at[3] = '-';
    two(at + 4, d);
    at[6] = 'T';
    two(at + 7, static_cast<unsigned>(secOfDay / 3600));
    at[9] = ':';
    two(at + 10, static_cast<unsigned>(secOfDay / 60 % 60));
    at[12] = ':';
    two(at + 13, static_cast<unsigned>(secOfDay % 60));
    n += 15;
    if (t.nsec != 0) {
        // Nine digits of the fraction without its trailing zeros.
        char frac[9];
        unsigned v = static_cast<unsigned>(t.nsec);
        // Filled from the right, so leading zeros survive: 5000000 becomes "005000000" and is
        // written as ".005".
        for (int k = 8; k >= 0; --k, v /= 10) frac[k] = static_cast<char>('0' + v % 10);
        int len = 9;
        while (len > 0 && frac[len - 1] == '0') --len;
        buf[n++] = '.';
        for (int k = 0; k < len; ++k) buf[n++] = frac[k];
    }
    if (t.offset == 0) {
        buf[n++] = 'Z';
    } else {
        int off = t.offset;
        buf[n++] = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        two(buf + n, static_cast<unsigned>(off / 3600));
        buf[n + 2] = ':';
        two(buf + n + 3, static_cast<unsigned>(off / 60 % 60));
        n += 5;
    }
    return std::string(buf, n);
}

// Reads exactly n digits, without sign or blanks, and leaves `out` alone on failure. With the 2 or
// 4 digits ParseTime asks for, v cannot overflow.
bool ParseDigits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

bool ParseFraction(std::string_view s, std::size_t& pos, std::int32_t& nsec) {
    std::size_t start = pos;
    std::int64_t frac = 0;
    int nd = 0;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
        // Digits after the ninth are passed over, which cuts the fraction off without rounding.
        if (nd < 9) {
            frac = frac * 10 + (s[pos] - '0');
            ++nd;
        }
    }
    if (pos == start) return false;
    // Pads to nanoseconds: "5" becomes 500000000.
    for (; nd < 9; ++nd) frac *= 10;
    nsec = static_cast<std::int32_t>(frac);
    return true;
}

// m must be 1 to 12, as it indexes the table.
int DaysInMonth(std::int64_t y, int m) {
    static const int dm[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
    return dm[m - 1];
}

std::optional<Time> ParseTime(std::string_view s) {
    int y, mo, d, h, mi, se;
    // The length is checked before the separators are read, since the last of them is s[16].
    if (!ParseDigits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !ParseDigits(s, 5, 2, mo) || s[7] != '-' ||
        !ParseDigits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !ParseDigits(s, 11, 2, h) || s[13] != ':' ||
        !ParseDigits(s, 14, 2, mi) || s[16] != ':' || !ParseDigits(s, 17, 2, se))
        return std::nullopt;
    // The month is tested before DaysInMonth uses it. A leap second, 60, is refused.
    if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || se > 59) return std::nullopt;
    std::size_t pos = 19;
    std::int32_t nsec = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        if (!ParseFraction(s, pos, nsec)) return std::nullopt;
    }
    // A zone is required: a text that ends after the seconds or the fraction is refused.
    if (pos >= s.size()) return std::nullopt;
    std::int32_t offset = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!ParseDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !ParseDigits(s, pos + 4, 2, om))
            return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        // Skips the sign, two digits, the colon and two digits; anything left over fails the test
        // below.
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    std::int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    // "1970-01-01T03:00:00+03:00" gives 10800 - 10800 = 0.
    std::int64_t sec = days * 86400 + h * 3600 + mi * 60 + se - offset;
    return Time{sec, nsec, offset};
}

}  // namespace core
