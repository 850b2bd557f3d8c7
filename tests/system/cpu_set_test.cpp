// Threads follow the CPUs the process may use: the server binary pinned to
// two CPUs with taskset starts a handful of threads (two I/O threads, a few
// workers, the request log's and the main thread), IO_THREADS overrides
// the I/O threads, and unpinned it starts more where the machine has more.
#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include "support/db.h"
#include "support/process.h"
#include "support/server.h"

namespace {

using namespace testsupport;

// Starts the server (under `prefix`, a command that execs it) and counts its
// threads once it serves; -1 when it did not start.
int ThreadsOfServer(const std::string& db, const std::vector<std::string>& prefix, Env extra) {
    const unsigned short port = FreePort();
    Env env{{"PORT", std::to_string(port)}, {"DATABASE_URL", db},     {"REDIS_URL", RedisURL()},
            {"SECRET_KEY", "s"},            {"BOT_TOKEN", kServerBotToken}};
    if (const char* v = std::getenv("PATH")) env["PATH"] = v;
    for (auto& [k, v] : extra) env[k] = v;
    TempDir dir("cpuset");
    std::vector<std::string> argv = prefix;
    argv.push_back(ServerBinary());
    Child server;
    server.Spawn(argv, WithTestRunVariables(env), dir.path());
    for (int i = 0; i < 3000 && !CanConnect(port); ++i) {
        if (!server.Running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!CanConnect(port)) {
        ADD_FAILURE() << "server did not start: " << ReadFile(dir.path() / "stderr");
        return -1;
    }
    // A request through the database, so that every lazily started thread is there.
    EXPECT_EQ(Call(port, "GET", "/api/quizzes", 0).status, 401);
    EXPECT_EQ(Call(port, "GET", "/readyz", 0).status, 200);
    int n = 0;
    for ([[maybe_unused]] const auto& t :
         std::filesystem::directory_iterator("/proc/" + std::to_string(server.pid()) + "/task"))
        ++n;
    return n;
}

TEST(CpuSet, ThreadsFollowTheCpusTheProcessMayUse) {
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    ASSERT_TRUE(CPU_ISSET(0, &set) && CPU_ISSET(1, &set)) << "this test pins to CPUs 0 and 1";
    const std::vector<std::string> pinned{"/usr/bin/taskset", "-c", "0,1"};
    const std::string db = FreshDatabase();
    const int two = ThreadsOfServer(db, pinned, {});
    const int oneIO = ThreadsOfServer(db, pinned, {{"IO_THREADS", "1"}});
    const int free = ThreadsOfServer(db, {}, {});
    DropDatabase(db);
    std::cout << "threads: pinned to 2 CPUs " << two << ", with IO_THREADS=1 " << oneIO << ", unpinned on "
              << CPU_COUNT(&set) << " CPUs " << free << "\n";
    EXPECT_GT(two, 0);
    EXPECT_LE(two, 12) << "a handful on two CPUs";
    EXPECT_LT(oneIO, two) << "IO_THREADS sets the I/O threads";
    if (CPU_COUNT(&set) > 4) EXPECT_GT(free, two) << "more CPUs, more threads";
}

}  // namespace
