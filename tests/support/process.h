// Child processes for tests and the loopback sockets to reach them: a
// generic child with its output in files, the real server binary, a private
// redis-server and a private PostgreSQL cluster. Every process started here
// is killed by its owner's destructor (and dies with the test process), so a
// failing assertion never leaves one behind.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::string>;

double MillisSince(Clock::time_point t0);
std::string ReadFile(const fs::path& p);
// Runs a shell command; its exit status (output goes to the test's stderr).
int Shell(const std::string& cmd);
// Raises the soft descriptor limit to at least `want` (children inherit
// it); false when the hard limit does not allow it.
bool RaiseFileLimit(rlim_t want);

// A connected TCP socket to 127.0.0.1:port (socket `flags` such as
// SOCK_CLOEXEC), or -1.
int ConnectLoopback(unsigned short port, int flags = 0);
// True when something accepts connections on 127.0.0.1:port.
bool CanConnect(unsigned short port);
// A loopback port nothing listens on at the moment.
unsigned short FreePort();

// A TCP listener on loopback whose connections the kernel accepts and
// nobody ever answers (a peer that hangs after the handshake).
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    unsigned short port() const { return port_; }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

// A temporary directory removed with the object.
class TempDir {
public:
    explicit TempDir(const char* prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A child process with its output in files, killed when the object goes.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { Kill(); }

    // Starts `argv` with exactly `env` in `dir`; stdout and stderr go to the
    // files "stdout" and "stderr" there.
    void Spawn(const std::vector<std::string>& argv, const Env& env, const fs::path& dir);
    bool Running();
    // Waits for the process to end, killing it after `limit`; its exit
    // status, or -1 when it was killed or died of a signal.
    int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
    void Signal(int sig);
    void Kill();
    pid_t pid() const { return pid_; }

private:
    void reaped(int status);
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The environment variables of the test run that a child should see as well
// (sanitizer settings, the time zone), added to `env` where it lacks them.
Env WithTestRunVariables(Env env);

// The path of the server binary.
std::string ServerBinary();

// The server binary with `args` in its own empty working directory (for
// ".env"), with exactly the given environment plus the test run's variables.
class ServerProcess {
public:
    explicit ServerProcess(const Env& env, const std::string& dotenv = "", const std::vector<std::string>& args = {});
    int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) { return proc_.Wait(limit); }
    bool Running() { return proc_.Running(); }
    void Signal(int sig) { proc_.Signal(sig); }
    void Kill() { proc_.Kill(); }
    pid_t pid() const { return proc_.pid(); }
    const fs::path& dir() const { return dir_.path(); }
    std::string Stdout() const { return ReadFile(dir_.path() / "stdout"); }
    std::string Stderr() const { return ReadFile(dir_.path() / "stderr"); }
    // The process log's messages, each line checked for the date and time prefix.
    std::vector<std::string> LogMessages() const;

private:
    TempDir dir_;
    Child proc_;
};

// A private redis-server on 127.0.0.1:`port`, with `extra` arguments after
// the fixed ones (a later "--port" wins; readiness is checked on `port`).
class RedisServer {
public:
    explicit RedisServer(unsigned short port = FreePort(), std::vector<std::string> extra = {});
    // Starts the server (again, on the same port) and waits up to 10 s until
    // it accepts connections.
    [[nodiscard]] bool Start();
    void Kill() { proc_.Kill(); }
    void Pause();
    void Resume();
    unsigned short port() const { return port_; }
    std::string URL() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }

private:
    TempDir dir_;
    unsigned short port_;
    std::vector<std::string> extra_;
    Child proc_;
};

// A private PostgreSQL cluster (initdb + pg_ctl, run as the `postgres` user
// when the test runs as root), so that restarting it disturbs no other test.
class PgCluster {
public:
    PgCluster();
    ~PgCluster();
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // initdb and start; false (with a test failure) when either fails.
    [[nodiscard]] bool Start();
    // pg_ctl restart with the given shutdown mode ("fast" ends the sessions
    // at once); waits until it accepts connections again.
    int Restart(const std::string& mode = "fast");
    int Stop(const std::string& mode = "fast");
    int StartAgain();

    std::string AdminURL() const;
    // A new database with the schema on this cluster.
    std::string FreshDatabase() const;
    std::string Log() const { return ReadFile(dir_.path() / "server.log"); }

private:
    std::string data() const { return (dir_.path() / "data").string(); }
    int asPg(const std::string& cmd) const;
    int ctl(const std::string& what) const;

    TempDir dir_;
    unsigned short port_;
    fs::path bin_;
    bool asRoot_ = false;
    bool initialised_ = false;
};

}  // namespace testsupport
