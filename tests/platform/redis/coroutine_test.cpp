// The client inside request coroutines on one I/O thread: the commands of
// concurrent requests pipelined on one connection and answered in order, a
// password and database on that connection too, the same texts as the
// blocking calls for a refused and a silent server, a killed connection
// replaced, and the threads' connections closed when the client goes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "platform/coro/coro.h"
#include "platform/redis/pool.h"
#include "platform/redis/redis.h"
#include "support/io_thread.h"
#include "support/process.h"

namespace {

using testsupport::IoThread;

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string Url(int port, const std::string& rest = "") { return "redis://127.0.0.1:" + std::to_string(port) + rest; }

// Starts a private password-protected server for each test and points a client at database 3 of
// it, so a command succeeds only on a connection that has already authenticated.
class RedisInCoroutines : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = testsupport::FreePort();
        server_ = std::make_unique<testsupport::RedisServer>(port_, std::vector<std::string>{"--requirepass", "pw"});
        ASSERT_TRUE(server_->Start()) << "redis-server did not start";
        auto c = redis::Connect(Url(port_, "/3").insert(8, ":pw@"));
        ASSERT_TRUE(c.has_value()) << c.error().message;
        client_ = *c;
    }
    int port_ = 0;
    std::unique_ptr<testsupport::RedisServer> server_;
    std::shared_ptr<redis::Client> client_;
    // Declared last and therefore destroyed first, before the client and the server that its
    // requests use.
    IoThread io_;
};

TEST_F(RedisInCoroutines, ConcurrentCommandsArePipelinedOnOneConnectionAndAnsweredInOrder) {
    constexpr int kRequests = 100;
    std::vector<std::int64_t> ids(kRequests), dbs(kRequests);
    std::vector<std::string> got(kRequests);
    // Each request writes only the slots of its own index, so the results can be compared after
    // Run without a lock.
    io_.Run(kRequests, [&](int i) {
        std::string key = "k" + std::to_string(i);
        EXPECT_TRUE(client_->Set(key, "v" + std::to_string(i), 60));
        auto v = client_->Get(key);
        // An ASSERT in this lambda ends only this one request. Its slots then keep an empty string
        // or 0, which the checks after Run report as well.
        ASSERT_TRUE(v.has_value()) << v.error().message;
        got[i] = v->value_or("(nil)");
        auto id = client_->Do({"CLIENT", "ID"});
        ASSERT_TRUE(id.has_value());
        ids[i] = id->integer;
        // CLIENT INFO describes the connection that carries the command. The spaces around db=3
        // keep a value such as db=30 from matching.
        auto info = client_->Do({"CLIENT", "INFO"});
        ASSERT_TRUE(info.has_value());
        dbs[i] = info->str.find(" db=3 ") != std::string::npos;
    });
    for (int i = 0; i < kRequests; ++i) {
        EXPECT_EQ(got[i], "v" + std::to_string(i));
        EXPECT_TRUE(dbs[i]) << "the connection selected the database of the URL";
    }
    // One distinct id means that all the requests shared one connection; a request that stored no
    // id would add a 0 and make the set larger.
    EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), 1u);
    // An error reply is the caller's alone.
    io_.Run(10, [&](int i) {
        // Odd requests send an unknown command and even ones a PING, so an error handed to the
        // wrong request shows up in a neighbour.
        auto r = i % 2 ? client_->Do({"NOSUCHCOMMAND"}) : client_->Do({"PING"});
        EXPECT_EQ(r.has_value(), i % 2 == 0);
    });
}

TEST_F(RedisInCoroutines, KilledConnectionIsReplacedAndARefusedServerReadsAsBlocking) {
    std::int64_t id = 0;
    io_.Run(1, [&](int) { id = client_->Do({"CLIENT", "ID"})->integer; });
    // Sent outside Run, so the command doesn't travel on the connection it kills.
    ASSERT_TRUE(client_->Do({"CLIENT", "KILL", "ID", std::to_string(id)}));  // from the blocking pool
    std::int64_t again = 0;
    io_.Run(1, [&](int) {
        auto r = client_->Do({"CLIENT", "ID"});
        ASSERT_TRUE(r.has_value()) << r.error().message;
        again = r->integer;
    });
    // Redis doesn't reuse client ids while it runs, so a different id proves a new connection.
    EXPECT_NE(again, id);

    server_->Kill();
    // Taken on the test's own thread after the server is gone, this error supplies the text that
    // the coroutine requests must reproduce.
    auto blocking = client_->Get("k");
    ASSERT_FALSE(blocking.has_value());
    io_.Run(3, [&](int) {
        auto r = client_->Get("k");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, blocking.error().message);
    });
}

// Each thread's connection belongs to its client: when the client goes, the
// threads' tables let go of it and the server sees it close.
TEST_F(RedisInCoroutines, ThreadConnectionsCloseWhenTheClientGoes) {
    auto connected = [&] {
        auto r = client_->Do({"INFO", "clients"});
        if (!r) return -1;
        auto at = r->str.find("connected_clients:");
        return at == std::string::npos ? -1 : std::stoi(r->str.substr(at + 18));
    };
    auto opts = redis::ParseURL(Url(port_, "/3").insert(8, ":pw@"));
    ASSERT_TRUE(opts.has_value());
    auto other = redis::NewClient(*opts);
    const int before = connected();
    io_.Run(6, [&](int) { EXPECT_TRUE(other->Ping()); });
    EXPECT_EQ(connected(), before + 1) << "one connection for the thread's requests";
    other.reset();
    int now = connected();
    for (int i = 0; i < 50 && now != before; ++i) {
        std::this_thread::sleep_for(100ms);
        now = connected();
    }
    EXPECT_EQ(now, before);
}

TEST(RedisInCoroutinesSilentServer, TimesOutWithTheBlockingText) {
    testsupport::SilentListener silent;
    int port = silent.port();
    auto opts = redis::ParseURL(Url(port));
    ASSERT_TRUE(opts.has_value());
    auto client = redis::NewClient(*opts, redis::Limits{1000ms, 300ms, 4});
    IoThread io;
    auto t0 = std::chrono::steady_clock::now();
    io.Run(5, [&](int) {
        auto r = client->Ping();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "read tcp 127.0.0.1:" + std::to_string(port) + ": i/o timeout");
    });
    // The clock covers all five requests together, so timeouts that ran one after another would
    // add up here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << "the waits of one thread's requests overlap";
}

}  // namespace
