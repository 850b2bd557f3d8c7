/*
 * Runs a small replicated Redis with its Sentinels as child processes, and inspects and steers it
 * with single Redis commands. The constructor only settles the ports; Start launches the processes
 * and must succeed before the other calls can get answers. Roles are asked for afresh each time
 * instead of being stored, since a failover changes them: master_ and replica_ name the roles at
 * the start only. Operations that take effect gradually are followed by polling until the servers
 * themselves report the wanted state.
 */
#include "support/sentinel.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/redis/pool.h"

namespace testsupport {

namespace {

// Tries `ok` at once and then again after pauses of 100 ms. The limit is checked only between
// tries, so a slow `ok` can run past it.
bool waitFor(std::chrono::milliseconds limit, const std::function<bool()>& ok) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (ok()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace

SentinelGroup::SentinelGroup(int sentinels) : dir_("sentinel") {
    // The master comes first because the replica's command line needs its port, which is known
    // before the server is started.
    master_ = std::make_unique<RedisServer>();
    replica_ = std::make_unique<RedisServer>(
        FreePort(), std::vector<std::string>{"--replicaof", "127.0.0.1", std::to_string(master_->port())});
    for (int i = 0; i < sentinels; ++i) {
        sentinelPorts_.push_back(FreePort());
        // FreePort may hand out the same port twice while nothing listens yet.
        while (std::count(sentinelPorts_.begin(), sentinelPorts_.end(), sentinelPorts_.back()) > 1 ||
               sentinelPorts_.back() == master_->port() || sentinelPorts_.back() == replica_->port())
            sentinelPorts_.back() = FreePort();
    }
}

SentinelGroup::~SentinelGroup() {
    // Sentinels end before the data servers, so none is left to react to the master going away.
    for (auto& s : sentinels_) s->Kill();
}

base::Result<redis::Reply> SentinelGroup::Command(unsigned short port, const std::vector<std::string>& args) {
    // NewClient, not Connect: no "Redis connected" line for every look.
    auto opts = redis::ParseURL("redis://127.0.0.1:" + std::to_string(port));
    if (!opts) return base::Fail(opts.error());
    return redis::NewClient(*opts, redis::Limits{std::chrono::seconds(2), std::chrono::seconds(2), 1})->Do(args);
}

std::string SentinelGroup::RoleOf(unsigned short port) {
    auto r = Command(port, {"ROLE"});
    // An error reply is no array, so it gives "" just like a server that does not answer.
    if (!r || r->type != redis::Reply::Type::Array || r->elements.empty()) return "";
    return r->elements[0].str;
}

bool SentinelGroup::Start() {
    if (!master_->Start() || !replica_->Start()) return false;
    for (std::size_t i = 0; i < sentinelPorts_.size(); ++i) {
        auto dir = dir_.path() / ("s" + std::to_string(i));
        // One directory per Sentinel: each rewrites its own configuration file as it runs, so they
        // cannot share one.
        fs::create_directories(dir);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the Sentinel below reads it.
        std::ofstream(dir / "sentinel.conf") << "port " << sentinelPorts_[i] << "\nbind 127.0.0.1\ndir " << dir.string()
                                             << "\nsentinel monitor " << kMaster << " 127.0.0.1 " << master_->port()
                                             << " " << quorum() << "\nsentinel down-after-milliseconds " << kMaster
                                             << " 1000\nsentinel failover-timeout " << kMaster << " 4000\n";
        auto child = std::make_unique<Child>();
        child->Spawn({"/usr/bin/redis-sentinel", (dir / "sentinel.conf").string()}, Env{}, dir);
        sentinels_.push_back(std::move(child));
    }
    // A Sentinel leaves itself out of its list of peers: with three, each must report 2; with a
    // single one, 0.
    const auto others = std::to_string(sentinelPorts_.size() - 1);
    // Sentinels find the replica and each other only some time after starting. A failover before
    // that could lack a replica to promote or the votes to go ahead.
    return waitFor(std::chrono::seconds(60), [&] {
        auto info = Command(replica_->port(), {"INFO", "replication"});
        if (!info || info->str.find("master_link_status:up") == std::string::npos) return false;
        for (auto port : sentinelPorts_) {
            auto replicas = Command(port, {"SENTINEL", "replicas", kMaster});
            auto peers = Command(port, {"SENTINEL", "sentinels", kMaster});
            if (!replicas || replicas->elements.empty() || !peers ||
                std::to_string(peers->elements.size()) != others)
                return false;
        }
        return true;
    });
}

std::string SentinelGroup::Addresses() const {
    std::string out;
    for (auto port : sentinelPorts_) out += (out.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(port);
    return out;
}

unsigned short SentinelGroup::MasterPort() const {
    for (auto port : sentinelPorts_) {
        auto r = Command(port, {"SENTINEL", "get-master-addr-by-name", kMaster});
        // A Sentinel that knows the master answers with two elements, address and port; otherwise
        // the next one is asked.
        if (r && r->elements.size() == 2) return static_cast<unsigned short>(std::stoi(r->elements[1].str));
    }
    return 0;
}

unsigned short SentinelGroup::WaitForMasterOtherThan(unsigned short port, std::chrono::seconds limit) const {
    unsigned short now = 0;
    waitFor(limit, [&] {
        now = MasterPort();
        // The named server must confirm the role itself, as a Sentinel's word alone does not show
        // that the promotion is done.
        return now != 0 && now != port && RoleOf(now) == "master";
    });
    return now != port ? now : 0;
}

bool SentinelGroup::Failover(std::chrono::seconds limit) {
    // Read before the command, since afterwards the Sentinels may already name the new master.
    const auto old = MasterPort();
    auto r = Command(sentinelPorts_.front(), {"SENTINEL", "FAILOVER", kMaster});
    if (!r) return false;
    if (WaitForMasterOtherThan(old, limit) == 0) return false;
    // Waiting for the old master to turn replica leaves the group ready for another failover. This
    // wait gets the whole `limit` again, so with 60 s the two can take about 120 s together.
    return waitFor(limit, [&] { return RoleOf(old) == "slave"; });
}

unsigned short SentinelGroup::SwapRolesBehindSentinels() {
    const auto old = MasterPort();
    RedisServer& next = old == master_->port() ? *replica_ : *master_;
    // Promotion comes first, so that the old master is pointed at a server that is already a
    // master and the two never replicate from each other.
    if (!Command(next.port(), {"REPLICAOF", "NO", "ONE"})) return 0;
    if (!Command(old, {"REPLICAOF", "127.0.0.1", std::to_string(next.port())})) return 0;
    for (auto port : sentinelPorts_) {
        // MONITOR refuses a name that is already watched, so the old entry has to go first.
        Command(port, {"SENTINEL", "REMOVE", kMaster});
        if (!Command(port, {"SENTINEL", "MONITOR", kMaster, "127.0.0.1", std::to_string(next.port()),
                            std::to_string(quorum())}))
            return 0;
        // A fresh MONITOR entry starts with Sentinel's default timings, so the values Start wrote
        // to the configuration are set again; keep the two places equal.
        Command(port, {"SENTINEL", "SET", kMaster, "down-after-milliseconds", "1000", "failover-timeout", "4000"});
    }
    return MasterPort() == next.port() ? next.port() : 0;
}

// Any port but that of master_ yields replica_. After a failover the current master may therefore
// be *replica_.
RedisServer& SentinelGroup::Server(unsigned short port) { return master_->port() == port ? *master_ : *replica_; }

}  // namespace testsupport
