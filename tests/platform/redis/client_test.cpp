#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>

#include "platform/redis/pool.h"
#include "platform/redis/redis.h"
#include "support/io_thread.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// A key no other test (nor a parallel run) uses.
std::string Key(const std::string& name) { return "redis_client_test:" + std::to_string(::getpid()) + ":" + name; }

std::string Url(int port, const std::string& rest = "") { return "redis://127.0.0.1:" + std::to_string(port) + rest; }

// Client tests against the shared test server.
class SharedRedis : public ::testing::Test {
protected:
    void SetUp() override {
        url_ = Env("TEST_REDIS_URL");
        if (url_.empty()) GTEST_SKIP() << "TEST_REDIS_URL not set";
        auto c = redis::Connect(url_);
        ASSERT_TRUE(c.has_value()) << c.error().message;
        client_ = *c;
    }
    std::string url_;
    std::shared_ptr<redis::Client> client_;
};

TEST_F(SharedRedis, MissingKeyIsNotAFailure) {
    auto key = Key("get");
    ASSERT_TRUE(client_->Do({"DEL", key}));
    auto missing = client_->Get(key);
    ASSERT_TRUE(missing.has_value()) << missing.error().message;
    EXPECT_FALSE(missing->has_value());

    std::string value = std::string("bin\0ary\r\n", 9) + "é";
    ASSERT_TRUE(client_->Set(key, value, 60));
    auto got = client_->Get(key);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, value);

    // GET on a non-string key is an error, not a missing key.
    auto list = Key("list");
    ASSERT_TRUE(client_->Do({"DEL", list}));
    ASSERT_TRUE(client_->Do({"RPUSH", list, "a"}));
    auto wrong = client_->Get(list);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(wrong.error().is("redis_error"));
    EXPECT_TRUE(wrong.error().message.starts_with("WRONGTYPE")) << wrong.error().message;
    client_->Do({"DEL", key, list});
}

TEST_F(SharedRedis, SetAppliesExpiry) {
    auto key = Key("ttl");
    ASSERT_TRUE(client_->Set(key, "v", 2592000));
    auto ttl = client_->Do({"TTL", key});
    ASSERT_TRUE(ttl.has_value()) << ttl.error().message;
    ASSERT_EQ(ttl->type, redis::Reply::Type::Integer);
    EXPECT_GT(ttl->integer, 2592000 - 60);
    EXPECT_LE(ttl->integer, 2592000);
    client_->Do({"DEL", key});
}

TEST_F(SharedRedis, RepliesOfEveryShape) {
    auto key = Key("shapes");
    client_->Do({"DEL", key});
    ASSERT_TRUE(client_->Do({"RPUSH", key, "a", "b"}));
    auto arr = client_->Do({"LRANGE", key, "0", "-1"});
    ASSERT_TRUE(arr.has_value());
    ASSERT_EQ(arr->type, redis::Reply::Type::Array);
    ASSERT_EQ(arr->elements.size(), 2u);
    EXPECT_EQ(arr->elements[1].str, "b");

    auto nilArr = client_->Do({"BLPOP", Key("none"), "0.01"});
    ASSERT_TRUE(nilArr.has_value()) << nilArr.error().message;
    EXPECT_EQ(nilArr->type, redis::Reply::Type::Nil);

    auto bad = client_->Do({"NOSUCHCOMMAND"});
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().is("redis_error"));
    EXPECT_TRUE(bad.error().message.starts_with("ERR unknown command")) << bad.error().message;
    // An error reply leaves the connection usable.
    EXPECT_TRUE(client_->Ping());
    client_->Do({"DEL", key});
}

TEST_F(SharedRedis, ConcurrentIncrementsAreExact) {
    auto key = Key("counter");
    client_->Do({"DEL", key});
    constexpr int kThreads = 40, kEach = 250;  // more threads than pooled connections
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i)
                if (!client_->Do({"INCR", key})) ++failures;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    auto v = client_->Get(key);
    ASSERT_TRUE(v.has_value() && v->has_value());
    EXPECT_EQ(**v, std::to_string(kThreads * kEach));
    client_->Do({"DEL", key});
}

