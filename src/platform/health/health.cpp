#include "platform/health/health.h"

#include <exception>

#include <boost/asio/post.hpp>

#include "platform/json/json.h"

namespace health {

namespace {
bool passes(const SharedCheck::Fn& fn) {
    try {
        return fn().has_value();
    } catch (const std::exception&) {
        return false;
    }
}
}  // namespace

SharedCheck::SharedCheck(std::string name, Fn fn, std::chrono::milliseconds deadline)
    : name_(std::move(name)), fn_(std::make_shared<const Fn>(std::move(fn))), deadline_(deadline) {}

SharedCheck::~SharedCheck() {
    std::unique_lock lock(mu_);
    std::thread t = std::move(worker_);
    lock.unlock();
    if (t.joinable()) t.join();
}

SharedCheck::Ticket SharedCheck::Begin() {
    std::unique_lock lock(mu_);
    if (current_ && !current_->Done()) return current_;
    auto run = std::make_shared<coro::Flight<bool>>();
    current_ = run;
    ++started_;
    if (coro::Yield* y = coro::Current()) {
        // Started from a plain handler of this thread, not from inside the
        // probe's coroutine.
        auto ex = y->get_executor();
        boost::asio::post(ex, [ex, fn = fn_, run] { coro::Spawn(ex, [fn, run] { run->Set(passes(*fn)); }); });
        return run;
    }
    // The previous thread run has finished (its flight is done): it ends at once.
    std::thread old = std::move(worker_);
    worker_ = std::thread([fn = fn_, run] { run->Set(passes(*fn)); });
    lock.unlock();
    if (old.joinable()) old.join();
    return run;
}

bool SharedCheck::Await(const Ticket& ticket, std::chrono::steady_clock::time_point until) {
    auto passed = ticket->Wait(until);
    return passed && *passed;
}

bool SharedCheck::Run() { return Await(Begin(), std::chrono::steady_clock::now() + deadline_); }

std::uint64_t SharedCheck::Runs() const {
    std::lock_guard g(mu_);
    return started_;
}

void Readiness::Add(std::string name, SharedCheck::Fn fn, std::chrono::milliseconds deadline) {
    checks_.push_back(std::make_unique<SharedCheck>(std::move(name), std::move(fn), deadline));
}

void Readiness::AddSticky(std::string name, SharedCheck::Fn fn, std::chrono::milliseconds deadline) {
    auto s = std::make_unique<Sticky>();
    s->check = std::make_unique<SharedCheck>(std::move(name), std::move(fn), deadline);
    sticky_.push_back(std::move(s));
}

void Readiness::Prime() {
    bool all = true;
    for (auto& s : sticky_) {
        bool ok = s->check->Run();
        s->ok.store(ok, std::memory_order_relaxed);
        all = all && ok;
    }
    recheck_.store(!all, std::memory_order_relaxed);
}

Report Readiness::Check() {
    Report r;
    if (ShuttingDown()) r.failing.push_back("shutting down");
    // The checks run side by side; each is waited for up to its own deadline.
    auto start = std::chrono::steady_clock::now();
    std::vector<SharedCheck::Ticket> tickets;
    for (auto& c : checks_) tickets.push_back(c->Begin());
    bool anyFailed = false;
    for (std::size_t i = 0; i < checks_.size(); ++i) {
        if (!checks_[i]->Await(tickets[i], start + checks_[i]->Deadline())) {
            r.failing.push_back(checks_[i]->Name());
            anyFailed = true;
        }
    }
    // A sticky check runs again once a failure has been seen, but only when
    // the other checks pass (it may need what they check).
    bool recheck = recheck_.load(std::memory_order_relaxed) || anyFailed;
    bool stickyFailed = false;
    for (auto& s : sticky_) {
        if (recheck && !anyFailed) s->ok.store(s->check->Run(), std::memory_order_relaxed);
        if (!s->ok.load(std::memory_order_relaxed)) {
            r.failing.push_back(s->check->Name());
            stickyFailed = true;
        }
    }
    recheck_.store(anyFailed || stickyFailed, std::memory_order_relaxed);
    // A stop that began while the checks ran fails this probe too.
    if (ShuttingDown() && (r.failing.empty() || r.failing.front() != "shutting down"))
        r.failing.insert(r.failing.begin(), "shutting down");
    r.ready = r.failing.empty();
    return r;
}

namespace {
void sendJSON(http::Ctx& c, int status, std::string body) {
    c.Status(status);
    c.Set("Cache-Control", "no-store");
    c.Send(std::move(body), "application/json");
}
}  // namespace

void Register(http::App& app, std::shared_ptr<Readiness> readiness, LiveNotes notes, std::string_view livePath,
              std::string_view readyPath) {
    app.Get(livePath, http::NonBlocking([notes = std::move(notes)](http::Ctx& c) -> base::Result<void> {
                std::string body = R"({"status":"ok")";
                if (notes) body += notes();
                body += "}";
                sendJSON(c, 200, std::move(body));
                return {};
            }));
    // Waits for the checks, suspended: runs as a coroutine on the I/O thread.
    app.Get(readyPath, http::Suspending([readiness = std::move(readiness)](http::Ctx& c) -> base::Result<void> {
        Report r = readiness->Check();
        if (r.ready) {
            sendJSON(c, 200, R"({"status":"ready"})");
            return {};
        }
        std::string body = R"({"status":"not ready","failing":[)";
        for (std::size_t i = 0; i < r.failing.size(); ++i) {
            if (i) body += ",";
            json::WriteString(body, r.failing[i]);
        }
        body += "]}";
        sendJSON(c, 503, std::move(body));
        return {};
    }));
}

}  // namespace health
