// Three server processes behind HAProxy, configured from deploy/haproxy.cfg,
// restarted one after another under continuous load of reads and of the
// writes that move stars. Every request must get a 2xx answer (none lost to
// a closing listener, none refused), and the books must be exact: attempts,
// purchases and redemptions equal the successful answers, and every balance
// equals its opening amount plus its effects.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "support/db.h"
#include "support/http_client.h"
#include "support/server.h"
#include "support/signing.h"

namespace {

using namespace testsupport;

// The SQL in SetUp repeats 7000 and 7401 as literals, so a change to either constant has to be
// made there too; only the upper end of the player range is computed from the constants.
constexpr std::int64_t kAdmin = 7000;
constexpr std::int64_t kFirstPlayer = 7401;
constexpr int kPlayers = 12;
// High enough that no purchase is refused for lack of stars: a purchase takes 2, and each player
// submits a quiz worth 3 just before buying.
constexpr int kOpening = 100000;
// Shared by all players, about 250 each. Once they run out, the QR turn is skipped and the load
// goes on with the other four routes.
constexpr int kCodes = 3000;

// deploy/haproxy.cfg as written, with this run's ports in place of the
// example's 8080 (front) and 8081..8083 (servers).
std::string HAProxyConfig(unsigned short front, const std::vector<unsigned short>& servers) {
    // A file that cannot be opened leaves cfg empty, which the check for the bind line then
    // reports.
    std::ifstream in(SourceDir() + "/deploy/haproxy.cfg");
    std::string cfg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(cfg.find("bind 127.0.0.1:8080"), std::string::npos) << "the example's bind line changed";
    cfg = std::regex_replace(cfg, std::regex("bind 127\\.0\\.0\\.1:8080"), "bind 127.0.0.1:" + std::to_string(front));
    for (std::size_t i = 0; i < servers.size(); ++i) {
        std::string example = "127.0.0.1:" + std::to_string(8081 + i);
        EXPECT_NE(cfg.find(example), std::string::npos) << "the example has no server " << example;
        cfg = std::regex_replace(cfg, std::regex(std::regex_replace(example, std::regex("\\."), "\\.")),
                                 "127.0.0.1:" + std::to_string(servers[i]));
    }
    return cfg;
}

// One instance is shared by all player threads. They touch the fields only with mu held; the test
// reads them without it, which is sound only after every player has been joined.
struct Tally {
    std::mutex mu;
    std::map<std::string, int> bad;  // "route status body" of every non-2xx answer or broken exchange
    int ok = 0, submits = 0, purchases = 0, redemptions = 0;
    std::map<std::int64_t, long> earned;  // per player: stars the successful answers say moved
    // Takes mu itself, so a caller must not hold it already: std::mutex is not recursive and the
    // thread would block on itself.
    void Bad(const std::string& what) {
        std::lock_guard l(mu);
        ++bad[what];
    }
};

// SetUp builds the chain from back to front: database, three servers, reward codes, then the
// proxy, whose configuration needs the servers' ports. The test then runs Player on many threads
// while it restarts the servers.
class RollingRestart : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = FreshDatabase();
        // The amounts here (3 stars per attempt, 2 per purchase) are repeated in Player's
        // bookkeeping and must match it. The quiz is repeatable and the reward's stock is -1
        // because every player submits and buys over and over, and one refusal fails the test. The
        // series is inclusive, so 12 players get the ids 7401 to 7412.
        ExecSQL(db_, "INSERT INTO users (telegram_id, stars_balance) VALUES (7000, 0);"
                     "INSERT INTO admins (telegram_id, role, name) VALUES (7000, 'admin', 'Admin');"
                     "INSERT INTO users (telegram_id, stars_balance) SELECT g, " +
                         std::to_string(kOpening) + " FROM generate_series(7401, " +
                         std::to_string(kFirstPlayer + kPlayers - 1) +
                         ") g;"
                         "INSERT INTO quizzes (title, reward_stars, has_timer, can_repeat, is_active)"
                         " VALUES ('Again and again', 3, false, true, true);"
                         "INSERT INTO questions (quiz_id, text, type, options, order_index) VALUES (1, 'Q', "
                         "'single', '[{\"id\":1,\"text\":\"yes\",\"is_correct\":true},{\"id\":2,\"text\":\"no\","
                         "\"is_correct\":false}]', 1);"
                         "INSERT INTO rewards (title, price_stars, delivery_type, stock, is_active)"
                         " VALUES ('Sticker', 2, 'digital', -1, true)");
        Env settings{{"SHUTDOWN_DELAY", "3"}, {"HOST", "127.0.0.1"}};
        // All three use the same database and Redis, so a code issued through one can be redeemed
        // through whichever server the proxy picks.
        for (auto& s : servers_) {
            s.emplace(db_, RedisURL(), settings);
            ASSERT_TRUE(s->Start());
        }
        // Reward codes of one star each, issued before the load starts.
        for (int left = kCodes; left > 0; left -= 100) {
            // Goes straight to the first server, as the proxy is not up yet. Batches hold at most
            // 100 codes, so 3000 take 30 calls; a total of 250 would go out as 100, 100 and 50.
            auto a = Call(servers_[0]->port(), "POST", "/api/admin/qrcodes", kAdmin,
                          R"({"type":"reward","value":"1","count":)" + std::to_string(std::min(left, 100)) + "}");
            ASSERT_EQ(a.status, 201) << Describe(a);
            auto data = a.Data();
            for (const auto& t : data.at("tokens").as_array()) tokens_.emplace_back(t.as_string());
        }
        std::vector<unsigned short> ports;
        for (auto& s : servers_) ports.push_back(s->port());
        front_ = FreePort();
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before HAProxy reads it.
        std::ofstream(dir_.path() / "haproxy.cfg") << HAProxyConfig(front_, ports);
        Env env;
        if (const char* path = std::getenv("PATH")) env["PATH"] = std::string(path) + ":/usr/sbin:/sbin";
        // With -db HAProxy stays in the foreground, so haproxy_ tracks the process that does the
        // work and not a parent that has already exited.
        haproxy_.Spawn({"/usr/sbin/haproxy", "-db", "-f", (dir_.path() / "haproxy.cfg").string()}, env, dir_.path());
        auto until = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < until && !(haproxy_.Running() && CanConnect(front_)))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The loop above also ends when its 30 seconds are up, hence the second check. HAProxy's
        // stderr tells why it did not come up, for instance a configuration it rejects.
        ASSERT_TRUE(haproxy_.Running() && CanConnect(front_)) << ReadFile(dir_.path() / "stderr");
        // Every server has passed its first checks (rise 2 × 500 ms).
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }

    // One player's loop on one keep-alive connection to the proxy: reads
    // and the three writes that move stars, in turn, until `stop`.
    void Player(std::int64_t user, std::atomic<bool>& stop, std::atomic<int>& nextCode, Tally& t) {
        auto initData = InitData(kServerBotToken, user, "Player");
        std::optional<HttpClient> c;
        // A failed request is not retried: `continue` moves on to the next turn, so each failure
        // stays visible in the tally.
        for (int i = 0; !stop; ++i) {
            std::string method = "GET", path, body, route;
            switch (i % 5) {
                case 0: path = route = "/api/me"; break;
                case 1: path = route = "/api/quizzes"; break;
                case 2:
                    method = "POST", path = "/api/quizzes/1/submit", route = "submit";
                    body = R"({"answers":[{"question_id":1,"option_ids":[1]}]})";
                    break;
                case 3: method = "POST", path = "/api/rewards/1/purchase", route = "purchase"; break;
                case 4: {
                    // The atomic increment hands every index to exactly one thread, so no code is
                    // redeemed twice and a refusal cannot be blamed on the load itself.
                    int k = nextCode++;
                    if (k >= static_cast<int>(tokens_.size())) continue;
                    method = "POST", path = "/api/qr/validate", route = "qr";
                    body = R"({"payload":")" + tokens_[k] + "\"}";
                    break;
                }
            }
            if (!c || !c->Connected()) c.emplace(front_);
            std::vector<std::pair<std::string, std::string>> headers{{"X-Telegram-WebApp-Init-Data", initData}};
            if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
            auto r = c->RoundTrip(BuildRequest(method, path, headers, body), false, 30000);
            // Without an answer it is unknown whether the write took effect, so nothing is added
            // to the counts or to `earned`; the comparison with the database may then differ as
            // well.
            if (!r) {
                t.Bad(route + " broken exchange");
                c.reset();
                continue;
            }
            if (r->status < 200 || r->status > 299) {
                // The text is the key in `bad`, so equal failures add up under one entry; the cut
                // at 200 characters keeps the report readable.
                t.Bad(route + " " + std::to_string(r->status) + " " + r->body.substr(0, 200));
                if (!r->Header("Connection").empty() && r->Header("Connection") == "close") c.reset();
                continue;
            }
            // The peer has announced that it closes this connection. A next request sent on it
            // could be lost and would be counted as a broken exchange, so the next turn opens a
            // new one.
            if (r->Header("Connection") == "close") c.reset();
            std::lock_guard l(t.mu);
            ++t.ok;
            // The stars are booked from the answers alone: one round of submission, purchase and
            // redemption gives 3 - 2 + 1 = 2.
            if (route == "submit") ++t.submits, t.earned[user] += 3;
            if (route == "purchase") ++t.purchases, t.earned[user] -= 2;
            if (route == "qr") ++t.redemptions, t.earned[user] += 1;
        }
    }

    long Count(const std::string& sql) { return std::stol(QueryText(db_, sql)); }

    std::string db_;
    std::optional<Server> servers_[3];
    std::vector<std::string> tokens_;
    TempDir dir_{"haproxy"};
    // Members are destroyed in reverse order, so the proxy goes before dir_, which holds its
    // configuration and output, and before the servers behind it.
    Child haproxy_;
    unsigned short front_ = 0;
};

