/*
 * Converts between Unix seconds, calendar dates and RFC 3339 text. Formatting adds the display
 * offset to the seconds and splits them into a day number and a second of the day; parsing runs
 * the other way and subtracts the offset. Both directions meet in one pair of day-count functions.
 * The local offset comes from the C library, unless the zone file shows a single fixed offset,
 * which each thread then keeps until the TZ value changes. Ordinary times are written digit by
 * digit, and values outside the fixed-width layout go through snprintf.
 */
#include "platform/base/time.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Counts years from March, so a leap day falls at the end of its year and month lengths follow one
// formula. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
// 135080 - 719468 gives 0.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Rounds toward minus infinity, which plain division would not do: year -1 gives era -1 and
    // yoe 399, keeping yoe within 0..399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // For March to December the -3 wraps in unsigned arithmetic and the sum wraps back, so March
    // counts as month 0 and February as 11.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. The last term matters on the final day of a
    // 400-year era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so the calendar year is one
    // higher.
    y += m <= 2;
}

namespace {

std::int32_t libcOffset(std::int64_t unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    // A time the C library cannot convert is treated as UTC.
    if (localtime_r(&t, &tm) == nullptr) return 0;
    return static_cast<std::int32_t>(tm.tm_gmtoff);
}

std::uint64_t bigEndian(const unsigned char* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// The offset east of UTC of a POSIX zone rule without daylight saving
// ("UTC0", "<+03>-3", "IST-5:30"); nullopt for anything else.
std::optional<std::int32_t> fixedRuleOffset(std::string_view r) {
    std::size_t pos = 0;
    if (!r.empty() && r[0] == '<') {
        pos = r.find('>');
        if (pos == std::string_view::npos) return std::nullopt;
        ++pos;
    } else {
        while (pos < r.size() && ((r[pos] >= 'A' && r[pos] <= 'Z') || (r[pos] >= 'a' && r[pos] <= 'z'))) ++pos;
        // An unquoted zone abbreviation needs at least three letters; the quoted form may hold
        // digits and signs.
        if (pos < 3) return std::nullopt;
    }
    int sign = 1;
    if (pos < r.size() && (r[pos] == '+' || r[pos] == '-')) sign = r[pos++] == '-' ? -1 : 1;
    std::int32_t parts[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
        if (k > 0) {
            if (pos >= r.size() || r[pos] != ':') break;
            ++pos;
        }
        std::size_t start = pos;
        while (pos < r.size() && pos - start < 3 && r[pos] >= '0' && r[pos] <= '9')
            parts[k] = parts[k] * 10 + (r[pos++] - '0');
        // Each part needs a digit, so a name without an offset and a trailing colon are both
        // refused.
        if (pos == start) return std::nullopt;
    }
    if (pos != r.size()) return std::nullopt;  // a daylight-saving part follows
    // POSIX counts offsets west of UTC as positive, hence the negation: "IST-5:30" has sign -1 and
    // parts 5 and 30, giving +19800.
    return -sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
}

// The single offset of a compiled zone file that never changes offset (no
// transitions, one local time type, no leap seconds, a rule without daylight
// saving); nullopt for any other zone or an unreadable file.
std::optional<std::int32_t> fixedZoneFileOffset(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return std::nullopt;
    std::string data;
    char buf[4096];
    // Stops at end of file, on a read error or once 1 MiB is held. An empty result fails the first
    // header check.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0 && data.size() < (1u << 20);) data.append(buf, n);
    std::fclose(f);
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t pos = 0;
    // Checks the 44-byte header at pos, reads its six big-endian counts from byte 20 on and moves
    // pos past it. On failure pos stays where it was.
    auto header = [&](std::uint64_t(&c)[6]) {
        if (data.size() < pos + 44 || data.compare(pos, 4, "TZif") != 0) return false;
        for (int i = 0; i < 6; ++i) c[i] = bigEndian(p + pos + 20 + 4 * i, 4);
        pos += 44;
        return true;
    };
    std::uint64_t c[6];  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
    if (!header(c)) return std::nullopt;
    const char version = data[4];
    if (version == '\0') return std::nullopt;  // no rule for later times: leave it to the C library
    // Skips the first data block, which has 4-byte times: 5 bytes per transition (time and type
    // index), 6 per local time type, 8 per leap second. The second header then replaces the counts
    // in c.
    pos += c[3] * 5 + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0];
    if (!header(c)) return std::nullopt;
    if (c[2] != 0 || c[3] != 0 || c[4] != 1) return std::nullopt;
    if (data.size() < pos + 6) return std::nullopt;
    // The cast through 32 bits restores the sign: 0xFFFFF1F0 becomes -3600.
    const auto utoff = static_cast<std::int32_t>(static_cast<std::uint32_t>(bigEndian(p + pos, 4)));
    // Transitions and leap seconds are known to be zero here, so their sizes can be left out. What
    // follows is the rule, enclosed between two newlines.
    pos += c[4] * 6 + c[5] + c[1] + c[0];
    if (data.size() <= pos || data[pos] != '\n') return std::nullopt;
    std::size_t end = data.find('\n', pos + 1);
    if (end == std::string::npos) return std::nullopt;
    auto rule = fixedRuleOffset(std::string_view(data).substr(pos + 1, end - pos - 1));
    // The rule covers later times, so it must give the same offset as the one local time type.
    if (!rule || *rule != utoff) return std::nullopt;
    return utoff;
}

// The zone the C library reads for the TZ value `tz` (nullptr: unset) when it
// holds a single fixed offset; nullopt when the offset may vary or the zone is
// given some other way (a rule in TZ itself, TZDIR).
std::optional<std::int32_t> fixedLocalOffset(const char* tz) {
    std::string path;
    if (tz == nullptr) {
        path = "/etc/localtime";
    } else {
        std::string_view name = tz;
        // Set but empty differs from unset: it does not lead to /etc/localtime. It also leaves a
        // first character for the next line to look at.
        if (name.empty()) name = "Universal";
        if (name.front() == ':') name.remove_prefix(1);
        if (name.empty() || std::getenv("TZDIR") != nullptr || name.find("..") != std::string_view::npos)
            return std::nullopt;
        path = name.front() == '/' ? std::string(name) : "/usr/share/zoneinfo/" + std::string(name);
    }
    auto off = fixedZoneFileOffset(path);
    if (!off) return std::nullopt;
    // The C library must see the same zone: the file may have changed since
    // it read it, or TZ been changed without tzset().
    for (std::int64_t t : {std::int64_t{0}, std::int64_t{-2208988800}, std::int64_t{1719792000},
                           std::int64_t{1735689600}, static_cast<std::int64_t>(std::time(nullptr))})
        if (libcOffset(t) != *off) return std::nullopt;
    return off;
}

// Per thread, what the zone named by the current TZ value holds: converting
// through the C library takes a process-wide lock on every call, and every
// timestamp read from the database is converted.
struct ZoneCache {
    // Tells a cache never filled from one filled with the answer that no fixed offset exists.
    bool known = false;
    // Keeps an unset TZ apart from an empty one, as both store an empty tz.
    bool tzSet = false;
    std::string tz;
    std::optional<std::int32_t> fixed;
};

}  // namespace

