// Routing, the request context and the frame's own answers.
#include "platform/http/http.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <exception>

#include "platform/log/log.h"
#include "platform/base/parse.h"
#include "platform/http/frame.h"
#include "platform/http/server.h"

namespace http {

// ---------------------------------------------------------------- helpers

namespace {

char LowerASCII(char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; }

// Keeps at least one character: "/users//" gives "/users", while "///" and an empty path both give
// "/". The result is a view, so the caller's text must outlive it.
std::string_view StripTrailingSlashes(std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p == "/" || p.empty()) return "/";
    return p;
}

// Header values must not smuggle line breaks into the response.
std::string CleanHeaderValue(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (char ch : v)
        if (ch != '\r' && ch != '\n' && ch != '\0') out.push_back(ch);
    return out;
}

// Puts one slash at the seam: "/api" with "users" and "/api/" with "/users" both give
// "/api/users". An empty `b` leaves `a` unchanged, and an empty `a`, the prefix of the root
// router, adds nothing.
std::string JoinPath(std::string_view a, std::string_view b) {
    std::string out(a);
    if (b.empty()) return out;
    if (!out.empty() && out.back() == '/' && b.front() == '/') out.pop_back();
    if (!out.empty() && out.back() != '/' && b.front() != '/') out.push_back('/');
    out.append(b);
    return out;
}

// HTTP allows no content in 1xx, 204 and 304 answers, so Serve adds neither a body nor a
// Content-Length to them.
bool AllowsBody(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// The path and the query of a request target. Absolute form
// ("http://host/path"): only the path counts. The scheme holds no "/" or "?"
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
        target = target.substr(end);
    }
    // Only the first "?" splits; later ones belong to the query. Without one, `query` is left as
    // the caller passed it, so callers hand in an empty string.
    if (auto q = target.find('?'); q != std::string_view::npos) {
        path = std::string(target.substr(0, q));
        query = std::string(target.substr(q + 1));
    } else {
        path = std::string(target);
    }
}

}  // namespace

// The mark is the wrapper's type, which IsNonBlocking looks for at registration. An empty handler
// is returned as it is, since a wrapper around it would no longer look empty, and a marked one is
// not wrapped twice.
Handler NonBlocking(Handler h) {
    if (!h || IsNonBlocking(h)) return h;
    return Handler(NonBlockingHandler{std::move(h)});
}

// A NonBlocking handler keeps its stronger mark: it may run as a plain call as well as inside a
// coroutine, and wrapping it here would hide that.
Handler Suspending(Handler h) {
    if (!h || IsNonBlocking(h) || IsSuspending(h)) return h;
    return Handler(SuspendingHandler{std::move(h)});
}

int MethodIndex(std::string_view method) {
    for (std::size_t i = 0; i < kMethods.size(); ++i)
        if (kMethods[i] == method) return static_cast<int>(i);
    return -1;
}

std::string EscapeHTML(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // A single pass over the input, so the ampersand of an entity just written is not escaped
    // again.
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
    if (t == cachedSecond) return cached;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    // The names come from the tables because those of strftime follow the C locale, while HTTP
    // dates are in English. tm_wday counts from Sunday and tm_mon from 0, as the tables do.
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached = buf;
    cachedSecond = t;
    return cached;
}

// Gives the form in which paths are compared: "/Users/42/" becomes "/users/42". Characters are
// replaced one for one and removed only at the end, so a position in the result is also valid in
// the original path; Pattern::Match relies on that.
std::string NormalizePath(std::string_view path) {
    std::string_view p = StripTrailingSlashes(path);
    std::string out(p);
    for (char& ch : out) ch = LowerASCII(ch);
    return out;
}

std::optional<std::int64_t> ParseInt64Param(std::string_view s) { return core::ParseInt64(s); }

// A bare IPv6 host gets brackets so that its colons are not mixed up with the port's: "::1" and
// "80" give "[::1]:80". A host that already starts with "[" is left alone.
std::string JoinHostPort(std::string_view host, std::string_view port) {
    bool bare6 = host.find(':') != std::string_view::npos && !host.starts_with('[');
    std::string out = bare6 ? "[" + std::string(host) + "]" : std::string(host);
    return out + ":" + std::string(port);
}

