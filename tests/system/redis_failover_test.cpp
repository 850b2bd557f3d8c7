// The server binary on a Redis master with a replica and three Sentinels,
// under continuous QR redemptions (fresh codes and repeats of codes already
// tried, by four users at once) while the master fails over twice: once on
// SENTINEL FAILOVER, once because it is killed. No code is paid twice
// (answers, scan rows and balances agree), and redemptions succeed again
// within seconds of each failover, without a restart of the server.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "support/db.h"
#include "support/sentinel.h"
#include "support/server.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

constexpr std::int64_t kAdmin = 5300;
constexpr int kWorkers = 4;  // users 5301..5304
// Forty calls of 100 codes each fill this stock. When the workers have used it up they go on with
// repeats only.
constexpr int kTokens = 4000;
// A generous bound for a loaded 2-core machine; the figures are printed.
constexpr auto kRecovery = 30s;

// One answered redemption. Failed ones are kept too, for the status table and the final check of
// which statuses may occur.
struct Outcome {
    Clock::time_point at;
    std::int64_t user;
    std::string token;
    int status;
    std::string message;
};

// Four workers redeem without pause while this thread drives the two failovers, and both sides
// share the outcomes under one mutex. The money checks wait until the workers have joined, because
// only then do the recorded answers and the database describe the same finished set of requests.
TEST(RedisFailover, RedemptionsThroughTwoFailoversPayNoCodeTwiceAndRecoverInSeconds) {
    SentinelGroup group(3);
    ASSERT_TRUE(group.Start()) << "master, replica and Sentinels did not come up";
    const std::string db = FreshDatabase();
    ExecSQL(db,
            "INSERT INTO users (telegram_id, username, first_name, stars_balance) VALUES"
            " (5300, 'a', 'Admin', 0), (5301, 'u1', 'U', 0), (5302, 'u2', 'U', 0), (5303, 'u3', 'U', 0),"
            " (5304, 'u4', 'U', 0);"
            "INSERT INTO admins (telegram_id, role, name) VALUES (5300, 'admin', 'Admin');");
    Server server(db, SentinelGroup::UselessURL(),
                  Env{{"REDIS_SENTINELS", group.Addresses()},
                      {"REDIS_SENTINEL_MASTER", SentinelGroup::kMaster},
                      {"REDIS_WAIT_REPLICAS", "1"},
                      {"REDIS_TIMEOUT", "2"}});
    ASSERT_TRUE(server.Start()) << server.Stderr();

    // Filled before the workers start and not changed afterwards, so they read it without the
    // lock.
    std::vector<std::string> tokens;
    while (tokens.size() < static_cast<std::size_t>(kTokens)) {
        auto a = Call(server.port(), "POST", "/api/admin/qrcodes", kAdmin, R"({"type":"reward","value":"1","count":100})");
        ASSERT_EQ(a.status, 201) << Describe(a);
        auto data = a.Data();
        for (const auto& v : data.as_object().at("tokens").as_array()) tokens.emplace_back(v.as_string());
    }

    std::atomic<bool> stop{false};
    std::atomic<std::size_t> next{0};
    std::mutex mu;
    std::vector<Outcome> outcomes;
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            const std::int64_t user = 5301 + w;
            // Each worker has its own generator, as std::mt19937 may not be shared between threads
            // unlocked. The seed is the worker's number, so its random sequence is the same in
            // each run.
            std::mt19937 rng(w);
            while (!stop) {
                // Every other try repeats a code already tried (by anyone).
                std::size_t upto = std::min(next.load(), tokens.size());
                // With next at 10, a repeat picks one of indexes 0 to 9 and a fresh try takes 10.
                // While next is still 0 there is nothing to repeat, so the try is a fresh one. A
                // repeated code may still be in flight with another worker, which makes the two
                // redemptions race.
                std::size_t i = (rng() % 2 == 0 && upto > 0) ? rng() % upto : next.fetch_add(1);
                // next keeps counting past the last code, so an index of 4000 or more becomes a
                // random repeat.
                if (i >= tokens.size()) i = rng() % tokens.size();
                auto a = Call(server.port(), "POST", "/api/qr/validate", user,
                              R"({"payload":")" + tokens[i] + R"("})", 20000);
                // Taken after the answer is in, so the calls themselves overlap. Reading the clock
                // under the lock keeps the outcomes in time order, which the search for the first
                // success and the gap calculation rely on.
                std::lock_guard g(mu);
                outcomes.push_back({Clock::now(), user, tokens[i], a.status, a.Message()});
                if (a.status != 200) std::this_thread::sleep_for(20ms);
            }
        });
    }
    // The first 200 answer that came after `since`; how long after.
    auto firstSuccessAfter = [&](Clock::time_point since) -> std::optional<double> {
        // Looks for up to 40 s, longer than the 30 s bound, so a recovery after 35 s is still
        // measured and fails with its figure.
        for (auto until = Clock::now() + kRecovery + 10s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
            std::lock_guard g(mu);
            for (const auto& o : outcomes)
                if (o.status == 200 && o.at > since) return std::chrono::duration<double>(o.at - since).count();
        }
        return std::nullopt;
    };

    std::this_thread::sleep_for(2s);
    auto t0 = Clock::now();
    ASSERT_TRUE(group.Failover()) << "SENTINEL FAILOVER did not complete";
    const double failoverMs = MillisSince(t0);
    auto r1 = firstSuccessAfter(t0);
    ASSERT_TRUE(r1.has_value()) << "no redemption succeeded after SENTINEL FAILOVER";
    std::cout << "SENTINEL FAILOVER: completed after " << failoverMs << " ms, a redemption paid " << *r1
              << " s after the command\n";
    EXPECT_LT(*r1, std::chrono::duration<double>(kRecovery).count());

    std::this_thread::sleep_for(2s);
    // Asked anew because the first failover moved the master. The port is kept, since the same
    // instance is started again below.
    const auto killed = group.MasterPort();
    auto t1 = Clock::now();
    group.Server(killed).Kill();
    const auto promoted = group.WaitForMasterOtherThan(killed, 60s);
    ASSERT_NE(promoted, 0) << "the Sentinels did not promote the replica";
    std::cout << "master killed: replica promoted after " << MillisSince(t1) << " ms\n";
    // Back as the new master's replica (writes wait for one).
    ASSERT_TRUE(group.Server(killed).Start());
    // If it comes back still believing it is a master, it is told to follow the promoted one.
    if (SentinelGroup::RoleOf(killed) == "master")
        ASSERT_TRUE(SentinelGroup::Command(killed, {"REPLICAOF", "127.0.0.1", std::to_string(promoted)}));
    auto r2 = firstSuccessAfter(t1);
    ASSERT_TRUE(r2.has_value()) << "no redemption succeeded after the master was killed";
    std::cout << "master killed: first redemption paid " << *r2 << " s after the kill\n";
    EXPECT_LT(*r2, std::chrono::duration<double>(kRecovery).count());

    std::this_thread::sleep_for(2s);
    stop = true;
    for (auto& t : workers) t.join();

    // The longest time without a paid redemption: the service interruption.
    double gap = 0;
    // Empty until the first paid answer, so the start-up time is not counted. Payments at 1.0, 1.2
    // and 9.2 s give a gap of 8 s.
    std::optional<Clock::time_point> last;
    for (const auto& o : outcomes) {
        if (o.status != 200) continue;
        if (last) gap = std::max(gap, std::chrono::duration<double>(o.at - *last).count());
        last = o.at;
    }
    std::cout << "longest time without a paid redemption: " << gap << " s\n";
    EXPECT_LT(gap, std::chrono::duration<double>(kRecovery).count());

    std::map<std::string, int> paid;
    // Each code is worth 1 and the balances start at 0, so a user with 12 paid answers must hold
    // exactly 12 stars.
    std::map<std::int64_t, int> perUser;
    std::map<std::string, int> statuses;
    for (const auto& o : outcomes) {
        statuses[std::to_string(o.status) + " " + o.message.substr(0, 40)]++;
        if (o.status != 200) continue;
        ++paid[o.token];
        ++perUser[o.user];
    }
    std::cout << outcomes.size() << " redemptions:\n";
    for (const auto& [k, n] : statuses) std::cout << "  " << n << " x " << k << "\n";
    for (const auto& [token, n] : paid) EXPECT_EQ(n, 1) << token << " was paid " << n << " times";
    for (int w = 0; w < kWorkers; ++w) {
        const std::int64_t user = 5301 + w;
        EXPECT_EQ(QueryText(db, "SELECT stars_balance FROM users WHERE telegram_id = " + std::to_string(user)),
                  std::to_string(perUser[user]))
            << "user " << user;
    }
    EXPECT_EQ(QueryText(db, "SELECT count(*) FROM (SELECT value FROM qr_scans GROUP BY value HAVING count(*) > 1) d"),
              "0");
    // Together with the check for duplicates, this also catches a scan that was stored although no
    // caller got a 200 for it.
    EXPECT_EQ(QueryText(db, "SELECT count(*) FROM qr_scans"), std::to_string(paid.size()));
    for (const auto& o : outcomes)
        EXPECT_TRUE(o.status == 200 || o.status == 400 || o.status == 503) << o.status << " " << o.message;
    EXPECT_TRUE(server.Running()) << server.Stderr();
}

}  // namespace
