// Start-up of the real server binary: configuration errors, unreachable
// services, a busy port, and a successful start that answers requests. Each
// run gets an empty working directory (for ".env") and an environment that
// holds only what the case sets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/db.h"

namespace {

using testsupport::Env;
using testsupport::ServerProcess;

bool portFree(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Sends one request and returns the raw response (read until the server closes).
std::string httpGet(unsigned short port, const std::string& path) {
    int fd = testsupport::ConnectLoopback(port);
    if (fd < 0) return "";
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string resp;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        resp.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return resp;
}

Env goodEnv() {
    return Env{{"DATABASE_URL", testsupport::AdminDatabaseURL()},
               {"REDIS_URL", testsupport::RedisURL()},
               {"SECRET_KEY", "secret"},
               {"BOT_TOKEN", "123:token"}};
}

TEST(Startup, MissingVariablesNameTheFirstInOrder) {
    struct Case {
        Env env;
        const char* missing;
    };
    const Case cases[] = {
        {{}, "DATABASE_URL"},
        {{{"REDIS_URL", "r"}, {"SECRET_KEY", "s"}, {"BOT_TOKEN", "b"}}, "DATABASE_URL"},
        {{{"DATABASE_URL", "d"}, {"BOT_TOKEN", "b"}}, "REDIS_URL"},
        {{{"DATABASE_URL", "d"}, {"REDIS_URL", "r"}, {"BOT_TOKEN", "b"}}, "SECRET_KEY"},
        {{{"DATABASE_URL", "d"}, {"REDIS_URL", "r"}, {"SECRET_KEY", ""}}, "BOT_TOKEN"},
    };
    for (const auto& c : cases) {
        ServerProcess p(c.env);
        EXPECT_EQ(p.Wait(), 1) << c.missing;
        EXPECT_EQ(p.LogMessages(), std::vector<std::string>{std::string("Failed to load configuration: required key ") +
                                                            c.missing + " missing value"})
            << p.Stderr();
    }
}

TEST(Startup, DotenvSuppliesVariablesButTheEnvironmentWins) {
    // From the environment: the working database. From ".env": a database
    // that does not exist (must lose), a tcp:// Redis URL, the two keys.
    Env env{{"DATABASE_URL", testsupport::AdminDatabaseURL()}};
    ServerProcess p(env,
                    "DATABASE_URL=postgres://nobody@127.0.0.1:1/none\n"
                    "export REDIS_URL=\"tcp://127.0.0.1:6379\"\n"
                    "SECRET_KEY='s' # comment\n"
                    "BOT_TOKEN: 123:token\r\n");
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.LogMessages(),
              (std::vector<std::string>{"Configuration loaded successfully", "Database connected successfully",
                                        "Failed to connect to Redis: redis: invalid URL scheme: tcp"}))
        << p.Stderr();
}

TEST(Startup, MalformedDotenvIsIgnoredAsAWhole) {
    Env env = goodEnv();
    env.erase("BOT_TOKEN");
    ServerProcess p(env, "BOT_TOKEN=from-file\nnot a statement\n");
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.LogMessages(),
              std::vector<std::string>{"Failed to load configuration: required key BOT_TOKEN missing value"})
        << p.Stderr();
}

TEST(Startup, UnreachableServicesAreFatal) {
    struct Case {
        const char* name;
        Env env;
        std::vector<std::string> before;  // messages before the fatal one
        std::string fatalPrefix;
    };
    const std::string closed = std::to_string(testsupport::FreePort());
    Env badDb = goodEnv(), badRedis = goodEnv();
    badDb["DATABASE_URL"] = "postgres://postgres@127.0.0.1:" + closed + "/postgres?connect_timeout=10";
    badRedis["REDIS_URL"] = "redis://127.0.0.1:" + closed + "/0";
    const Case cases[] = {
        {"database", badDb, {"Configuration loaded successfully"}, "Failed to connect to database: "},
        {"redis",
         badRedis,
         {"Configuration loaded successfully", "Database connected successfully"},
         "Failed to connect to Redis: "},
    };
    for (const auto& c : cases) {
        ServerProcess p(c.env);
        EXPECT_EQ(p.Wait(), 1) << c.name;
        auto msgs = p.LogMessages();
        ASSERT_EQ(msgs.size(), c.before.size() + 1) << c.name << "\n" << p.Stderr();
        EXPECT_EQ(std::vector<std::string>(msgs.begin(), msgs.end() - 1), c.before) << c.name;
        EXPECT_TRUE(msgs.back().starts_with(c.fatalPrefix)) << c.name << ": " << msgs.back();
        EXPECT_GT(msgs.back().size(), c.fatalPrefix.size()) << c.name << ": the reason is missing";
    }
}

