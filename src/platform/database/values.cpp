// Column text decoding and SQLSTATE extraction.
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "platform/database/database.h"

namespace database {

namespace {

base::Error decodeError(std::string_view text, std::string_view type, std::string_view why) {
    return base::New("cannot decode \"" + std::string(text) + "\" as " + std::string(type) + ": " + std::string(why));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<void> FromText(std::string_view text, std::int64_t& out) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc::result_out_of_range) return base::Fail(decodeError(text, "int64", "out of range"));
    if (ec != std::errc() || p != text.data() + text.size() || text.empty())
        return base::Fail(decodeError(text, "int64", "not an integer"));
    out = v;
    return {};
}

Result<void> FromText(std::string_view text, int& out) {
    std::int64_t v = 0;
    auto r = FromText(text, v);
    if (!r) return base::Fail(decodeError(text, "int", "not an integer"));
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        return base::Fail(decodeError(text, "int", "out of range"));
    out = static_cast<int>(v);
    return {};
}

Result<void> FromText(std::string_view text, bool& out) {
    if (text == "t") {
        out = true;
    } else if (text == "f") {
        out = false;
    } else {
        return base::Fail(decodeError(text, "bool", "expected t or f"));
    }
    return {};
}

Result<void> FromText(std::string_view text, std::string& out) {
    out.assign(text);
    return {};
}

// Keeps the JSON exactly as received; it is not parsed or validated here.
Result<void> FromText(std::string_view text, json::Raw& out) {
    out.text.assign(text);
    return {};
}

// timestamptz in ISO style: "YYYY-MM-DD HH:MM:SS[.f...]±HH[:MM[:SS]][ BC]".
// Years may have more than four digits; without an offset the text is UTC.
Result<void> FromText(std::string_view text, base::Time& out) {
    auto bad = [&](std::string_view why) { return base::Fail(decodeError(text, "timestamptz", why)); };
    std::string_view s = text;
    bool bc = false;
    if (s.size() > 3 && s.substr(s.size() - 3) == " BC") {
        bc = true;
        s.remove_suffix(3);
    }
    std::size_t pos = 0;
    std::int64_t year = 0;
    while (pos < s.size() && isDigit(s[pos])) {
        if (pos >= 9) return bad("year out of range");
        year = year * 10 + (s[pos] - '0');
        ++pos;
    }
    if (pos < 4) return bad(s == "infinity" || s == "-infinity" ? "infinite time" : "malformed date");
    int mo = 0, d = 0, h = 0, mi = 0, se = 0;
    if (s.size() < pos + 15 || s[pos] != '-' || !base::ParseDigits(s, pos + 1, 2, mo) || s[pos + 3] != '-' ||
        !base::ParseDigits(s, pos + 4, 2, d) || (s[pos + 6] != ' ' && s[pos + 6] != 'T') ||
        !base::ParseDigits(s, pos + 7, 2, h) || s[pos + 9] != ':' || !base::ParseDigits(s, pos + 10, 2, mi) ||
        s[pos + 12] != ':' || !base::ParseDigits(s, pos + 13, 2, se))
        return bad("malformed timestamp");
    if (bc) {
        if (year == 0) return bad("year 0 BC");
        year = 1 - year;  // 1 BC is astronomical year 0
    }
    if (mo < 1 || mo > 12 || d < 1 || d > base::DaysInMonth(year < 0 ? -year : year, mo) || h > 23 || mi > 59 ||
        se > 59)
        return bad("field out of range");
    pos += 15;

    std::int32_t nsec = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        if (!base::ParseFraction(s, pos, nsec)) return bad("empty fraction");
    }

    std::int64_t offset = 0;
    if (pos < s.size()) {
        char sign = s[pos];
        if (sign == 'Z') {
            ++pos;
        } else if (sign == '+' || sign == '-') {
            int oh = 0, om = 0, os = 0;
            if (!base::ParseDigits(s, pos + 1, 2, oh)) return bad("malformed offset");
            pos += 3;
            if (pos < s.size() && s[pos] == ':') {
                if (!base::ParseDigits(s, pos + 1, 2, om)) return bad("malformed offset");
                pos += 3;
                if (pos < s.size() && s[pos] == ':') {
                    if (!base::ParseDigits(s, pos + 1, 2, os)) return bad("malformed offset");
                    pos += 3;
                }
            }
            if (om > 59 || os > 59) return bad("offset out of range");
            offset = (oh * 3600 + om * 60 + os) * (sign == '-' ? -1 : 1);
        } else {
            return bad("malformed offset");
        }
    }
    if (pos != s.size()) return bad("trailing text");

    std::int64_t days = base::DaysFromCivil(year, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    std::int64_t sec = days * 86400 + h * 3600 + mi * 60 + se - offset;
    out = base::LocalTime(sec, nsec);
    return {};
}

namespace {
// The code of a server error's text "... (SQLSTATE <code>)", or "".
std::string_view sqlStateOf(std::string_view m) {
    static constexpr std::string_view kMarker = "(SQLSTATE ";
    auto at = m.rfind(kMarker);
    if (at == std::string_view::npos) return {};
    auto code = m.substr(at + kMarker.size());
    if (code.size() != 6 || code.back() != ')') return {};
    return code.substr(0, 5);
}
}  // namespace

base::Code CodeOf(std::string_view message) {
    std::string_view state = sqlStateOf(message);
    if (state.empty()) return base::Code::Unavailable;
    std::string_view cls = state.substr(0, 2);
    if (cls == "08" || cls == "53" || cls == "57") return base::Code::Unavailable;
    return base::Code::Internal;
}

std::string SqlState(const base::Error& err) {
    for (const base::Error* e = &err; e != nullptr; e = e->cause.get())
        if (e->kind == kErrorKind) return std::string(sqlStateOf(e->message));
    return {};
}

}  // namespace database
