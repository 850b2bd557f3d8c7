// Route groups, the handler marks and the in-process side of the application.
#include "platform/http/dispatcher.h"
#include "platform/http/server.h"
#include "platform/base/log.h"

namespace http {

Handler NonBlocking(Handler h) {
    // An empty handler stays empty instead of becoming a wrapper that looks callable.
    if (!h || IsNonBlocking(h)) return h;
    return Handler(NonBlockingHandler{std::move(h)});
}

Handler Suspending(Handler h) {
    // A NonBlocking mark wins here: Suspending(NonBlocking(h)) returns its argument unchanged.
    if (!h || IsNonBlocking(h) || IsSuspending(h)) return h;
    return Handler(SuspendingHandler{std::move(h)});
}

Handler HeaderCheck(Handler h) {
    if (!h || IsHeaderCheck(h)) return h;
    // Takes the function out of its NonBlocking wrapper, so the header check holds it directly and
    // not a mark inside a mark.
    if (auto* nb = h.target<NonBlockingHandler>()) return Handler(HeaderCheckHandler{nb->fn});
    return Handler(HeaderCheckHandler{std::move(h)});
}

Result<void> Ctx::Next() {
    // Outside a running chain there is no dispatcher to go on with, so the call fails with a 500.
    if (walk_ == nullptr) return base::Fail(StatusError(500, "no chain to continue"));
    return static_cast<const Dispatcher*>(walk_)->Next(*this);
}

// The group starts with copies of the parent's chain and body limit, so later changes to the
// parent's do not reach it. Prefix mode hands the middleware to the dispatcher under the joined
// prefix; otherwise it stays in the group, and only routes added through it or its subgroups carry
// it.
Router Router::Group(std::string_view prefix, std::vector<Handler> middleware, GroupMode mode) {
    Router g(app_, JoinPath(prefix_, prefix));
    g.routeChain_ = routeChain_;
    g.bodyLimit_ = bodyLimit_;
    if (mode == GroupMode::Prefix) {
        for (auto& h : middleware) app_->impl_->dispatcher.AddMiddleware(g.prefix_, std::move(h));
    } else {
        for (auto& h : middleware) g.routeChain_.push_back(std::move(h));
    }
    return g;
}

void Router::Use(Handler h) { app_->impl_->dispatcher.AddMiddleware(prefix_, std::move(h)); }

void Router::Add(std::string_view method, std::string_view path, std::vector<Handler> chain) {
    std::string upper(method);
    for (char& ch : upper)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    int m = MethodIndex(upper);
    if (m < 0) {
        base::Log("http: route for unknown method " + upper + " ignored");
        return;
    }
    // Group middleware goes ahead of the route's own handlers.
    std::vector<Handler> full = routeChain_;
    for (auto& h : chain) full.push_back(std::move(h));
    std::string joined = JoinPath(prefix_, path);
    app_->impl_->routes.push_back({upper, joined});
    app_->impl_->dispatcher.AddRoute(m, joined, std::move(full), bodyLimit_);
}

void Router::Get(std::string_view path, Handler h) {
    // Passes a copy, as the HEAD route below still needs the handler; Routes() therefore lists two
    // entries for one Get.
    Add("GET", path, {h});
    Add("HEAD", path, {std::move(h)});
}
void Router::Head(std::string_view path, Handler h) { Add("HEAD", path, {std::move(h)}); }
void Router::Post(std::string_view path, Handler h) { Add("POST", path, {std::move(h)}); }
void Router::Put(std::string_view path, Handler h) { Add("PUT", path, {std::move(h)}); }
void Router::Delete(std::string_view path, Handler h) { Add("DELETE", path, {std::move(h)}); }
void Router::Patch(std::string_view path, Handler h) { Add("PATCH", path, {std::move(h)}); }
void Router::Options(std::string_view path, Handler h) { Add("OPTIONS", path, {std::move(h)}); }

// The Router base is built before impl_, so its constructor must not reach through this pointer.
App::App(Config cfg) : Router(this, ""), impl_(std::make_unique<Impl>()), cfg_(cfg) {}

App::~App() { Stop(); }

std::vector<App::RouteInfo> App::Routes() const { return impl_->routes; }

TestResponse App::Test(const TestRequest& req) {
    const Dispatcher& d = impl_->dispatcher;
    Ctx c;
    d.Prepare(c, req.method, req.target, req.headers, req.ip, cfg_);
    // The body is set only after the header checks, which thus run without it, as on a connection.
    d.HeaderPhase(c);
    c.body_ = req.body;
    Outgoing out = d.Serve(c, false);
    return TestResponse{out.status, std::move(out.headers), std::move(out.body)};
}

std::string TestResponse::GetHeader(std::string_view name) const {
    // The first match wins, so of a repeated header only one value is seen.
    for (const auto& h : headers)
        if (EqualFold(h.name, name)) return h.value;
    return {};
}

}  // namespace http
