/*
 * Converts between JSON text, boost::json values and typed C++ fields, and between Unix seconds
 * and RFC 3339 text. Parse drives Boost's event parser into ValueBuilder, which assembles the
 * value tree; the Read overloads then check the kind of one value and fill one field, reporting a
 * mismatch through TypeError. Write and WriteString go the other way, and Read into a Raw uses
 * them to keep a value as text. Malformed UTF-8 passes the parser and is replaced when a string is
 * read or written. The time functions rest on a pair of inverse day-count conversions.
 */
#include "core/json.h"

#include <boost/json/basic_parser_impl.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <unordered_set>

namespace json {

// ---------------------------------------------------------------- time

std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the very end of a year; January and
    // February therefore belong to the year before. The result is the number of days since
    // 1970-01-01.
    y -= m <= 2;
    // The calendar repeats every 400 years (146097 days). Subtracting 399 from a negative year
    // makes the division round down: -1 gives era -1 and year 399 within it, so yoe stays in 0 to
    // 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Months run from March = 0 to February = 11, and (153 * month + 2) / 5 is the number of days
    // before that month: 31 for April, 61 for May. The -3 wraps in unsigned arithmetic and still
    // gives m - 3.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1970-01-01 itself the era is
    // 4 and doe is 135080, and 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, with the same years starting in March and the same rounding down
// for days before the first era.
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days so that the rest divides by 365. On the last day of an era, doe
    // 146096, this is (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would be 400, a
    // year too many.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Finds the month from the day of the year: day 30 gives 152 / 153 = 0, March, and day 31
    // gives 157 / 153 = 1, April.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February go back to the calendar year they were moved out of.
    y += m <= 2;
}

// Seconds east of UTC in the process's time zone at that instant, so daylight saving time is taken
// into account. A time that cannot be broken down counts as UTC.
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

std::string FormatTime(const Time& t) {
    // Shifting by the offset first lets the rest work as if the time were UTC.
    std::int64_t local = t.sec + t.offset;
    // Rounds down for times before 1970 too: -1 gives day -1 and second 86399, which is
    // 1969-12-31T23:59:59. Plain division would give day 0 and a negative time of day.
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
        // Nine digits with the trailing zeros dropped: 120000000 ns becomes .12. The leading zeros
        // stay, as they carry the place value.
        std::string f(frac);
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += '.';
        out += f;
    }
    if (t.offset == 0) {
        out += 'Z';
    } else {
        int off = t.offset;
        // The sign is taken before the offset is made positive, so that -1800 prints as -00:30.
        // Seconds within an offset are not printed.
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
        out += buf;
    }
    return out;
}

namespace {
// Reads exactly n decimal digits, with no sign or space allowed. On failure `out` is left as it
// was.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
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
}  // namespace

int DaysInMonth(std::int64_t y, int m) {
    // The month indexes the table, so it must be 1 to 12; ParseTime tests that before it calls.
    static const int dm[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
    return dm[m - 1];
}

std::optional<Time> ParseTime(std::string_view s) {
    int y, mo, d, h, mi, se;
    // The order of the tests matters: the length is checked before any single character is
    // indexed, since only the digits calls check bounds themselves.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
        !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
        return std::nullopt;
    // Second 60 is refused, so a leap second does not parse, and neither does hour 24.
    if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || se > 59) return std::nullopt;
    std::size_t pos = 19;
    std::int32_t nsec = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        std::int64_t frac = 0;
        int nd = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits after the ninth are read but dropped, so the fraction is cut off, not
            // rounded, and cannot overflow.
            if (nd < 9) {
                frac = frac * 10 + (s[pos] - '0');
                ++nd;
            }
            ++pos;
        }
        if (pos == start) return std::nullopt;
        // Scales a short fraction up to nanoseconds: .5 is read as 5 and ends as 500000000.
        while (nd < 9) {
            frac *= 10;
            ++nd;
        }
        nsec = static_cast<std::int32_t>(frac);
    }
    // A time without a zone is refused, since it names no definite instant.
    if (pos >= s.size()) return std::nullopt;
    std::int32_t offset = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
            return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        // +05:30 becomes 19800 and -05:30 becomes -19800.
        offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    std::int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    // The fields are local to the offset, so it is subtracted to reach UTC:
    // 1970-01-01T01:00:00+01:00 gives 3600 - 3600 = 0. The offset is kept in the result, so
    // FormatTime prints the same zone again.
    std::int64_t sec = days * 86400 + h * 3600 + mi * 60 + se - offset;
    return Time{sec, nsec, offset};
}

