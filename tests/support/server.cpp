/*
 * Runs the server binary with a chosen environment and sends it signed, timed HTTP requests. Start
 * hands the process the same bot token that BuildCall signs with, which is what lets the server
 * accept the init data. Call builds a request, connects and leaves sending and reading to
 * Exchange, whose Answer parses its body only when asked for the message or data. Before the first
 * Start there is no process, and the accessors return fallbacks such as -1 or empty text.
 */
#include "support/server.h"

#include <fstream>

#include <gtest/gtest.h>

#include <thread>

#include "support/signing.h"

namespace testsupport {

// The port is chosen once and kept, so a server started again after Kill is found at the same
// address.
Server::Server(std::string databaseURL, std::string redisURL, Env extra)
    : port_(FreePort()), db_(std::move(databaseURL)), redis_(std::move(redisURL)), extra_(std::move(extra)) {}

bool Server::Start() {
    Env env{{"PORT", std::to_string(port_)},
            {"DATABASE_URL", db_},
            {"REDIS_URL", redis_},
            {"SECRET_KEY", "fault-tests-secret"},
            {"BOT_TOKEN", kServerBotToken}};
    if (const char* v = std::getenv("PATH")) env["PATH"] = v;
    // Applied last, so that a setting given by the test replaces the default of the same name.
    // PORT is better left out: port_, used by the wait below, would not follow it.
    for (const auto& [k, v] : extra_) env[k] = v;
    proc_.reset();
    proc_.emplace(env);
    auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
        // Checked first in each round, so a server that dies during start-up is reported at once
        // with its stderr, not after 60 s.
        if (!proc_->Running()) {
            ADD_FAILURE() << "server exited:\n" << Stderr();
            return false;
        }
        // The log line comes from this very process, and the connection shows that the port
        // accepts clients; neither alone shows both.
        if (Stderr().find("Server is starting on port") != std::string::npos && HttpClient(port_, host()).Connected())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "server did not start listening:\n" << Stderr();
    return false;
}

void Server::Kill() {
    if (proc_) proc_->Kill();
}
bool Server::Running() { return proc_ && proc_->Running(); }
void Server::Signal(int sig) {
    if (proc_) proc_->Signal(sig);
}
int Server::Wait(std::chrono::milliseconds limit) { return proc_ ? proc_->Wait(limit) : -1; }
std::vector<std::string> Server::LogMessages() const {
    return proc_ ? proc_->LogMessages() : std::vector<std::string>{};
}
std::string Server::host() const {
    auto h = extra_.find("HOST");
    if (h == extra_.end() || h->second.empty() || h->second == "0.0.0.0") return "127.0.0.1";
    return h->second == "::" ? "::1" : h->second;
}
double Server::RSSMiB() const {
    std::ifstream in("/proc/" + std::to_string(Pid()) + "/status");
    std::string line;
    // The line reads like "VmRSS: 20480 kB": substr(6) drops the label, stod skips the blanks and
    // stops at the unit, and 20480 / 1024 gives 20 MiB. Without a process there is no such file,
    // and the result is -1.
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return -1;
}
std::string Server::Stdout() const { return proc_ ? proc_->Stdout() : ""; }
std::string Server::Stderr() const { return proc_ ? proc_->Stderr() : ""; }

namespace {
// The body as JSON, or null.
boost::json::value parsed(const std::string& body) {
    // With an error code, parse reports bad JSON through `ec` and does not throw, so an empty or
    // cut-off body simply becomes null.
    boost::system::error_code ec;
    auto v = boost::json::parse(body, ec);
    return ec ? boost::json::value(nullptr) : v;
}
}  // namespace

std::string Answer::Message() const {
    auto v = parsed(body);
    // The placeholder carries the body, so a failed comparison in a test shows what the server
    // really sent.
    if (!v.is_object()) return "<not JSON: " + body + ">";
    const auto* m = v.as_object().if_contains("message");
    return m && m->is_string() ? std::string(m->as_string()) : "<no message>";
}

boost::json::value Answer::Data() const {
    auto v = parsed(body);
    if (!v.is_object()) return nullptr;
    const auto* d = v.as_object().if_contains("data");
    // A missing "data" and an explicit null look the same to the caller.
    return d ? *d : nullptr;
}

std::string BuildCall(const std::string& method, const std::string& path, std::int64_t user, const std::string& body) {
    std::vector<std::pair<std::string, std::string>> headers;
    // Signed and dated at the time of building, so a request prepared long before it is sent
    // carries an older date. User 7 is named "User7".
    if (user != 0)
        headers.emplace_back("X-Telegram-WebApp-Init-Data",
                             InitData(kServerBotToken, user, "User" + std::to_string(user)));
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return BuildRequest(method, path, headers, body, true);
}

Answer Exchange(HttpClient& c, const std::string& raw, int timeoutMs) {
    Answer a;
    auto t0 = Clock::now();
    // On any failure here `a` keeps status 0 and an empty body, while the time spent is still
    // recorded below.
    if (c.Connected() && c.Send(raw)) {
        if (auto r = c.Read(false, timeoutMs)) {
            a.status = r->status;
            a.body = std::move(r->body);
        }
    }
    a.millis = MillisSince(t0);
    return a;
}

Answer Call(unsigned short port, const std::string& method, const std::string& path, std::int64_t user,
            const std::string& body, int timeoutMs) {
    // Built before the clock starts, so signing does not count towards the time.
    auto raw = BuildCall(method, path, user, body);
    auto t0 = Clock::now();
    HttpClient c(port);
    Answer a = Exchange(c, raw, timeoutMs);
    // Replaces the time set by Exchange with one that includes connecting: 2 ms to connect and 10
    // ms to answer give about 12.
    a.millis = MillisSince(t0);
    return a;
}

std::string Describe(const Answer& a) { return std::to_string(a.status) + " " + a.body; }

}  // namespace testsupport
