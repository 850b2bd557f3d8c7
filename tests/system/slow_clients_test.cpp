// The server binary holding 5,000 idle keep-alive connections plus clients
// that trickle their request headers (or send nothing at all): ordinary
// requests keep being answered meanwhile, the slow clients are dropped once
// the header time-out (60 s, the server's default) has passed, and the idle
// keep-alive connections, which are under the longer idle time-out, stay
// usable. The test therefore runs for a little over a minute.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <mutex>
#include <numeric>

#include "support/db.h"
#include "support/server.h"

namespace {

using namespace testsupport;

constexpr int kIdle = 5000;
constexpr int kTricklers = 100;
constexpr int kSilent = 50;
constexpr double kHeaderTimeoutMs = 60000;
// No ordinary request may take longer than this.
constexpr double kHangBoundMs = 10000;

int RawConnect(unsigned short port) { return testsupport::ConnectLoopback(port, SOCK_CLOEXEC); }

// True when the peer has closed (or reset) the connection; no data is
// expected on these sockets, so readability means closure.
bool PeerClosed(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char tmp[256];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
    return n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

struct Stats {
    std::vector<double> ms;
    void Print(const char* what) const {
        if (ms.empty()) return;
        auto s = ms;
        std::sort(s.begin(), s.end());
        auto at = [&](double q) { return s[std::min(s.size() - 1, static_cast<std::size_t>(q * s.size()))]; };
        std::cout << what << ": " << s.size() << " requests, min " << s.front() << " ms, median " << at(0.5)
                  << " ms, p99 " << at(0.99) << " ms, max " << s.back() << " ms\n";
    }
};

TEST(SlowClients, IdleAndTricklingConnectionsDoNotDelayRequestsAndSlowOnesAreDropped) {
    if (!RaiseFileLimit(kIdle + kTricklers + kSilent + 2000))
        GTEST_SKIP() << "the descriptor limit cannot be raised far enough for " << kIdle << " connections";

    std::string db = testsupport::FreshDatabase();
    testsupport::ExecSQL(
        db,
        "INSERT INTO users (telegram_id, first_name, stars_balance) VALUES (8101, 'U', 3);"
        "INSERT INTO quizzes (title, reward_stars, has_timer, can_repeat) VALUES ('Q', 10, false, true)");
    Server server(db, testsupport::RedisURL());
    ASSERT_TRUE(server.Start());
    const unsigned short port = server.port();

    // Ordinary requests: the quiz list and the profile, each on a new connection.
    auto normal = [&](Stats& st, std::vector<std::string>& bad) {
        for (const char* path : {"/api/quizzes", "/api/me"}) {
            auto a = Call(port, "GET", path, 8101, "", 30000);
            st.ms.push_back(a.millis);
            if (a.status != 200 || a.millis > kHangBoundMs)
                bad.push_back(std::string(path) + " -> " + Describe(a) + " after " + std::to_string(a.millis) + " ms");
        }
    };
    Stats baseline;
    std::vector<std::string> bad;
    for (int i = 0; i < 50; ++i) normal(baseline, bad);
    ASSERT_TRUE(bad.empty()) << bad.front();
    baseline.Print("before the idle connections");

    // 5,000 keep-alive connections, each after one answered request.
    auto t0 = Clock::now();
    std::vector<testsupport::HttpClient> idle;
    idle.reserve(kIdle);
    {
        std::mutex mu;
        std::atomic<int> failed{0};
        std::vector<std::thread> ts;
        const std::string ping = testsupport::BuildRequest("GET", "/nothing");
        for (int t = 0; t < 50; ++t)
            ts.emplace_back([&] {
                for (int i = 0; i < kIdle / 50; ++i) {
                    testsupport::HttpClient c(port);
                    auto r = c.RoundTrip(ping, false, 30000);
                    if (!r || r->status != 404) {
                        ++failed;
                        continue;
                    }
                    std::lock_guard lk(mu);
                    idle.push_back(std::move(c));
                }
            });
        for (auto& t : ts) t.join();
        ASSERT_EQ(failed.load(), 0) << "keep-alive connections that did not get their answer";
    }
    std::cout << kIdle << " idle keep-alive connections opened in " << MillisSince(t0) << " ms\n";

    // The slow clients: tricklers send one header byte a second and never
    // finish; silent ones send nothing.
    struct Slow {
        int fd;
        bool trickles;
        Clock::time_point since;
        double droppedAfterMs = -1;
    };
    std::vector<Slow> slow;
    const std::string head = "GET /api/quizzes HTTP/1.1\r\nHost: localhost\r\nX-Slow: ";
    for (int i = 0; i < kTricklers + kSilent; ++i) {
        int fd = RawConnect(port);
        ASSERT_GE(fd, 0) << "slow client could not connect";
        slow.push_back({fd, i < kTricklers, Clock::now()});
    }
    auto slowStart = Clock::now();

    // Ordinary traffic runs all the while, until every slow client is gone.
    std::atomic<bool> done{false};
    Stats during;
    std::vector<std::string> badDuring;
    std::thread traffic([&] {
        while (!done.load()) {
            normal(during, badDuring);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });

    std::size_t sentBytes = 0;
    auto nextByte = Clock::now();
    const auto deadline = slowStart + std::chrono::milliseconds(static_cast<int>(kHeaderTimeoutMs + 30000));
    for (;;) {
        bool open = false;
        for (auto& s : slow) {
            if (s.droppedAfterMs >= 0) continue;
            if (PeerClosed(s.fd)) {
                s.droppedAfterMs = MillisSince(s.since);
                continue;
            }
            open = true;
        }
        if (!open || Clock::now() > deadline) break;
        if (Clock::now() >= nextByte) {
            for (auto& s : slow) {
                if (!s.trickles || s.droppedAfterMs >= 0) continue;
                char ch = sentBytes < head.size() ? head[sentBytes] : 'a';
                ::send(s.fd, &ch, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            ++sentBytes;
            nextByte += std::chrono::seconds(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    done = true;
    traffic.join();
    for (auto& s : slow) ::close(s.fd);

    during.Print("with 5,000 idle and 150 slow connections");
    EXPECT_TRUE(badDuring.empty()) << badDuring.size()
                                   << " ordinary requests failed or hung, first: " << badDuring.front();
    EXPECT_GT(during.ms.size(), 100u) << "too few ordinary requests were answered";

    double first = 1e18, last = 0;
    int notDropped = 0;
    for (const auto& s : slow) {
        if (s.droppedAfterMs < 0) {
            ++notDropped;
            continue;
        }
        first = std::min(first, s.droppedAfterMs);
        last = std::max(last, s.droppedAfterMs);
    }
    EXPECT_EQ(notDropped, 0) << "slow clients still connected " << MillisSince(slowStart) << " ms after connecting";
    std::cout << "slow clients dropped between " << first << " and " << last << " ms after connecting (" << sentBytes
              << " header bytes trickled)\n";
    // Not before the header time-out: nothing else may have closed them.
    EXPECT_GE(first, kHeaderTimeoutMs - 1000);

    // The idle keep-alive connections outlived the header time-out and still serve.
    int closed = 0;
    for (auto& c : idle) closed += PeerClosed(c.fd()) ? 1 : 0;
    EXPECT_EQ(closed, 0) << "idle keep-alive connections closed under the header time-out";
    Stats reuse;
    for (std::size_t i = 0; i < idle.size(); i += 100) {
        auto a = Exchange(idle[i], BuildCall("GET", "/api/quizzes", 8101), 30000);
        reuse.ms.push_back(a.millis);
        EXPECT_EQ(a.status, 200) << "idle connection " << i << ": " << Describe(a);
    }
    reuse.Print("on idle keep-alive connections after a minute");
    EXPECT_TRUE(server.Running()) << server.Stderr();
}

}  // namespace