// ---------------------------------------------------------------- encoding

namespace {
// Length of the valid UTF-8 sequence starting at p[i] (its code point in `cp`), or 0.
std::size_t utf8Sequence(const unsigned char* p, std::size_t n, std::size_t i, std::uint32_t& cp) {
    unsigned char c = p[i];
    std::size_t len = 0;
    // C0 and C1 could only begin an overlong form of an ASCII character, so leads start at C2.
    // ASCII itself also returns 0 here, and callers deal with it first.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; this also keeps the loop below within
    // bounds.
    if (i + len > n) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((p[i + k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past U+10FFFF. E0 80 80 decodes to 0, below
    // 0x800, and F4 90 80 80 to 0x110000.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return len;
}
}  // namespace

std::string ToValidUTF8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp = 0;
        // After a bad byte the scan moves on by one, so E2 82 followed by A yields two replacement
        // characters and then the A.
        std::size_t len = p[i] < 0x80 ? 1 : utf8Sequence(p, s.size(), i, cp);
        if (len == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD for each byte that starts no valid sequence
            ++i;
        } else {
            out.append(s.data() + i, len);
            i += len;
        }
    }
    return out;
}

void WriteString(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                // Escaping these three keeps the text from closing a script element or starting an
                // entity if the JSON is embedded in an HTML page.
                case '<': out += "\\u003c"; break;
                case '>': out += "\\u003e"; break;
                case '&': out += "\\u0026"; break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out.push_back(hex[c >> 4]);
                        out.push_back(hex[c & 0xF]);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        // Anything malformed becomes \ufffd, one byte at a time.
        std::uint32_t cp = 0;
        std::size_t len = utf8Sequence(p, n, i, cp);
        if (len == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // Valid in JSON, but older JavaScript treats these two as line ends inside a string
        // literal.
        if (cp == 0x2028) out += "\\u2028";
        else if (cp == 0x2029) out += "\\u2029";
        else out.append(s.data() + i, len);
        i += len;
    }
    out.push_back('"');
}

// Recurses once per nesting level; for values that come from Parse, the depth limit there bounds
// it. Members are written in the object's own order, with no white space.
void Write(std::string& out, const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: out += "null"; break;
        case boost::json::kind::bool_: Write(out, v.get_bool()); break;
        case boost::json::kind::int64: Write(out, v.get_int64()); break;
        case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
        case boost::json::kind::double_: out += boost::json::serialize(v); break;
        case boost::json::kind::string: WriteString(out, std::string_view(v.get_string())); break;
        case boost::json::kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out.push_back(',');
                first = false;
                Write(out, e);
            }
            out.push_back(']');
            break;
        }
        case boost::json::kind::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& kv : v.get_object()) {
                if (!first) out.push_back(',');
                first = false;
                WriteString(out, std::string_view(kv.key()));
                out.push_back(':');
                Write(out, kv.value());
            }
            out.push_back('}');
            break;
        }
    }
}

// ---------------------------------------------------------------- decoding

namespace {

// Builds a boost::json::value, keeping for a key that occurs more than once
// in an object its last value at the position of its last occurrence.
// (boost::json::object keeps the first position, which would let an earlier
// spelling of a key that matches the same field without regard to case win
// over a later one.)
struct ValueBuilder {
    // Boost's parser requires these limits of its handler; the largest size_t switches them off.
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    struct Frame {
        bool isObject = false;
        boost::json::array items;
        // A list and not a boost::json::object, so that repeated keys survive until the object
        // closes and on_object_end can choose among them.
        std::vector<std::pair<std::string, boost::json::value>> members;
        std::string key;  // key of the member whose value is being parsed
    };
    // The containers still open, innermost last; empty while the value at the top level is being
    // read.
    std::vector<Frame> stack;
    std::string text;  // parts of the current string or key
    boost::json::value root;

