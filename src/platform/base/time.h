// Instants with nanosecond precision and a display offset, RFC 3339
// formatting and parsing, and the civil-calendar arithmetic behind them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// An instant with nanosecond precision and the zone offset it is shown in.
// The zero value is 0001-01-01T00:00:00Z, like an unset timestamp.
struct Time {
    static constexpr std::int64_t kZeroUnix = -62135596800LL;
    std::int64_t sec = kZeroUnix;  // seconds since the Unix epoch
    std::int32_t nsec = 0;         // 0..999'999'999
    std::int32_t offset = 0;       // seconds east of UTC used when formatting

    bool IsZero() const { return sec == kZeroUnix && nsec == 0; }
    // Nanoseconds since the epoch, saturating at the int64 range.
    friend bool operator==(const Time& a, const Time& b) { return a.sec == b.sec && a.nsec == b.nsec; }
    friend bool operator<(const Time& a, const Time& b) { return a.sec != b.sec ? a.sec < b.sec : a.nsec < b.nsec; }
    friend bool operator<=(const Time& a, const Time& b) { return !(b < a); }
};

// The offset of the process's local zone at that instant (seconds east of UTC).
std::int32_t LocalOffset(std::int64_t unixSeconds);
// The current wall-clock time in the local zone.
Time Now();
// An instant shown in the local zone.
Time LocalTime(std::int64_t unixSeconds, std::int32_t nsec = 0);
// RFC 3339 with the value's offset ("Z" for 0) and a fraction only as long as needed.
std::string FormatTime(const Time& t);
// FormatTime's text appended to `out`.
void AppendTime(std::string& out, const Time& t);
// Parses RFC 3339 (as Go's time.Time JSON decoding accepts it); nullopt when malformed.
std::optional<Time> ParseTime(std::string_view s);
// Days since 1970-01-01 for a civil date, and back (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d);
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d);
// Days in month `m` (1..12) of year `y` (proleptic Gregorian).
int DaysInMonth(std::int64_t y, int m);

// Reads exactly `n` decimal digits starting at s[pos] into `out`; false when
// the text is shorter or holds anything else there.
bool ParseDigits(std::string_view s, std::size_t pos, std::size_t n, int& out);

// Reads up to nine fraction-of-second digits starting at s[pos] (the digits
// after a '.') into nanoseconds; `pos` ends after the last digit (digits
// beyond the ninth are read and dropped). False when there is no digit.
bool ParseFraction(std::string_view s, std::size_t& pos, std::int32_t& nsec);

}  // namespace base
