// The client through Redis Sentinel on a real master, replica and
// Sentinels: the master found from a URL that names no server, Sentinels
// that do not answer skipped, a demoted master left on its READONLY reply
// (on the blocking and the coroutine path, with no +switch-master to help),
// the move on +switch-master before any command fails, and the errors when
// no Sentinel knows the master.
#include <gtest/gtest.h>

#include <thread>

#include "platform/metrics/metrics.h"
#include "platform/redis/pool.h"
#include "platform/redis/redis.h"
#include "support/io_thread.h"
#include "support/process.h"
#include "support/sentinel.h"

namespace {

using namespace std::chrono_literals;
using testsupport::SentinelGroup;

// The port of the server a client's commands reach.
int PortOf(redis::Client& c) {
    auto r = c.Do({"CONFIG", "GET", "port"});
    if (!r || r->elements.size() != 2) return 0;
    return std::stoi(r->elements[1].str);
}

std::shared_ptr<redis::Client> Through(const std::string& sentinels, bool subscribe) {
    redis::Settings s;
    for (std::size_t at = 0; at < sentinels.size();) {
        auto end = std::min(sentinels.find(',', at), sentinels.size());
        s.sentinels.push_back(sentinels.substr(at, end - at));
        at = end + 1;
    }
    s.sentinelMaster = SentinelGroup::kMaster;
    redis::Limits l{2000ms, 2000ms, 4, subscribe};
    auto opts = redis::ParseURL(SentinelGroup::UselessURL());
    return redis::NewClient(*opts, l, s);
}

class Sentinels : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        group_ = new SentinelGroup(1);
        ASSERT_TRUE(group_->Start()) << "master, replica and Sentinel did not come up";
    }
    static void TearDownTestSuite() {
        delete group_;
        group_ = nullptr;
    }
    static SentinelGroup* group_;
    testsupport::IoThread io_;
};
SentinelGroup* Sentinels::group_ = nullptr;

TEST_F(Sentinels, FindTheMasterFromAURLThatNamesNoServerAndSkipSilentOnes) {
    testsupport::SilentListener silent;
    const auto master = group_->MasterPort();
    ASSERT_NE(master, 0);
    // A Sentinel that accepts and never answers, one that refuses, then the real one.
    std::string list = "127.0.0.1:" + std::to_string(silent.port()) + ",127.0.0.1:1," + group_->Addresses();
    auto c = Through(list, false);
    ASSERT_TRUE(c->Set("sentinel_test:k", "v", 60));
    EXPECT_EQ(PortOf(*c), master);
    io_.Run(8, [&](int) {
        auto v = c->Get("sentinel_test:k");
        ASSERT_TRUE(v.has_value()) << v.error().message;
        EXPECT_EQ(v->value_or(""), "v");
        EXPECT_EQ(PortOf(*c), master);
    });
    EXPECT_TRUE(c->CheckMaster());
}

TEST(SentinelsNone, NoSentinelKnowsTheMaster) {
    redis::Settings s;
    s.sentinels = {"127.0.0.1:1"};
    s.sentinelMaster = "nobody";
    s.timeout = 1000ms;
    auto c = redis::Connect(SentinelGroup::UselessURL(), s);
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().message.starts_with("redis: no Sentinel named the master nobody: sentinel 127.0.0.1:1: "))
        << c.error().message;
}

// The next two move the group's master: they run last.
TEST_F(Sentinels, YDemotedMasterIsLeftOnItsReadOnlyReply) {
    auto c = Through(group_->Addresses(), false);
    const auto old = group_->MasterPort();
    ASSERT_EQ(PortOf(*c), old);
    io_.Run(4, [&](int) { EXPECT_TRUE(c->Set("sentinel_test:c", "1", 60)); });

    const auto now = group_->SwapRolesBehindSentinels();
    ASSERT_NE(now, 0) << "the roles were not swapped";
    // The client's connections still reach the old master, now a replica:
    // the first write there meets READONLY, and the client finds the new
    // master and carries the write out there.
    ASSERT_EQ(PortOf(*c), old) << "the test needs a connection to the old master";
    auto w = c->Set("sentinel_test:b", "2", 60);
    EXPECT_TRUE(w.has_value()) << w.error().message;
    EXPECT_EQ(PortOf(*c), now);
    auto v = SentinelGroup::Command(now, {"GET", "sentinel_test:b"});
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->str, "2");

    // The same on the coroutine path: the thread's connection was dialled
    // to the old master before the swap back.
    io_.Run(1, [&](int) { EXPECT_EQ(PortOf(*c), now); });
    const auto back = group_->SwapRolesBehindSentinels();
    ASSERT_EQ(back, old);
    io_.Run(4, [&](int) {
        auto r = c->Set("sentinel_test:c", "2", 60);
        EXPECT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(PortOf(*c), back);
    });
}

TEST_F(Sentinels, ZSwitchMasterMovesTheClientBeforeAnyCommandFails) {
    auto c = Through(group_->Addresses(), true);
    const auto old = group_->MasterPort();
    ASSERT_EQ(PortOf(*c), old);
    std::this_thread::sleep_for(500ms);  // the listener subscribes
    ASSERT_TRUE(group_->Failover()) << "the Sentinel did not fail over";
    const auto now = group_->MasterPort();
    ASSERT_NE(now, old);
    auto until = std::chrono::steady_clock::now() + 10s;
    metrics::Writer w;
    while (std::chrono::steady_clock::now() < until) {
        w = metrics::Writer();
        c->WriteMetrics(w);
        if (w.Text().find("redis_master_switches_total 2") != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(w.Text().find("redis_master_switches_total 2"), std::string::npos) << w.Text();
    EXPECT_EQ(PortOf(*c), now);
    EXPECT_TRUE(c->Set("sentinel_test:d", "1", 60));
}

}  // namespace
