// Registration, the route resolved once per request, the header phase and
// the walk of a request through its method's list.
#include "platform/http/dispatcher.h"

#include <algorithm>
#include <exception>

#include "platform/base/log.h"

namespace http {

namespace {

constexpr std::size_t kNoEntry = static_cast<std::size_t>(-1);

bool AllowsBody(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

}  // namespace

void Dispatcher::AddMiddleware(std::string_view prefix, Handler h) {
    std::string norm = NormalizePath(prefix);
    if (norm == "/") norm.clear();  // matches every path
    for (auto& list : lists_) {
        Entry e;
        e.prefix = norm;
        e.nonBlocking = IsNonBlocking(h);
        e.suspending = e.nonBlocking || IsSuspending(h);
        list.steps.push_back({list.entries.size(), 0, IsHeaderCheck(h)});
        e.chain.push_back(h);
        list.entries.push_back(std::move(e));
    }
}

void Dispatcher::AddRoute(int method, std::string_view path, std::vector<Handler> chain, std::size_t bodyLimit) {
    if (chain.empty()) return;
    auto& list = lists_[static_cast<std::size_t>(method)];
    Entry e;
    e.route = true;
    e.pattern = Pattern::Parse(path);
    e.routeId = metrics_.Number(std::string(StripTrailingSlashes(path)));
    e.chain = std::move(chain);
    e.bodyLimit = bodyLimit;
    maxRouteBodyLimit_ = std::max(maxRouteBodyLimit_, bodyLimit);
    e.nonBlocking = true;
    e.suspending = true;
    for (std::size_t i = 0; i < e.chain.size(); ++i) {
        const Handler& h = e.chain[i];
        e.nonBlocking = e.nonBlocking && IsNonBlocking(h);
        e.suspending = e.suspending && (IsNonBlocking(h) || IsSuspending(h));
        list.steps.push_back({list.entries.size(), i, IsHeaderCheck(h)});
    }
    list.entries.push_back(std::move(e));
}

bool Dispatcher::RouteMatches(int method, std::string_view norm) const {
    for (const Entry& e : lists_[static_cast<std::size_t>(method)].entries)
        if (e.route && e.pattern.Match(norm)) return true;
    return false;
}

void Dispatcher::Prepare(Ctx& c, std::string method, std::string_view target, std::vector<Header> headers,
                         std::string ip, const Config& cfg) const {
    c.method_ = std::move(method);
    SplitTarget(target, c.path_, c.query_);
    c.normPath_ = NormalizePath(c.path_);
    c.reqHeaders_ = std::move(headers);
    c.ip_ = std::move(ip);
    c.walk_ = this;
    c.pos_ = 0;
    Resolve(c, cfg);
}

// The first route of the method whose pattern matches, with its parameters;
// for none, whether other methods have the path (405) or not (404). The
// placement looks at every entry the walk may reach: the prefix middleware
// on the path and the routes up to the matched one (a later route counts
// only if it could change the placement, the rare case of a route that
// passes the request on).
void Dispatcher::Resolve(Ctx& c, const Config& cfg) const {
    RouteMatch& m = c.match_;
    m = RouteMatch{};
    m.bodyLimit = cfg.bodyLimit;
    m.method = MethodIndex(c.method_);
    if (m.method < 0) {
        m.resolution = RouteMatch::Resolution::BadMethod;
        return;
    }
    const MethodList& list = lists_[static_cast<std::size_t>(m.method)];
    std::string_view original = StripTrailingSlashes(c.path_);
    auto counted = [](Placement where, const Entry& e) {
        if (e.nonBlocking) return where;
        return e.suspending ? std::max(where, Placement::Coroutine) : Placement::Worker;
    };
    Placement where = Placement::Inline;
    for (std::size_t i = 0; i < list.entries.size(); ++i) {
        const Entry& e = list.entries[i];
        if (!e.route) {
            if (c.normPath_.starts_with(e.prefix)) where = counted(where, e);
        } else if (m.entry == kNoEntry) {
            if (!e.pattern.Match(c.normPath_, original, &c.params_)) continue;
            m.entry = i;
            m.routeId = e.routeId;
            m.resolution = RouteMatch::Resolution::Found;
            if (e.bodyLimit != 0) m.bodyLimit = e.bodyLimit;
            where = counted(where, e);
        } else if (counted(where, e) != where && e.pattern.Match(c.normPath_)) {
            where = counted(where, e);
        }
    }
    m.where = where;
    if (m.entry != kNoEntry) return;
    for (std::size_t other = 0; other < kMethods.size(); ++other) {
        if (static_cast<int>(other) == m.method || !RouteMatches(static_cast<int>(other), c.normPath_)) continue;
        if (!m.allow.empty()) m.allow += ", ";
        m.allow += kMethods[other];
    }
    if (!m.allow.empty()) m.resolution = RouteMatch::Resolution::MethodNotAllowed;
}

bool Dispatcher::MayBlock(std::string_view method, std::string_view target, std::size_t bodySize,
                          const Config& cfg) const {
    Ctx c;
    Prepare(c, std::string(method), target, {}, {}, cfg);
    return bodySize <= c.match_.bodyLimit && c.match_.where != Placement::Inline;
}

bool Dispatcher::Enters(const Ctx& c, const MethodList& list, std::size_t pos) const {
    const Step& s = list.steps[pos];
    const Entry& e = list.entries[s.entry];
    if (!e.route) return c.normPath_.starts_with(e.prefix);
    if (s.entry == c.match_.entry) return true;
    // Routes before the resolved one do not match; one after it is reached
    // only when a route passes the request on.
    if (c.match_.entry == kNoEntry || s.entry < c.match_.entry) return false;
    return e.pattern.Match(c.normPath_);
}

bool Dispatcher::HeaderPhase(Ctx& c) const {
    if (c.match_.method < 0) return true;
    const MethodList& list = lists_[static_cast<std::size_t>(c.match_.method)];
    auto reset = [&c] {
        c.headerPhase_ = false;
        c.status_ = 200;
        c.outcome_ = Outcome::Unset;
        c.resHeaders_.clear();
        c.resBody_.clear();
        c.pieces_ = nullptr;
    };
    c.headerPhase_ = true;
    for (std::size_t pos = 0; pos < list.steps.size(); ++pos) {
        const Step& s = list.steps[pos];
        const Entry& e = list.entries[s.entry];
        if (s.index == 0 && !Enters(c, list, pos)) {
            pos += e.chain.size() - 1;
            continue;
        }
        if (!s.headerCheck) {
            // Other middleware on the way are taken to pass the request on;
            // a route's own handler ends what the headers can decide.
            if (e.route) break;
            continue;
        }
        c.headerNext_ = false;
        bool passed = false;
        try {
            auto r = e.chain[s.index](c);
            passed = r.has_value() && c.headerNext_;
        } catch (...) {
            passed = false;  // the walk runs it again and answers the failure
        }
        if (!passed) {
            reset();
            return false;
        }
        c.passed_.push_back(pos);
    }
    reset();
    return true;
}

Result<void> Dispatcher::Next(Ctx& c) const {
    if (c.headerPhase_) {
        c.headerNext_ = true;
        return {};
    }
    if (c.match_.method < 0) return base::Fail(StatusError(400, "Invalid http method"));
    const MethodList& list = lists_[static_cast<std::size_t>(c.match_.method)];
    while (c.pos_ < list.steps.size()) {
        std::size_t pos = c.pos_;
        const Step& s = list.steps[pos];
        const Entry& e = list.entries[s.entry];
        if (s.index == 0) {
            if (!Enters(c, list, pos)) {
                c.pos_ += e.chain.size();
                continue;
            }
            if (e.route) {
                c.routeId_ = e.routeId;
                // Parameters of a later route that a route passed the request on to.
                if (s.entry != c.match_.entry)
                    e.pattern.Match(c.normPath_, StripTrailingSlashes(c.path_), &c.params_);
            }
        }
        ++c.pos_;
        if (std::ranges::find(c.passed_, pos) != c.passed_.end()) continue;  // done on the headers
        return e.chain[s.index](c);
    }
    // Nothing left: 405 when only other methods have a route for the path.
    if (c.match_.resolution == RouteMatch::Resolution::MethodNotAllowed) {
        c.Set("Allow", c.match_.allow);
        return base::Fail(StatusError(405, "Method Not Allowed"));
    }
    return base::Fail(StatusError(404, "Cannot " + c.method_ + " " + EscapeHTML(c.path_)));
}

Outgoing Dispatcher::Serve(Ctx& c, bool pieces) const {
    auto start = std::chrono::steady_clock::now();
    metrics_.InFlight().Add(1);
    struct Done {  // on every way out
        const RouteMetrics& m;
        std::chrono::steady_clock::time_point start;
        std::size_t method = RouteMetrics::kOtherMethod;
        int route = 0;
        int status = 0;
        Outcome outcome = Outcome::Unset;
        ~Done() {
            m.Record(method, route, status, outcome, std::chrono::steady_clock::now() - start);
            m.InFlight().Sub(1);
        }
    } done{metrics_, start};
    if (c.match_.method < 0) {
        done.status = 400;
        return PlainAnswer(400, "Invalid http method");
    }
    done.method = static_cast<std::size_t>(c.match_.method);
    if (c.body_.size() > c.match_.bodyLimit) {
        done.status = 413;
        done.route = c.match_.routeId;
        return PlainAnswer(413, "Request Entity Too Large");
    }

    try {
        auto r = c.Next();
        if (!r) HandleError(c, r.error());
    } catch (const std::exception& ex) {
        base::Log(std::string("http: handler threw: ") + ex.what());
        c.resHeaders_.clear();
        HandleError(c, StatusError(500, "Internal Server Error"));
    } catch (...) {
        base::Log("http: handler threw a non-standard exception");
        c.resHeaders_.clear();
        HandleError(c, StatusError(500, "Internal Server Error"));
    }

    Outgoing o;
    o.status = c.status_;
    if (o.status < 100 || o.status > 999) o.status = 500;
    done.status = o.status;
    done.outcome = c.ClassifiedOutcome();
    done.route = c.routeId_ != 0 ? c.routeId_ : c.match_.routeId;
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
    if (!AllowsBody(o.status)) return o;
    if (!hasType) o.headers.push_back({"Content-Type", std::string(kTextPlain)});
    bool head = c.method_ == "HEAD";
    if (c.pieces_ && pieces && !head) {
        o.pieces = std::move(c.pieces_);
        return o;
    }
    if (c.pieces_) {  // joined: App::Test, HEAD (whose length is that of the GET) and HTTP/1.0
        while (c.pieces_(c.resBody_)) {
        }
    }
    o.headers.push_back({"Content-Length", std::to_string(c.resBody_.size())});
    if (!head) o.body = std::move(c.resBody_);
    return o;
}

}  // namespace http
