// The HTTP application frame: an ordered list of prefix middleware and
// routes per method (matched case-insensitively, trailing slashes ignored,
// ":name" path parameters), request-local values, the frame's own answers,
// and a Beast server that runs each request's chain on the I/O thread (as a
// plain call when every entry is marked NonBlocking, as a coroutine when
// every entry is NonBlocking or Suspending) or else on a worker pool.
#pragma once

#include <any>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/json/json.h"

namespace metrics {
class Registry;
}

namespace http {

using base::Result;

class Ctx;
// A handler or middleware. A middleware continues the walk with c.Next().
// An error result is answered by the frame's error handler (its status if
// set, else 500, with the error's text).
using Handler = std::function<Result<void>(Ctx&)>;

// Produces an answer's body in pieces: appends the next piece to `out` and
// returns false once nothing is left (the last call may append a piece too).
using PieceSource = std::function<bool(std::string& out)>;

// Marks a handler or middleware as one that never blocks: no database,
// Redis, file or network waits and no long computation. A request whose every
// matching entry (middleware and route chain) is marked runs on the I/O
// thread that read it; any other request runs on the worker pool, so a slow
// handler never holds up other connections. Wrapping twice is harmless.
Handler NonBlocking(Handler h);

// Marks a handler or middleware whose only waits are calls that suspend the
// running coroutine (the database and Redis clients do). A request whose
// every matching entry is marked NonBlocking or Suspending runs as a
// coroutine on the I/O thread that read it: its waits suspend it and the
// thread serves other connections meanwhile. Marked handlers still work
// anywhere else (there their calls block as before).
Handler Suspending(Handler h);

// Marks a middleware whose decision rests on the method, path, headers and
// address alone (it never reads the body) and that never blocks, such as an
// authentication check. The frame runs it as soon as a request's headers
// are complete, before any of the body is read: a request it passes goes on
// with it already done (its request-local values kept); a request it stops
// (an error, or an answer without c.Next()) is answered by the normal walk
// with its body left unread, and its connection closes after the answer.
// Counts as NonBlocking.
Handler HeaderCheck(Handler h);

// An error answered with the given status and text by the frame.
inline base::Error StatusError(int status, std::string text) {
    base::Error e = base::New(std::move(text));
    e.status = status;
    return e;
}

struct Header {
    std::string name;
    std::string value;
};

// How an answer went, for the request log and the metrics: a success, a
// refusal (the request cannot be done as asked) or a failure (the server
// could not do its work). Whatever the status says, the code that decided
// the answer may classify it (a refusal answered 500, say).
enum class Outcome : unsigned char { Unset, Ok, Refused, Failed };
// "ok", "refused", "failed" ("" for Unset).
std::string_view OutcomeName(Outcome o);
// The outcome of an answer nothing classified: below 400 ok, below 500 refused, else failed.
Outcome OutcomeOf(int status);

// Where a request's chain runs.
enum class Placement {
    Inline,     // on the I/O thread, as a plain call: every entry NonBlocking
    Coroutine,  // on the I/O thread, as a coroutine: every entry NonBlocking or Suspending
    Worker,     // on the worker pool
};

// A request's route, resolved once when its headers are complete and handed
// along to the body limit, the placement, the walk and the metrics.
struct RouteMatch {
    enum class Resolution { Found, MethodNotAllowed, NotFound, BadMethod };
    Resolution resolution = Resolution::NotFound;
    int method = -1;                            // index of the method among the understood ones
    std::size_t entry = static_cast<std::size_t>(-1);  // the route's entry in its method's list
    int routeId = 0;                            // the route pattern's number; 0: unmatched
    std::size_t bodyLimit = 0;                  // the largest body the request may carry
    Placement where = Placement::Inline;
    std::string allow;                          // MethodNotAllowed: the methods that have the path
};

class Ctx {
public:
    // ---- request
    std::string_view Method() const { return method_; }
    // The path as the client sent it, without the query.
    std::string_view Path() const { return path_; }
    std::string_view Query() const { return query_; }
    // A request header by name, letter case ignored; empty when missing.
    std::string_view Get(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
    std::string_view Body() const { return body_; }
    // A path parameter's raw (undecoded) text; empty when absent.
    std::string_view Params(std::string_view name) const;
    // The client's IP address from the TCP connection.
    std::string_view IP() const { return ip_; }

    // Decodes the body into T by the JSON body rules (the content type must
    // end in "json", parameters and letter case ignored).
    template <class T>
    Result<T> BodyParser() const {
        if (!IsJSONContentType(Get("Content-Type"))) return base::Fail(StatusError(422, "Unprocessable Entity"));
        return json::Decode<T>(body_);
    }
    static bool IsJSONContentType(std::string_view contentType);

    // ---- request-local values (live as long as the request)
    const std::any* Locals(std::string_view key) const;
    void SetLocals(std::string key, std::any value);
    template <class T>
    const T* LocalsAs(std::string_view key) const {
        const std::any* v = Locals(key);
        return v ? std::any_cast<T>(v) : nullptr;
    }

    // The request context for services; carries no deadline.
    const base::Context& Context() const { return context_; }
    // Replaces the request context (a middleware handing the rest of the
    // chain a context with a value of its own).
    void SetContext(base::Context ctx) { context_ = std::move(ctx); }

    // ---- response
    Ctx& Status(int code) {
        status_ = code;
        return *this;
    }
    int StatusCode() const { return status_; }
    // Classifies the answer (see Outcome); the last call wins.
    void SetOutcome(Outcome o) { outcome_ = o; }
    // The outcome set by SetOutcome, Unset when none was (the status then decides).
    Outcome ClassifiedOutcome() const { return outcome_; }
    // Sets a response header, replacing earlier values of the same name.
    void Set(std::string_view name, std::string_view value);
    // Adds a response header value (a second header line with the same name).
    void Append(std::string_view name, std::string_view value);
    // Adds values to the Vary header (one header, values joined by ", ").
    void Vary(std::string_view value);
    std::string_view ResponseHeader(std::string_view name) const;
    const std::vector<Header>& ResponseHeaders() const { return resHeaders_; }
    // Replaces the whole response body and sets its content type.
    void Send(std::string body, std::string_view contentType);
    // Replaces the whole response body by one produced in pieces and sets
    // its content type: the frame writes each piece as it is made, so other
    // requests run between them and a connection holds one piece at a time.
    void SendPieces(PieceSource pieces, std::string_view contentType);
    const std::string& ResponseBody() const { return resBody_; }

    // ---- chain
    // Runs the next matching entry of this method's list; when none is left,
    // the frame's 404/405 answer.
    Result<void> Next();

    // How the frame resolved this request's route.
    const RouteMatch& Route() const { return match_; }

private:
    friend class App;
    friend class Dispatcher;
    friend class Session;
    friend class Server;
    std::string method_, path_, query_, ip_;
    std::vector<Header> reqHeaders_;
    std::string body_;
    std::shared_ptr<void> bodyLease_;  // the body's share of the process-wide budget
    std::vector<std::pair<std::string, std::string>> params_;
    std::vector<std::pair<std::string, std::any>> locals_;
    base::Context context_;
    int status_ = 200;
    Outcome outcome_ = Outcome::Unset;
    std::vector<Header> resHeaders_;
    std::string resBody_;
    PieceSource pieces_;
    // walk state
    RouteMatch match_;
    const void* walk_ = nullptr;
    int routeId_ = 0;  // the route the walk reached, 0 before
    std::size_t pos_ = 0;
    std::string normPath_;
    std::vector<std::size_t> passed_;  // steps done by the header phase
    bool headerPhase_ = false;         // running the header checks: Next only records
    bool headerNext_ = false;          // a header check called Next
};

class App;

// How a group applies its middleware.
enum class GroupMode {
    Prefix,    // registered once as prefix middleware (runs for every path under the prefix)
    PerRoute,  // prepended to each route registered through the group (and its sub-groups)
};

// A route group: a path prefix joined to its parent's, registering into the app.
class Router {
public:
    // A sub-group; its middleware are registered as `mode` says.
    Router Group(std::string_view prefix, std::vector<Handler> middleware = {}, GroupMode mode = GroupMode::Prefix);
    // Prefix middleware for every path under this group's prefix.
    void Use(Handler h);
    void Get(std::string_view path, Handler h);  // also answers HEAD
    void Head(std::string_view path, Handler h);
    void Post(std::string_view path, Handler h);
    void Put(std::string_view path, Handler h);
    void Delete(std::string_view path, Handler h);
    void Patch(std::string_view path, Handler h);
    void Options(std::string_view path, Handler h);
    // A route with its own chain: each handler passes on with c.Next().
    void Add(std::string_view method, std::string_view path, std::vector<Handler> chain);
    const std::string& Prefix() const { return prefix_; }