// The password of a Redis URL (as written and percent-decoded) and the URL
// never appear in a connection error, which start-up logs.
TEST(RedisConnect, ErrorsNeverShowThePasswordOrTheURL) {
    const std::string closed = std::to_string(testsupport::FreePort());
    struct Case {
        std::string url;
        std::vector<std::string> secrets;
    } cases[] = {
        {"redis://:S3cr3tPw@127.0.0.1:" + closed + "/0", {"S3cr3tPw"}},
        {"redis://user:S3cr%33tPw@127.0.0.1:" + closed + "/0", {"S3cr%33tPw", "S3cr3tPw"}},
        {"redis://:S3cr3tPw@[::1/0", {"S3cr3tPw"}},
        {"redis://:50%offS3cr3tPw@127.0.0.1/0", {"50%offS3cr3tPw", "S3cr3tPw"}},
        {"tcp://:S3cr3tPw@127.0.0.1/0", {"S3cr3tPw"}},
        {"redis://:S3cr3tPw@127.0.0.1:" + closed + "/x", {"S3cr3tPw"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = redis::Connect(c.url, std::chrono::milliseconds(2000));
        ASSERT_FALSE(r);
        EXPECT_FALSE(r.error().message.empty());
        EXPECT_EQ(r.error().message.find(c.url), std::string::npos) << r.error().message;
        for (const auto& secret : c.secrets)
            EXPECT_EQ(r.error().message.find(secret), std::string::npos) << r.error().message;
    }
}

TEST(UnixSocket, ConnectsAndSelectsDatabase) {
    auto sock = Env("TEST_REDIS_SOCKET");
    if (sock.empty()) GTEST_SKIP() << "TEST_REDIS_SOCKET not set";
    auto key = Key("unix");
    auto db3 = redis::Connect("unix://" + sock + "?db=3");
    ASSERT_TRUE(db3.has_value()) << db3.error().message;
    ASSERT_TRUE((*db3)->Set(key, "in3", 60));
    auto db0 = redis::Connect("unix://" + sock);
    ASSERT_TRUE(db0.has_value()) << db0.error().message;
    auto in0 = (*db0)->Get(key);
    ASSERT_TRUE(in0.has_value());
    EXPECT_FALSE(in0->has_value());
    auto in3 = (*db3)->Get(key);
    ASSERT_TRUE(in3.has_value() && in3->has_value());
    EXPECT_EQ(**in3, "in3");
    (*db3)->Do({"DEL", key});
}

TEST(Connect, FailuresComeBackUnchanged) {
    int port = testsupport::FreePort();
    auto refused = redis::Connect(Url(port));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");

    auto scheme = redis::Connect("tcp://127.0.0.1:6379");
    ASSERT_FALSE(scheme.has_value());
    EXPECT_EQ(scheme.error().message, "redis: invalid URL scheme: tcp");

    auto nosock = redis::Connect("unix:///nonexistent/redis.sock");
    ASSERT_FALSE(nosock.has_value());
    EXPECT_EQ(nosock.error().message, "dial unix /nonexistent/redis.sock: connect: no such file or directory");
}

TEST(Connect, SilentServerTimesOut) {
    // A listener that never accepts or answers: the kernel completes the
    // handshake, then nothing comes back.
    testsupport::SilentListener silent;
    int port = silent.port();

    auto opts = redis::ParseURL(Url(port));
    ASSERT_TRUE(opts.has_value());
    auto client = redis::NewClient(*opts, redis::Limits{1000ms, 300ms, 4});
    auto r = client->Ping();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "read tcp 127.0.0.1:" + std::to_string(port) + ": i/o timeout");
}

// Tests that own their server: authentication, scripts, restarts.
class OwnRedis : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = testsupport::FreePort();
        server_ = std::make_unique<testsupport::RedisServer>(port_,
                                                             std::vector<std::string>{"--requirepass", "topsecret"});
        ASSERT_TRUE(server_->Start()) << "redis-server did not start";
        auto c = redis::Connect(Url(port_, "/0").insert(8, ":topsecret@"));
        ASSERT_TRUE(c.has_value()) << c.error().message;
        client_ = *c;
    }
    int port_ = 0;
    std::unique_ptr<testsupport::RedisServer> server_;
    std::shared_ptr<redis::Client> client_;
};

