// Private parts of the HTTP frame shared by the dispatcher, the socket
// server and the bundled middleware.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"
#include "platform/metrics/metrics.h"

namespace http {

// The understood methods, in the order the Allow header lists them.
inline constexpr std::array<std::string_view, 9> kMethods = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                             "CONNECT", "OPTIONS", "TRACE", "PATCH"};
// Index into kMethods, or -1 for a method outside the list (exact spelling).
int MethodIndex(std::string_view method);

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// The application's error handler: the error's status if it carries one,
// else 500; the error's text as a plain-text body.
void HandleError(Ctx& c, const core::Error& err);

// Go's html.EscapeString: & < > ' " as entities.
std::string EscapeHTML(std::string_view s);

// ASCII letter-case-insensitive equality.
inline bool EqualFold(std::string_view a, std::string_view b) { return core::EqualFoldAscii(a, b); }

// A request as it arrives from the wire (or from App::Test).
struct Incoming {
    std::string method;
    std::string target;
    std::vector<Header> headers;
    std::string body;
    std::string ip;
};

// A finished answer, ready to serialise.
struct Outgoing {
    int status = 200;
    std::vector<Header> headers;  // Date, Content-Type, Content-Length included
    std::string body;             // empty for HEAD and for statuses without a body
};

// A frame answer given without running any chain (400, 413, 431, ...).
Outgoing PlainAnswer(int status, std::string_view text);

// The IMF-fixdate for the current second, e.g. "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HTTPDate();

// The wrapper NonBlocking puts around a handler; the dispatcher recognises
// it at registration.
struct NonBlockingHandler {
    Handler fn;
    Result<void> operator()(Ctx& c) const { return fn(c); }
};
inline bool IsNonBlocking(const Handler& h) { return h.target<NonBlockingHandler>() != nullptr; }
// The wrapper Suspending puts around a handler.
struct SuspendingHandler {
    Handler fn;
    Result<void> operator()(Ctx& c) const { return fn(c); }
};
inline bool IsSuspending(const Handler& h) { return h.target<SuspendingHandler>() != nullptr; }

// Where a request's chain runs.
enum class Placement {
    Inline,     // on the I/O thread, as a plain call: every entry NonBlocking
    Coroutine,  // on the I/O thread, as a coroutine: every entry NonBlocking or Suspending
    Worker,     // on the worker pool
};

// A route pattern split into segments.
struct Pattern {
    enum class Kind { Literal, Param, Wildcard };
    struct Segment {
        Kind kind;
        std::string text;  // literal text (lower case) or parameter name
    };
    std::vector<Segment> segments;

    static Pattern Parse(std::string_view path);
    // Whether a normalised path matches. With `params`, a match also stores
    // the parameter values there, taken from `original`: the same path
    // before lower-casing (trailing slashes removed).
    bool Match(std::string_view norm, std::string_view original = {},
               std::vector<std::pair<std::string, std::string>>* params = nullptr) const;
};

// Runs requests through the registered entries; owns the per-method lists.
class Dispatcher {
public:
    struct Entry {
        bool route = false;
        std::string prefix;  // prefix middleware: the normalised prefix
        Pattern pattern;     // route
        std::vector<Handler> chain;
        bool nonBlocking = false;   // every handler of the chain is marked NonBlocking
        std::size_t bodyLimit = 0;  // route: its own body limit; 0 for the application's
        int routeId = 0;            // route: its pattern's number for the metrics
        bool suspending = false;    // every handler of the chain is marked NonBlocking or Suspending
    };
    struct Step {
        std::size_t entry;
        std::size_t index;  // position in the entry's chain
    };
    struct MethodList {
        std::vector<Entry> entries;
        std::vector<Step> steps;  // every handler of every entry, flattened in order
    };

    Dispatcher();

    void AddMiddleware(std::string_view prefix, Handler h);
    void AddRoute(int method, std::string_view path, std::vector<Handler> chain, std::size_t bodyLimit = 0);

    // The body limit of a request: that of the first route of its method
    // that matches its path when the route has one, else the application's.
    std::size_t BodyLimit(std::string_view method, std::string_view target, const Config& cfg) const;
    // The largest body any request may carry (what the wire reads at most
    // before the request's own limit is known).
    std::size_t MaxBodyLimit(const Config& cfg) const;

    // Counts an answer the connection gave without running a chain (431 and
    // the like): method "OTHER", route "unmatched", outcome by status, no duration.
    void CountRefusal(int status) const;
    // The request metrics: http_requests_total, http_request_duration_seconds,
    // http_requests_in_flight.
    void WriteMetrics(metrics::Writer& w) const;

    // Answers one request: method check, body limit, the walk, the error handler.
    Outgoing Serve(Incoming&& in, const Config& cfg) const;

    // Whether answering this request can block: false when it is answered by
    // the frame alone or when every entry its walk may reach is marked
    // NonBlocking (an entry the walk might reach is any that matches the path).
    bool MayBlock(std::string_view method, std::string_view target, std::size_t bodySize, const Config& cfg) const {
        return Where(method, target, bodySize, cfg) != Placement::Inline;
    }
    // Where the request runs, by the same rule over the marks.
    Placement Where(std::string_view method, std::string_view target, std::size_t bodySize, const Config& cfg) const;

    // Used by Ctx::Next.
    Result<void> Next(Ctx& c) const;

private:
    bool RouteMatches(int method, std::string_view norm) const;
    std::size_t bodyLimitOf(int method, std::string_view norm, const Config& cfg) const;
    std::array<MethodList, kMethods.size()> lists_;
    std::size_t maxRouteBodyLimit_ = 0;
    // The number of the first route of `method` matching the path; 0 (unmatched) when none.
    int ResolveRoute(int method, std::string_view norm) const;
    void Record(std::size_t method, int routeId, int status, Outcome outcome, std::chrono::nanoseconds took) const;

    // Metrics, per route pattern and method (the methods of kMethods, then
    // one for any other). Patterns are numbered as they are registered, 0
    // being "unmatched"; all of this is fixed before serving starts and
    // only its atomics change afterwards.
    static constexpr std::size_t kMethodLabels = kMethods.size() + 1;
    struct StatusCount {
        std::atomic<int> status{0};  // status * 4 + outcome; 0: slot free
        std::atomic<std::uint64_t> count{0};
    };
    struct Series {
        std::array<StatusCount, 16> statuses;
        metrics::Counter otherStatuses;  // when all slots are taken
        metrics::Histogram duration;
        void Count(int status, Outcome outcome);
    };
    std::vector<std::string> routeNames_;
    std::vector<std::unique_ptr<Series>> series_;  // routeId * kMethodLabels + method
    std::unique_ptr<metrics::Gauge> inFlight_ = std::make_unique<metrics::Gauge>();
    int RouteNumber(const std::string& pattern);
};

// The Beast server behind App::Listen/Start.
class Server;

}  // namespace http
