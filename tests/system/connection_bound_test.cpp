// DB_POOL_MAX bounds the PostgreSQL connections of the whole server
// process: with DB_POOL_MAX=2, six route walks at once (every route, reads,
// writes, transactions, the worker threads' analytics) all get their
// answers, and pg_stat_activity never shows more than two connections of
// the server, whose database is its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include "support/db.h"
#include "support/route_walk.h"
#include "support/server.h"

namespace {

using namespace testsupport;

int ServerConnections(const std::string& db) {
    return std::stoi(QueryText(db,
                               "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                               " AND pid <> pg_backend_pid()"));
}

TEST(ConnectionBound, TwoConnectionsServeSixConcurrentRouteWalks) {
    constexpr int kLanes = 6;
    const std::string db = FreshDatabase();
    for (int lane = 0; lane < kLanes; ++lane) SeedWalk(db, lane);
    Server server(db, RedisURL(), {{"DB_POOL_MAX", "2"}});
    ASSERT_TRUE(server.Start());

    std::atomic<bool> done{false};
    std::atomic<int> most{0};
    std::atomic<int> samples{0};
    std::thread watch([&] {
        while (!done) {
            most = std::max(most.load(), ServerConnections(db));
            ++samples;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::vector<WalkStep>> walks(kLanes);
    {
        std::vector<std::thread> walkers;
        for (int lane = 0; lane < kLanes; ++lane)
            walkers.emplace_back([&, lane] {
                for (int round = 0; round < 2; ++round) {
                    auto steps = WalkRoutes(server.port(), lane);
                    walks[lane].insert(walks[lane].end(), steps.begin(), steps.end());
                    // The second round finds the first one's records gone; its
                    // answers are those of a fresh walk but for the balance.
                }
            });
        for (auto& w : walkers) w.join();
    }
    done = true;
    watch.join();
    std::cout << "server connections seen at most: " << most.load() << " (" << samples.load()
              << " samples of pg_stat_activity)\n";
    EXPECT_LE(most.load(), 2);
    EXPECT_GE(most.load(), 1);
    for (int lane = 0; lane < kLanes; ++lane)
        for (const auto& s : walks[lane])
            EXPECT_EQ(s.status, s.want) << "lane " << lane << ": " << s.what << " -> " << s.body;
    EXPECT_TRUE(server.Running());
}

}  // namespace