    // Files a finished value: as the root when no container is open, else as a member or an item
    // of the innermost one. Containers pass through here too, once they close.
    bool put(boost::json::value v) {
        if (stack.empty()) {
            root = std::move(v);
        } else if (Frame& f = stack.back(); f.isObject) {
            f.members.emplace_back(std::move(f.key), std::move(v));
        } else {
            f.items.push_back(std::move(v));
        }
        return true;
    }

    using ec_t = boost::system::error_code;
    using sv = boost::json::string_view;
    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_array_begin(ec_t&) {
        stack.emplace_back();
        return true;
    }
    bool on_array_end(std::size_t, ec_t&) {
        // The items are moved out and the frame popped before put, so that put sees the enclosing
        // container and not this one.
        boost::json::value v(std::move(stack.back().items));
        stack.pop_back();
        return put(std::move(v));
    }
    bool on_object_begin(ec_t&) {
        stack.emplace_back().isObject = true;
        return true;
    }
    bool on_object_end(std::size_t, ec_t&) {
        auto members = std::move(stack.back().members);
        stack.pop_back();
        // Keep only the last occurrence of each key, in document order.
        std::vector<bool> keep(members.size(), false);
        // The views point into the key strings in `members`, which must stay unmoved; that is why
        // only the values are moved out below.
        std::unordered_set<std::string_view> seen;
        // Going backwards, the first insertion of a key is its last occurrence. For
        // {"a":1,"b":2,"a":3} the entries kept are b and the second a, giving {"b":2,"a":3}.
        for (std::size_t i = members.size(); i-- > 0;)
            keep[i] = seen.insert(members[i].first).second;
        boost::json::object obj(seen.size());
        for (std::size_t i = 0; i < members.size(); ++i)
            if (keep[i]) obj.emplace(members[i].first, std::move(members[i].second));
        return put(boost::json::value(std::move(obj)));
    }
    bool on_string_part(sv s, std::size_t, ec_t&) {
        text.append(s.data(), s.size());
        return true;
    }
    bool on_string(sv s, std::size_t, ec_t&) {
        // The parser may deliver a string in pieces; this is the last one, and `text` holds those
        // before it. Clearing it afterwards matters, because keys and strings share the buffer.
        text.append(s.data(), s.size());
        boost::json::value v(boost::json::string(text.data(), text.size()));
        text.clear();
        return put(std::move(v));
    }
    bool on_key_part(sv s, std::size_t, ec_t&) {
        text.append(s.data(), s.size());
        return true;
    }
    bool on_key(sv s, std::size_t, ec_t&) {
        text.append(s.data(), s.size());
        stack.back().key = std::move(text);
        text.clear();
        return true;
    }
    // Number text can be ignored, as the parser hands over the converted value in the calls below.
    bool on_number_part(sv, ec_t&) { return true; }
    bool on_int64(std::int64_t i, sv, ec_t&) { return put(boost::json::value(i)); }
    // Reached for integers above the int64 range only, which is why Read into an int64 refuses
    // this kind.
    bool on_uint64(std::uint64_t u, sv, ec_t&) { return put(boost::json::value(u)); }
    bool on_double(double d, sv, ec_t&) { return put(boost::json::value(d)); }
    bool on_bool(bool b, ec_t&) { return put(boost::json::value(b)); }
    bool on_null(ec_t&) { return put(boost::json::value(nullptr)); }
    bool on_comment_part(sv, ec_t&) { return true; }
    bool on_comment(sv, ec_t&) { return true; }
};

}  // namespace

core::Result<boost::json::value> Parse(std::string_view text) {
    boost::json::parse_options opt;
    // Bad bytes are let in here because ToValidUTF8 and WriteString replace them later.
    opt.allow_invalid_utf8 = true;
    // Bounds the recursion of Write and allFinite on the parsed value as well.
    opt.max_depth = 256;
    boost::json::basic_parser<ValueBuilder> p(opt);
    boost::system::error_code ec;
    // The false says that no more text follows, so an unfinished or empty document is an error.
    std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    // The parser stops after one complete document; anything left over makes the whole text
    // invalid.
    if (!ec && n < text.size()) ec = boost::json::error::extra_data;
    if (ec) return core::Fail(core::Kind("json_syntax", "invalid JSON: " + ec.message()));
    return std::move(p.handler().root);
}

