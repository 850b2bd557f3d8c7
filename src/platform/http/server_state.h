// The state the server's listener and its connections share.
#pragma once

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/http/budget.h"
#include "platform/http/dispatcher.h"
#include "platform/http/server.h"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// What a stop or a shortage of descriptors needs of a connection. Called
// on the connection's own thread only.
struct Drainable {
    virtual ~Drainable() = default;
    // Closes the connection when it waits for a request.
    virtual void CloseIfIdle() = 0;
    virtual asio::any_io_executor Executor() = 0;
};

// One I/O thread's context and the idle keep-alive connections on it,
// oldest first. Only its own thread touches the list.
struct Shard {
    std::list<Drainable*> idle;  // destroyed after the context, whose sessions leave it
    asio::io_context ioc{1};
    // Closes up to `n` of the oldest idle connections; returns how many.
    std::size_t CloseOldestIdle(std::size_t n);
};

struct Server::State {
    State(const Dispatcher& d, const Config& c);

    const Dispatcher& dispatcher;
    Config cfg;
    BodyBudget budget;
    std::size_t maxConnections;  // from the descriptor limit
    std::size_t evictAt;         // from here on, idle connections are closed to make room
    std::atomic<std::size_t> connections{0};
    std::atomic<bool> lameDuck{false};  // every answer closes its connection
    std::atomic<bool> draining{false};  // the listener is closed
    metrics::Counter idleClosed;        // idle connections closed to make room
    metrics::Counter refusedConnections;  // connections closed on accept (caps)

    // Open connections, for Shutdown to reach the idle ones. Touched when a
    // connection opens or closes, never per request.
    std::mutex liveMu;
    std::condition_variable allClosed;
    std::unordered_map<Drainable*, std::weak_ptr<Drainable>> live;
    void Opened(Drainable* d, std::weak_ptr<Drainable> w);
    void Closed(Drainable* d);

    // Connections per client address, when they are capped.
    std::mutex perIPMu;
    std::unordered_map<std::string, std::size_t> perIP;
    bool TakeAddress(const std::string& ip);
    void ReleaseAddress(const std::string& ip);

    std::chrono::steady_clock::time_point lastAcceptLog{};

    // Declared after the counters: destroying an io_context destroys the
    // sessions still parked in it, and they count themselves out. One
    // context per I/O thread: a connection lives on one of them, so its
    // handlers need no strand and the threads share no scheduler lock. The
    // first also runs the acceptor. The others are destroyed last: a pending
    // accept in the first holds a socket of one of them.
    std::vector<std::unique_ptr<Shard>> shards;  // the others
    Shard first;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::atomic<std::size_t> nextShard{0};
    tcp::acceptor acceptor{first.ioc};
    asio::steady_timer backoff{first.ioc};
    std::vector<std::thread> ioThreads;
    // Destroyed first: pending request tasks still hold their sessions.
    std::optional<asio::thread_pool> workers;

    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;

    void Accept();
    // Starts the I/O threads and the worker pool (accepting on the first
    // thread when `accept`).
    void StartThreads(bool accept);
    // Asks every I/O thread to close some of its oldest idle connections.
    void MakeRoom();
    // The shard for the next connection, round robin.
    Shard& NextShard() {
        std::size_t i = nextShard.fetch_add(1, std::memory_order_relaxed) % (shards.size() + 1);
        return i == 0 ? first : *shards[i - 1];
    }
};

// Starts serving an accepted connection on its shard's thread.
void StartSession(Server::State& st, Shard& shard, tcp::socket socket, std::string ip);

}  // namespace http
