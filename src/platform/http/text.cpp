// Text helpers of the frame: paths, targets, query values, dates and the
// frame's own plain answers.
#include <cstdio>
#include <ctime>

#include "platform/base/parse.h"
#include "platform/http/frame.h"

namespace http {

// The result is a view into the argument, or the literal "/" when nothing else is left, so it must
// not outlive the caller's text. An empty path and "//" both give "/".
std::string_view StripTrailingSlashes(std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p == "/" || p.empty()) return "/";
    return p;
}

// Exactly one slash stands at the seam when both parts hold text: "/api/" and "/x" give "/api/x",
// as do "/api" and "x". An empty side adds no slash.
std::string JoinPath(std::string_view a, std::string_view b) {
    std::string out(a);
    if (b.empty()) return out;
    if (!out.empty() && out.back() == '/' && b.front() == '/') out.pop_back();
    if (!out.empty() && out.back() != '/' && b.front() != '/') out.push_back('/');
    out.append(b);
    return out;
}

// Absolute form: the scheme holds no "/" or "?"
// (a "://" in the path or query does not count); the host ends at the first
// "/" or "?"; a query right after the host has the path "/".
void SplitTarget(std::string_view target, std::string& path, std::string& query) {
    if (auto scheme = target.find("://");
        scheme != std::string_view::npos && target.substr(0, scheme).find_first_of("/?") == std::string_view::npos) {
        auto end = target.find_first_of("/?", scheme + 3);
        if (end == std::string_view::npos) {
            path = "/";
            return;
        }
        if (target[end] == '?') {
            path = "/";
            query = std::string(target.substr(end + 1));
            return;
        }
        // What remains starts at the path's "/", so the split below serves both target forms.
        target = target.substr(end);
    }
    if (auto q = target.find('?'); q != std::string_view::npos) {
        path = std::string(target.substr(0, q));
        query = std::string(target.substr(q + 1));
    } else {
        path = std::string(target);
    }
}

// The comparison is exact, letter case included; -1 means the method is not in kMethods.
int MethodIndex(std::string_view method) {
    for (std::size_t i = 0; i < kMethods.size(); ++i)
        if (kMethods[i] == method) return static_cast<int>(i);
    return -1;
}

// One pass over the input, so the "&" of an entity just written is not escaped again.
std::string EscapeHTML(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        switch (ch) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\'': out += "&#39;"; break;
            case '"': out += "&#34;"; break;
            default: out.push_back(ch);
        }
    }
    return out;
}

std::string HTTPDate() {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Formatted once a second per thread: gmtime_r takes the C library's
    // time-zone lock, and every answer carries the date.
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string cached;
    std::time_t t = std::time(nullptr);
    // The start value of -1 matches no current time, so a thread's first call formats the date.
    if (t == cachedSecond) return cached;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    // Day and month names come from the tables above, not from strftime, so the process locale
    // cannot change them.
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached = buf;
    cachedSecond = t;
    return cached;
}

std::string NormalizePath(std::string_view path) {
    std::string_view p = StripTrailingSlashes(path);
    std::string out(p);
    for (char& ch : out) ch = LowerASCII(ch);
    return out;
}

std::optional<std::int64_t> ParseInt64Param(std::string_view s) { return base::ParseInt64(s); }

std::string JoinHostPort(std::string_view host, std::string_view port) {
    // A colon in the host means a bare IPv6 address, which needs brackets to keep its colons apart
    // from the port's: "::1" and "80" give "[::1]:80". A host already in brackets stays as it is.
    bool bare6 = host.find(':') != std::string_view::npos && !host.starts_with('[');
    std::string out = bare6 ? "[" + std::string(host) + "]" : std::string(host);
    return out + ":" + std::string(port);
}

void HandleError(Ctx& c, const base::Error& err) {
    // An error with status 0 carries no status of its own and is answered with 500.
    int status = err.status != 0 ? err.status : 500;
    c.Status(status);
    c.Send(err.message, kTextPlain);
}

std::string_view OutcomeName(Outcome o) {
    switch (o) {
        case Outcome::Ok: return "ok";
        case Outcome::Refused: return "refused";
        case Outcome::Failed: return "failed";
        case Outcome::Unset: break;
    }
    return "";
}

// 399 is still Ok, 404 is Refused, 500 and above are Failed.
Outcome OutcomeOf(int status) {
    if (status < 400) return Outcome::Ok;
    return status < 500 ? Outcome::Refused : Outcome::Failed;
}

Outgoing PlainAnswer(int status, std::string_view text) {
    Outgoing o;
    o.status = status;
    o.headers.push_back({"Date", HTTPDate()});
    o.headers.push_back({"Content-Type", std::string(kTextPlain)});
    // Counted in bytes and set here because Serialize writes only the headers it is given, plus
    // Connection.
    o.headers.push_back({"Content-Length", std::to_string(text.size())});
    o.body = std::string(text);
    return o;
}

namespace {
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> decodeQueryPart(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%') {
            // Both hex digits must lie inside the text: "%41" passes and gives 4 * 16 + 1 = 65,
            // "A", while "%4" fails the whole part.
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hexDigit(s[i + 1]);
            int lo = hexDigit(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            // Skips the two digits; the loop's own step passes the "%".
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}
}  // namespace

// The first pair with the key decides: "a=1&a=2" gives "1" for "a". Names are compared after
// decoding, and a name that fails to decode is passed over.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // The rest is cut off before the pair is looked at, so the continue below still moves
        // forward.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        auto eq = pair.find('=');
        auto name = decodeQueryPart(pair.substr(0, eq));
        if (!name || *name != key) continue;
        // A key without "=" gives an empty string, not nullopt. A malformed value gives nullopt,
        // which the caller cannot tell from a missing key.
        return decodeQueryPart(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    }
    return std::nullopt;
}

}  // namespace http
