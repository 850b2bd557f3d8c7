/*
 * Runs the real server, Redis and PostgreSQL as separate processes for tests, each in a temporary
 * directory of its own. Child does the fork, exec and reaping for the server and Redis, while
 * PgCluster works through shell commands and pg_ctl. A child's exit status can be collected only
 * once, so Child stores it in status_ and sets pid_ to -1 from then on. The small socket helpers
 * choose ports and probe whether a process accepts connections yet.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/db.h"

namespace testsupport {

double MillisSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int Shell(const std::string& cmd) {
    int st = std::system(cmd.c_str());
    // The value of system() is a wait status, not an exit code: "exit 3" arrives as 768 and is
    // decoded to 3. Death by a signal, or a shell that could not be started, gives -1.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool RaiseFileLimit(rlim_t want) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
    if (rl.rlim_cur >= want) return true;
    // With want 4096, a soft limit of 1024 and a hard limit of 2048, both must rise, which needs
    // privilege and otherwise returns false. With a hard limit of 8192 only the soft one changes.
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) {
        rl.rlim_max = want;  // root may raise the hard limit
        rl.rlim_cur = want;
        return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
    }
    rl.rlim_cur = want;
    return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

namespace {
sockaddr_in loopback(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}
}  // namespace

int ConnectLoopback(unsigned short port, int flags) {
    int fd = ::socket(AF_INET, SOCK_STREAM | flags, 0);
    if (fd < 0) return -1;
    sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool CanConnect(unsigned short port) {
    int fd = ConnectLoopback(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

SilentListener::SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Nothing is accepted here, yet the kernel completes handshakes into the backlog. A client
    // therefore connects and then waits for an answer that this code never sends.
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

SilentListener::~SilentListener() { ::close(fd_); }

unsigned short FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel choose, and getsockname reads the choice back. Closing the socket
    // releases the port for the caller, and nothing reserves it until the caller binds it.
    sockaddr_in a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

TempDir::TempDir(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl holds the real name only after this call.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

void Child::Spawn(const std::vector<std::string>& argv, const Env& env, const fs::path& dir) {
    // A child still running from an earlier Spawn is ended first, so one object never holds two
    // processes.
    Kill();
    status_.reset();
    std::vector<std::string> strs;
    for (const auto& [k, v] : env) strs.push_back(k + "=" + v);
    std::vector<char*> envp;
    // Pointers are taken only after strs is complete, because a growing vector moves its strings
    // and would leave them dangling.
    for (auto& s : strs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> cargs;
    for (auto& s : args) cargs.push_back(s.data());
    cargs.push_back(nullptr);
    std::string out = (dir / "stdout").string(), err = (dir / "stderr").string(), d = dir.string();
    // Everything that allocates memory is done before the fork: another thread may hold the
    // allocator's lock at that moment, and the child would wait on it forever. The death signal
    // set below follows the forking thread, so Spawn belongs on a thread that outlives the child.
    pid_ = ::fork();
    if (pid_ == 0) {
        // Dies with the test process, however that ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // O_APPEND makes a second Spawn in the same directory extend the logs instead of
        // overwriting them.
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int n = ::open("/dev/null", O_RDONLY);
        // A failed setup or exec shows up only as exit code 127 of the child; Spawn itself returns
        // normally. execve does not search PATH, so argv[0] must be a path, and a relative one is
        // resolved after the chdir.
        if (o < 0 || e < 0 || n < 0 || ::dup2(n, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 ||
            ::chdir(d.c_str()) != 0)
            ::_exit(127);
        ::execve(cargs[0], cargs.data(), envp.data());
        ::_exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("fork failed");
}

void Child::reaped(int status) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Once reaped, the id may be reused by the system, so it is forgotten before Signal or Kill
    // could reach an unrelated process.
    pid_ = -1;
}

bool Child::Running() {
    if (pid_ <= 0) return false;
    int st = 0;
    // WNOHANG returns 0 while the child lives. Otherwise this call also collects the exit status,
    // which is why it has to be stored here.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped(st);
        return false;
    }
    return true;
}

int Child::Wait(std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (Running()) {
        if (Clock::now() > until) {
            Kill();
            status_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // -1 stands for a child ended by a signal, one killed at the limit, or none ever started. A
    // normal exit code is kept, so waiting again returns it once more.
    return status_.value_or(-1);
}

void Child::Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

// The blocking waitpid leaves no zombie behind. The status is discarded, so a later Wait returns
// -1.
void Child::Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

Env WithTestRunVariables(Env env) {
    // The child inherits nothing by itself, so sanitizer options and the time zone are passed on
    // by hand. Values set by the test win.
    for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"})
        if (const char* v = std::getenv(k); v && !env.contains(k)) env[k] = v;
    return env;
}

std::string ServerBinary() { return TQ_SERVER_BIN; }

ServerProcess::ServerProcess(const Env& env, const std::string& dotenv, const std::vector<std::string>& args)
    : dir_("server") {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the server starts in that directory.
    if (!dotenv.empty()) std::ofstream(dir_.path() / ".env") << dotenv;
    std::vector<std::string> argv{ServerBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    proc_.Spawn(argv, WithTestRunVariables(env), dir_.path());
}

std::vector<std::string> ServerProcess::LogMessages() const {
    static const std::regex line(R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) (.*)$)");
    std::vector<std::string> out;
    std::istringstream in(Stderr());
    std::string l;
    while (std::getline(in, l)) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(l, m, line)) << "log line without the date and time prefix: " << l;
        // A match has eight entries, the whole line and seven groups, the last being the text
        // after the time. A line that does not match is kept whole, besides failing the test.
        out.push_back(m.size() == 8 ? m[7].str() : l);
    }
    return out;
}

RedisServer::RedisServer(unsigned short port, std::vector<std::string> extra)
    : dir_("redis"), port_(port), extra_(std::move(extra)) {}

bool RedisServer::Start() {
    std::vector<std::string> argv{"/usr/bin/redis-server",
                                  "--bind",
                                  "127.0.0.1",
                                  "--port",
                                  std::to_string(port_),
                                  "--save",
                                  "",
                                  "--appendonly",
                                  "no",
                                  "--dir",
                                  dir_.path().string()};
    argv.insert(argv.end(), extra_.begin(), extra_.end());
    proc_.Spawn(argv, Env{}, dir_.path());
    auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
        // Checked before the port, so a Redis that exited at once, for example on a bad option, is
        // reported without waiting out the ten seconds.
        if (!proc_.Running()) return false;
        if (CanConnect(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    proc_.Kill();
    return false;
}

// A stopped process keeps its sockets open, so clients run into time-outs rather than refused
// connections until Resume.
void RedisServer::Pause() { proc_.Signal(SIGSTOP); }
void RedisServer::Resume() { proc_.Signal(SIGCONT); }

PgCluster::PgCluster() : dir_("pg"), port_(FreePort()) {
    const char* bin = std::getenv("TEST_PG_BIN");
    if (bin && *bin) {
        bin_ = bin;
    } else {
        std::vector<fs::path> found;
        std::error_code ec;
        // With the error_code overload a missing directory yields an empty loop; bin_ then stays
        // empty and Start reports it.
        for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec))
            if (fs::exists(e.path() / "bin" / "initdb")) found.push_back(e.path() / "bin");
        // Versions are compared as numbers, since as text "9" would sort after "16". The newest
        // ends up last and is the one taken.
        std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
            return std::stoi(a.parent_path().filename()) < std::stoi(b.parent_path().filename());
        });
        if (!found.empty()) bin_ = found.back();
    }
    // PostgreSQL refuses to run as root, so in that case the directory is handed to the postgres
    // user, under whom asPg runs the commands.
    asRoot_ = ::geteuid() == 0;
    if (asRoot_) Shell("chown postgres:postgres " + dir_.path().string() + " && chmod 700 " + dir_.path().string());
}

PgCluster::~PgCluster() {
    // The data is thrown away, so an immediate stop will do. It runs before the members are
    // destroyed, while the cluster's directory still exists.
    if (initialised_) ctl("-m immediate stop >/dev/null 2>&1");
}

bool PgCluster::Start() {
    if (bin_.empty()) {
        ADD_FAILURE() << "PostgreSQL server binaries not found";
        return false;
    }
    if (asPg((bin_ / "initdb").string() + " -D " + data() + " -U postgres --auth=trust -E UTF8 --no-locale >" +
             (dir_.path() / "initdb.log").string() + " 2>&1") != 0) {
        ADD_FAILURE() << "initdb failed:\n" << ReadFile(dir_.path() / "initdb.log");
        return false;
    }
    // Set before the start, so that the destructor also stops a server that came up too late for
    // pg_ctl's 60 seconds.
    initialised_ = true;
    if (ctl("-w -t 60 -s start") != 0) {
        ADD_FAILURE() << "PostgreSQL did not start:\n" << Log();
        return false;
    }
    return true;
}

int PgCluster::Restart(const std::string& mode) { return ctl("-m " + mode + " -w -t 60 -s restart"); }
int PgCluster::Stop(const std::string& mode) { return ctl("-m " + mode + " -w -t 60 -s stop"); }
// Starts the existing cluster after Stop and keeps its data; Start would run initdb again, which
// refuses a directory that is not empty.
int PgCluster::StartAgain() { return ctl("-w -t 60 -s start"); }

std::string PgCluster::AdminURL() const {
    return "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/postgres";
}

std::string PgCluster::FreshDatabase() const { return testsupport::FreshDatabase(AdminURL()); }

int PgCluster::asPg(const std::string& cmd) const {
    // From /, since postgres may not be allowed into the current directory.
    return asRoot_ ? Shell("cd / && runuser -u postgres -- " + cmd) : Shell(cmd);
}

int PgCluster::ctl(const std::string& what) const {
    // These options apply whenever the server is started or restarted, so the port stays the same.
    // Turning fsync off gains speed and risks data only if the whole machine fails, not when just
    // the server is killed.
    std::string opts = "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) +
                       " -c unix_socket_directories=" + dir_.path().string() +
                       " -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200";
    return asPg((bin_ / "pg_ctl").string() + " -D " + data() + " -l " + (dir_.path() / "server.log").string() +
                " -o '" + opts + "' " + what);
}

}  // namespace testsupport