std::int32_t LocalOffset(std::int64_t unixSeconds) {
    thread_local ZoneCache cache;
    const char* tz = std::getenv("TZ");
    // Compares the text of TZ, not its pointer, since the environment can change between calls.
    // The zone file itself is not read again while TZ stays the same.
    if (!cache.known || cache.tzSet != (tz != nullptr) || (tz != nullptr && cache.tz != tz)) {
        cache.tzSet = tz != nullptr;
        cache.tz = tz != nullptr ? tz : "";
        cache.fixed = fixedLocalOffset(tz);
        cache.known = true;
    }
    if (cache.fixed) return *cache.fixed;
    return libcOffset(unixSeconds);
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
    // Rounds down for times before the epoch: local -1 gives day -1 and second 86399, which is
    // 23:59:59 of the day before.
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
        // buf can be reused because out already holds its own copy of the date.
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
        out += buf;
    }
    return out;
}

}  // namespace

void AppendTime(std::string& out, const Time& t) {
    std::int64_t local = t.sec + t.offset;
    std::int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
    std::int64_t secOfDay = local - days * 86400;
    std::int64_t y;
    unsigned m, d;
    CivilFromDays(days, y, m, d);
    // Widened before negating, because the lowest int32 has no positive counterpart in 32 bits.
    const std::int64_t absOffset = t.offset < 0 ? -static_cast<std::int64_t>(t.offset) : t.offset;
    // The code below has room for four year digits, nine fraction digits and two offset-hour
    // digits; anything wider takes the slow path.
    if (y < 0 || y > 9999 || t.nsec < 0 || t.nsec > 999'999'999 || absOffset >= 100 * 3600) {
        out += formatTimeSlow(t);
        return;
    }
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
    // From here the indexes count from the end of the year; "-MM-DDTHH:MM:SS" fills 15 characters.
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
        // Fills from the right so leading zeros are kept: 50000000 becomes "050000000" and is then
        // cut to "05".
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
    out.append(buf, n);
}

std::string FormatTime(const Time& t) {
    std::string out;
    AppendTime(out, t);
    return out;
}

bool ParseDigits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    // On any failure out keeps its old value.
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
        if (nd < 9) {
            frac = frac * 10 + (s[pos] - '0');
            ++nd;
        }
    }
    if (pos == start) return false;
    // Scales a short fraction up to nanoseconds: "5" becomes 500000000.
    for (; nd < 9; ++nd) frac *= 10;
    nsec = static_cast<std::int32_t>(frac);
    return true;
}

int DaysInMonth(std::int64_t y, int m) {
    static const int dm[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Century years are leap only when divisible by 400: 1900 has 28 days in February, 2000 has
    // 29.
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
    return dm[m - 1];
}

std::optional<Time> ParseTime(std::string_view s) {
    int y, mo, d, h, mi, se;
    // The length test comes before the first direct index, so the separators up to s[16] can be
    // read without further checks.
    if (!ParseDigits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !ParseDigits(s, 5, 2, mo) || s[7] != '-' ||
        !ParseDigits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !ParseDigits(s, 11, 2, h) || s[13] != ':' ||
        !ParseDigits(s, 14, 2, mi) || s[16] != ':' || !ParseDigits(s, 17, 2, se))
        return std::nullopt;
    // The month is checked first because DaysInMonth uses it as an array index. A leap second
    // written as 60 is refused.
    if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || se > 59) return std::nullopt;
    std::size_t pos = 19;
    std::int32_t nsec = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        if (!ParseFraction(s, pos, nsec)) return std::nullopt;
    }
    // The zone is required; text ending after the seconds or fraction is refused.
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
        // Reads the sign while pos still points at it, so this must precede the advance.
        offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    std::int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    // The text shows local time, so the offset is subtracted: 1970-01-01T05:30:00+05:30 gives
    // 19800 - 19800 = 0.
    std::int64_t sec = days * 86400 + h * 3600 + mi * 60 + se - offset;
    return Time{sec, nsec, offset};
}

}  // namespace base