TEST_F(RollingRestart, NoRequestFailsAndTheBooksAreExact) {
    Tally t;
    std::atomic<bool> stop{false};
    std::atomic<int> nextCode{0};
    std::vector<std::thread> players;
    for (int p = 0; p < kPlayers; ++p)
        players.emplace_back([&, p] { Player(kFirstPlayer + p, stop, nextCode, t); });

    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (auto& s : servers_) {
        // One server at a time: it has to exit with status 0 under load, then come back on the
        // port it had, because the proxy's configuration is written once in SetUp.
        s->Signal(SIGTERM);
        EXPECT_EQ(s->Wait(std::chrono::seconds(60)), 0) << s->Stderr();
        ASSERT_TRUE(s->Start());
        // Back in rotation (rise 2 × 500 ms) before the next one goes.
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    }
    // Players look at the flag only between requests, so a request in flight is finished and
    // counted before its thread ends.
    stop = true;
    for (auto& th : players) th.join();

    std::string bad;
    for (const auto& [what, n] : t.bad) bad += "\n  " + std::to_string(n) + " x " + what;
    std::printf("rolling restart: %d answers 2xx (%d submissions, %d purchases, %d redemptions)\n", t.ok,
                t.submits, t.purchases, t.redemptions);
    EXPECT_TRUE(t.bad.empty()) << "answers that were not 2xx:" << bad;
    // Without these three checks a run in which a write never succeeded would pass, since zero
    // rows equal zero answers.
    EXPECT_GT(t.submits, 0);
    EXPECT_GT(t.purchases, 0);
    EXPECT_GT(t.redemptions, 0);

    EXPECT_EQ(Count("SELECT count(*) FROM quiz_attempts"), t.submits);
    EXPECT_EQ(Count("SELECT count(*) FROM purchases"), t.purchases);
    EXPECT_EQ(Count("SELECT count(*) FROM qr_scans"), t.redemptions);
    for (int p = 0; p < kPlayers; ++p) {
        std::int64_t u = kFirstPlayer + p;
        std::string id = std::to_string(u);
        // The effects come from the rows each write left behind. Ten attempts, ten purchases and
        // ten codes give 30 - 20 + 10 = 20, so the balance must be 100020. coalesce covers a
        // player without rows, whose sum would be NULL; counting scans is enough because each code
        // is worth one star.
        long effects = Count("SELECT (SELECT coalesce(sum(stars_earned), 0) FROM quiz_attempts WHERE user_id = " + id +
                             ") - (SELECT coalesce(sum(stars_spent), 0) FROM purchases WHERE user_id = " + id +
                             ") + (SELECT count(*) FROM qr_scans WHERE user_id = " + id + ")");
        long balance = Count("SELECT stars_balance FROM users WHERE telegram_id = " + id);
        EXPECT_EQ(balance, kOpening + effects) << "player " << u;
        // Compares with what the clients were told. A write that was stored although its answer
        // got lost satisfies the check above and fails this one.
        EXPECT_EQ(balance, kOpening + t.earned[u]) << "player " << u << ": the answers and the balance disagree";
    }
}

}  // namespace