TEST_F(OwnRedis, AuthenticatesAndSelects) {
    std::string base = "127.0.0.1:" + std::to_string(port_);
    ASSERT_TRUE(client_->Do({"ACL", "SETUSER", "alice", "on", ">alicepw", "~*", "+@all"}));

    auto alice = redis::Connect("redis://alice:alicepw@" + base + "/2");
    ASSERT_TRUE(alice.has_value()) << alice.error().message;
    auto who = (*alice)->Do({"ACL", "WHOAMI"});
    ASSERT_TRUE(who.has_value());
    EXPECT_EQ(who->str, "alice");
    ASSERT_TRUE((*alice)->Set("k", "in2", 60));
    auto in0 = client_->Get("k");
    ASSERT_TRUE(in0.has_value());
    EXPECT_FALSE(in0->has_value());

    auto wrong = redis::Connect("redis://alice:nope@" + base);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(wrong.error().is("redis_error"));
    EXPECT_TRUE(wrong.error().message.starts_with("WRONGPASS")) << wrong.error().message;

    auto none = redis::Connect("redis://" + base);
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(none.error().message.starts_with("NOAUTH")) << none.error().message;
}

TEST_F(OwnRedis, ScriptFallsBackToEvalThenUsesEvalSha) {
    redis::Script script("return {KEYS[1], ARGV[1], redis.call('INCR', KEYS[1])}");
    EXPECT_EQ(redis::Script("return 1").sha1, "e0e1f9fabfc9d4800c877a703b823ac0578ff8db");
    ASSERT_TRUE(client_->Do({"SCRIPT", "FLUSH"}));
    auto exists = [&] {
        auto r = client_->Do({"SCRIPT", "EXISTS", script.sha1});
        return r && r->elements.size() == 1 && r->elements[0].integer == 1;
    };
    EXPECT_FALSE(exists());

    auto first = client_->Run(script, {"ctr"}, {"hello"});
    ASSERT_TRUE(first.has_value()) << first.error().message;
    ASSERT_EQ(first->elements.size(), 3u);
    EXPECT_EQ(first->elements[0].str, "ctr");
    EXPECT_EQ(first->elements[1].str, "hello");
    EXPECT_EQ(first->elements[2].integer, 1);
    EXPECT_TRUE(exists());  // EVAL loaded it under our SHA-1

    auto second = client_->Run(script, {"ctr"}, {"again"});
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_EQ(second->elements[2].integer, 2);  // ran exactly once more

    auto failing = client_->Run(redis::Script("return redis.error_reply('MYERR broke')"), {}, {});
    ASSERT_FALSE(failing.has_value());
    EXPECT_EQ(failing.error().message, "MYERR broke");
}

TEST_F(OwnRedis, ServerClosingAnIdleConnectionIsRecovered) {
    auto id = client_->Do({"CLIENT", "ID"});
    ASSERT_TRUE(id.has_value());
    // Another client has the server close our idle pooled connection.
    auto killer = redis::Connect(Url(port_).insert(8, ":topsecret@"));
    ASSERT_TRUE(killer.has_value());
    auto killed = (*killer)->Do({"CLIENT", "KILL", "ID", std::to_string(id->integer)});
    ASSERT_TRUE(killed.has_value());
    ASSERT_EQ(killed->integer, 1);
    auto again = client_->Do({"CLIENT", "ID"});
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_NE(again->integer, id->integer);
}

TEST_F(OwnRedis, RecoversAfterServerRestart) {
    ASSERT_TRUE(client_->Set("k", "v", 60));
    server_->Kill();

    auto down = client_->Get("k");
    ASSERT_FALSE(down.has_value());
    EXPECT_EQ(down.error().message, "dial tcp 127.0.0.1:" + std::to_string(port_) + ": connect: connection refused");

    ASSERT_TRUE(server_->Start());
    auto back = client_->Get("k");  // the first call after the restart already works
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_FALSE(back->has_value());  // nothing persisted
    EXPECT_TRUE(client_->Set("k", "v2", 60));
}

// TLS with a throwaway CA trusted through SSL_CERT_FILE.
class TlsRedis : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("redis_tls_test_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        std::string d = dir_.string();
        std::ofstream(dir_ / "ext") << "subjectAltName=DNS:localhost\n";
        std::string cmd = "cd " + d +
                          " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 1"
                          " -subj /CN=redis-test-ca"
                          " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr"
                          " -subj /CN=localhost"
                          " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial"
                          " -out server.crt -days 1 -extfile ext"
                          " && openssl req -newkey rsa:2048 -nodes -keyout other.key -out other.csr"
                          " -subj /CN=elsewhere.test -addext subjectAltName=DNS:elsewhere.test"
                          " && openssl x509 -req -in other.csr -CA ca.crt -CAkey ca.key -CAcreateserial"
                          " -out other.crt -days 1 -copy_extensions copy";
        ASSERT_EQ(std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()), 0) << "openssl failed";
        port_ = testsupport::FreePort();
        server_ = std::make_unique<testsupport::RedisServer>(
            port_, std::vector<std::string>{"--port", "0", "--tls-port", std::to_string(port_), "--tls-cert-file",
                                            d + "/server.crt", "--tls-key-file", d + "/server.key",
                                            "--tls-ca-cert-file", d + "/ca.crt", "--tls-auth-clients", "no"});
        if (!server_->Start()) GTEST_SKIP() << "redis-server without TLS support";
    }
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        server_.reset();
        std::filesystem::remove_all(dir_);
    }
    std::string url(const std::string& host) { return "rediss://" + host + ":" + std::to_string(port_); }

    std::filesystem::path dir_;
    int port_ = 0;
    std::unique_ptr<testsupport::RedisServer> server_;
};