    // The body limit of the routes registered through this group from now
    // on, and of the sub-groups made from it afterwards, in place of the
    // application's: a request for such a route with a larger body is
    // answered 413 before any of its chain runs (and, on the wire, before the
    // body is read). 0 restores the application's limit.
    Router& BodyLimit(std::size_t bytes) {
        bodyLimit_ = bytes;
        return *this;
    }

protected:
    Router(App* app, std::string prefix) : app_(app), prefix_(std::move(prefix)) {}
    App* app_;
    std::string prefix_;
    std::vector<Handler> routeChain_;  // PerRoute middleware inherited by this group's routes
    std::size_t bodyLimit_ = 0;        // 0: the application's limit
};

// Server settings; the defaults are what clients of the API see.
struct Config {
    std::size_t bodyLimit = 4 * 1024 * 1024;  // 413 above this
    std::size_t headerLimit = 4096;           // 431 above this (request line + headers)
    int workerThreads = 0;                    // 0: max(4, 2 x the CPUs the process may use)
    int ioThreads = 0;                        // 0: the CPUs the process may use
    int headerTimeoutSeconds = 60;            // a request's line and headers must arrive within this
    int bodyTimeoutSeconds = 60;              // the whole body must arrive within this after the headers
    int writeTimeoutSeconds = 60;             // an answer not taken by the client within this closes the connection
    int idleTimeoutSeconds = 300;             // an idle keep-alive connection is closed after this
    bool tcpKeepAlive = true;                 // TCP keep-alive probes on accepted connections
    // Bytes of request bodies held at once by the whole process; a body
    // beyond it waits briefly, then is answered 503. 0: DefaultBodyBudget().
    std::size_t bodyBudget = 0;
    // Descriptors kept free of client connections (database, Redis, files):
    // connections are capped at the descriptor limit minus this.
    std::size_t reservedDescriptors = 64;
    std::size_t maxConnectionsPerIP = 0;  // 0: no cap per client address
};
// For the time-outs, 0 means none.

// A quarter of the memory the process may use (its cgroup's memory.max, or
// else the machine's memory), at least 64 MiB.
std::size_t DefaultBodyBudget();

// "host:port", "[v6]:port", ":port" (all IPv4 interfaces) or "port" for the
// host and port of a listen address; IPv6 literals may also be given bare in
// `host` by JoinHostPort.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A request for App::Test, answered in-process without sockets.
struct TestRequest {
    std::string method = "GET";
    std::string target = "/";  // path plus optional query, as on the request line
    std::vector<Header> headers;
    std::string body;
    std::string ip = "127.0.0.1";
};
struct TestResponse {
    int status = 0;
    std::vector<Header> headers;
    std::string body;
    std::string GetHeader(std::string_view name) const;  // first value, letter case ignored; "" if none
};

class App : public Router {
public:
    explicit App(Config cfg = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Opens the listener at "host:port" (":port": all IPv4 interfaces;
    // "[v6]:port" for IPv6) and serves until Stop. Fails with
    // "failed to listen: <reason>".
    Result<void> Listen(std::string_view addr);
    // Opens the listener and serves in background threads; returns the bound
    // port (":0" picks a free one). For tests and tools.
    Result<unsigned short> Start(std::string_view addr);
    // A graceful stop, from any thread: the listener closes at once (new
    // connections are refused), idle keep-alive connections are closed,
    // requests already received are served to the end and each answer
    // closes its connection. Then WaitClosed.
    void Shutdown();
    // The start of a stop that keeps serving: from now on every answer
    // closes its connection ("Connection: close"), while the listener still
    // accepts. Shutdown follows.
    void LameDuck();
    // Waits until every connection has closed or `until` has passed; false
    // when some are still open.
    bool WaitClosed(std::chrono::steady_clock::time_point until);
    // Connections open at the moment.
    std::size_t Connections() const;
    // Adds this application's metrics to `registry`: requests by method,
    // route pattern ("unmatched" when none) and status, their durations,
    // requests in flight and connections open. The application must outlive
    // the registry's use.
    void RegisterMetrics(metrics::Registry& registry);
    // Ends serving at once: connections still open are dropped.
    void Stop();

    // Runs one request through the chain in-process (logging and all), on
    // the calling thread.
    TestResponse Test(const TestRequest& req);
    // Runs one request as the server runs a request read from the wire: on
    // one of its I/O threads (round robin), its chain inline, as a coroutine
    // or on the worker pool by the same marks, only without a socket. The
    // threads start on the first call (no listener) and run until Stop.
    // Waits up to `timeout`: a request not answered by then gets status 0
    // (a chain that blocks its I/O thread shows so). From any thread; for
    // tests. Never on one of the application's own I/O threads.
    TestResponse Dispatch(const TestRequest& req, std::chrono::milliseconds timeout = std::chrono::seconds(60));

    const Config& Settings() const { return cfg_; }

    struct RouteInfo {
        std::string method;  // upper case; GET routes also list HEAD
        std::string path;    // as registered, prefix joined (e.g. "/api/quizzes/:id")
    };
    // Every registered route (not middleware), in registration order.
    std::vector<RouteInfo> Routes() const;

private:
    friend class Router;
    friend class Ctx;
    friend class Dispatcher;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    Config cfg_;
};

// Lower-case, trailing slashes removed ("/" stays "/").
std::string NormalizePath(std::string_view path);
// Parses a path parameter as a signed decimal 64-bit integer: optional "+"
// or "-", then digits only; nullopt otherwise.
std::optional<std::int64_t> ParseInt64Param(std::string_view s);
// The first value of the query parameter `key` in `query` (the text after
// "?"), percent-decoded with "+" as a blank; nullopt when the key is absent
// or its value is not valid percent-encoding.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);

}  // namespace http
