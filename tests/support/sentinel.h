// A replicated Redis watched by Sentinels, all on loopback ports: a master,
// one replica, and `sentinels` redis-sentinel processes (quorum 2, or 1 for
// a single one) that call a master down after one second. Everything is
// killed with the object.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/redis/redis.h"
#include "support/process.h"

namespace testsupport {

class SentinelGroup {
public:
    static constexpr const char* kMaster = "mymaster";

    explicit SentinelGroup(int sentinels = 3);
    ~SentinelGroup();
    SentinelGroup(const SentinelGroup&) = delete;
    SentinelGroup& operator=(const SentinelGroup&) = delete;

    // Starts everything and waits (up to 60 s) until the replica is in sync
    // and every Sentinel knows the replica and the other Sentinels.
    [[nodiscard]] bool Start();

    // "127.0.0.1:p1,127.0.0.1:p2,...".
    std::string Addresses() const;
    // A redis:// URL whose address is of no use: only Sentinels can say where the master is.
    static std::string UselessURL() { return "redis://127.0.0.1:1/0"; }

    // The port the first Sentinel that answers names for the master; 0 when none does.
    unsigned short MasterPort() const;
    // The role ("master", "slave") of the server on `port`; "" when it does not answer.
    static std::string RoleOf(unsigned short port);
    // SENTINEL FAILOVER; true once the Sentinels name another master, which
    // reports the master role, and the old one reports a replica's (up to `limit`).
    bool Failover(std::chrono::seconds limit = std::chrono::seconds(60));
    // Makes the replica the master and the master its replica by hand, then
    // has the Sentinels watch the new master afresh (SENTINEL REMOVE and
    // MONITOR): clients of the old master keep their connections and hear
    // no +switch-master. Returns the new master's port, or 0.
    unsigned short SwapRolesBehindSentinels();
    // Waits until a Sentinel names a master other than `port` (up to `limit`); its port, or 0.
    unsigned short WaitForMasterOtherThan(unsigned short port, std::chrono::seconds limit) const;
    // The data server on `port` (the master or the replica).
    RedisServer& Server(unsigned short port);

    // One command to the server on `port` on a fresh connection.
    static base::Result<redis::Reply> Command(unsigned short port, const std::vector<std::string>& args);

private:
    int quorum() const { return sentinelPorts_.size() > 1 ? 2 : 1; }

    TempDir dir_;
    std::unique_ptr<RedisServer> master_, replica_;
    std::vector<unsigned short> sentinelPorts_;
    std::vector<std::unique_ptr<Child>> sentinels_;
};

}  // namespace testsupport
