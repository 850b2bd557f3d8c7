// The master of a Redis Sentinel deployment, found as Sentinel clients
// should find it: the Sentinels are asked in turn (SENTINEL
// get-master-addr-by-name) and the first that answers moves to the front of
// the list; the client checks the server it then dials with ROLE. The
// master found is kept until the client reports it stale (a dial or ROLE
// check failed, a READONLY reply, a broken connection); a thread of its own
// listens for +switch-master on one Sentinel and moves to the new master
// at once.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/redis/pool.h"
#include "platform/redis/redis.h"

namespace redis {

class Sentinel {
public:
    // Runs one command on a fresh connection to `server`: blocking on a
    // plain thread, suspending inside a coroutine.
    using Ask = std::function<Result<Reply>(const Options& server, const std::vector<std::string>& cmd)>;

    // `base`: the URL's options (password, database, TLS) for the master;
    // `onSwitch` is called whenever the master's address changes.
    Sentinel(Options base, std::vector<std::string> sentinels, std::string master, const Limits& limits,
             boost::asio::ssl::context* tls, std::function<void()> onSwitch);
    ~Sentinel();  // stops the listener
    Sentinel(const Sentinel&) = delete;
    Sentinel& operator=(const Sentinel&) = delete;

    // The master's options: those found last, or asked of the Sentinels now
    // when there are none or they were reported stale.
    Result<Options> Master(const Ask& ask);
    // The master in use failed: the next Master asks the Sentinels again.
    void Forget();
    // Times the master's address changed.
    std::uint64_t Switches() const { return switches_.load(std::memory_order_relaxed); }

    // A Sentinel's connection options: the URL's TLS, no password, database 0.
    Options SentinelOptions(const std::string& addr) const;

private:
    void listen();
    // Subscribes on `addr` and handles messages until the connection fails or stop.
    Result<void> follow(const std::string& addr);
    void moveTo(const std::string& host, const std::string& port);

    const Options base_;
    const std::string master_;
    const Limits limits_;
    boost::asio::ssl::context* tls_;
    const std::function<void()> onSwitch_;

    mutable std::mutex mu_;
    std::vector<std::string> sentinels_;  // the one that answered last first
    std::optional<Options> known_;
    bool stale_ = true;
    std::atomic<std::uint64_t> switches_{0};

    std::mutex stopMu_;
    std::condition_variable stopCv_;
    std::atomic<bool> stop_{false};
    std::thread listener_;
};

}  // namespace redis
