// The readiness probe of the mounted app, run on the app's I/O threads as
// the server runs it: its checks reach the real database and Redis, and
// probes that arrive together answer within the checks' deadline whether
// the checks pass or fail.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/redis/pool.h"
#include "support/app.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

class Readiness : public testsupport::AppTest {};

TEST_F(Readiness, ReadyOverTheRealServicesAndNotReadyWithoutRedis) {
    auto ready = send(0, "GET", "/readyz");
    EXPECT_EQ(ready.status, 200) << ready.body;
    EXPECT_EQ(ready.body, R"({"status":"ready"})");

    // A Redis that refuses connections: every probe of a burst says so, in time.
    redis::Options dead;
    dead.network = "tcp";
    dead.host = "127.0.0.1";
    dead.port = std::to_string(testsupport::FreePort());
    dead.addr = dead.host + ":" + dead.port;
    auto graph = wiring::Build(db_, redis::NewClient(dead), cfg_);
    graph.readiness->Prime();  // as start-up does: the schema is known to be there
    auto app = std::make_unique<http::App>(testsupport::FixtureHTTP());
    wiring::Mount(*app, graph, cfg_);
    constexpr int kProbes = 20;
    std::vector<testsupport::Envelope> answers(kProbes);
    std::vector<std::thread> ts;
    for (int i = 0; i < kProbes; ++i)
        ts.emplace_back([&, i] { answers[i] = testsupport::SendTo(*app, 0, "GET", "/readyz"); });
    for (auto& t : ts) t.join();
    for (const auto& a : answers) {
        if (a.status == 0) stuck_ = true;
        EXPECT_EQ(a.status, 503) << a.body;
        EXPECT_EQ(a.body, R"({"status":"not ready","failing":["redis"]})");
    }
}

}  // namespace
