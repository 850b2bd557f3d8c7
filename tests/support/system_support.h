// Helpers for tests that run the real server binary next to real services
// they control: server processes, a private redis-server, a private
// PostgreSQL cluster, signed init data and one-request HTTP calls. Every
// process started here is killed by its owner's destructor, so a failing
// assertion never leaves one behind.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/middleware/sign.h"
#include "support/http_client.h"
#include "support/net.h"
#include "support/pg.h"

#ifndef TQ_SERVER_BIN
#error "TQ_SERVER_BIN must name the server binary"
#endif

namespace systest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::string>;

inline constexpr const char* kBotToken = "4242:fault-tests-bot-token";

inline double MillisSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

using testsupport::CanConnect;
using testsupport::FreePort;

// Raises the soft descriptor limit to at least `want` (children inherit
// it); false when the hard limit does not allow it.
inline bool RaiseFileLimit(rlim_t want) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
    if (rl.rlim_cur >= want) return true;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) {
        rl.rlim_max = want;  // root may raise the hard limit
        rl.rlim_cur = want;
        return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
    }
    rl.rlim_cur = want;
    return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// Runs a shell command; its exit status (output goes to the test's stderr).
inline int Shell(const std::string& cmd) {
    int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A child process with its output in files, killed when the object goes.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { Kill(); }

    // Starts `argv` with exactly `env` in `dir`; stdout and stderr go to
    // files there.
    void Spawn(const std::vector<std::string>& argv, const Env& env, const fs::path& dir) {
        Kill();
        std::vector<std::string> strs;
        for (const auto& [k, v] : env) strs.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : strs) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = argv;
        std::vector<char*> cargs;
        for (auto& s : args) cargs.push_back(s.data());
        cargs.push_back(nullptr);
        std::string out = (dir / "stdout").string(), err = (dir / "stderr").string(), d = dir.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Dies with the test process, however that ends.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            int n = ::open("/dev/null", O_RDONLY);
            if (o < 0 || e < 0 || n < 0 || ::dup2(n, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 ||
                ::chdir(d.c_str()) != 0)
                ::_exit(127);
            ::execve(cargs[0], cargs.data(), envp.data());
            ::_exit(127);
        }
        if (pid_ < 0) throw std::runtime_error("fork failed");
    }
    bool Running() {
        if (pid_ <= 0) return false;
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    void Signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    // Exit status when the process ends within `limit`; -1 when a signal
    // ended it or it is still running (then it is killed).
    int Wait(std::chrono::milliseconds limit) {
        if (pid_ <= 0) return -1;
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            if (std::chrono::steady_clock::now() > until) {
                Kill();
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// A temporary directory removed with the object.
class TempDir {
public:
    explicit TempDir(const char* prefix) {
        std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The server binary on its own port.
class Server {
public:
    // `extra`: further variables (settings) for the process; they override
    // the defaults above.
    Server(std::string databaseURL, std::string redisURL, Env extra = {})
        : dir_("fault_server"), port_(FreePort()), db_(std::move(databaseURL)), redis_(std::move(redisURL)),
          extra_(std::move(extra)) {}

    // Starts the process and waits until it answers HTTP; false (with the
    // reason in the test output) when it does not within 60 s.
    [[nodiscard]] bool Start() {
        Env env{{"PORT", std::to_string(port_)},
                {"DATABASE_URL", db_},
                {"REDIS_URL", redis_},
                {"SECRET_KEY", "fault-tests-secret"},
                {"BOT_TOKEN", kBotToken}};
        for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ", "PATH"})
            if (const char* v = std::getenv(k)) env[k] = v;
        for (const auto& [k, v] : extra_) env[k] = v;
        proc_.Spawn({TQ_SERVER_BIN}, env, dir_.path());
        auto until = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < until) {
            if (!proc_.Running()) {
                ADD_FAILURE() << "server exited:\n" << Stderr();
                return false;
            }
            if (Stderr().find("Server is starting on port") != std::string::npos &&
                testsupport::HttpClient(port_, host()).Connected())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "server did not start listening:\n" << Stderr();
        return false;
    }
    void Kill() { proc_.Kill(); }
    bool Running() { return proc_.Running(); }
    void Signal(int sig) { proc_.Signal(sig); }
    // Waits for the process to end; its exit status, -1 when a signal ended
    // it or when it was still running after `limit` (then it is killed).
    int Wait(std::chrono::milliseconds limit) { return proc_.Wait(limit); }
    unsigned short port() const { return port_; }
    // The address to reach it at: HOST when that names one, else 127.0.0.1.
    std::string host() const {
        auto h = extra_.find("HOST");
        if (h == extra_.end() || h->second.empty() || h->second == "0.0.0.0") return "127.0.0.1";
        return h->second == "::" ? "::1" : h->second;
    }
    std::string Stderr() const { return ReadFile(dir_.path() / "stderr"); }
    std::string Stdout() const { return ReadFile(dir_.path() / "stdout"); }
    // The process log's messages without their date and time prefix.
    std::vector<std::string> LogMessages() const {
        std::vector<std::string> out;
        std::istringstream in(Stderr());
        std::string l;
        while (std::getline(in, l)) out.push_back(l.size() > 20 && l[4] == '/' && l[19] == ' ' ? l.substr(20) : l);
        return out;
    }
    const fs::path& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    unsigned short port_;
    std::string db_, redis_;
    Env extra_;
    Child proc_;
};

// A private redis-server that the test may stop and start again on the
// same port.
class RedisServer {
public:
    RedisServer() : dir_("fault_redis"), port_(FreePort()) {}
    [[nodiscard]] bool Start() {
        proc_.Spawn({"/usr/bin/redis-server", "--bind", "127.0.0.1", "--port", std::to_string(port_), "--save", "",
                     "--appendonly", "no", "--dir", dir_.path().string()},
                    Env{}, dir_.path());
        auto until = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < until) {
            if (!proc_.Running()) return false;
            if (CanConnect(port_)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void Kill() { proc_.Kill(); }
    void Pause() { proc_.Signal(SIGSTOP); }
    void Resume() { proc_.Signal(SIGCONT); }
    unsigned short port() const { return port_; }
    std::string URL() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }

private:
    TempDir dir_;
    unsigned short port_;
    Child proc_;
};

// A private PostgreSQL cluster (initdb + pg_ctl, run as the `postgres` user
// when the test runs as root), so that restarting it disturbs no other test.
class PgCluster {
public:
    PgCluster() : dir_("fault_pg"), port_(FreePort()) {
        const char* bin = std::getenv("TEST_PG_BIN");
        if (bin && *bin) {
            bin_ = bin;
        } else {
            std::vector<fs::path> found;
            std::error_code ec;
            for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec))
                if (fs::exists(e.path() / "bin" / "initdb")) found.push_back(e.path() / "bin");
            std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
                return std::stoi(a.parent_path().filename()) < std::stoi(b.parent_path().filename());
            });
            if (!found.empty()) bin_ = found.back();
        }
        asRoot_ = ::geteuid() == 0;
        if (asRoot_) Shell("chown postgres:postgres " + dir_.path().string() + " && chmod 700 " + dir_.path().string());
    }
    ~PgCluster() {
        if (initialised_) Ctl("-m immediate stop >/dev/null 2>&1");
    }

    // initdb and start; false when either fails.
    [[nodiscard]] bool Start() {
        if (bin_.empty()) {
            ADD_FAILURE() << "PostgreSQL server binaries not found";
            return false;
        }
        if (AsPg((bin_ / "initdb").string() + " -D " + data() + " -U postgres --auth=trust -E UTF8 --no-locale >" +
                 (dir_.path() / "initdb.log").string() + " 2>&1") != 0) {
            ADD_FAILURE() << "initdb failed:\n" << ReadFile(dir_.path() / "initdb.log");
            return false;
        }
        initialised_ = true;
        if (Ctl("-w -t 60 -s start") != 0) {
            ADD_FAILURE() << "PostgreSQL did not start:\n" << ReadFile(dir_.path() / "server.log");
            return false;
        }
        return true;
    }
    // pg_ctl restart with the given shutdown mode ("fast" ends the
    // sessions at once); waits until it accepts connections again.
    int Restart(const std::string& mode = "fast") { return Ctl("-m " + mode + " -w -t 60 -s restart"); }
    int Stop(const std::string& mode = "fast") { return Ctl("-m " + mode + " -w -t 60 -s stop"); }
    int StartAgain() { return Ctl("-w -t 60 -s start"); }

    std::string AdminURL() const { return "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/postgres"; }
    // A new database with the schema, made by the shared helper pointed at this cluster.
    std::string FreshDatabase() const {
        const char* old = std::getenv("TEST_DATABASE_URL");
        std::string saved = old ? old : "";
        ::setenv("TEST_DATABASE_URL", AdminURL().c_str(), 1);
        std::string url;
        try {
            url = testsupport::FreshDatabase();
        } catch (...) {
            old ? ::setenv("TEST_DATABASE_URL", saved.c_str(), 1) : ::unsetenv("TEST_DATABASE_URL");
            throw;
        }
        old ? ::setenv("TEST_DATABASE_URL", saved.c_str(), 1) : ::unsetenv("TEST_DATABASE_URL");
        return url;
    }
    std::string Log() const { return ReadFile(dir_.path() / "server.log"); }

private:
    std::string data() const { return (dir_.path() / "data").string(); }
    int AsPg(const std::string& cmd) const {
        // From /, since postgres may not be allowed into the current directory.
        return asRoot_ ? Shell("cd / && runuser -u postgres -- " + cmd) : Shell(cmd);
    }
    int Ctl(const std::string& what) const {
        std::string opts = "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) +
                           " -c unix_socket_directories=" + dir_.path().string() +
                           " -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200";
        return AsPg((bin_ / "pg_ctl").string() + " -D " + data() + " -l " + (dir_.path() / "server.log").string() +
                    " -o '" + opts + "' " + what);
    }

    TempDir dir_;
    unsigned short port_;
    fs::path bin_;
    bool asRoot_ = false;
    bool initialised_ = false;
};

// Freshly signed init data for a Telegram user.
inline std::string InitData(std::int64_t telegramID) {
    middleware::SignInput in;
    in.ID = telegramID;
    in.FirstName = "User" + std::to_string(telegramID);
    in.AuthDate = static_cast<std::int64_t>(std::time(nullptr));
    return middleware::SignInitData(kBotToken, in);
}

// One answer: status 0 when none came (time-out or broken connection).
struct Answer {
    int status = 0;
    std::string body;
    double millis = 0;
    std::string Message() const {
        boost::system::error_code ec;
        auto v = boost::json::parse(body, ec);
        if (ec || !v.is_object()) return "<not JSON: " + body + ">";
        const auto* m = v.as_object().if_contains("message");
        return m && m->is_string() ? std::string(m->as_string()) : "<no message>";
    }
    boost::json::value Data() const {
        boost::system::error_code ec;
        auto v = boost::json::parse(body, ec);
        if (ec || !v.is_object()) return nullptr;
        const auto* d = v.as_object().if_contains("data");
        return d ? *d : nullptr;
    }
};

inline std::string BuildCall(const std::string& method, const std::string& path, std::int64_t user,
                             const std::string& body = {}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (user != 0) headers.emplace_back("X-Telegram-WebApp-Init-Data", InitData(user));
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return testsupport::BuildRequest(method, path, headers, body, true);
}

// Sends a prepared request on an open connection and reads the answer.
inline Answer Exchange(testsupport::HttpClient& c, const std::string& raw, int timeoutMs) {
    Answer a;
    auto t0 = Clock::now();
    if (c.Connected() && c.Send(raw)) {
        if (auto r = c.Read(false, timeoutMs)) {
            a.status = r->status;
            a.body = std::move(r->body);
        }
    }
    a.millis = MillisSince(t0);
    return a;
}

// One request as `user` (0: without init data) on a fresh connection.
inline Answer Call(unsigned short port, const std::string& method, const std::string& path, std::int64_t user,
                   const std::string& body = {}, int timeoutMs = 30000) {
    auto raw = BuildCall(method, path, user, body);
    auto t0 = Clock::now();
    testsupport::HttpClient c(port);
    Answer a = Exchange(c, raw, timeoutMs);
    a.millis = MillisSince(t0);
    return a;
}

inline std::string Describe(const Answer& a) { return std::to_string(a.status) + " " + a.body; }

using testsupport::QueryText;

}  // namespace systest