// Send replaces the body and Content-Type a handler may have set, but its other response headers
// stay. That is how the Allow header set by Next reaches the 405 answer.
void HandleError(Ctx& c, const core::Error& err) {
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

Outcome OutcomeOf(int status) {
    if (status < 400) return Outcome::Ok;
    return status < 500 ? Outcome::Refused : Outcome::Failed;
}

// These answers bypass the last part of Serve, so the date and framing headers are added here.
Outgoing PlainAnswer(int status, std::string_view text) {
    Outgoing o;
    o.status = status;
    o.headers.push_back({"Date", HTTPDate()});
    o.headers.push_back({"Content-Type", std::string(kTextPlain)});
    o.headers.push_back({"Content-Length", std::to_string(text.size())});
    o.body = std::string(text);
    return o;
}

// ---------------------------------------------------------------- Ctx

std::string_view Ctx::Get(std::string_view name) const {
    // The first header of that name wins. A missing header and an empty one both give an empty
    // view; HasHeader tells them apart.
    for (const auto& h : reqHeaders_)
        if (EqualFold(h.name, name)) return h.value;
    return {};
}

bool Ctx::HasHeader(std::string_view name) const {
    for (const auto& h : reqHeaders_)
        if (EqualFold(h.name, name)) return true;
    return false;
}

// Names match in either letter case, and the values keep the case of the request path. An unknown
// name gives an empty view.
std::string_view Ctx::Params(std::string_view name) const {
    for (const auto& [k, v] : params_)
        if (EqualFold(k, name)) return v;
    return {};
}

bool Ctx::IsJSONContentType(std::string_view ct) {
    // Drops parameters such as "; charset=utf-8". Only the last four letters are compared
    // afterwards, so "application/problem+json" counts as JSON too.
    if (auto semi = ct.find(';'); semi != std::string_view::npos) ct = ct.substr(0, semi);
    while (!ct.empty() && (ct.back() == ' ' || ct.back() == '\t')) ct.remove_suffix(1);
    if (ct.size() < 4) return false;
    return EqualFold(ct.substr(ct.size() - 4), "json");
}

const std::any* Ctx::Locals(std::string_view key) const {
    for (const auto& [k, v] : locals_)
        if (k == key) return &v;
    return nullptr;
}

// Overwrites the value under an existing key, so a key occurs once in locals_ and the lookup in
// Locals has a single answer.
void Ctx::SetLocals(std::string key, std::any value) {
    for (auto& [k, v] : locals_)
        if (k == key) {
            v = std::move(value);
            return;
        }
    locals_.emplace_back(std::move(key), std::move(value));
}

// The first header of that name keeps its place and takes the new value; further ones, which
// Append may have added, are erased. After the call the name occurs exactly once.
void Ctx::Set(std::string_view name, std::string_view value) {
    // This makes a copy before any header changes, so `value` may itself be a view into a response
    // header.
    std::string clean = CleanHeaderValue(value);
    bool placed = false;
    for (auto it = resHeaders_.begin(); it != resHeaders_.end();) {
        if (EqualFold(it->name, name)) {
            if (!placed) {
                it->value = clean;
                placed = true;
                ++it;
            } else {
                it = resHeaders_.erase(it);
            }
        } else {
            ++it;
        }
    }
    if (!placed) resHeaders_.push_back({CleanHeaderValue(name), std::move(clean)});
}

// Adds a header even if the name is present already, as needed for headers that may repeat, such
// as Set-Cookie.
void Ctx::Append(std::string_view name, std::string_view value) {
    resHeaders_.push_back({CleanHeaderValue(name), CleanHeaderValue(value)});
}

// Extends the first Vary header, so that several handlers can each add their own item. With
// "Origin" present, adding "Accept-Encoding" gives "Origin, Accept-Encoding", while adding
// "origin" changes nothing.
void Ctx::Vary(std::string_view value) {
    for (auto& h : resHeaders_) {
        if (!EqualFold(h.name, "Vary")) continue;
        // Already listed?
        std::string_view rest = h.value;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            // Without a further comma this takes all that is left, and the loop ends after
            // comparing it.
            std::string_view item = rest.substr(0, comma);
            while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
            while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
            if (EqualFold(item, value)) return;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        if (!h.value.empty()) h.value += ", ";
        h.value += CleanHeaderValue(value);
        return;
    }
    resHeaders_.push_back({"Vary", CleanHeaderValue(value)});
}

std::string_view Ctx::ResponseHeader(std::string_view name) const {
    for (const auto& h : resHeaders_)
        if (EqualFold(h.name, name)) return h.value;
    return {};
}

// Replaces any earlier body and Content-Type; the status is left as it was.
void Ctx::Send(std::string body, std::string_view contentType) {
    resBody_ = std::move(body);
    Set("Content-Type", contentType);
}

Result<void> Ctx::Next() {
    // Serve sets walk_ to its dispatcher before the walk begins. A context without one gets an
    // error here instead of a null dereference.
    if (walk_ == nullptr) return core::Fail(StatusError(500, "no chain to continue"));
    return static_cast<const Dispatcher*>(walk_)->Next(*this);
}

// ---------------------------------------------------------------- patterns

Pattern Pattern::Parse(std::string_view path) {
    Pattern p;
    std::string_view rest = StripTrailingSlashes(path);
    if (rest == "/") return p;
    while (!rest.empty()) {
        // `rest` keeps its leading slash from one round to the next, and one is removed here, so
        // patterns parse alike with or without a slash in front. A double slash inside a pattern
        // makes an empty literal, which the path must then have too.
        if (rest.front() == '/') rest.remove_prefix(1);
        auto slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        if (seg == "*") {
            p.segments.push_back({Kind::Wildcard, "*"});
            break;  // a wildcard takes the rest
        }
        if (!seg.empty() && seg.front() == ':') {
            p.segments.push_back({Kind::Param, std::string(seg.substr(1))});
        } else {
            std::string lit(seg);
            for (char& ch : lit) ch = LowerASCII(ch);
            p.segments.push_back({Kind::Literal, std::move(lit)});
        }
    }
    return p;
}

bool Pattern::Match(std::string_view norm, std::string_view original,
                    std::vector<std::pair<std::string, std::string>>* params) const {
    // Parse gives the root no segments, so its path must be empty here as well; otherwise the
    // slash would remain as unmatched text.
    if (norm == "/") norm = original = {};
    // Values are collected apart and handed over only on a full match, so a failed attempt leaves
    // the caller's earlier parameters untouched.
    std::vector<std::pair<std::string, std::string>> found;
    std::size_t pos = 0, n = norm.size();
    for (const Segment& seg : segments) {
        if (seg.kind == Kind::Wildcard) {  // takes the rest, which is empty or starts with "/"
            if (pos != n && norm[pos] != '/') return false;
            if (params) found.emplace_back("*", pos == n ? std::string() : std::string(original.substr(pos + 1)));
            pos = n;
            break;
        }
        // At the start of each round `pos` is at the slash before the segment's text, or at the
        // end of the path.
        if (pos >= n || norm[pos] != '/') return false;
        ++pos;
        std::size_t end = norm.find('/', pos);
        if (end == std::string_view::npos) end = n;
        std::string_view text = norm.substr(pos, end - pos);
        // A literal must be equal, and a parameter must not be empty: "/users/:id/edit" does not
        // match "/users//edit".
        if (seg.kind == Kind::Literal ? text != seg.text : text.empty()) return false;
        if (params && seg.kind == Kind::Param)
            found.emplace_back(seg.text, std::string(original.substr(pos, end - pos)));
        pos = end;
    }
    // Text left over means that the path is longer than the pattern: "/users" does not match
    // "/users/42".
    if (pos != n) return false;
    if (params) *params = std::move(found);
    return true;
}

// ---------------------------------------------------------------- dispatcher

Dispatcher::Dispatcher() { RouteNumber("unmatched"); }

// A pattern registered again, for example for GET and then HEAD, shares its number. A new one gets
// a block of kMethodLabels series, ten in all, so route 2 with POST (index 2) is found at 2 * 10 +
// 2 = 22. The constructor takes number 0 for "unmatched" before any route can.
int Dispatcher::RouteNumber(const std::string& pattern) {
    for (std::size_t i = 0; i < routeNames_.size(); ++i)
        if (routeNames_[i] == pattern) return static_cast<int>(i);
    routeNames_.push_back(pattern);
    for (std::size_t m = 0; m < kMethodLabels; ++m) series_.push_back(std::make_unique<Series>());
    return static_cast<int>(routeNames_.size() - 1);
}

void Dispatcher::Series::Count(int status, Outcome outcome) {
    const int key = status * 4 + static_cast<int>(outcome);
    for (auto& slot : statuses) {
        int seen = slot.status.load(std::memory_order_acquire);
        if (seen == 0) {
            // Claim the free slot, unless another thread just claimed it.
            if (slot.status.compare_exchange_strong(seen, key, std::memory_order_acq_rel)) seen = key;
        }
        if (seen == key) {
            slot.count.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    otherStatuses.Add();
}

void Dispatcher::Record(std::size_t method, int routeId, int status, Outcome outcome,
                        std::chrono::nanoseconds took) const {
    Series& s = *series_[static_cast<std::size_t>(routeId) * kMethodLabels + method];
    s.Count(status, outcome != Outcome::Unset ? outcome : OutcomeOf(status));
    s.duration.Observe(took);
}

void Dispatcher::CountRefusal(int status) const { series_[kMethodLabels - 1]->Count(status, OutcomeOf(status)); }

int Dispatcher::ResolveRoute(int method, std::string_view norm) const {
    // Entries are in registration order, the order in which Next walks them, so the first match
    // here is the route the walk would come to first.
    for (const Entry& e : lists_[static_cast<std::size_t>(method)].entries)
        if (e.route && e.pattern.Match(norm)) return e.routeId;
    return 0;
}

void Dispatcher::WriteMetrics(metrics::Writer& w) const {
    auto methodName = [](std::size_t m) { return m < kMethods.size() ? kMethods[m] : std::string_view("OTHER"); };
    w.Family("http_requests_total", "counter",
             "HTTP requests answered, by method, route pattern, status and outcome (ok, refused, failed).");
    for (std::size_t i = 0; i < series_.size(); ++i) {
        const Series& s = *series_[i];
        std::string_view route = routeNames_[i / kMethodLabels], method = methodName(i % kMethodLabels);
        for (const auto& slot : s.statuses) {
            int key = slot.status.load(std::memory_order_acquire);
            if (key == 0) break;
            std::string code = std::to_string(key / 4);
            std::string_view outcome = OutcomeName(static_cast<Outcome>(key % 4));
            w.Sample("http_requests_total",
                     {{"method", method}, {"route", route}, {"status", code}, {"outcome", outcome}},
                     static_cast<double>(slot.count.load(std::memory_order_relaxed)));
        }
        if (auto other = s.otherStatuses.Value())
            w.Sample("http_requests_total", {{"method", method}, {"route", route}, {"status", "other"}},
                     static_cast<double>(other));
    }
    w.Family("http_request_duration_seconds", "histogram", "Time from a request's arrival to its answer.");
    for (std::size_t i = 0; i < series_.size(); ++i) {
        const Series& s = *series_[i];
        if (s.duration.Count() == 0) continue;
        s.duration.Write(w, "http_request_duration_seconds",
                         {{"method", methodName(i % kMethodLabels)}, {"route", routeNames_[i / kMethodLabels]}});
    }
    w.Family("http_requests_in_flight", "gauge", "Requests being answered.");
    w.Sample("http_requests_in_flight", {}, static_cast<double>(inFlight_->Value()));
}

// The middleware goes into the list of every method, behind what is already registered there. It
// therefore runs before routes added later, and after an earlier matching route only if that route
// calls Next.
void Dispatcher::AddMiddleware(std::string_view prefix, Handler h) {
    std::string norm = NormalizePath(prefix);
    if (norm == "/") norm.clear();  // matches every path
    for (auto& list : lists_) {
        Entry e;
        e.prefix = norm;
        e.chain.push_back(h);
        e.nonBlocking = IsNonBlocking(h);
        e.suspending = e.nonBlocking || IsSuspending(h);
        // entries.size() is the index the entry is about to get, so the step has to be added
        // before the entry. An index also stays valid when the vector grows.
        list.steps.push_back({list.entries.size(), 0});
        list.entries.push_back(std::move(e));
    }
}

void Dispatcher::AddRoute(int method, std::string_view path, std::vector<Handler> chain, std::size_t bodyLimit) {
    if (chain.empty()) return;
    auto& list = lists_[static_cast<std::size_t>(method)];
    Entry e;
    e.route = true;
    e.pattern = Pattern::Parse(path);
    e.routeId = RouteNumber(std::string(StripTrailingSlashes(path)));
    e.chain = std::move(chain);
    e.bodyLimit = bodyLimit;
    // Feeds MaxBodyLimit, which has to cover the largest limit of any route.
    maxRouteBodyLimit_ = std::max(maxRouteBodyLimit_, bodyLimit);
    // Both marks start as true and are cleared by the handlers: a single Suspending handler clears
    // nonBlocking only, a handler without a mark clears both.
    e.nonBlocking = true;
    e.suspending = true;
    for (const Handler& h : e.chain) {
        e.nonBlocking = e.nonBlocking && IsNonBlocking(h);
        e.suspending = e.suspending && (IsNonBlocking(h) || IsSuspending(h));
    }
    // One step for each handler: a route with three handlers that becomes entry 4 adds {4, 0}, {4,
    // 1} and {4, 2}.
    for (std::size_t i = 0; i < e.chain.size(); ++i) list.steps.push_back({list.entries.size(), i});
    list.entries.push_back(std::move(e));
}

bool Dispatcher::RouteMatches(int method, std::string_view norm) const {
    for (const Entry& e : lists_[static_cast<std::size_t>(method)].entries)
        if (e.route && e.pattern.Match(norm)) return true;
    return false;
}

// The first matching route decides alone. If it has no limit of its own, the application's
// applies, even when a later matching route has one.
std::size_t Dispatcher::bodyLimitOf(int method, std::string_view norm, const Config& cfg) const {
    for (const Entry& e : lists_[static_cast<std::size_t>(method)].entries)
        if (e.route && e.pattern.Match(norm)) return e.bodyLimit != 0 ? e.bodyLimit : cfg.bodyLimit;
    return cfg.bodyLimit;
}

std::size_t Dispatcher::BodyLimit(std::string_view method, std::string_view target, const Config& cfg) const {
    int m = MethodIndex(method);
    if (m < 0) return cfg.bodyLimit;
    std::string path, query;
    SplitTarget(target, path, query);
    return bodyLimitOf(m, NormalizePath(path), cfg);
}

std::size_t Dispatcher::MaxBodyLimit(const Config& cfg) const { return std::max(cfg.bodyLimit, maxRouteBodyLimit_); }

Placement Dispatcher::Where(std::string_view method, std::string_view target, std::size_t bodySize,
                            const Config& cfg) const {
    int m = MethodIndex(method);
    if (m < 0) return Placement::Inline;  // the frame's own answers
    std::string path, query;
    SplitTarget(target, path, query);
    std::string norm = NormalizePath(path);
    // Serve answers such a request with 413 before any handler runs, so nothing can block. The
    // same limit function is used in both places to keep the two decisions alike.
    if (bodySize > bodyLimitOf(m, norm, cfg)) return Placement::Inline;
    // Conservative: every entry matching the path counts, whether or not an
    // earlier one ends the walk. Past the entries come the frame's 404/405.
    Placement where = Placement::Inline;
    for (const Entry& e : lists_[static_cast<std::size_t>(m)].entries) {
        // A NonBlocking entry cannot change the placement, so the cost of matching it is saved.
        if (e.nonBlocking) continue;
        if (!(e.route ? e.pattern.Match(norm) : norm.starts_with(e.prefix))) continue;
        // One unmarked entry settles it. A Suspending entry only raises the placement to
        // Coroutine, and the search goes on because a later entry may still need a worker.
        if (!e.suspending) return Placement::Worker;
        where = Placement::Coroutine;
    }
    return where;
}

// Continues the walk at c.pos_, a position in the flattened steps, and runs at most one handler
// per call. A handler goes on by calling Ctx::Next, which leads back here, so middleware encloses
// everything behind it and sees the result when the call returns.
Result<void> Dispatcher::Next(Ctx& c) const {
    int method = MethodIndex(c.method_);
    if (method < 0) return core::Fail(StatusError(400, "Invalid http method"));
    const MethodList& list = lists_[static_cast<std::size_t>(method)];
    std::string_view original = StripTrailingSlashes(c.path_);
    while (c.pos_ < list.steps.size()) {
        const Step& s = list.steps[c.pos_];
        const Entry& e = list.entries[s.entry];
        // The path is matched at the first step of a chain only: later steps are reached from the
        // handler before them, after that match. On a mismatch the whole chain is skipped.
        if (s.index == 0) {
            bool match = e.route ? e.pattern.Match(c.normPath_, original, &c.params_)
                                 : c.normPath_.starts_with(e.prefix);
            if (!match) {
                c.pos_ += e.chain.size();
                continue;
            }
        }
        // Kept for the metrics. If one route passes on to another, the later one is counted.
        if (s.index == 0 && e.route) c.routeId_ = e.routeId;
        // Moves on before the call, because the handler may call Next and must then get the step
        // after its own, not itself again.
        ++c.pos_;
        return e.chain[s.index](c);
    }
    // Nothing left: 405 when only other methods have a route for the path.
    if (!RouteMatches(method, c.normPath_)) {
        // Reached only if this method has no route for the path. A GET where only POST and PUT are
        // registered gets 405 with "Allow: POST, PUT". A route that matched and called Next past
        // the last step gets the 404 below instead.
        std::string allow;
        for (std::size_t m = 0; m < kMethods.size(); ++m) {
            if (static_cast<int>(m) == method) continue;
            if (!RouteMatches(static_cast<int>(m), c.normPath_)) continue;
            if (!allow.empty()) allow += ", ";
            allow += kMethods[m];
        }
        if (!allow.empty()) {
            c.Set("Allow", allow);
            return core::Fail(StatusError(405, "Method Not Allowed"));
        }
    }
    // The path comes from the client and is echoed in the body, so it is escaped.
    return core::Fail(StatusError(404, "Cannot " + c.method_ + " " + EscapeHTML(c.path_)));
}

Outgoing Dispatcher::Serve(Incoming&& in, const Config& cfg) const {
    auto start = std::chrono::steady_clock::now();
    inFlight_->Add(1);
    struct Done {  // on every way out
        const Dispatcher& d;
        std::chrono::steady_clock::time_point start;
        std::size_t method = kMethodLabels - 1;
        int route = 0;
        int status = 0;
        Outcome outcome = Outcome::Unset;
        ~Done() {
            d.Record(method, route, status, outcome, std::chrono::steady_clock::now() - start);
            d.inFlight_->Sub(1);
        }
    } done{*this, start};
    int method = MethodIndex(in.method);
    if (method < 0) {
        done.status = 400;
        return PlainAnswer(400, "Invalid http method");
    }
    done.method = static_cast<std::size_t>(method);

    Ctx c;
    std::string_view target = in.target;
    SplitTarget(target, c.path_, c.query_);
    c.normPath_ = NormalizePath(c.path_);
    if (in.body.size() > bodyLimitOf(method, c.normPath_, cfg)) {
        done.status = 413;
        done.route = ResolveRoute(method, c.normPath_);
        return PlainAnswer(413, "Request Entity Too Large");
    }
    c.method_ = std::move(in.method);
    c.reqHeaders_ = std::move(in.headers);
    c.body_ = std::move(in.body);
    c.ip_ = std::move(in.ip);
    c.walk_ = this;
    c.pos_ = 0;

    try {
        auto r = c.Next();
        if (!r) HandleError(c, r.error());
    } catch (const std::exception& ex) {
        core::Log(std::string("http: handler threw: ") + ex.what());
        c.resHeaders_.clear();
        HandleError(c, StatusError(500, "Internal Server Error"));
    } catch (...) {
        core::Log("http: handler threw a non-standard exception");
        c.resHeaders_.clear();
        HandleError(c, StatusError(500, "Internal Server Error"));
    }

    Outgoing o;
    o.status = c.status_;
    if (o.status < 100 || o.status > 999) o.status = 500;
    done.status = o.status;
    done.outcome = c.ClassifiedOutcome();
    done.route = c.routeId_ != 0 ? c.routeId_ : ResolveRoute(method, c.normPath_);
    o.headers.push_back({"Date", HTTPDate()});
    bool hasType = false;
    for (auto& h : c.resHeaders_) {
        // The frame owns the framing headers.
        if (EqualFold(h.name, "Content-Length") || EqualFold(h.name, "Transfer-Encoding") ||
            EqualFold(h.name, "Date") || EqualFold(h.name, "Connection"))
            continue;
        if (EqualFold(h.name, "Content-Type")) hasType = true;
        o.headers.push_back(std::move(h));
    }
    if (AllowsBody(o.status)) {
        if (!hasType) o.headers.push_back({"Content-Type", std::string(kTextPlain)});
        o.headers.push_back({"Content-Length", std::to_string(c.resBody_.size())});
        if (c.method_ != "HEAD") o.body = std::move(c.resBody_);
    }
    return o;
}

// ---------------------------------------------------------------- Router

Router Router::Group(std::string_view prefix, std::vector<Handler> middleware, GroupMode mode) {
    // The group takes copies of the chain and the body limit, so later changes to this router do
    // not reach it.
    Router g(app_, JoinPath(prefix_, prefix));
    g.routeChain_ = routeChain_;
    g.bodyLimit_ = bodyLimit_;
    // In Prefix mode the dispatcher runs the middleware for every path under the prefix, even one
    // without a route. Otherwise it becomes part of each route added through the group and runs
    // only when such a route matches.
    if (mode == GroupMode::Prefix) {
        for (auto& h : middleware) app_->impl_->dispatcher.AddMiddleware(g.prefix_, std::move(h));
    } else {
        for (auto& h : middleware) g.routeChain_.push_back(std::move(h));
    }
    return g;
}

void Router::Use(Handler h) { app_->impl_->dispatcher.AddMiddleware(prefix_, std::move(h)); }

// Accepts the method in any letter case, since MethodIndex compares exact spelling.
void Router::Add(std::string_view method, std::string_view path, std::vector<Handler> chain) {
    std::string upper(method);
    for (char& ch : upper)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    int m = MethodIndex(upper);
    if (m < 0) {
        core::Log("http: route for unknown method " + upper + " ignored");
        return;
    }
    // Group middleware comes first, outer groups before inner ones, and the route's own handlers
    // last.
    std::vector<Handler> full = routeChain_;
    for (auto& h : chain) full.push_back(std::move(h));
    std::string joined = JoinPath(prefix_, path);
    app_->impl_->routes.push_back({upper, joined});
    app_->impl_->dispatcher.AddRoute(m, joined, std::move(full), bodyLimit_);
}

// Registers the handler for HEAD as well; Serve leaves out the body there. GET gets a copy, and
// only the second call may move `h` away.
void Router::Get(std::string_view path, Handler h) {
    Add("GET", path, {h});
    Add("HEAD", path, {std::move(h)});
}
void Router::Head(std::string_view path, Handler h) { Add("HEAD", path, {std::move(h)}); }
void Router::Post(std::string_view path, Handler h) { Add("POST", path, {std::move(h)}); }
void Router::Put(std::string_view path, Handler h) { Add("PUT", path, {std::move(h)}); }
void Router::Delete(std::string_view path, Handler h) { Add("DELETE", path, {std::move(h)}); }
void Router::Patch(std::string_view path, Handler h) { Add("PATCH", path, {std::move(h)}); }
void Router::Options(std::string_view path, Handler h) { Add("OPTIONS", path, {std::move(h)}); }

// ---------------------------------------------------------------- App

App::App(Config cfg) : Router(this, ""), impl_(std::make_unique<Impl>()), cfg_(cfg) {}

// impl_ holds the dispatcher and is destroyed after this body, so stopping has to come first.
App::~App() { Stop(); }

std::vector<App::RouteInfo> App::Routes() const { return impl_->routes; }

// Passes the request straight to Serve on the calling thread, without a socket. Serve consumes its
// input, hence the copy of `req`.
TestResponse App::Test(const TestRequest& req) {
    Incoming in{req.method, req.target, req.headers, req.body, req.ip};
    Outgoing out = impl_->dispatcher.Serve(std::move(in), cfg_);
    return TestResponse{out.status, std::move(out.headers), std::move(out.body)};
}

std::string TestResponse::GetHeader(std::string_view name) const {
    for (const auto& h : headers)
        if (EqualFold(h.name, name)) return h.value;
    return {};
}

namespace {
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes form encoding: "a+b%21" gives "a b!". A broken escape such as "%4" or "%zz" makes the
// whole part nullopt.
std::optional<std::string> decodeQueryPart(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%') {
            // Both digits must lie inside the text: for "%4", i + 2 is 2, which equals the size.
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hexDigit(s[i + 1]);
            int lo = hexDigit(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            // Skips the two digits; the loop's own increment passes the "%".
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}
}  // namespace

// The first pair with that name wins: "a=1&a=2" gives "1" for "a". A bare "a" gives an empty
// string. A pair whose name cannot be decoded is passed over, but a broken value under the right
// name gives nullopt, the same as a missing key.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        auto eq = pair.find('=');
        // The name is decoded before it is compared, so `key` is given in plain form. Without "="
        // the whole pair is the name.
        auto name = decodeQueryPart(pair.substr(0, eq));
        if (!name || *name != key) continue;
        return decodeQueryPart(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    }
    return std::nullopt;
}

}  // namespace http
