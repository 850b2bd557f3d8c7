// Liveness and readiness probes. A readiness check is a named function run
// at most once at a time: probes that arrive while it runs wait for that
// run's result instead of starting another, each for no longer than the
// check's deadline (a run that is late counts as failing for them). A probe
// in a request's coroutine starts the run as a coroutine of its own on the
// same I/O thread and waits suspended (the check's calls must suspend there,
// as the database and Redis clients do); elsewhere the run gets a thread of
// its own and the probe blocks.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/coro/single_flight.h"
#include "platform/http/http.h"

namespace health {

class SharedCheck {
public:
    using Fn = std::function<base::Result<void>()>;
    // One run's outcome: passed or not.
    using Ticket = std::shared_ptr<coro::Flight<bool>>;
    SharedCheck(std::string name, Fn fn, std::chrono::milliseconds deadline);
    ~SharedCheck();  // waits for a run in progress on a thread of its own
    SharedCheck(const SharedCheck&) = delete;
    SharedCheck& operator=(const SharedCheck&) = delete;

    // Starts a run unless one is in progress; returns that run's ticket for Await.
    Ticket Begin();
    // Waits for the run of `ticket`, up to `until`; true when it passed in time.
    bool Await(const Ticket& ticket, std::chrono::steady_clock::time_point until);
    // Begin and Await with the check's own deadline.
    bool Run();

    const std::string& Name() const { return name_; }
    std::chrono::milliseconds Deadline() const { return deadline_; }
    // Runs started so far (for tests).
    std::uint64_t Runs() const;

private:
    std::string name_;
    // Shared with the runs: a run in a coroutine may outlive the check.
    std::shared_ptr<const Fn> fn_;
    std::chrono::milliseconds deadline_;
    mutable std::mutex mu_;  // guards the fields below; never held while a run is waited for
    Ticket current_;
    std::uint64_t started_ = 0;
    std::thread worker_;  // the last run on a thread of its own
};

struct Report {
    bool ready = false;
    std::vector<std::string> failing;  // names of the failing checks, in the order they were added
};

class Readiness {
public:
    // A check run on every probe.
    void Add(std::string name, SharedCheck::Fn fn, std::chrono::milliseconds deadline);
    // A check whose last result is reused until a probe finds any check
    // failing; then it runs again on the next probes whose other checks
    // pass, until it passes too. Prime runs it the first time.
    void AddSticky(std::string name, SharedCheck::Fn fn, std::chrono::milliseconds deadline);
    // Runs every sticky check once.
    void Prime();

    // From now on every probe fails with "shutting down".
    void SetShuttingDown() { shuttingDown_.store(true, std::memory_order_relaxed); }
    bool ShuttingDown() const { return shuttingDown_.load(std::memory_order_relaxed); }

    Report Check();

private:
    struct Sticky {
        std::unique_ptr<SharedCheck> check;
        std::atomic<bool> ok{false};
    };
    std::vector<std::unique_ptr<SharedCheck>> checks_;
    std::vector<std::unique_ptr<Sticky>> sticky_;
    std::atomic<bool> recheck_{true};
    std::atomic<bool> shuttingDown_{false};
};

// More members for the liveness answer, written after "status" (each as
// `,"name":value`); empty when there is nothing to add.
using LiveNotes = std::function<std::string()>;

// GET (and HEAD) `livePath`: 200 {"status":"ok"} while the process serves,
// followed by what `notes` adds.
// GET (and HEAD) `readyPath`: 200 {"status":"ready"}, or 503
// {"status":"not ready","failing":[...]}.
// Register them ahead of the request logger so that probes are not logged.
void Register(http::App& app, std::shared_ptr<Readiness> readiness, LiveNotes notes = {},
              std::string_view livePath = "/healthz", std::string_view readyPath = "/readyz");

}  // namespace health