std::string KindName(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: return "null";
        case boost::json::kind::bool_: return "bool";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_: return "number";
        case boost::json::kind::string: return "string";
        case boost::json::kind::array: return "array";
        case boost::json::kind::object: return "object";
    }
    return "value";
}

core::Error TypeError(const boost::json::value& v, std::string_view field, std::string_view type) {
    std::string msg = "json: cannot unmarshal " + KindName(v);
    if (v.is_number()) msg += " " + boost::json::serialize(v);
    msg += " into ";
    msg += field.empty() ? std::string("value") : "field " + std::string(field);
    msg += " of type ";
    msg += type;
    return core::Kind("json_type", std::move(msg));
}

// Only A to Z are folded; bytes of 0x80 and above must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

core::Result<void> Read(const boost::json::value& v, std::string_view field, bool& out) {
    // Null counts as success and leaves the field at its present value, here and in the overloads
    // for integers, strings and times.
    if (v.is_null()) return {};
    if (!v.is_bool()) return core::Fail(TypeError(v, field, "bool"));
    out = v.get_bool();
    return {};
}

core::Result<void> Read(const boost::json::value& v, std::string_view field, std::int64_t& out) {
    if (v.is_null()) return {};
    // A number with a fraction or exponent is held as a double and refused, even 1.0.
    if (v.is_int64()) {
        out = v.get_int64();
        return {};
    }
    return core::Fail(TypeError(v, field, "int64"));
}

core::Result<void> Read(const boost::json::value& v, std::string_view field, int& out) {
    // Starting from the current value means that a null, which leaves tmp alone, writes the same
    // value back.
    std::int64_t tmp = out;
    auto r = Read(v, field, tmp);
    if (!r) return r;
    // Checked before the cast, so an out-of-range number is an error and `out` stays unchanged
    // instead of being cut down.
    if (tmp < std::numeric_limits<int>::min() || tmp > std::numeric_limits<int>::max())
        return core::Fail(TypeError(v, field, "int"));
    out = static_cast<int>(tmp);
    return {};
}

core::Result<void> Read(const boost::json::value& v, std::string_view field, std::string& out) {
    if (v.is_null()) return {};
    if (!v.is_string()) return core::Fail(TypeError(v, field, "string"));
    out = ToValidUTF8(std::string_view(v.get_string()));
    return {};
}

core::Result<void> Read(const boost::json::value& v, std::string_view field, Time& out) {
    if (v.is_null()) return {};
    if (!v.is_string()) return core::Fail(TypeError(v, field, "time"));
    auto t = ParseTime(std::string_view(v.get_string()));
    if (!t) return core::Fail(core::Kind("json_type", "parsing time \"" + std::string(v.get_string()) +
                                                          "\" as RFC 3339 failed"));
    out = *t;
    return {};
}

// Whether every number in `v` is finite. The parser turns a number beyond
// the double range (such as 1e400) into an infinity, which has no JSON form.
static bool allFinite(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::double_: return std::isfinite(v.get_double());
        case boost::json::kind::array:
            for (const auto& e : v.get_array())
                if (!allFinite(e)) return false;
            return true;
        case boost::json::kind::object:
            for (const auto& kv : v.get_object())
                if (!allFinite(kv.value())) return false;
            return true;
        default: return true;
    }
}

core::Result<void> Read(const boost::json::value& v, std::string_view field, Raw& out) {
    // Tested before the text is cleared, so a refused value leaves `out` intact.
    if (!allFinite(v))
        return core::Fail(core::Kind("json_type", "json: number out of range in " +
                                                      (field.empty() ? std::string("value") : "field " + std::string(field))));
    out.text.clear();
    // The text is written anew from the value, so white space and repeated keys are gone. Null is
    // not skipped here: it becomes the text null.
    Write(out.text, v);
    return {};
}

}  // namespace json
