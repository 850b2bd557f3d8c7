// The real server binary against clients that try to exhaust it: bodies
// that never finish, without init data or beyond the body budget, idle
// connections up to the descriptor limit, and long histories read by many
// clients beside another player. Memory and latency figures are printed;
// the bounds asserted are generous.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <memory>
#include <thread>

#include "support/db.h"
#include "support/server.h"
#include "support/signing.h"

namespace {

using namespace testsupport;

constexpr std::int64_t kPlayer = 8301, kReader = 8302;

std::string Seeded() {
    std::string db = FreshDatabase();
    ExecSQL(db,
            "INSERT INTO users (telegram_id, first_name, stars_balance) VALUES (8301, 'P', 5), (8302, 'R', 5);"
            "INSERT INTO quizzes (title, reward_stars, has_timer, can_repeat) VALUES ('Q', 10, false, true)");
    return db;
}

std::string Signed(std::int64_t user) { return InitData(kServerBotToken, user, "User" + std::to_string(user)); }

// The request line and headers of a POST whose body is `length` bytes.
std::string PostHead(const std::string& path, std::size_t length, const std::string& initData = {}) {
    std::string h = "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
    if (!initData.empty()) h += "X-Telegram-WebApp-Init-Data: " + initData + "\r\n";
    return h + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

bool PeerClosed(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char tmp[512];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Waits until the server's RSS is at most `bound` MiB; the last figure.
double SettleRSS(const Server& s, double bound, Clock::duration limit) {
    auto until = Clock::now() + limit;
    double rss = s.RSSMiB();
    while (rss > bound && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        rss = s.RSSMiB();
    }
    return rss;
}

// No answer names a driver or an internal address.
void ExpectClean(const std::string& body) {
    for (const char* leak : {"127.0.0.1", "postgres", "libpq", "redis", "connection to server", "Too many open files"})
        EXPECT_EQ(body.find(leak), std::string::npos) << "an answer carries \"" << leak << "\": " << body;
}

double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// Hundreds of connections send the headers of a 4 MiB body and a first
// part of it, with no init data, bad init data, or for a path no route
// takes: each is answered on its headers (401, 404), the connection closes,
// nothing of the rest is waited for, memory stays near idle, and another
// player is served meanwhile.
TEST(HostileClients, PartialBodiesAreAnsweredOnTheirHeaders) {
    constexpr int kConnections = 300;
    if (!RaiseFileLimit(4096)) GTEST_SKIP() << "the descriptor limit cannot be raised";
    Server s(Seeded(), RedisURL());
    ASSERT_TRUE(s.Start());
    for (int i = 0; i < 20; ++i) ASSERT_EQ(Call(s.port(), "GET", "/api/me", kPlayer).status, 200);
    const double idle = s.RSSMiB();

    struct Target {
        std::string head;
        int status;
        std::string bodyStart;
    };
    const std::size_t big = 4 * 1024 * 1024;
    const Target targets[] = {
        {PostHead("/api/rewards/1/purchase", big), 401, R"({"message":"Missing Telegram init data")"},
        {PostHead("/api/quizzes/1/submit", 150000, "user=%7B%7D&hash=00"), 401,
         R"({"message":"Invalid Telegram init data: hash verification failed")"},
        {PostHead("/nowhere", big), 404, "Cannot POST /nowhere"},
    };
    const std::string part(64 * 1024, ' ');
    std::vector<std::unique_ptr<HttpClient>> conns;
    double peak = idle;
    for (int i = 0; i < kConnections; ++i) {
        auto c = std::make_unique<HttpClient>(s.port());
        ASSERT_TRUE(c->Send(targets[i % 3].head));
        c->Send(part);  // may fail once the server has answered and closed
        conns.push_back(std::move(c));
        if (i % 50 == 0) peak = std::max(peak, s.RSSMiB());
    }
    Answer other = Call(s.port(), "GET", "/api/me", kPlayer, "", 10000);
    EXPECT_EQ(other.status, 200) << Describe(other);
    for (int i = 0; i < kConnections; ++i) {
        SCOPED_TRACE(i);
        auto res = conns[static_cast<std::size_t>(i)]->Read(false, 15000);
        ASSERT_TRUE(res) << "no answer on the headers";
        EXPECT_EQ(res->status, targets[i % 3].status);
        EXPECT_TRUE(res->body.starts_with(targets[i % 3].bodyStart)) << res->body;
        ExpectClean(res->body);
        EXPECT_EQ(res->Header("Connection"), "close");
        if (i % 50 == 0) peak = std::max(peak, s.RSSMiB());
    }
    for (auto& c : conns) EXPECT_TRUE(c->WaitClosed(10000));
    conns.clear();
    double after = SettleRSS(s, idle + 64, std::chrono::seconds(10));
    std::cout << "partial bodies: " << kConnections << " connections, RSS idle " << idle << " MiB, peak " << peak
              << " MiB, after " << after << " MiB (whole bodies would be " << kConnections * 4 << " MiB)\n";
    EXPECT_LT(peak, idle + 300) << "bodies were buffered";
    EXPECT_LT(after, idle + 64) << "memory did not come back after the connections closed";
}

// Authenticated bodies that never finish, in bursts within the body budget:
// RSS while each burst is held, and how close to idle it comes back within
// seconds after its connections close.
TEST(HostileClients, MemoryComesBackAfterBurstsOfBodies) {
    constexpr int kConnections = 150, kBursts = 3;
    if (!RaiseFileLimit(4096)) GTEST_SKIP() << "the descriptor limit cannot be raised";
    Server s(Seeded(), RedisURL());
    ASSERT_TRUE(s.Start());
    for (int i = 0; i < 20; ++i) ASSERT_EQ(Call(s.port(), "GET", "/api/me", kPlayer).status, 200);
    const double idle = s.RSSMiB();
    const std::string head = PostHead("/api/rewards/1/purchase", 4 * 1024 * 1024, Signed(kPlayer));
    const std::string part(1024 * 1024, ' ');
    double worst = 0;
    for (int burst = 0; burst < kBursts; ++burst) {
        std::vector<std::unique_ptr<HttpClient>> conns;
        for (int i = 0; i < kConnections; ++i) {
            auto c = std::make_unique<HttpClient>(s.port());
            ASSERT_TRUE(c->Send(head + part));
            conns.push_back(std::move(c));
        }
        // Until the server holds what was sent (the answer waits for the rest).
        double held = SettleRSS(s, 0, std::chrono::milliseconds(1500));
        conns.clear();
        auto t0 = Clock::now();
        double soon = SettleRSS(s, idle + 64, std::chrono::seconds(1));
        double later = SettleRSS(s, idle + 64, std::chrono::seconds(5));
        worst = std::max(worst, later);
        std::cout << "burst " << burst + 1 << ": " << kConnections << " bodies of 4 MiB with 1 MiB sent, RSS idle " << idle
                  << " MiB, held " << held << " MiB, " << soon << " MiB after 1 s, " << later << " MiB after "
                  << MillisSince(t0) / 1000 << " s\n";
    }
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator keeps freed memory in quarantine: figures only.
    (void)worst;
#else
    EXPECT_LT(worst, idle + 64) << "memory stayed with the process after the bursts";
#endif
}

// Declared lengths above a route's own limit get 413 on the headers, and
// the connection closes; a body at the limit goes on to authentication.
TEST(HostileClients, PerRouteLimitsOnTheWire) {
    Server s(Seeded(), RedisURL());
    ASSERT_TRUE(s.Start());
    struct Case {
        const char* path;
        std::size_t length;
        int status;
    } cases[] = {
        {"/api/qr/validate", 8 * 1024 + 1, 413},      {"/api/qr/validate", 8 * 1024, 401},
        {"/api/auth/validate", 64 * 1024 + 1, 413},   {"/api/admin/rewards", 1024 * 1024 + 1, 413},
        {"/api/quizzes/1/submit", 4 * 1024 * 1024, 413}, {"/api/quizzes/1/submit", 100 * 1024, 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.length));
        HttpClient h(s.port());
        ASSERT_TRUE(h.Send(PostHead(c.path, c.length)));
        auto res = h.Read(false, 10000);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        if (c.status == 413) {
            EXPECT_EQ(res->body, "Request Entity Too Large");
        }
        EXPECT_EQ(res->Header("Connection"), "close");
        EXPECT_TRUE(h.WaitClosed(10000));
    }
}

// With room for two 4 MiB bodies, a third waits briefly and is answered 503
// with Retry-After; the two held ones finish normally; /metrics counts it.
TEST(HostileClients, BodyBudgetRefusesWithRetryAfter) {
    unsigned short metricsPort = FreePort();
    Server s(Seeded(), RedisURL(),
             {{"HTTP_BODY_BUDGET_BYTES", std::to_string(8 * 1024 * 1024)},
              {"METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort)}});
    ASSERT_TRUE(s.Start());
    const std::size_t big = 4 * 1024 * 1024;
    const std::string head = PostHead("/api/rewards/1/purchase", big, Signed(kPlayer));
    HttpClient a(s.port()), b(s.port()), c(s.port());
    ASSERT_TRUE(a.Send(head + std::string(1024, ' ')));
    ASSERT_TRUE(b.Send(head + std::string(1024, ' ')));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto t0 = Clock::now();
    ASSERT_TRUE(c.Send(head));
    auto busy = c.Read(false, 10000);
    double waited = MillisSince(t0);
    ASSERT_TRUE(busy) << "no answer beyond the budget";
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->body, "Server busy: too many request bodies are being received; retry shortly");
    EXPECT_EQ(busy->Header("Retry-After"), "1");
    ExpectClean(busy->body);
    EXPECT_EQ(busy->Header("Connection"), "close");
    EXPECT_GE(waited, 300) << "answered without waiting for room";
    std::cout << "body budget: the third body was refused after " << waited << " ms\n";

    auto fetched = Fetch(metricsPort, BuildRequest("GET", "/metrics"));
    ASSERT_TRUE(fetched);
    const HttpResponse& metrics = *fetched;
    EXPECT_NE(metrics.body.find("http_body_budget_bytes 8388608"), std::string::npos) << metrics.body;
    EXPECT_NE(metrics.body.find("http_body_budget_refusals_total 1"), std::string::npos);
    EXPECT_NE(metrics.body.find("http_body_bytes_held 8388608"), std::string::npos);

    for (HttpClient* held : {&a, &b}) {
        ASSERT_TRUE(held->Send(std::string(big - 1024, ' ')));
        auto res = held->Read(false, 30000);
        ASSERT_TRUE(res);
        EXPECT_NE(res->status, 503);
    }
    // The budget is free again.
    HttpClient d(s.port());
    ASSERT_TRUE(d.Send(head + std::string(big, ' ')));
    auto res = d.Read(false, 30000);
    ASSERT_TRUE(res);
    EXPECT_NE(res->status, 503);
}

// Lowers this process's soft descriptor limit while a child is started
// (the child inherits it), then restores it.
class ChildFileLimit {
public:
    explicit ChildFileLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = soft;
        ::setrlimit(RLIMIT_NOFILE, &low);
    }
    ~ChildFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

// A server started with `ulimit -n 512`: a client holds idle keep-alive
// connections (one request each) well past what the descriptors allow; the
// oldest idle ones are closed to make room, the newest stay, and a new
// client is still answered promptly.
TEST(HostileClients, IdleConnectionsUpToTheDescriptorLimit) {
    constexpr int kHolders = 700;
    if (!RaiseFileLimit(8192)) GTEST_SKIP() << "the descriptor limit cannot be raised";
    Server s(Seeded(), RedisURL(), {{"DB_POOL_MAX", "4"}, {"DB_CONNS_PER_THREAD", "1"}});
    {
        ChildFileLimit low(512);
        ASSERT_TRUE(s.Start());
    }
    std::vector<std::unique_ptr<HttpClient>> held;
    int unanswered = 0;
    for (int i = 0; i < kHolders; ++i) {
        auto c = std::make_unique<HttpClient>(s.port());
        if (!c->Connected() || !c->RoundTrip(BuildRequest("GET", "/healthz"), false, 5000)) ++unanswered;
        held.push_back(std::move(c));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Answer fresh = Call(s.port(), "GET", "/api/me", kPlayer, "", 10000);
    EXPECT_EQ(fresh.status, 200) << Describe(fresh);
    ExpectClean(fresh.body);
    EXPECT_LT(fresh.millis, 5000);
    int open = 0, oldestOpen = 0, newestOpen = 0;
    for (int i = 0; i < kHolders; ++i) {
        bool up = !PeerClosed(held[static_cast<std::size_t>(i)]->fd());
        open += up;
        if (i < 100) oldestOpen += up;
        if (i >= kHolders - 100) newestOpen += up;
    }
    std::cout << "descriptor limit 512: " << kHolders << " idle connections made, " << unanswered
              << " unanswered, " << open << " still open (" << oldestOpen << " of the oldest 100, " << newestOpen
              << " of the newest 100); a new client answered in " << fresh.millis << " ms\n";
    EXPECT_LT(open, 512);
    EXPECT_EQ(oldestOpen, 0) << "the oldest idle connections were not the ones closed";
    EXPECT_GE(newestOpen, 90);
    EXPECT_LT(unanswered, kHolders / 10);
}

// SIGTERM with SHUTDOWN_DELAY: /readyz fails at once while new connections
// are still accepted and served, every answer closes its connection, then
// the listener closes and the process exits 0.
TEST(HostileClients, LameDuckKeepsServingWithReadinessFailing) {
    Server s(Seeded(), RedisURL(), {{"SHUTDOWN_DELAY", "3"}});
    ASSERT_TRUE(s.Start());
    HttpClient alive(s.port());
    auto before = alive.RoundTrip(BuildRequest("GET", "/healthz"), false, 5000);
    ASSERT_TRUE(before);
    EXPECT_FALSE(before->HasHeader("Connection"));

    auto t0 = Clock::now();
    s.Signal(SIGTERM);
    auto until = Clock::now() + std::chrono::seconds(10);
    while (s.Stderr().find("Shutting down...") == std::string::npos && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto probe = Fetch(s.port(), BuildRequest("GET", "/readyz"));
    ASSERT_TRUE(probe) << "no answer from /readyz during the delay";
    const HttpResponse& ready = *probe;
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(boost::json::parse(ready.body),
              boost::json::parse(R"({"status":"not ready","failing":["shutting down"]})"));
    EXPECT_EQ(ready.Header("Connection"), "close");

    // The keep-alive connection is served, and told to close.
    auto during = alive.RoundTrip(BuildRequest("GET", "/healthz"), false, 5000);
    ASSERT_TRUE(during);
    EXPECT_EQ(during->status, 200);
    EXPECT_EQ(during->Header("Connection"), "close");
    EXPECT_TRUE(alive.WaitClosed(5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    Answer late = Call(s.port(), "GET", "/api/me", kPlayer, "", 5000);
    EXPECT_EQ(late.status, 200) << "a new connection during the delay was not served";
    EXPECT_LT(MillisSince(t0), 2800) << "the machine is too slow for this check";

    until = Clock::now() + std::chrono::seconds(20);
    while (CanConnect(s.port()) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    double closedAfter = MillisSince(t0);
    EXPECT_FALSE(CanConnect(s.port()));
    EXPECT_GE(closedAfter, 2900) << "the listener closed before the delay ended";
    EXPECT_EQ(s.Wait(std::chrono::seconds(30)), 0) << s.Stderr();
    std::cout << "lame duck: listener closed " << closedAfter << " ms after SIGTERM (SHUTDOWN_DELAY=3)\n";
}

// A player with ~44,000 purchases (about 5 MB of history) read by 16
// clients at once, beside another player's profile reads: the history is
// written in pieces, and the other player's latency is printed.
TEST(HostileClients, LongHistoriesBesideAnotherPlayer) {
    std::string db = Seeded();
    ExecSQL(db,
            "INSERT INTO rewards (title, description, price_stars, stock, delivery_type) VALUES"
            " ('R', 'd', 1, -1, 'pickup');"
            "INSERT INTO purchases (user_id, reward_id, stars_spent, status)"
            " SELECT 8302, 1, 1, 'pending' FROM generate_series(1, 44000)");
    Server s(db, RedisURL());
    ASSERT_TRUE(s.Start());
    Answer one = Call(s.port(), "GET", "/api/user/purchases", kReader, "", 60000);
    ASSERT_EQ(one.status, 200) << Describe(one).substr(0, 300);
    const std::size_t size = one.body.size();
    EXPECT_EQ(one.Data().as_array().size(), 44000u);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, badReads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 16; ++i)
        readers.emplace_back([&] {
            while (!stop) {
                Answer a = Call(s.port(), "GET", "/api/user/purchases", kReader, "", 60000);
                if (a.status != 200 || a.body.size() != size) ++badReads;
                ++reads;
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> ms;
    int bad = 0;
    for (int i = 0; i < 200; ++i) {
        Answer a = Call(s.port(), "GET", "/api/me", kPlayer, "", 30000);
        if (a.status != 200) ++bad;
        if (a.status != 200) ExpectClean(a.body);
        ms.push_back(a.millis);
    }
    stop = true;
    for (auto& t : readers) t.join();
    std::cout << "long history (" << size / 1024 << " KiB) read " << reads << " times by 16 clients; another player's "
              << "GET /api/me: p50 " << Percentile(ms, 0.5) << " ms, p99 " << Percentile(ms, 0.99) << " ms, max "
              << Percentile(ms, 1.0) << " ms (goal p99 under 20 ms on a release build)\n";
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(badReads.load(), 0);
    EXPECT_LT(Percentile(ms, 0.99), 5000);
}

}  // namespace