TEST_F(TlsRedis, VerifiesCertificateAndHostName) {
    // Without our CA the certificate is not trusted.
    auto untrusted = redis::Connect(url("localhost"));
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_TRUE(untrusted.error().message.starts_with("tls: ")) << untrusted.error().message;

    ::setenv("SSL_CERT_FILE", (dir_ / "ca.crt").c_str(), 1);
    auto ok = redis::Connect(url("localhost"));
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    ASSERT_TRUE((*ok)->Set("k", "over tls", 60));
    auto v = (*ok)->Get("k");
    ASSERT_TRUE(v.has_value() && v->has_value());
    EXPECT_EQ(**v, "over tls");
    // The pooled TLS connection is reused, not redialled per command.
    auto id1 = (*ok)->Do({"CLIENT", "ID"});
    auto id2 = (*ok)->Do({"CLIENT", "ID"});
    ASSERT_TRUE(id1.has_value() && id2.has_value());
    EXPECT_EQ(id1->integer, id2->integer);

    // The certificate names localhost only.
    auto wrongHost = redis::Connect(url("127.0.0.1"));
    ASSERT_FALSE(wrongHost.has_value());
    EXPECT_EQ(wrongHost.error().message, "tls: certificate verify failed (SSL routines): IP address mismatch");

    // A trusted certificate for another name is refused as well.
    auto swap = (*ok)->Do({"CONFIG", "SET", "tls-cert-file", (dir_ / "other.crt").string(), "tls-key-file",
                           (dir_ / "other.key").string()});
    ASSERT_TRUE(swap.has_value()) << swap.error().message;
    auto otherName = redis::Connect(url("localhost"));
    ASSERT_FALSE(otherName.has_value());
    EXPECT_EQ(otherName.error().message, "tls: certificate verify failed (SSL routines): hostname mismatch");

    // Plain RESP against the TLS port is no substitute.
    auto plain = redis::ParseURL("redis://localhost:" + std::to_string(port_));
    ASSERT_TRUE(plain.has_value());
    auto pc = redis::NewClient(*plain, redis::Limits{1000ms, 1000ms, 2});
    EXPECT_FALSE(pc->Ping().has_value());
}

// Over TLS a command in a request's coroutine does not hold its I/O
// thread: while one waits on the server (a blocking pop), the thread runs
// other work; results are those of the blocking calls.
TEST_F(TlsRedis, CommandsInCoroutinesLeaveTheThreadFree) {
    ::setenv("SSL_CERT_FILE", (dir_ / "ca.crt").c_str(), 1);
    auto c = redis::Connect(url("localhost"));
    ASSERT_TRUE(c.has_value()) << c.error().message;
    auto client = *c;
    testsupport::IoThread io;
    std::atomic<bool> popped{false}, servedDuringPop{false};
    std::thread waiter([&] {
        io.Run(1, [&](int) {
            auto r = client->Do({"BLPOP", "tls-empty-list", "2"});
            EXPECT_TRUE(r.has_value()) << r.error().message;
            popped = true;
        });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the pop is waiting on the server
    std::promise<void> served;
    boost::asio::post(io.Context(), [&] {
        servedDuringPop = !popped;
        served.set_value();
    });
    served.get_future().wait();
    waiter.join();
    EXPECT_TRUE(servedDuringPop) << "the TLS command held the I/O thread";
    io.Run(8, [&](int i) {
        std::string key = "tls-k" + std::to_string(i);
        EXPECT_TRUE(client->Set(key, "v" + std::to_string(i), 60));
        auto v = client->Get(key);
        ASSERT_TRUE(v.has_value() && v->has_value());
        EXPECT_EQ(**v, "v" + std::to_string(i));
    });
}

}  // namespace