// A connection string libpq or the Redis client cannot use stops start-up,
// and the fatal line shows neither its password (as written or decoded)
// nor the string itself.
TEST(Startup, FatalConnectionLinesMaskPasswords) {
    const std::string closed = std::to_string(testsupport::FreePort());
    struct Case {
        const char* var;
        std::string url;
        std::vector<std::string> secrets;
    } cases[] = {
        {"DATABASE_URL",
         "postgresql://postgres:50%offS3cr3tPw@127.0.0.1:" + closed + "/postgres",
         {"50%offS3cr3tPw", "S3cr3tPw"}},
        {"DATABASE_URL", "postgresql://postgres:S3cr3tPw@[::1", {"S3cr3tPw"}},
        {"DATABASE_URL", "postgresql://postgres:S3cr3tPw@[]", {"S3cr3tPw"}},
        {"DATABASE_URL", "postgresql://postgres:S3cr3tPw@[::1]x", {"S3cr3tPw"}},
        {"DATABASE_URL", "postgresql://postgres:S3cr%33tPw@[::1", {"S3cr%33tPw", "S3cr3tPw"}},
        {"REDIS_URL", "redis://:S3cr3tPw@127.0.0.1:" + closed + "/0", {"S3cr3tPw"}},
        {"REDIS_URL", "redis://:S3cr3tPw@[::1/0", {"S3cr3tPw"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Env env = goodEnv();
        env[c.var] = c.url;
        ServerProcess p(env);
        EXPECT_EQ(p.Wait(), 1);
        std::string err = p.Stderr();
        EXPECT_NE(err.find(std::string("Failed to connect to ") + (c.var[0] == 'D' ? "database: " : "Redis: ")),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find(c.url), std::string::npos) << err;
        for (const auto& secret : c.secrets) EXPECT_EQ(err.find(secret), std::string::npos) << err;
    }
}

TEST(Startup, BusyPortIsFatal) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = 0;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string port = std::to_string(ntohs(a.sin_port));

    Env env = goodEnv();
    env["PORT"] = port;
    ServerProcess p(env);
    EXPECT_EQ(p.Wait(), 1);
    ::close(fd);
    auto msgs = p.LogMessages();
    ASSERT_EQ(msgs.size(), 5u) << p.Stderr();
    EXPECT_EQ(msgs[0], "Configuration loaded successfully");
    EXPECT_EQ(msgs[1], "Database connected successfully");
    EXPECT_EQ(msgs[2], "Redis connected successfully");
    EXPECT_EQ(msgs[3], "Server is starting on port " + port + "...");
    EXPECT_TRUE(msgs[4].starts_with("Failed to start server: failed to listen: ")) << msgs[4];
    EXPECT_GT(msgs[4].size(), std::string("Failed to start server: failed to listen: ").size());
}

// Starts the server and waits until it accepts connections.
void expectServes(ServerProcess& p, unsigned short port) {
    const std::string starting = "Server is starting on port " + std::to_string(port) + "...";
    std::string resp;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (resp.empty() && p.Running() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (p.Stderr().find(starting) != std::string::npos) resp = httpGet(port, "/nothing");
    }
    ASSERT_TRUE(p.Running()) << p.Stderr();
    auto msgs = p.LogMessages();
    EXPECT_EQ(msgs, (std::vector<std::string>{"Configuration loaded successfully", "Database connected successfully",
                                              "Redis connected successfully", starting}));
    ASSERT_FALSE(resp.empty()) << "no answer on port " << port;
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 404 ")) << resp;
    auto sep = resp.find("\r\n\r\n");
    ASSERT_NE(sep, std::string::npos);
    EXPECT_EQ(resp.substr(sep + 4), "Cannot GET /nothing");
}

TEST(Startup, ServesOnTheConfiguredPort) {
    const unsigned short port = testsupport::FreePort();
    Env env = goodEnv();
    env["PORT"] = std::to_string(port);
    ServerProcess p(env);
    expectServes(p, port);
}

TEST(Startup, ServesOnPort8080ByDefault) {
    if (!portFree(8080)) GTEST_SKIP() << "port 8080 is in use on this machine";
    ServerProcess p(goodEnv());
    expectServes(p, 8080);
}

}  // namespace
